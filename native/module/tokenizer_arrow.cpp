// Tokenizer.encode_arrow and count_arrow: Arrow string arrays in, read in
// place and encoded on the worker pool with the interpreter lock released
// (Ctrl-C stops them), and an IdColumn (an Arrow array) out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module/arrow_strings.h"
#include "module/id_column.h"
#include "module/objects.h"
#include "module/tokenizer_methods.h"
#include "pool/worker_pool.h"
#include "tokenize/utf8_check.h"

namespace quillon {
namespace {

// The arguments (strings, /, num_threads=0), read into *strings; false with
// an exception set (call arrow_strings_free either way).
bool parse_arrow_call(PyObject* args, PyObject* kwargs, const char* method,
                      ArrowStrings* strings, int32_t* max_threads) {
  static const char* keywords[] = {"", "num_threads", nullptr};
  PyObject* object;
  Py_ssize_t num_threads = 0;
  char format[32];
  // The text after the colon is the function name that the argument parser puts in its own
  // TypeErrors, so both entry points share this code. "O|n:encode_arrow" takes 17 of the 32 bytes
  // with its terminator; a much longer method name would be cut short.
  std::snprintf(format, sizeof format, "O|n:%s", method);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &object,
                                   &num_threads)) {
    return false;
  }
  // Negative counts are refused here, and the value is capped at kMaxThreads before it is
  // narrowed, so a huge Py_ssize_t cannot wrap into a wrong or negative int32.
  if (num_threads < 0) {
    PyErr_SetString(PyExc_ValueError, "num_threads is 0 (every thread of the pool) or more");
    return false;
  }
  *max_threads = num_threads < kMaxThreads ? static_cast<int32_t>(num_threads) : kMaxThreads;
  return arrow_strings_import(object, method, strings);
}

// Sets the exception for a batch that did not end in kOk (a stopped one has
// the signal handler's already).
void raise_batch_failure(Status status, const ArrowStrings* strings, uint64_t invalid,
                         const EncodingHandle* handle, const uint64_t fault[2]) {
  // Setting another exception here would replace the one the handler raised, such as
  // KeyboardInterrupt.
  if (status == Status::kInterrupted) return;
  if (status != Status::kBadInput) {
    batch_failure(status, handle, fault);
    return;
  }
  // The pool reports only the row, the first failure in text order, so that row is scanned again
  // for the offset. The length of the valid prefix is the index of the first bad byte: two good
  // bytes, then a bad one, give byte 2. `invalid` is meaningful only for kBadInput.
  const uint64_t at = utf8_valid_prefix(strings->texts[invalid], strings->lengths[invalid]);
  PyErr_Format(PyExc_ValueError, "row %llu of the Arrow array is not valid UTF-8 (byte %llu)",
               static_cast<unsigned long long>(invalid), static_cast<unsigned long long>(at));
}

// The per-text counts become list offsets: int32 while the ids fit, else
// int64 in the counts' own block. Null with MemoryError set (counts then
// freed).
void* counts_to_offsets(uint64_t* counts, uint64_t n, uint64_t total, bool* large) {
  *large = total > INT32_MAX;
  // A total of 2147483647 still gets int32 offsets; one id more switches to int64.
  if (*large) {
    auto* offsets = static_cast<int64_t*>(std::realloc(counts, (n + 1) * sizeof(int64_t)));
    if (offsets == nullptr) {
      // A failed realloc leaves the old block allocated, so it must be freed here.
      std::free(counts);
      PyErr_NoMemory();
      return nullptr;
    }
    int64_t at = 0;
    for (uint64_t i = 0; i < n; ++i) {
      // Count and offset share slot i, so the count is read before the offset overwrites it.
      // Counts 3, 0, 2 become offsets 0, 3, 3, 5.
      const auto count = static_cast<int64_t>(reinterpret_cast<uint64_t*>(offsets)[i]);
      offsets[i] = at;
      at += count;
    }
    offsets[n] = at;
    return offsets;
  }
  // The narrower offsets need a block of their own. No sum below can overflow, since the total is
  // at most INT32_MAX; with n = 0 the result is the single offset 0.
  auto* offsets = static_cast<int32_t*>(std::malloc((n + 1) * sizeof(int32_t)));
  if (offsets != nullptr) {
    int32_t at = 0;
    for (uint64_t i = 0; i < n; ++i) {
      offsets[i] = at;
      at += static_cast<int32_t>(counts[i]);
    }
    offsets[n] = at;
  } else {
    PyErr_NoMemory();
  }
  std::free(counts);
  return offsets;
}

