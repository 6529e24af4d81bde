// Tokenizer batch methods: lists of texts encoded in the calling thread or on
// the worker pool with the interpreter lock released, and lists of id lists
// decoded.
#include <time.h>

#include <cstdlib>

#include "module/id_lists.h"
#include "module/objects.h"
#include "module/tokenizer_methods.h"
#include "pool/worker_pool.h"
#include "tokenize/piece_driver.h"

namespace quillon {
namespace {

// Seconds on the monotonic clock.
double time_point() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The per-text arrays of one encode batch, all freed by batch_free.
struct EncodeBatch {
  Py_ssize_t n;
  const uint8_t** texts;
  uint64_t* lengths;
  uint32_t** ids;
  uint64_t* counts;
};

void batch_free(EncodeBatch* batch) {
  if (batch->ids != nullptr) {
    for (Py_ssize_t i = 0; i < batch->n; ++i) std::free(batch->ids[i]);
  }
  std::free(batch->texts);
  std::free(batch->lengths);
  std::free(batch->ids);
  std::free(batch->counts);
}

// Allocates the arrays and takes every text's UTF-8 form. False with an
// exception set (TypeError for a non-str, UnicodeEncodeError for a lone
// surrogate, MemoryError); the caller then calls batch_free.
bool batch_prepare(EncodeBatch* batch, PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  const size_t entries = n > 0 ? static_cast<size_t>(n) : 1;
  batch->n = n;
  batch->texts = static_cast<const uint8_t**>(std::malloc(entries * sizeof(uint8_t*)));
  batch->lengths = static_cast<uint64_t*>(std::malloc(entries * sizeof(uint64_t)));
  batch->ids = static_cast<uint32_t**>(std::calloc(entries, sizeof(uint32_t*)));
  batch->counts = static_cast<uint64_t*>(std::calloc(entries, sizeof(uint64_t)));
  if (batch->texts == nullptr || batch->lengths == nullptr || batch->ids == nullptr ||
      batch->counts == nullptr) {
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

// One piece cache serves the whole batch: its texts share their pieces.
void batch_encode_serial(EncodeBatch* batch, const EncodingHandle* handle) {
  LentScratch pieces{};
  for (Py_ssize_t i = 0; i < batch->n; ++i) {
    TokenIds ids;
    text_encode_lent(handle, batch->texts[i], batch->lengths[i], &ids, &pieces);
    batch->ids[i] = ids.ids;
    batch->counts[i] = ids.count;
  }
  lent_scratch_free(&pieces);
}

// Encodes on the pool, in slices that fit its signed 32-bit batch size.
void batch_encode_pool(EncodeBatch* batch, const EncodingHandle* handle, WorkerPool* pool) {
  for (Py_ssize_t done = 0; done < batch->n;) {
    const Py_ssize_t part = batch->n - done < INT32_MAX ? batch->n - done : INT32_MAX;
    pool_encode_batch(pool, handle, batch->texts + done, batch->lengths + done,
                      static_cast<int32_t>(part), batch->ids + done, batch->counts + done);
    done += part;
  }
}

// The list of id lists, summing the counts into *total; null with an exception
// set. A null id array means the encoder ran out of memory.
PyObject* batch_results(const EncodeBatch* batch, uint64_t* total) {
  PyObject* lists = PyList_New(batch->n);
  if (lists == nullptr) return nullptr;
  *total = 0;
  for (Py_ssize_t i = 0; i < batch->n; ++i) {
    if (batch->ids[i] == nullptr) {
      Py_DECREF(lists);
      return PyErr_NoMemory();
    }
    PyObject* ids = ids_to_list(batch->ids[i], batch->counts[i]);
    if (ids == nullptr) {
      Py_DECREF(lists);
      return nullptr;
    }
    PyList_SET_ITEM(lists, i, ids);
    *total += batch->counts[i];
  }
  return lists;
}

}  // namespace

PyObject* tokenizer_encode_batch(PyObject* self, PyObject* args) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  PyObject* list;
  if (!PyArg_ParseTuple(args, "O!", &PyList_Type, &list)) return nullptr;
  EncodeBatch batch = {};
  PyObject* result = nullptr;
  if (batch_prepare(&batch, list)) {
    const double start = time_point();
    batch_encode_serial(&batch, handle);
    const double seconds = time_point() - start;
    uint64_t total = 0;
    PyObject* lists = batch_results(&batch, &total);
    if (lists != nullptr) {
      result = Py_BuildValue("(NKd)", lists, static_cast<unsigned long long>(total), seconds);
    }
  }
  batch_free(&batch);
  return result;
}

PyObject* tokenizer_encode_batch_parallel(PyObject* self, PyObject* args) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  PyObject* list;
  PyObject* options = Py_None;  // accepted, never read
  if (!PyArg_ParseTuple(args, "O!|O", &PyList_Type, &list, &options)) return nullptr;
  // The snapshot holds a reference to every text while the lock is released,
  // whatever other threads do to the list.
  PyObject* texts = PyList_GetSlice(list, 0, PyList_GET_SIZE(list));
  if (texts == nullptr) return nullptr;
  EncodeBatch batch = {};
  PyObject* result = nullptr;
  if (batch_prepare(&batch, texts)) {
    const double start = time_point();
    Py_BEGIN_ALLOW_THREADS
    WorkerPool* pool = pool_get();
    if (pool != nullptr) {
      batch_encode_pool(&batch, handle, pool);
    } else {
      batch_encode_serial(&batch, handle);
    }
    Py_END_ALLOW_THREADS
    const double seconds = time_point() - start;
    uint64_t total = 0;
    PyObject* lists = batch_results(&batch, &total);
    if (lists != nullptr) {
      result = Py_BuildValue("(NKdl)", lists, static_cast<unsigned long long>(total), seconds,
                             static_cast<long>(pool_thread_count()));
    }
  }
  batch_free(&batch);
  Py_DECREF(texts);
  return result;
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
