// Encoding handles, the composition root of the core: a model paired with
// its splitter. The compiled-in encodings get one handle per process, made
// at its first request and kept until the process ends; run-time encodings
// get one from a rank model and a pattern. Used alike by the module, the
// native tests, the benchmarks and the fuzzers. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encodings/merge_ranks.h"
#include "encodings/rank_table.h"
#include "encodings/vocabulary.h"
#include "engine/status.h"
#include "tokenize/encoding_handle.h"

namespace quillon {

// The handle of a compiled-in encoding into *out: made on first use from
// the precomputed tables file at `tables_path` (null: none; read into memory
// and used there) or, when that is absent or rejected, built from the compiled-in
// vocabulary. Threads that ask at once wait for the one that makes it, and
// all get the same handle. kOk, kNoMemory, or kBadInput when the tables
// cannot be made.
Status builtin_handle(Encoding encoding, const char* tables_path, const EncodingHandle** out);

// The encoding's handle once made, else null; never makes one.
const EncodingHandle* builtin_handle_made(Encoding encoding);

// True once the encoding's handle is made and its model came from the
// tables file (rather than being built from the vocabulary).
bool builtin_handle_from_tables_file(Encoding encoding);

// The splitter of a pattern (UTF-8, `length` bytes): a hand-written scanner
// when the pattern means one of theirs (pretokenize/pattern_kind.h), else the
// regular-expression engine. kBadInput (a pattern that cannot run) or
// kNoMemory with a message for a person. Free it with pattern_splitter_free.
Status pattern_splitter_make(const char* pattern, uint64_t length, Splitter* out, char* message,
                             size_t message_size);
void pattern_splitter_free(Splitter* splitter);

// A run-time encoding: the handle and what it owns.
struct RunTimeEncoding {
  EncodingHandle handle;
  RankModel model;  // handle.model, owned
  char* name;       // handle.name, owned
  MergeRanks fast;  // the rank model a model of merges encodes with, owned
};

// A run-time encoding of `model`, `splitter` and `fast` (empty for a rank
// model) named `name` (`name_length` bytes) into *out, which takes them over
// on kOk (else they stay the caller's). kNoMemory otherwise. keep_gaps: the
// text between two pieces the splitter finds is a piece too.
Status run_time_encoding_make(const char* name, uint64_t name_length, RankModel model,
                              Splitter splitter, bool keep_gaps, MergeRanks fast,
                              RunTimeEncoding** out);

// Frees the encoding and what it owns. The caches of pieces of its models
// must be gone first (piece_caches_forget).
void run_time_encoding_release(RunTimeEncoding* encoding);

}  // namespace quillon
