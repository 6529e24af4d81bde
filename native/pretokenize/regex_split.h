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

}  // namespace quillon
