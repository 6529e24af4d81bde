// The splitter for any other pattern: PCRE2 runs it, with matches as
// tiktoken's engine finds them (leftmost-first alternation, lookaround,
// possessive quantifiers, $ only at the end of the text).
//
// Before compiling, general-category properties (\p{L}, \p{Letter}, \P{N}),
// \s, \S, \d, \D, \w and \W (Unicode's word characters) are spelt out as
// code-point ranges from this module's own Unicode tables, \b and \B as
// lookarounds over them, and [[:alpha:]] and the other POSIX classes as the
// ASCII sets tiktoken's engine gives them, so that they mean what they mean to the hand-written
// splitters whatever Unicode version PCRE2 was built with (a pattern whose
// ranges pass PCRE2's size limit keeps PCRE2's own categories instead, of
// Unicode 14 in Debian 12); \u{..} and \U{..} become \x{..}. Classes nested
// in classes and class set operations (&&, --, ~~) are refused. Other syntax
// (scripts, for one) is PCRE2's.
//
// Runs of bytes that are not UTF-8 (possible in bytes input) match nothing in
// the pattern: each becomes a piece of its own. Text no match covers gives no
// piece, as in tiktoken; an empty match gives none either and the search goes
// on one character later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pretokenize/split_fn.h"

namespace quillon {

// A splitter that runs `pattern` (UTF-8, `length` bytes); encodings with the
// same pattern share it. Null with a message (the compiler's, or that too
// many patterns are in use at once) in `message`. Safe from any thread.
SplitFn regex_splitter_acquire(const char* pattern, uint64_t length, char* message,
                               size_t message_size);

// Gives back a splitter from regex_splitter_acquire once nothing calls it.
void regex_splitter_release(SplitFn split);

}  // namespace quillon
