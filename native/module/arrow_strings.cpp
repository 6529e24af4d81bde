/*
 * Turns a Python object's Arrow export into flat per-row tables of text pointers and lengths,
 * without copying the text. arrow_strings_import has collect move the schema and arrays out of
 * their capsules, resolve_kind check the type, and add_rows fill the tables chunk by chunk. The
 * pointers lead into the producer's buffers, so the moved structs stay in ArrowStrings until
 * arrow_strings_free releases them. A step that fails returns false and leaves whatever is already
 * stored to that call.
 */
#include "module/arrow_strings.h"

#include <cstdlib>
#include <cstring>

namespace quillon {
namespace {

enum class StringKind { kString, kLargeString, kStringView };

// The kind of a string format, or false for another format.
bool string_kind(const char* format, StringKind* kind) {
  // The kind fixes the layout add_rows reads: "u" has 32-bit offsets, "U" 64-bit offsets, "vu"
  // 16-byte views.
  if (std::strcmp(format, "u") == 0) {
    *kind = StringKind::kString;
  } else if (std::strcmp(format, "U") == 0) {
    *kind = StringKind::kLargeString;
  } else if (std::strcmp(format, "vu") == 0) {
    *kind = StringKind::kStringView;
  } else {
    return false;
  }
  return true;
}

// The type of the strings: the schema's, or that of its one column when it is
// a struct (a table or record batch) of one column. TypeError otherwise.
bool resolve_kind(const ArrowSchema* schema, const char* method, StringKind* kind,
                  bool* in_struct) {
  *in_struct = std::strcmp(schema->format, "+s") == 0;
  const ArrowSchema* strings = schema;
  if (*in_struct) {
    if (schema->n_children != 1) {
      PyErr_Format(PyExc_TypeError,
                   "%s() takes an array of strings or a table of one column, not a table of "
                   "%lld columns",
                   method, static_cast<long long>(schema->n_children));
      return false;
    }
    strings = schema->children[0];
  }
  // A dictionary-encoded column carries the format of its indices, with the strings in the
  // dictionary, so it is refused before its format is looked at.
  if (strings->dictionary == nullptr && string_kind(strings->format, kind)) return true;
  PyErr_Format(PyExc_TypeError,
               "%s() takes Arrow strings (string, large_string or string_view), not an array "
               "of Arrow format '%s'%s",
               method, strings->format,
               strings->dictionary != nullptr ? " (dictionary-encoded)" : "");
  return false;
}

// Gives false so that callers can return it directly. The row counts across all chunks, not within
// one.
bool malformed(uint64_t row) {
  PyErr_Format(PyExc_ValueError, "the Arrow array is malformed at row %llu",
               static_cast<unsigned long long>(row));
  return false;
}

// Bits are numbered from the lowest of each byte: i = 10 is bit 2 of byte 1. A null bitmap means
// that every row is valid.
bool bit_set(const void* bitmap, int64_t i) {
  return bitmap == nullptr ||
         ((static_cast<const uint8_t*>(bitmap)[i >> 3] >> (i & 7)) & 1) != 0;
}

// The text of null and empty rows, so that their pointers can be read as pointers even when the
// producer gave no data buffer.
const uint8_t kEmpty[1] = {0};

// Adds the rows of one array (a chunk) to `out` from row `row` on. `array` is
// the strings themselves, or the struct that holds them as its one child.
bool add_rows(ArrowStrings* out, const ArrowArray* array, StringKind kind, bool in_struct,
              uint64_t row) {
  const ArrowArray* strings = array;
  const void* outer_validity = nullptr;
  int64_t outer_offset = 0;
  if (in_struct) {
    if (array->n_children != 1 || array->children[0] == nullptr) return malformed(row);
    outer_validity = array->n_buffers > 0 ? array->buffers[0] : nullptr;
    outer_offset = array->offset;
    strings = array->children[0];
  }
  const int64_t buffers = strings->n_buffers;
  // Offset strings have exactly three buffers: validity, offsets, data. Views have validity,
  // views, any number of data buffers, then the sizes, so three is their least.
  if (buffers < 2 || (kind != StringKind::kStringView && buffers != 3) ||
      (kind == StringKind::kStringView && buffers < 3) || array->length < 0 ||
      strings->offset < 0 || outer_offset < 0) {
    return malformed(row);
  }
  const void* validity = strings->buffers[0];
  // A struct's offset applies to its child on top of the child's own: with offsets 2 and 3, row 0
  // is the child's element 5, while the struct's validity is read at bit 2.
  const int64_t first = strings->offset + outer_offset;
  if (strings->length < outer_offset + array->length) return malformed(row);
  for (int64_t i = 0; i < array->length; ++i, ++row) {
    const int64_t at = first + i;
    // A row is null when either the struct or the string in it is null.
    if (!bit_set(outer_validity, outer_offset + i) || !bit_set(validity, at)) {
      out->validity[row >> 3] &= static_cast<uint8_t>(~(1u << (row & 7)));
      out->null_count += 1;
      out->texts[row] = kEmpty;
      out->lengths[row] = 0;
      continue;
    }
    const uint8_t* text;
    int64_t length;
    if (kind == StringKind::kStringView) {
      // A view starts with its 32-bit size. Up to 12 bytes of text follow in place; a longer text
      // has a 4-byte prefix there, then its buffer index and its offset. memcpy reads the fields
      // without assuming alignment.
      const auto* view = static_cast<const uint8_t*>(strings->buffers[1]) + 16 * at;
      int32_t size;
      std::memcpy(&size, view, 4);
      length = size;
      if (size <= 12) {
        text = view + 4;
      } else {
        int32_t buffer;
        int32_t offset;
        std::memcpy(&buffer, view + 8, 4);
        std::memcpy(&offset, view + 12, 4);
        // Data buffers sit between the views and the last buffer, which
        // holds their sizes.
        const int64_t data_buffers = buffers - 3;
        if (buffer < 0 || buffer >= data_buffers || offset < 0) return malformed(row);
        const auto* sizes = static_cast<const int64_t*>(strings->buffers[buffers - 1]);
        // Added in 64 bits, since offset and size may pass the 32-bit range together. Offset 20
        // and size 30 in a buffer of 40 bytes end at 50 and are refused.
        if (sizes != nullptr && static_cast<int64_t>(offset) + size > sizes[buffer]) {
          return malformed(row);
        }
        text = static_cast<const uint8_t*>(strings->buffers[2 + buffer]) + offset;
      }
    } else {
      int64_t start;
      int64_t end;
      if (kind == StringKind::kString) {
        const auto* offsets = static_cast<const int32_t*>(strings->buffers[1]);
        start = offsets[at];
        end = offsets[at + 1];
      } else {
        const auto* offsets = static_cast<const int64_t*>(strings->buffers[1]);
        start = offsets[at];
        end = offsets[at + 1];
      }
      // Each row lies between two neighbouring offsets: with 0, 5, 5, 9, row 1 is empty and row 2
      // has 4 bytes from 5 on.
      length = end - start;
      const auto* data = static_cast<const uint8_t*>(strings->buffers[2]);
      if (start < 0 || length < 0 || (data == nullptr && length > 0)) return malformed(row);
      text = data != nullptr ? data + start : kEmpty;
    }
    // Catches a negative view size, which took the in-place branch above because it is below 12.
    if (length < 0) return malformed(row);
    out->texts[row] = length > 0 ? text : kEmpty;
    out->lengths[row] = static_cast<uint64_t>(length);
  }
  return true;
}

// Takes ownership of a capsule's struct: copies it out and marks the
// capsule's copy released, so that the capsule's destructor leaves it alone.
template <typename T>
bool move_from_capsule(PyObject* capsule, const char* name, T* out) {
  auto* pointer = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
  if (pointer == nullptr) return false;
  // A null release marks a struct that was moved out before; its other fields must not be used
  // again.
  if (pointer->release == nullptr) {
    PyErr_Format(PyExc_ValueError, "the %s capsule was already consumed", name);
    return false;
  }
  *out = *pointer;
  pointer->release = nullptr;
  return true;
}

bool keep_array(ArrowStrings* out, const ArrowArray* array, uint64_t* room) {
  if (out->array_count == *room) {
    const uint64_t grown = *room > 0 ? 2 * *room : 4;
    // Room goes 0, 4, 8, 16. When realloc fails, out->arrays still holds the old block, which
    // arrow_strings_free releases.
    auto* arrays = static_cast<ArrowArray*>(std::realloc(out->arrays, grown * sizeof(ArrowArray)));
    if (arrays == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    out->arrays = arrays;
    *room = grown;
  }
  out->arrays[out->array_count++] = *array;
  return true;
}

// The schema and the arrays of `object` into *out, moved out of their
// capsules.
bool collect(PyObject* object, const char* method, ArrowStrings* out) {
  uint64_t room = 0;
  PyObject* exported = nullptr;
  bool ok = false;
  // An object that offers both methods is read through the array one.
  if (PyObject_HasAttrString(object, "__arrow_c_array__")) {
    exported = PyObject_CallMethod(object, "__arrow_c_array__", nullptr);
    if (exported == nullptr) return false;
    if (!PyTuple_Check(exported) || PyTuple_GET_SIZE(exported) != 2) {
      PyErr_SetString(PyExc_TypeError, "__arrow_c_array__() must give a pair of capsules");
    } else if (move_from_capsule(PyTuple_GET_ITEM(exported, 0), "arrow_schema", &out->schema)) {
      ArrowArray array;
      if (move_from_capsule(PyTuple_GET_ITEM(exported, 1), "arrow_array", &array)) {
        ok = keep_array(out, &array, &room);
        // The array was not stored, so arrow_strings_free will not see it and it must be released
        // here.
        if (!ok) array.release(&array);
      }
    }
  } else if (PyObject_HasAttrString(object, "__arrow_c_stream__")) {
    exported = PyObject_CallMethod(object, "__arrow_c_stream__", nullptr);
    if (exported == nullptr) return false;
    ArrowArrayStream stream;
    if (move_from_capsule(exported, "arrow_array_stream", &stream)) {
      ok = stream.get_schema(&stream, &out->schema) == 0;
      while (ok) {
        ArrowArray array;
        // get_next reports the end of the stream by success with a released array, so the field
        // needs a known value beforehand.
        array.release = nullptr;
        if (stream.get_next(&stream, &array) != 0) {
          ok = false;
          break;
        }
        if (array.release == nullptr) break;  // the end of the stream
        ok = keep_array(out, &array, &room);
        if (!ok) array.release(&array);
      }
      // An exception already set, such as keep_array's MemoryError, is kept. The error text
      // belongs to the stream, so it is read before the release.
      if (!ok && !PyErr_Occurred()) {
        const char* error = stream.get_last_error(&stream);
        PyErr_Format(PyExc_ValueError, "the Arrow stream failed: %s",
                     error != nullptr ? error : "no reason given");
      }
      stream.release(&stream);
    }
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes an object with the Arrow PyCapsule interface "
                 "(__arrow_c_array__ or __arrow_c_stream__), not %.200s",
                 method, Py_TYPE(object)->tp_name);
  }
  Py_XDECREF(exported);
  return ok;
}

}  // namespace

bool arrow_strings_import(PyObject* object, const char* method, ArrowStrings* out) {
  *out = ArrowStrings{};
  if (!collect(object, method, out)) return false;
  StringKind kind;
  bool in_struct;
  if (!resolve_kind(&out->schema, method, &kind, &in_struct)) return false;
  uint64_t n = 0;
  for (uint64_t a = 0; a < out->array_count; ++a) {
    if (out->arrays[a].length < 0) return malformed(n);
    n += static_cast<uint64_t>(out->arrays[a].length);
  }
  // At least one entry, because malloc(0) may give null, which would be taken for lack of memory.
  const uint64_t entries = n > 0 ? n : 1;
  out->texts = static_cast<const uint8_t**>(std::malloc(entries * sizeof(uint8_t*)));
  out->lengths = static_cast<uint64_t*>(std::malloc(entries * sizeof(uint64_t)));
  out->validity = static_cast<uint8_t*>(std::malloc(entries / 8 + 1));
  if (out->texts == nullptr || out->lengths == nullptr || out->validity == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  // Rows start as valid; add_rows clears the bits of nulls only.
  std::memset(out->validity, 0xFF, entries / 8 + 1);
  uint64_t row = 0;
  for (uint64_t a = 0; a < out->array_count; ++a) {
    if (!add_rows(out, &out->arrays[a], kind, in_struct, row)) return false;
    row += static_cast<uint64_t>(out->arrays[a].length);
  }
  // Set only when every chunk was read, so n stays 0 after a failure.
  out->n = n;
  if (out->null_count == 0) {
    std::free(out->validity);
    out->validity = nullptr;
  }
  return true;
}

// Works on a partly filled struct too, since the import zeroes it first. The reset at the end
// makes a second call harmless.
void arrow_strings_free(ArrowStrings* strings) {
  for (uint64_t a = 0; a < strings->array_count; ++a) {
    if (strings->arrays[a].release != nullptr) strings->arrays[a].release(&strings->arrays[a]);
  }
  if (strings->schema.release != nullptr) strings->schema.release(&strings->schema);
  std::free(strings->arrays);
  std::free(strings->texts);
  std::free(strings->lengths);
  std::free(strings->validity);
  *strings = ArrowStrings{};
}

}  // namespace quillon
