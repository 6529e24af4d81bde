// What quillon.bpe.from_ranks and from_merges share: reading a dict of
// bytes -> id, the splitter of a pattern, and the Tokenizer that owns a model
// made at run time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "encodings/merge_ranks.h"
#include "encodings/rank_table.h"
#include "pretokenize/splitter.h"

namespace quillon {

// Checks the dict `table` (bytes -> int, or any integer with __index__) and
// lays it out; false with ValueError set, naming the argument `what` and the
// first fault (the values called `noun`s), or MemoryError.
bool run_time_layout(PyObject* table, const char* what, const char* noun, RankLayout* layout);

// The splitter of a pattern (str), or of the whole text as one piece for
// None, into *out; false with an exception set.
bool run_time_splitter(PyObject* pattern, Splitter* out);

// A Tokenizer that owns `model`, `splitter` and `fast` (the rank model a
// model of merges encodes with; may be null) from here on, also when it
// fails (null with an exception set).
PyObject* run_time_tokenizer(PyObject* name, RankModel* model, Splitter* splitter,
                             bool keep_gaps, MergeRanks* fast = nullptr);

}  // namespace quillon
