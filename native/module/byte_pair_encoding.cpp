// BytePairEncoding: count, encode and decode raw byte strings as one piece.
#include "engine/backtracking_encoder.h"
#include "engine/merge_encoder.h"
#include "module/id_lists.h"
#include "module/objects.h"
#include "module/pickling.h"

#include <cstdlib>

namespace quillon {

BpeModel* bpe_model_of(PyObject* self) {
  BpeModel* model = reinterpret_cast<BytePairEncodingObject*>(self)->model;
  if (model == nullptr) {
    PyErr_SetString(PyExc_ValueError,
                    "this BytePairEncoding has no model; get one from Tokenizer.bpe()");
  }
  return model;
}

namespace {

PyObject* bpe_count(PyObject* self, PyObject* args) {
  const BpeModel* model = bpe_model_of(self);
  if (model == nullptr) return nullptr;
  Py_buffer data;
  if (!PyArg_ParseTuple(args, "y*", &data)) return nullptr;
  bool out_of_memory = false;
  uint64_t count = 0;
  if (model->plain_merge) {
    // A table the backtracking encoder cannot follow: merged pair by pair.
    std::free(bytes_merge_encode(model, static_cast<const uint8_t*>(data.buf),
                                 static_cast<uint64_t>(data.len), &count, &out_of_memory));
  } else {
    count = bytes_count(model, static_cast<const uint8_t*>(data.buf),
                        static_cast<uint64_t>(data.len), &out_of_memory);
  }
  PyBuffer_Release(&data);
  if (out_of_memory) return PyErr_NoMemory();
  return PyLong_FromSize_t(count);
}

PyObject* bpe_encode_via_backtracking(PyObject* self, PyObject* args) {
  const BpeModel* model = bpe_model_of(self);
  if (model == nullptr) return nullptr;
  Py_buffer data;
  if (!PyArg_ParseTuple(args, "y*", &data)) return nullptr;
  uint64_t count = 0;
  bool out_of_memory = false;
  // A table the backtracking encoder cannot follow is merged pair by pair.
  uint32_t* ids = (model->plain_merge ? bytes_merge_encode : bytes_encode)(
      model, static_cast<const uint8_t*>(data.buf), static_cast<uint64_t>(data.len), &count,
      &out_of_memory);
  PyBuffer_Release(&data);
  if (out_of_memory) return PyErr_NoMemory();
  PyObject* list = ids_to_list(ids, count);
  std::free(ids);
  return list;
}

PyObject* bpe_decode_tokens(PyObject* self, PyObject* args) {
  const BpeModel* model = bpe_model_of(self);
  if (model == nullptr) return nullptr;
  PyObject* list;
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &list)) return nullptr;
  uint8_t* bytes;
  uint64_t length;
  if (!decode_id_list(model, list, &bytes, &length)) return nullptr;
  // No buffer: an id names no token, and the result is empty bytes.
  PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes),
                                               static_cast<Py_ssize_t>(length));
  std::free(bytes);
  return result;
}

PyMethodDef bpe_methods[] = {
    {"count", bpe_count, METH_VARARGS, nullptr},
    {"encode_via_backtracking", bpe_encode_via_backtracking, METH_VARARGS, nullptr},
    {"decode_tokens", bpe_decode_tokens, METH_VARARGS, nullptr},
    {"__reduce__", bpe_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void bpe_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<BytePairEncodingObject*>(self)->owner);
  Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject BytePairEncodingType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe.BytePairEncoding";
  type.tp_basicsize = sizeof(BytePairEncodingObject);
  type.tp_dealloc = bpe_dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_methods = bpe_methods;
  type.tp_new = PyType_GenericNew;
  return type;
}();

}  // namespace quillon
