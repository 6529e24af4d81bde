// Which hand-written splitter, if any, cuts the pieces of a pattern, told by
// the pattern's meaning rather than its exact text; and the general-category
// names that patterns use.
#pragma once

#include <cstdint>

#include "pretokenize/splitter.h"

namespace quillon {

// The splitter for `pattern` (UTF-8, `length` bytes), or null when no
// hand-written one serves it. Accepted: the cl100k_base, o200k_base and GPT-2
// patterns as tiktoken and the encodings' first releases write them (the two
// cl100k_base spellings differ in one piece: see split_cl100k_end_run);
// cl100k_base's with \p{N} for \p{N}{1,3} (Qwen 2's); GPT-2's behind single
// digits (split_gpt2_digits); with these changes that keep the meaning:
// - property names in any spelling Unicode's loose matching allows: \pL,
//   \p{L}, \p{Letter}, \p{letter}, \p{gc=L}, \p{General_Category=Letter};
//   a class of one property, [\p{L}], for the property itself;
// - a possessive quantifier at the end of a top-level alternative (\p{L}++),
//   and \s++$ for \s+$;
// - the contractions as (?i:'s|'t|'re|'ve|'m|'ll|'d) or '(?i:[sdmt]|ll|ve|re)
//   where the pattern ignores case, and as 's|'t|'re|'ve|'m|'ll|'d or
//   '(?:[sdmt]|ll|ve|re) where it does not.
// Spelling out cases ('[sS]) is not the same: (?i) also matches the long s
// U+017F, so such patterns go to the regular-expression engine.
SplitFn builtin_splitter(const char* pattern, uint64_t length);

// Bit c set for each GeneralCategory c that the property `name` (the text
// between \p{ and }, or the one letter of \pL) stands for, under loose
// matching (case, spaces, '_' and '-' ignored; an optional gc= or
// General_Category= prefix). 0 when it names no general category.
uint32_t category_set(const char* name, uint64_t length);

// The short name of a set that category_set gives ("L", "Lu", "LC"), or null.
const char* category_name(uint32_t set);

}  // namespace quillon
