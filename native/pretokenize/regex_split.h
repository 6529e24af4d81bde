// The splitter for any other pattern, with matches as tiktoken's engine finds
// them (leftmost-first alternation, $ only at the end of the text). RE2 runs
// a pattern in time linear in the text wherever its constructs allow (no
// lookaround, backreferences, possessive or atomic groups); PCRE2, a
// backtracking engine, runs the others within limits per search (a match
// limit of 1,000,000, as tiktoken's engine has, a depth limit and 64 MiB of
// heap); a search that passes them stops the call (the batch function gives
// 0 with the byte offset) instead of giving another answer.
//
// Before compiling, general-category properties (\p{L}, \p{Letter}, \P{N},
// \p{^N}), \s, \S, \d, \D, \w and \W (Unicode's word characters) are spelt
// out as code-point ranges from this module's own Unicode 16 tables, \b, \B
// and \b{start} and the other \b{..} as lookarounds over them, \h as a hex
// digit and \v as the vertical tab, and [[:alpha:]] and the other POSIX
// classes as the ASCII sets tiktoken's engine gives them, so that they mean
// what they mean there and to the hand-written splitters, whatever Unicode
// version the engines were built with; \u{..} and \U{..} become \x{..}.
// Refused, with a message naming the construct: scripts and properties
// other than general categories (\p{Han}, \p{Alphabetic}), cased categories
// matched case-insensitively ((?i)\p{Lu}), classes nested
// in classes and class set operations (&&, --, ~~), recursion ((?R), (?1)),
// branch reset, callouts and verbs, \G, octal and many-digit escapes, \X,
// \C, \Q..\E and the other escapes tiktoken's engine refuses or reads
// otherwise, counts without a lower bound (x{,3}) and ranges from a class
// ([\d-z]).
//
// Runs of bytes that are not UTF-8 (possible in bytes input) match nothing in
// the pattern: each becomes a piece of its own. Text no match covers is a gap
// (no piece, as in tiktoken); an empty match gives none either and the search
// goes on one character later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/status.h"
#include "pretokenize/splitter.h"

namespace quillon {

// The splitter that runs `pattern` (UTF-8, `length` bytes), into *out. kOk,
// or kBadInput (a pattern it cannot run) or kNoMemory with a message for a
// person in `message`. Its functions are safe from any thread; free it with
// regex_splitter_free once nothing calls it.
Status regex_splitter_make(const char* pattern, uint64_t length, Splitter* out, char* message,
                          size_t message_size);

// Frees what regex_splitter_make made, and empties *splitter.
void regex_splitter_free(Splitter* splitter);

// The pattern a splitter of regex_splitter_make runs, as given (0 at its end).
const char* regex_splitter_pattern(const Splitter& splitter);

}  // namespace quillon
