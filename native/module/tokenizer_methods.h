// Methods of Tokenizer, defined in tokenizer.cpp (single texts),
// tokenizer_batch.cpp (lists of texts), tokenizer_arrays.cpp (ids as
// arrays rather than lists) and tokenizer_arrow.cpp (Arrow arrays in and out).
#pragma once

#include "module/objects.h"
#include "pool/worker_pool.h"
#include "tokenize/piece_driver.h"

namespace quillon {

PyObject* tokenizer_encode_batch(PyObject* self, PyObject* args);
PyObject* tokenizer_encode_batch_parallel(PyObject* self, PyObject* args);
PyObject* tokenizer_decode_batch(PyObject* self, PyObject* args);
PyObject* tokenizer_decode_batch_parallel(PyObject* self, PyObject* args);
PyObject* tokenizer_encode_to_array(PyObject* self, PyObject* text);
PyObject* tokenizer_encode_batch_flat(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tokenizer_encode_arrow(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* tokenizer_count_arrow(PyObject* self, PyObject* args, PyObject* kwargs);

// The UTF-8 forms of a list of str, borrowed from the str objects (which the
// caller keeps alive), for the pool.
struct EncodeBatch {
  Py_ssize_t n;
  const uint8_t** texts;
  uint64_t* lengths;
};

// Fills the batch from a list; false with an exception set (TypeError for a
// non-str, UnicodeEncodeError for a lone surrogate, MemoryError). Call
// encode_batch_free either way.
bool encode_batch_prepare(EncodeBatch* batch, PyObject* list);
void encode_batch_free(EncodeBatch* batch);

// Encodes the batch with the interpreter lock released, on the pool or on
// this thread, with at most max_threads threads (0: all). False with
// MemoryError set.
bool encode_batch_run(const EncodeBatch* batch, const EncodingHandle* handle, bool on_pool,
                      int32_t max_threads, BatchIds* out);

// The submitting thread's state while the pool runs its batch without the
// interpreter lock, and whether a signal handler raised meanwhile.
struct Released {
  PyThreadState* state;
  bool raised;  // its exception is set
};

// A Poll for the pool (context: a Released): takes the lock back, runs the
// signal handlers, and lets the lock go again. A handler that raised (Ctrl-C)
// stops the batch.
bool signals_allow_batch(void* context);

// The ids of one text argument (str or bytes) into *ids, which the caller
// frees: a text of 1 MiB or more is encoded with the interpreter lock released
// and signals answered between pieces. False with an exception set (TypeError
// naming `method`, UnicodeEncodeError, MemoryError, or the signal handler's).
bool encode_text_argument(PyObject* self, PyObject* text, const char* method, TokenIds* ids);

// Sets the ValueError of a call whose pattern passed the backtracking
// engine's limits at byte `fault_at` (of the text `where` names, e.g. " of
// text 3 of the batch", or ""); null.
PyObject* pattern_limit_error(const EncodingHandle* handle, uint64_t fault_at, const char* where);

// Sets the exception of a batch that ended in `status` (not kOk); fault: the
// text and the byte offset of a kPatternLimit.
void batch_failure(Status status, const EncodingHandle* handle, const uint64_t fault[2]);

// Tokenizer.encode of a text (str or bytes), unless its UTF-8 form holds
// `marker` (a bytes object; an empty one is never held): then None.
// quillon.tiktoken passes the first characters its special tokens share, so
// that a text without any of them is encoded after one scan of memchr speed.
// Null with an exception set, as encode.
PyObject* encode_if_marker_absent(PyObject* tokenizer, PyObject* text, PyObject* marker);

// The str for decoded bytes, or None when they are not valid UTF-8 or absent
// (an id named no token). Takes ownership of `bytes`.
PyObject* decoded_text(uint8_t* bytes, uint64_t length);

}  // namespace quillon
