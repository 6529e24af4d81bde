// Tokenizer: encode, count, count up to a limit and decode single texts.
#include "module/id_lists.h"
#include "module/objects.h"
#include "module/pickling.h"
#include "module/tokenizer_methods.h"
#include "tokenize/piece_driver.h"

#include <cstdlib>

namespace quillon {

const EncodingHandle* tokenizer_handle(PyObject* self) {
  const EncodingHandle* handle = reinterpret_cast<TokenizerObject*>(self)->handle;
  if (handle == nullptr) {
    PyErr_SetString(PyExc_ValueError,
                    "this Tokenizer has no encoding; get one from "
                    "quillon.bpe.openai.cl100k_base() or o200k_base()");
  }
  return handle;
}

PyObject* tokenizer_new(const EncodingHandle* handle, PyObject* owner) {
  TokenizerObject* object = PyObject_New(TokenizerObject, &TokenizerType);
  if (object == nullptr) return nullptr;
  object->handle = handle;
  object->owner = Py_XNewRef(owner);
  return reinterpret_cast<PyObject*>(object);
}

PyObject* decoded_text(uint8_t* bytes, uint64_t length) {
  if (bytes == nullptr) Py_RETURN_NONE;
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes),
                                        static_cast<Py_ssize_t>(length), "strict");
  std::free(bytes);
  if (text == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return text;
}

namespace {

PyObject* tokenizer_encode(PyObject* self, PyObject* args) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  const char* text;
  Py_ssize_t length;
  if (!PyArg_ParseTuple(args, "s#", &text, &length)) return nullptr;
  uint64_t count = 0;
  uint32_t* ids = text_encode(handle, reinterpret_cast<const uint8_t*>(text),
                              static_cast<uint64_t>(length), &count);
  if (ids == nullptr) return PyErr_NoMemory();
  PyObject* list = ids_to_list(ids, count);
  std::free(ids);
  return list;
}

PyObject* tokenizer_count(PyObject* self, PyObject* args) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  const char* text;
  Py_ssize_t length;
  if (!PyArg_ParseTuple(args, "s#", &text, &length)) return nullptr;
  bool out_of_memory = false;
  const uint64_t count = text_count(handle, reinterpret_cast<const uint8_t*>(text),
                                    static_cast<uint64_t>(length), &out_of_memory);
  if (out_of_memory) return PyErr_NoMemory();
  return PyLong_FromSize_t(count);
}

PyObject* tokenizer_count_till_limit(PyObject* self, PyObject* args) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  const char* text;
  Py_ssize_t length;
  Py_ssize_t limit;
  if (!PyArg_ParseTuple(args, "s#n", &text, &length, &limit)) return nullptr;
  // A negative limit is taken modulo 2^64, so it is a huge one.
  bool out_of_memory = false;
  const uint64_t count = text_count_till_limit(
      handle, reinterpret_cast<const uint8_t*>(text), static_cast<uint64_t>(length),
      static_cast<uint64_t>(limit), &out_of_memory);
  if (out_of_memory) return PyErr_NoMemory();
  if (count == UINT64_MAX) Py_RETURN_NONE;
  return PyLong_FromSize_t(count);
}

PyObject* tokenizer_decode(PyObject* self, PyObject* args) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  PyObject* list;
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &list)) return nullptr;
  uint8_t* bytes;
  uint64_t length;
  if (!decode_id_list(handle->model, list, &bytes, &length)) return nullptr;
  return decoded_text(bytes, length);
}

PyObject* tokenizer_bpe(PyObject* self, PyObject*) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  BytePairEncodingObject* object = PyObject_New(BytePairEncodingObject, &BytePairEncodingType);
  if (object == nullptr) return nullptr;
  object->model = handle->model;
  object->owner = Py_XNewRef(reinterpret_cast<TokenizerObject*>(self)->owner);
  return reinterpret_cast<PyObject*>(object);
}

PyMethodDef tokenizer_methods[] = {
    {"count", tokenizer_count, METH_VARARGS, nullptr},
    {"count_till_limit", tokenizer_count_till_limit, METH_VARARGS, nullptr},
    {"encode", tokenizer_encode, METH_VARARGS, nullptr},
    {"encode_batch", tokenizer_encode_batch, METH_VARARGS, nullptr},
    {"encode_batch_parallel", tokenizer_encode_batch_parallel, METH_VARARGS, nullptr},
    {"decode", tokenizer_decode, METH_VARARGS, nullptr},
    {"decode_batch", tokenizer_decode_batch, METH_VARARGS, nullptr},
    {"decode_batch_parallel", tokenizer_decode_batch_parallel, METH_VARARGS, nullptr},
    {"bpe", tokenizer_bpe, METH_NOARGS, nullptr},
    {"__reduce__", tokenizer_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void tokenizer_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<TokenizerObject*>(self)->owner);
  Py_TYPE(self)->tp_free(self);
}

}  // namespace

PyTypeObject TokenizerType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe.openai.Tokenizer";
  type.tp_basicsize = sizeof(TokenizerObject);
  type.tp_dealloc = tokenizer_dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_methods = tokenizer_methods;
  type.tp_new = PyType_GenericNew;
  return type;
}();

}  // namespace quillon