// Copies each chunk's counts into the column's values as the pool hands them
// on; the ids are dropped.
bool copy_counts(void* context, uint64_t first, uint64_t end, const uint32_t*,
                 const uint64_t* counts) {
  // `counts` is indexed by text over the whole batch, so both sides start at `first`: texts 5 to 7
  // fill slots 5 to 7. This runs without the interpreter lock and must not touch Python objects.
  // The copy is needed because the pool frees its own counts when the batch ends.
  std::memcpy(static_cast<uint64_t*>(context) + first, counts + first,
              (end - first) * sizeof(uint64_t));
  return true;
}

}  // namespace

PyObject* tokenizer_encode_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  const EncodingHandle* handle = tokenizer_handle(self);
  ArrowStrings strings = {};
  int32_t max_threads = 0;
  PyObject* result = nullptr;
  if (parse_arrow_call(args, kwargs, "encode_arrow", &strings, &max_threads)) {
    uint64_t invalid = 0;
    Released released{nullptr, false};
    const Poll poll{signals_allow_batch, &released};
    uint64_t fault[2] = {0, 0};
    // Passing &invalid is what makes the pool check each text for UTF-8 before encoding it.
    const BatchInput input{handle, strings.texts, strings.lengths, strings.n, max_threads,
                           &invalid, &poll, fault};
    BatchIds ids = {};
    released.state = PyEval_SaveThread();
    const Status status = pool_encode(pool_get(), &input, &ids);
    // signals_allow_batch replaces released.state each time it lets the lock go, so the state is
    // read back from there. The lock must be held again before an exception is set or the column
    // built.
    PyEval_RestoreThread(released.state);
    if (status != Status::kOk) {
      raise_batch_failure(status, &strings, invalid, handle, fault);
    } else {
      ColumnBuffers column = {};
      column.length = static_cast<int64_t>(strings.n);
      column.null_count = static_cast<int64_t>(strings.null_count);
      column.offsets = counts_to_offsets(ids.counts, strings.n, ids.all.count, &column.large);
      // counts_to_offsets has reused or freed the counts, even when it failed, so batch_ids_free
      // must not see them.
      ids.counts = nullptr;
      column.values = ids.all.ids;
      column.value_count = static_cast<int64_t>(ids.all.count);
      ids.all.ids = nullptr;
      column.validity = strings.validity;
      // Each buffer moved into the column is cleared at its old owner, or the cleanup below would
      // free it twice.
      strings.validity = nullptr;
      if (column.offsets != nullptr) {
        result = id_column_adopt(&column);
      } else {
        // MemoryError is already set; the column holds the ids and the validity by now, so they
        // are released through it.
        column_buffers_free(&column);
      }
    }
    batch_ids_free(&ids);
  }
  arrow_strings_free(&strings);
  return result;
}

PyObject* tokenizer_count_arrow(PyObject* self, PyObject* args, PyObject* kwargs) {
  const EncodingHandle* handle = tokenizer_handle(self);
  ArrowStrings strings = {};
  int32_t max_threads = 0;
  PyObject* result = nullptr;
  if (parse_arrow_call(args, kwargs, "count_arrow", &strings, &max_threads)) {
    // At least one entry is asked for, because calloc of zero bytes may return null, which would
    // pass for a lack of memory on an empty array.
    auto* counts = static_cast<uint64_t*>(
        std::calloc(strings.n > 0 ? strings.n : 1, sizeof(uint64_t)));
    if (counts == nullptr) {
      PyErr_NoMemory();
    } else {
      uint64_t invalid = 0;
      Released released{nullptr, false};
      const Poll poll{signals_allow_batch, &released};
      uint64_t fault[2] = {0, 0};
      const BatchInput input{handle, strings.texts, strings.lengths, strings.n, max_threads,
                             &invalid, &poll, fault};
      const ChunkSink sink{copy_counts, counts};
      released.state = PyEval_SaveThread();
      // Each chunk's ids are freed once its counts are copied, so the ids of the whole batch are
      // never joined into one array.
      const Status status = pool_encode_each(pool_get(), &input, &sink);
      PyEval_RestoreThread(released.state);
      if (status != Status::kOk) {
        raise_batch_failure(status, &strings, invalid, handle, fault);
        std::free(counts);
      } else {
        // The offsets stay null here: the column holds one 64-bit count per row, not lists.
        ColumnBuffers column = {};
        column.length = static_cast<int64_t>(strings.n);
        column.null_count = static_cast<int64_t>(strings.null_count);
        column.values = counts;
        column.validity = strings.validity;
        strings.validity = nullptr;
        result = id_column_adopt(&column);
      }
    }
  }
  arrow_strings_free(&strings);
  return result;
}

}  // namespace quillon
