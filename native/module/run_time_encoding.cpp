#include "module/run_time_encoding.h"

#include <cstdlib>
#include <cstring>

#include "module/objects.h"
#include "pretokenize/pattern_kind.h"
#include "pretokenize/regex_split.h"

namespace quillon {

namespace {

constexpr char kCapsuleName[] = "quillon.bpe.run_time_encoding";

// A run-time encoding. The record is never freed, only what it owns: buffers
// lent across calls tell encodings apart by their handle's address, which
// must therefore never come back for another encoding.
struct RunTimeEncoding {
  EncodingHandle handle;
  RankModel model;  // handle.model, owned
  char* name;       // handle.name, owned
  MergeRanks fast;   // owned
};

void release_encoding(PyObject* capsule) {
  auto* encoding = static_cast<RunTimeEncoding*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (encoding == nullptr) {
    PyErr_Clear();
    return;
  }
  rank_model_release(&encoding->model);
  merge_ranks_release(&encoding->fast);
  regex_splitter_release(encoding->handle.split);
  free(encoding->name);
  encoding->handle = EncodingHandle{};
  encoding->name = nullptr;
}

// The entries of the dict, in its order, as far as the first one whose key
// or id this module cannot take; that fault is then set as a pending
// ValueError and *fault_at is its index (else the entry count).
RankEntry* read_entries(PyObject* table, const char* what, const char* noun,
                        Py_ssize_t* fault_at) {
  const Py_ssize_t n = PyDict_GET_SIZE(table);
  auto* entries = static_cast<RankEntry*>(malloc((static_cast<size_t>(n) + 1) * sizeof(RankEntry)));
  if (entries == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  Py_ssize_t at = 0;
  Py_ssize_t i = 0;
  PyObject* key;
  PyObject* value;
  while (i < n && PyDict_Next(table, &at, &key, &value)) {
    if (!PyBytes_Check(key)) {
      PyErr_Format(PyExc_ValueError, "%s: key %R is a %s, not bytes", what, key,
                   Py_TYPE(key)->tp_name);
      break;
    }
    // Any integer type (numpy's among them) through __index__.
    PyObject* number = PyLong_Check(value) ? Py_NewRef(value) : nullptr;
    if (number == nullptr && Py_TYPE(value)->tp_as_number != nullptr &&
        Py_TYPE(value)->tp_as_number->nb_index != nullptr) {
      number = PyNumber_Index(value);
      if (number == nullptr) break;
    }
    if (number == nullptr) {
      PyErr_Format(PyExc_ValueError, "%s: the %s of %R is a %s, not an int", what, noun, key,
                   Py_TYPE(value)->tp_name);
      break;
    }
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (id == -1 && PyErr_Occurred()) {
      Py_DECREF(number);
      break;
    }
    if (overflow > 0) {
      PyErr_Format(PyExc_ValueError, "%s: the %s of %R is %R; %ss must be at most %llu", what,
                   noun, key, number, noun, static_cast<unsigned long long>(kMaxRank));
    } else if (overflow < 0 || id < 0) {
      PyErr_Format(PyExc_ValueError, "%s: the %s of %R is negative (%R)", what, noun, key,
                   number);
    }
    Py_DECREF(number);
    if (PyErr_Occurred()) break;
    entries[i].bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(key));
    entries[i].length = static_cast<uint64_t>(PyBytes_GET_SIZE(key));
    entries[i].rank = static_cast<uint64_t>(id);
    ++i;
  }
  *fault_at = i;
  return entries;
}

// One piece from pos to the end of the text.
bool split_whole(const uint8_t*, uint64_t text_len, uint64_t pos, PieceMatch* match) {
  if (pos >= text_len) return false;
  *match = PieceMatch{pos, text_len, false};
  return true;
}

}  // namespace

bool run_time_layout(PyObject* table, const char* what, const char* noun, RankLayout* layout) {
  Py_ssize_t fault_at = 0;
  RankEntry* entries = read_entries(table, what, noun, &fault_at);
  if (entries == nullptr) return false;
  char message[512];
  bool out_of_memory = false;
  bool ok;
  if (PyErr_Occurred()) {
    // A fault among the entries before it comes first.
    ok = false;
    if (!rank_entries_check(entries, static_cast<uint64_t>(fault_at), message, sizeof message,
                            &out_of_memory) &&
        !out_of_memory) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s: %s", what, message);
    }
  } else {
    ok = rank_table_layout(entries, static_cast<uint64_t>(fault_at), layout, message,
                           sizeof message, &out_of_memory);
    if (!ok && out_of_memory) {
      PyErr_NoMemory();
    } else if (!ok) {
      PyErr_Format(PyExc_ValueError, "%s: %s", what, message);
    }
  }
  free(entries);
  return ok;
}

SplitFn run_time_splitter(PyObject* pattern) {
  if (pattern == Py_None) return split_whole;
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(pattern, &length);
  if (text == nullptr) return nullptr;
  const SplitFn builtin = builtin_splitter(text, static_cast<uint64_t>(length));
  if (builtin != nullptr) return builtin;
  char message[512];
  const SplitFn split =
      regex_splitter_acquire(text, static_cast<uint64_t>(length), message, sizeof message);
  if (split == nullptr) PyErr_Format(PyExc_ValueError, "pat_str: %s", message);
  return split;
}

PyObject* run_time_tokenizer(PyObject* name, RankModel* model, SplitFn split, bool keep_gaps,
                             MergeRanks* fast) {
  MergeRanks none{};
  if (fast == nullptr) fast = &none;
  Py_ssize_t name_length = 0;
  const char* name_text = PyUnicode_AsUTF8AndSize(name, &name_length);
  PyObject* result = nullptr;
  auto* encoding = static_cast<RunTimeEncoding*>(malloc(sizeof(RunTimeEncoding)));
  char* name_copy = name_text == nullptr
                        ? nullptr
                        : static_cast<char*>(malloc(static_cast<size_t>(name_length) + 1));
  if (name_text != nullptr && (encoding == nullptr || name_copy == nullptr)) {
    PyErr_NoMemory();
  } else if (name_text != nullptr) {
    memcpy(name_copy, name_text, static_cast<size_t>(name_length) + 1);
    *encoding =
        RunTimeEncoding{{model->model, split, name_copy, keep_gaps}, *model, name_copy, *fast};
    PyObject* capsule = PyCapsule_New(encoding, kCapsuleName, release_encoding);
    if (capsule != nullptr) {
      // From here the capsule owns the model, the splitter and the name; the
      // record itself is kept for good.
      const EncodingHandle* handle = &encoding->handle;
      *model = RankModel{};
      *fast = MergeRanks{};
      name_copy = nullptr;
      encoding = nullptr;
      split = nullptr;
      result = tokenizer_new(handle, capsule);
      Py_DECREF(capsule);
    }
  }
  rank_model_release(model);
  merge_ranks_release(fast);
  if (split != nullptr) regex_splitter_release(split);
  free(encoding);
  free(name_copy);
  return result;
}

}  // namespace quillon
