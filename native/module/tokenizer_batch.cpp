// Tokenizer batch methods: lists of texts encoded in the calling thread or on
// the worker pool with the interpreter lock released, and lists of id lists
// decoded.
#include <time.h>

#include <cstdlib>

#include "module/id_lists.h"
#include "module/objects.h"
#include "module/tokenizer_methods.h"
#include "pool/worker_pool.h"

namespace quillon {
namespace {

// Seconds on the monotonic clock.
double time_point() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

void encode_batch_free(EncodeBatch* batch) {
  std::free(batch->texts);
  std::free(batch->lengths);
  *batch = EncodeBatch{};
}

bool encode_batch_prepare(EncodeBatch* batch, PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  const size_t entries = n > 0 ? static_cast<size_t>(n) : 1;
  batch->n = n;
  batch->texts = static_cast<const uint8_t**>(std::malloc(entries * sizeof(uint8_t*)));
  batch->lengths = static_cast<uint64_t*>(std::malloc(entries * sizeof(uint64_t)));
  if (batch->texts == nullptr || batch->lengths == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "expected a list of str, found %.200s at index %zd",
                   Py_TYPE(item)->tp_name, i);
      return false;
    }
    Py_ssize_t length;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &length);
    if (utf8 == nullptr) return false;
    batch->texts[i] = reinterpret_cast<const uint8_t*>(utf8);
    batch->lengths[i] = static_cast<uint64_t>(length);
  }
  return true;
}

bool encode_batch_run(const EncodeBatch* batch, const EncodingHandle* handle, bool on_pool,
                      int32_t max_threads, BatchIds* out) {
  const BatchInput input{handle, batch->texts, batch->lengths, static_cast<uint64_t>(batch->n),
                         max_threads};
  Status status;
  Py_BEGIN_ALLOW_THREADS
  status = pool_encode(on_pool ? pool_get() : nullptr, &input, out);
  Py_END_ALLOW_THREADS
  if (status != Status::kOk) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

namespace {

// The list of id lists of a batch; null with an exception set.
PyObject* batch_lists(const BatchIds* ids, Py_ssize_t n) {
  PyObject* lists = PyList_New(n);
  if (lists == nullptr) return nullptr;
  uint64_t at = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* list = ids_to_list(ids->all.ids + at, ids->counts[i]);
    if (list == nullptr) {
      Py_DECREF(lists);
      return nullptr;
    }
    PyList_SET_ITEM(lists, i, list);
    at += ids->counts[i];
  }
  return lists;
}

// encode_batch and encode_batch_parallel: (lists, total, seconds[, threads]).
PyObject* encode_batch_as_lists(PyObject* self, PyObject* list, bool on_pool,
                                int32_t max_threads) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  // The snapshot holds a reference to every text while the lock is released,
  // whatever other threads do to the list.
  PyObject* texts = PyList_GetSlice(list, 0, PyList_GET_SIZE(list));
  if (texts == nullptr) return nullptr;
  EncodeBatch batch = {};
  BatchIds ids = {};
  PyObject* result = nullptr;
  const double start = time_point();
  if (encode_batch_prepare(&batch, texts) &&
      encode_batch_run(&batch, handle, on_pool, max_threads, &ids)) {
    const double seconds = time_point() - start;
    PyObject* lists = batch_lists(&ids, batch.n);
    if (lists != nullptr) {
      const auto total = static_cast<unsigned long long>(ids.all.count);
      result = on_pool ? Py_BuildValue("(NKdi)", lists, total, seconds,
                                       max_threads > 0 && max_threads < pool_thread_count()
                                           ? max_threads
                                           : pool_thread_count())
                       : Py_BuildValue("(NKd)", lists, total, seconds);
    }
  }
  batch_ids_free(&ids);
  encode_batch_free(&batch);
  Py_DECREF(texts);
  return result;
}

}  // namespace

PyObject* tokenizer_encode_batch(PyObject* self, PyObject* args) {
  PyObject* list;
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &list)) return nullptr;
  return encode_batch_as_lists(self, list, false, 1);
}

PyObject* tokenizer_encode_batch_parallel(PyObject* self, PyObject* args) {
  PyObject* list;
  PyObject* options = Py_None;
  if (!PyArg_ParseTuple(args, "O!|O", &PyList_Type, &list, &options)) return nullptr;
  // ParallelOptions(max_threads=N) bounds the threads; anything else is
  // accepted and ignored.
  int32_t max_threads = 0;
  if (PyObject_TypeCheck(options, &ParallelOptionsType)) {
    const Py_ssize_t wanted = reinterpret_cast<ParallelOptionsObject*>(options)->max_threads;
    if (wanted > 0) max_threads = wanted < kMaxThreads ? static_cast<int32_t>(wanted) : kMaxThreads;
  }
  return encode_batch_as_lists(self, list, true, max_threads);
}

PyObject* tokenizer_decode_batch(PyObject* self, PyObject* args) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  PyObject* list;
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &list)) return nullptr;
  PyObject* snapshot = PyList_GetSlice(list, 0, PyList_GET_SIZE(list));
  if (snapshot == nullptr) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(snapshot);
  PyObject* result = PyList_New(n);
  for (Py_ssize_t i = 0; result != nullptr && i < n; ++i) {
    PyObject* entry = PyList_GET_ITEM(snapshot, i);
    PyObject* text = nullptr;
    if (!PyList_Check(entry)) {
      PyErr_SetString(PyExc_TypeError, "expected list of ints");
    } else {
      uint8_t* bytes;
      uint64_t length;
      if (decode_id_list(handle->model, entry, &bytes, &length)) text = decoded_text(bytes, length);
    }
    if (text == nullptr) {
      Py_CLEAR(result);
    } else {
      PyList_SET_ITEM(result, i, text);
    }
  }
  Py_DECREF(snapshot);
  return result;
}

PyObject* tokenizer_decode_batch_parallel(PyObject* self, PyObject* args) {
  PyObject* list;
  PyObject* options = Py_None;  // accepted, never read
  if (!PyArg_ParseTuple(args, "O!|O", &PyList_Type, &list, &options)) return nullptr;
  PyObject* inner = PyTuple_Pack(1, list);
  if (inner == nullptr) return nullptr;
  PyObject* result = tokenizer_decode_batch(self, inner);
  Py_DECREF(inner);
  return result;
}

}  // namespace quillon
