// BytePairEncoding: count, encode and decode raw byte strings as one piece.
#include "engine/backtracking_encoder.h"
#include "engine/merge_encoder.h"
#include "engine/pair_merges.h"
#include "module/id_lists.h"
#include "module/objects.h"
#include "module/pickling.h"

#include <cstdlib>

namespace quillon {

// The pointer is borrowed: self holds a reference to its tokenizer, which bpe_dealloc gives up,
// and no reference is taken here.
BpeModel* bpe_model_of(PyObject* self) {
  return tokenizer_handle(reinterpret_cast<BytePairEncodingObject*>(self)->tokenizer)->model;
}

namespace {

// Runs call() on a buffer argument; with the interpreter lock released when it
// is long and a bytes object, which nothing can change meanwhile (other
// buffers could be written by another thread, so they keep the lock).
constexpr Py_ssize_t kUnlockedBytes = Py_ssize_t{1} << 20;

// call() may run without the interpreter lock, so it must not touch Python objects or set
// exceptions. The callers' lambdas only write to C locals, and errors are raised after it returns.
template <typename Call>
void run_on_buffer(PyObject* args, const Py_buffer& data, Call call) {
  // The limit is 1048576 bytes, itself included. The type is checked on the argument tuple because
  // a Py_buffer alone does not tell here whether its memory can change.
  if (data.len >= kUnlockedBytes && PyBytes_Check(PyTuple_GET_ITEM(args, 0))) {
    Py_BEGIN_ALLOW_THREADS
    call();
    Py_END_ALLOW_THREADS
  } else {
    call();
  }
}

// Picks the encoder in the same order as bpe_encode_via_backtracking, so that the count matches
// the length of its list: pair_merges first, then plain_merge, then the backtracking encoder.
PyObject* bpe_count(PyObject* self, PyObject* args) {
  const BpeModel* model = bpe_model_of(self);
  Py_buffer data;
  if (!PyArg_ParseTuple(args, "y*", &data)) return nullptr;
  bool out_of_memory = false;
  uint64_t count = 0;
  run_on_buffer(args, data, [&] {
    if (model->pair_merges != nullptr) {
      // The merge encoders give the count along with an array of ids; only the count is wanted, so
      // the array is freed at once. Freeing null does nothing.
      std::free(bytes_pair_merges_encode(model->pair_merges,
                                         static_cast<const uint8_t*>(data.buf),
                                         static_cast<uint64_t>(data.len), &count,
                                         &out_of_memory));
    } else if (model->plain_merge) {
      // A table the backtracking encoder cannot follow: merged pair by pair.
      std::free(bytes_merge_encode(model, static_cast<const uint8_t*>(data.buf),
                                   static_cast<uint64_t>(data.len), &count, &out_of_memory));
    } else {
      count = bytes_count(model, static_cast<const uint8_t*>(data.buf),
                          static_cast<uint64_t>(data.len), &out_of_memory);
    }
  });
  // Released before the memory check, so that the failing path gives the buffer back as well.
  PyBuffer_Release(&data);
  if (out_of_memory) return PyErr_NoMemory();
  return PyLong_FromSize_t(count);
}

// Despite the name, the backtracking encoder runs only for a model with neither pair_merges nor
// plain_merge set. The ids come back as a heap array that this method owns.
PyObject* bpe_encode_via_backtracking(PyObject* self, PyObject* args) {
  const BpeModel* model = bpe_model_of(self);
  Py_buffer data;
  if (!PyArg_ParseTuple(args, "y*", &data)) return nullptr;
  uint64_t count = 0;
  bool out_of_memory = false;
  uint32_t* ids = nullptr;
  run_on_buffer(args, data, [&] {
    const auto* bytes = static_cast<const uint8_t*>(data.buf);
    const auto length = static_cast<uint64_t>(data.len);
    if (model->pair_merges != nullptr) {
      // Takes the pair_merges table instead of the model, which is why it stands apart from the
      // two encoders chosen between below.
      ids = bytes_pair_merges_encode(model->pair_merges, bytes, length, &count, &out_of_memory);
    } else {
      // A table the backtracking encoder cannot follow is merged pair by pair.
      ids = (model->plain_merge ? bytes_merge_encode : bytes_encode)(model, bytes, length,
                                                                     &count, &out_of_memory);
    }
  });
  PyBuffer_Release(&data);
  if (out_of_memory) return PyErr_NoMemory();
  // Needs the interpreter lock, which run_on_buffer holds again by now. The array is freed whether
  // or not the list could be made; a null list is passed on as the error.
  PyObject* list = ids_to_list(ids, count);
  std::free(ids);
  return list;
}

PyObject* bpe_decode_tokens(PyObject* self, PyObject* args) {
  const BpeModel* model = bpe_model_of(self);
  PyObject* list;
  // The O! format accepts a list or a subclass of it and raises TypeError for anything else, a
  // tuple included. The reference is borrowed from args.
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &list)) return nullptr;
  uint8_t* bytes;
  uint64_t length;
  // False ends the call with null, so it relies on decode_id_list having set an exception. An
  // unknown id does not take this path.
  if (!decode_id_list(model, list, &bytes, &length)) return nullptr;
  // No buffer: an id names no token, and the result is empty bytes.
  PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes),
                                               static_cast<Py_ssize_t>(length));
  // PyBytes_FromStringAndSize has copied the bytes, so the buffer can go even if making the result
  // failed.
  std::free(bytes);
  return result;
}

