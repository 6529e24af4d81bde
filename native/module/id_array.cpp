/*
 * Wraps a malloc'd block of 32-bit or 64-bit unsigned integers in a read-only Python object.
 * id_array_adopt takes over the block and fixes its length and item size, which the methods then
 * read without changing. Buffer consumers get pointers straight into the object, while indexing
 * and tolist make Python ints. The type must be readied by id_array_register before the first
 * array is made.
 */
#include "module/id_array.h"

#include <cstdlib>

#include "module/id_lists.h"

namespace quillon {
namespace {

struct IdArrayObject {
  PyObject_HEAD
  void* data;
  // Buffer views point at length and itemsize as their shape and strides, so both are Py_ssize_t
  // and must stay unchanged while a view exists.
  Py_ssize_t length;    // items
  Py_ssize_t itemsize;  // 4 or 8
  char format[2];       // "I" or "Q"
};

IdArrayObject* as_array(PyObject* self) { return reinterpret_cast<IdArrayObject*>(self); }

// Does no bounds check: callers keep i within 0 to length - 1.
uint64_t item_at(const IdArrayObject* array, Py_ssize_t i) {
  return array->itemsize == 4 ? static_cast<const uint32_t*>(array->data)[i]
                              : static_cast<const uint64_t*>(array->data)[i];
}

int id_array_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  IdArrayObject* array = as_array(self);
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "IdArray is read-only");
    view->obj = nullptr;
    return -1;
  }
  // The view's reference keeps the object alive, and with it the data, format, shape and strides
  // the view points into.
  view->obj = Py_NewRef(self);
  view->buf = array->data;
  // In bytes, not items: 2 uint32 items give 8.
  view->len = array->length * array->itemsize;
  view->readonly = 1;
  view->itemsize = array->itemsize;
  view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? array->format : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &array->length : nullptr;
  // PyBUF_STRIDES includes the PyBUF_ND bit, so the whole mask is compared; a plain nonzero test
  // would also match a request for shape alone.
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &array->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

Py_ssize_t id_array_length(PyObject* self) { return as_array(self)->length; }

// The interpreter adds the length to a negative index first: with 2 items, ids[-1] arrives as 1
// and ids[-3] as -1, which raises. The IndexError also ends iteration, as the type has no iterator
// of its own.
PyObject* id_array_item(PyObject* self, Py_ssize_t i) {
  IdArrayObject* array = as_array(self);
  if (i < 0 || i >= array->length) {
    PyErr_SetString(PyExc_IndexError, "IdArray index out of range");
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(item_at(array, i));
}

PyObject* id_array_tolist(PyObject* self, PyObject*) {
  IdArrayObject* array = as_array(self);
  if (array->itemsize == 4) {
    return ids_to_list(static_cast<const uint32_t*>(array->data),
                       static_cast<uint64_t>(array->length));
  }
  PyObject* list = PyList_New(array->length);
  for (Py_ssize_t i = 0; list != nullptr && i < array->length; ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(item_at(array, i));
    if (item == nullptr) {
      // Drops the partly filled list and nulls the pointer, which ends the loop and returns null
      // with the exception set.
      Py_CLEAR(list);
    } else {
      PyList_SET_ITEM(list, i, item);
    }
  }
  return list;
}

PyObject* id_array_repr(PyObject* self) {
  IdArrayObject* array = as_array(self);
  return PyUnicode_FromFormat("<IdArray of %zd %s>", array->length,
                              array->itemsize == 4 ? "uint32" : "uint64");
}

void id_array_dealloc(PyObject* self) {
  std::free(as_array(self)->data);
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef id_array_methods[] = {
    {"tolist", id_array_tolist, METH_NOARGS,
     "tolist($self, /)\n--\n\nThe items as a list of ints."},
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods id_array_sequence = [] {
  PySequenceMethods methods = {};
  methods.sq_length = id_array_length;
  methods.sq_item = id_array_item;
  return methods;
}();

// No release function is needed, since a view allocates nothing.
PyBufferProcs id_array_buffer = {id_array_getbuffer, nullptr};

}  // namespace

PyTypeObject IdArrayType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe.IdArray";
  type.tp_basicsize = sizeof(IdArrayObject);
  type.tp_dealloc = id_array_dealloc;
  type.tp_repr = id_array_repr;
  type.tp_as_sequence = &id_array_sequence;
  type.tp_as_buffer = &id_array_buffer;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                  Py_TPFLAGS_DISALLOW_INSTANTIATION;
  type.tp_doc =
      "An immutable array of token ids (format 'I', uint32) or offsets (format 'Q',\n"
      "uint64), read through the buffer protocol without a copy, e.g. by\n"
      "numpy.frombuffer(ids, dtype=numpy.uint32). Made by Tokenizer.encode_to_array()\n"
      "and Tokenizer.encode_batch_flat(), never by calling the type.\n\n"
      ">>> ids = tok.encode_to_array(\"hello world\")\n"
      ">>> ids, len(ids), ids[0], memoryview(ids).tolist()\n"
      "(<IdArray of 2 uint32>, 2, 24912, [24912, 2375])\n";
  type.tp_methods = id_array_methods;
  return type;
}();

bool id_array_register(PyObject* module) {
  return PyType_Ready(&IdArrayType) == 0 &&
         PyModule_AddObjectRef(module, "IdArray", reinterpret_cast<PyObject*>(&IdArrayType)) == 0;
}

PyObject* id_array_adopt(void* data, uint64_t length, char format) {
  // PyObject_New leaves the fields after the header uninitialised, so each is set below.
  IdArrayObject* array = PyObject_New(IdArrayObject, &IdArrayType);
  if (array == nullptr) {
    std::free(data);
    return nullptr;
  }
  array->data = data;
  array->length = static_cast<Py_ssize_t>(length);
  array->itemsize = format == 'I' ? 4 : 8;
  array->format[0] = format;
  array->format[1] = '\0';
  return reinterpret_cast<PyObject*>(array);
}

}  // namespace quillon
