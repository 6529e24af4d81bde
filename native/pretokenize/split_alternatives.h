// The alternatives of the two splitters, each on its own. A splitter tries
// them in its order and takes the first that matches; these are the same
// scanners, exposed for tests and for callers that need one alternative.
// Each has the SplitFn contract: true with `match` filled, false (match
// untouched) when it does not match at pos or pos >= text_len.
#pragma once

#include "pretokenize/splitter.h"

namespace quillon {

// Shared by both splitters.
bool match_digits(const uint8_t* text, uint64_t text_len, uint64_t pos,
                  PieceMatch* match);  // \p{N}{1,3}
bool match_newline_space(const uint8_t* text, uint64_t text_len, uint64_t pos,
                         PieceMatch* match);  // \s*[\r\n]+
bool match_space_to_end(const uint8_t* text, uint64_t text_len, uint64_t pos,
                        PieceMatch* match);  // \s+ reaching the end
bool match_space_but_last(const uint8_t* text, uint64_t text_len, uint64_t pos,
                          PieceMatch* match);  // \s+(?!\S), last given back
bool match_space(const uint8_t* text, uint64_t text_len, uint64_t pos,
                 PieceMatch* match);  // \s+

// cl100k_base.
bool match_contraction(const uint8_t* text, uint64_t text_len, uint64_t pos,
                       PieceMatch* match);  // (?i:'s|'t|'re|'ve|'m|'ll|'d)
bool match_letters(const uint8_t* text, uint64_t text_len, uint64_t pos,
                   PieceMatch* match);  // [^\r\n\p{L}\p{N}]?\p{L}+
bool match_punct(const uint8_t* text, uint64_t text_len, uint64_t pos,
                 PieceMatch* match);  //  ?[^\s\p{L}\p{N}]+[\r\n]*

// o200k_base.
bool match_word_lower(const uint8_t* text, uint64_t text_len, uint64_t pos,
                      PieceMatch* match);  // prefix? upper* lower+ suffix?
bool match_word_upper(const uint8_t* text, uint64_t text_len, uint64_t pos,
                      PieceMatch* match);  // prefix? upper+ lower* suffix?
// End of the o200k_base word whose letters up to `from` are all caseless
// (from its start, after any prefix), with its contraction suffix.
uint64_t o200k_caseless_word_end(const uint8_t* text, uint64_t text_len, uint64_t from);
bool match_punct_slash(const uint8_t* text, uint64_t text_len, uint64_t pos,
                       PieceMatch* match);  //  ?[^\s\p{L}\p{N}]+[\r\n/]*

}  // namespace quillon