PyObject* bpe_repr(PyObject* self) {
  const EncodingHandle* handle =
      tokenizer_handle(reinterpret_cast<BytePairEncodingObject*>(self)->tokenizer);
  return PyUnicode_FromFormat("<BytePairEncoding '%s'>", handle->name);
}

// The methods that take data use METH_VARARGS, and run_on_buffer depends on it: it looks up the
// argument in the tuple.
PyMethodDef bpe_methods[] = {
    {"count", bpe_count, METH_VARARGS,
     "count($self, data, /)\n--\n\n"
     "The number of tokens of the bytes-like `data` encoded as one piece. bytes\n"
     "of 1 MiB and more are counted with the interpreter lock released.\n\n"
     ">>> bpe.count(b\"hello world\")\n"
     "2\n"},
    {"encode_via_backtracking", bpe_encode_via_backtracking, METH_VARARGS,
     "encode_via_backtracking($self, data, /)\n--\n\n"
     "The token ids of the bytes-like `data` encoded as one piece, without the\n"
     "pre-tokenizer: exactly the byte-pair encoding of the whole input. bytes\n"
     "of 1 MiB and more are encoded with the interpreter lock released.\n\n"
     ">>> bpe.encode_via_backtracking(b\"hello world\")\n"
     "[24912, 2375]\n"},
    {"decode_tokens", bpe_decode_tokens, METH_VARARGS,
     "decode_tokens($self, ids, /)\n--\n\n"
     "The bytes of a list of token ids; empty bytes when an id names no token.\n\n"
     ">>> bpe.decode_tokens([24912, 2375])\n"
     "b'hello world'\n"},
    {"__reduce__", bpe_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Pickles by the encoding's name: the copy uses its process's own model."},
    {nullptr, nullptr, 0, nullptr},
};

// The type is not tracked by the garbage collector, so there is nothing to untrack. Py_DECREF
// requires that the tokenizer was set when the object was made.
void bpe_dealloc(PyObject* self) {
  Py_DECREF(reinterpret_cast<BytePairEncodingObject*>(self)->tokenizer);
  Py_TYPE(self)->tp_free(self);
}

}  // namespace

// Filled field by field; slots not named here stay zero, and PyType_Ready fills in those that are
// inherited.
PyTypeObject BytePairEncodingType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe.BytePairEncoding";
  type.tp_doc =
      "The byte-pair encoding of one model over raw bytes, with no\n"
      "pre-tokenizer: each input is encoded as one piece. Made by\n"
      "Tokenizer.bpe(), never by calling the type.\n\n"
      ">>> from quillon.bpe import openai\n"
      ">>> bpe = openai.o200k_base().bpe()\n"
      ">>> bpe\n"
      "<BytePairEncoding 'o200k_base'>\n"
      ">>> bpe.decode_tokens(bpe.encode_via_backtracking(b\"hello\"))\n"
      "b'hello'\n";
  type.tp_basicsize = sizeof(BytePairEncodingObject);
  type.tp_dealloc = bpe_dealloc;
  type.tp_repr = bpe_repr;
  // Calling the type from Python raises TypeError, so no object without a tokenizer arises that
  // way. Without the base type flag it cannot be subclassed either.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  type.tp_methods = bpe_methods;
  return type;
}();

}  // namespace quillon
