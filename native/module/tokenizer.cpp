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
  LentIds ids;
  if (text_encode_into_lent(handle, reinterpret_cast<const uint8_t*>(text),
                            static_cast<uint64_t>(length), &ids) != Status::kOk) {
    return PyErr_NoMemory();
  }
  PyObject* list = ids_to_list(ids.ids, ids.count);
  std::free(ids.owned);
  return list;
}

PyObject* tokenizer_count(PyObject* self, PyObject* args) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  const char* text;
  Py_ssize_t length;
  if (!PyArg_ParseTuple(args, "s#", &text, &length)) return nullptr;
  uint64_t count = 0;
  if (text_count(handle, reinterpret_cast<const uint8_t*>(text), static_cast<uint64_t>(length),
                 &count) != Status::kOk) {
    return PyErr_NoMemory();
  }
  return PyLong_FromUnsignedLongLong(count);
}

PyObject* tokenizer_count_till_limit(PyObject* self, PyObject* args) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  const char* text;
  Py_ssize_t length;
  Py_ssize_t limit;
  if (!PyArg_ParseTuple(args, "s#n", &text, &length, &limit)) return nullptr;
  // A negative limit is taken modulo 2^64, so it is a huge one.
  uint64_t count = 0;
  const Status status = text_count_till_limit(
      handle, reinterpret_cast<const uint8_t*>(text), static_cast<uint64_t>(length),
      static_cast<uint64_t>(limit), &count);
  if (status == Status::kOverLimit) Py_RETURN_NONE;
  if (status != Status::kOk) return PyErr_NoMemory();
  return PyLong_FromUnsignedLongLong(count);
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
    {"encode_to_array", tokenizer_encode_to_array, METH_VARARGS,
     "encode_to_array($self, text, /)\n--\n\n"
     "The ids of the text as an IdArray of uint32, read without a copy:\n\n"
     "    >>> numpy.frombuffer(tok.encode_to_array(\"hello world\"), dtype=numpy.uint32)\n"
     "    array([24912,  2375], dtype=uint32)"},
    {"encode_batch_flat", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                              tokenizer_encode_batch_flat)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_batch_flat($self, texts, /, num_threads=0)\n--\n\n"
     "Encodes a list of str on the worker pool (num_threads: at most that many\n"
     "threads; 0 for all) into two IdArrays: every text's ids one after another\n"
     "(uint32), and len(texts) + 1 offsets (uint64), so that the ids of text i are\n"
     "ids[offsets[i]:offsets[i + 1]].\n\n"
     "    >>> ids, offsets = tok.encode_batch_flat([\"hello\", \"hello world\"])\n"
     "    >>> list(offsets)\n"
     "    [0, 1, 3]"},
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
