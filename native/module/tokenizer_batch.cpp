// Tokenizer batch methods: lists of texts encoded in the calling thread or on
// the worker pool with the interpreter lock released, and lists of id lists
// decoded.
#include <time.h>

#include <cassert>
#include <cstdio>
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

// Asked by the pool on the submitting thread: takes the lock back, runs the
// signal handlers, and lets the lock go again. A handler that raised (Ctrl-C)
// stops the batch.
bool signals_allow_batch(void* context) {
  auto* released = static_cast<Released*>(context);
  if (released->raised) return false;
  PyEval_RestoreThread(released->state);
  released->raised = PyErr_CheckSignals() != 0;
  released->state = PyEval_SaveThread();
  return !released->raised;
}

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

void batch_failure(Status status, const EncodingHandle* handle, const uint64_t fault[2]) {
  if (status != Status::kPatternLimit) {
    PyErr_NoMemory();
    return;
  }
  char where[64];
  snprintf(where, sizeof where, " of text %llu of the batch",
           static_cast<unsigned long long>(fault[0]));
  pattern_limit_error(handle, fault[1], where);
}

bool encode_batch_run(const EncodeBatch* batch, const EncodingHandle* handle, bool on_pool,
                      int32_t max_threads, BatchIds* out) {
  Released released{nullptr, false};
  const Poll poll{signals_allow_batch, &released};
  uint64_t fault[2] = {0, 0};
  const BatchInput input{handle, batch->texts, batch->lengths, static_cast<uint64_t>(batch->n),
                         max_threads, nullptr, &poll, fault};
  released.state = PyEval_SaveThread();
  const Status status = pool_encode(on_pool ? pool_get() : nullptr, &input, out);
  PyEval_RestoreThread(released.state);
  if (status == Status::kOk) return true;
  if (status != Status::kInterrupted) batch_failure(status, handle, fault);
  assert(status != Status::kInterrupted || released.raised);
  return false;
}

namespace {

// Builds the id lists of a batch chunk by chunk as the pool hands them on,
// taking the interpreter lock for each chunk while the workers go on.
struct ListSink {
  PyObject* lists;
  Released* released;  // the submitting thread's, while the lock is released
  uint64_t total;
  bool failed;  // an exception is set
};

bool take_chunk(void* context, uint64_t first, uint64_t end, const uint32_t* ids,
                const uint64_t* counts) {
  auto* sink = static_cast<ListSink*>(context);
  PyEval_RestoreThread(sink->released->state);
  uint64_t at = 0;
  for (uint64_t i = first; i < end; ++i) {
    // The lock is held here most of a batch's time: signals are answered here
    // too, every 1024 texts (a handler that raised stops the batch).
    PyObject* list = (i - first) % 1024 == 1023 && PyErr_CheckSignals() != 0
                         ? nullptr
                         : ids_to_list(ids + at, counts[i]);
    if (list == nullptr) {
      sink->failed = true;
      break;
    }
    PyList_SET_ITEM(sink->lists, static_cast<Py_ssize_t>(i), list);
    at += counts[i];
  }
  sink->total += at;
  if (!sink->failed && PyErr_CheckSignals() != 0) sink->failed = true;
  sink->released->state = PyEval_SaveThread();
  return !sink->failed;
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
  PyObject* result = nullptr;
  const double start = time_point();
  Released released{nullptr, false};
  ListSink lists = {nullptr, &released, 0, false};
  if (encode_batch_prepare(&batch, texts) && (lists.lists = PyList_New(batch.n)) != nullptr) {
    const Poll poll{signals_allow_batch, &released};
    uint64_t fault[2] = {0, 0};
    const BatchInput input{handle, batch.texts, batch.lengths, static_cast<uint64_t>(batch.n),
                           max_threads, nullptr, &poll, fault};
    const ChunkSink sink{take_chunk, &lists};
    released.state = PyEval_SaveThread();
    const Status status = pool_encode_each(on_pool ? pool_get() : nullptr, &input, &sink);
    PyEval_RestoreThread(released.state);
    const double seconds = time_point() - start;
    const bool raised = lists.failed || released.raised;
    if (status != Status::kOk && !raised) batch_failure(status, handle, fault);
    if (status == Status::kOk && !raised) {
      const auto total = static_cast<unsigned long long>(lists.total);
      const int threads = max_threads > 0 && max_threads < pool_thread_count()
                              ? max_threads
                              : pool_thread_count();
      result = on_pool ? Py_BuildValue("(OKdi)", lists.lists, total, seconds, threads)
                       : Py_BuildValue("(OKd)", lists.lists, total, seconds);
    }
  }
  // Entries the sink did not reach are null, which a list's dealloc skips.
  Py_XDECREF(lists.lists);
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
