// Tokenizer methods that give ids as IdArray buffers instead of lists: no
// Python object per id, so numpy and other consumers read them as they are.
#include <cstdlib>

#include "module/id_array.h"
#include "module/objects.h"
#include "module/tokenizer_methods.h"
#include "pool/worker_pool.h"

namespace quillon {

// Works with ids it owns and not with lent ones, because the array keeps the buffer after the
// call: id_array_adopt takes it over.
PyObject* tokenizer_encode_to_array(PyObject* self, PyObject* text) {
  TokenIds ids{};
  if (!encode_text_argument(self, text, "encode_to_array", &ids)) return nullptr;
  return id_array_adopt(ids.ids, ids.count, 'I');
}

PyObject* tokenizer_encode_batch_flat(PyObject* self, PyObject* args, PyObject* kwargs) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  static const char* keywords[] = {"", "num_threads", nullptr};
  PyObject* list;
  Py_ssize_t num_threads = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|n", const_cast<char**>(keywords),
                                   &PyList_Type, &list, &num_threads)) {
    return nullptr;
  }
  if (num_threads < 0) {
    PyErr_SetString(PyExc_ValueError, "num_threads is 0 (every thread of the pool) or more");
    return nullptr;
  }
  // Clamped before the cast: 4294967296 narrowed to 32 bits would become 0, which asks for every
  // thread.
  const int32_t max_threads =
      num_threads < kMaxThreads ? static_cast<int32_t>(num_threads) : kMaxThreads;
  // This copy of the list holds a reference to every text, so the UTF-8 pointers in batch stay
  // valid while the lock is released, even if another thread changes the list.
  PyObject* texts = PyList_GetSlice(list, 0, PyList_GET_SIZE(list));
  if (texts == nullptr) return nullptr;
  EncodeBatch batch = {};
  BatchIds ids = {};
  PyObject* result = nullptr;
  if (encode_batch_prepare(&batch, texts) &&
      encode_batch_run(&batch, handle, true, max_threads, &ids)) {
    // The counts become the offsets in place: offsets[i] = ids before text i.
    const auto n = static_cast<uint64_t>(batch.n);
    // One more entry, for the total. When realloc fails, the old block is still in ids.counts for
    // the cleanup below; when it succeeds, that pointer is dead and is cleared.
    auto* offsets = static_cast<uint64_t*>(std::realloc(ids.counts, (n + 1) * sizeof(uint64_t)));
    if (offsets == nullptr) {
      PyErr_NoMemory();
    } else {
      ids.counts = nullptr;
      uint64_t at = 0;
      for (uint64_t i = 0; i < n; ++i) {
        // Read before its slot is overwritten: counts 1 and 2 become offsets 0 and 1, and the
        // total 3 goes last.
        const uint64_t count = offsets[i];
        offsets[i] = at;
        at += count;
      }
      offsets[n] = at;
      PyObject* id_array = id_array_adopt(ids.all.ids, ids.all.count, 'I');
      ids.all.ids = nullptr;
      PyObject* offset_array = id_array_adopt(offsets, n + 1, 'Q');
      // PyTuple_Pack takes references of its own, so the two held here are dropped either way.
      if (id_array != nullptr && offset_array != nullptr) {
        result = PyTuple_Pack(2, id_array, offset_array);
      }
      Py_XDECREF(id_array);
      Py_XDECREF(offset_array);
    }
  }
  batch_ids_free(&ids);
  encode_batch_free(&batch);
  Py_DECREF(texts);
  return result;
}

}  // namespace quillon
