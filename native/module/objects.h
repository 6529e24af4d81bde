// The instance records and type objects of quillon.bpe, and the helpers that
// every method uses to reach its model or handle.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "tokenize/encoding_handle.h"

namespace quillon {

// Tokenizer and BytePairEncoding are made only by the module's functions and
// methods (their types cannot be called), so every one has its encoding.
struct TokenizerObject {
  PyObject_HEAD
  const EncodingHandle* handle;  // shared, never owned
  PyObject* owner;  // keeps a run-time encoding's model alive; null otherwise
};

struct BytePairEncodingObject {
  PyObject_HEAD
  PyObject* tokenizer;  // owned: the Tokenizer it came from, which keeps its handle
};

struct ParallelOptionsObject {
  PyObject_HEAD
  Py_ssize_t min_batch_size;
  Py_ssize_t chunk_size;
  Py_ssize_t max_threads;
};

extern PyTypeObject BytePairEncodingType;
extern PyTypeObject TokenizerType;
extern PyTypeObject ParallelOptionsType;

// The handle of a Tokenizer, or the model of a BytePairEncoding; never null.
const EncodingHandle* tokenizer_handle(PyObject* self);
BpeModel* bpe_model_of(PyObject* self);

// A new Tokenizer over `handle`, which must outlive it unless `owner` (may be
// null), which the Tokenizer holds a reference to, keeps it; null with
// MemoryError set on failure.
PyObject* tokenizer_new(const EncodingHandle* handle, PyObject* owner = nullptr);

// quillon.bpe.from_ranks(name, pat_str, mergeable_ranks) -> Tokenizer.
PyObject* from_ranks(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char kFromRanksDoc[];

// quillon.bpe.from_merges(name, pat_str, vocab, merges, *, ...) -> Tokenizer.
PyObject* from_merges(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char kFromMergesDoc[];

}  // namespace quillon
