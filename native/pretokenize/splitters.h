// The pre-tokenizers of cl100k_base, o200k_base and GPT-2 (r50k_base,
// p50k_base), and their kin in published vocabularies, as hand-written
// scanners that cut exactly the pieces of the published patterns.
#pragma once

#include "pretokenize/splitter.h"

namespace quillon {

bool split_cl100k(const uint8_t* text, uint64_t text_len, uint64_t pos,
                  PieceMatch* match);
// cl100k_base's pattern with \p{N} for \p{N}{1,3} (Qwen 2's): each number
// character is a piece of its own.
bool split_cl100k_digits(const uint8_t* text, uint64_t text_len, uint64_t pos,
                         PieceMatch* match);
bool split_o200k(const uint8_t* text, uint64_t text_len, uint64_t pos,
                 PieceMatch* match);
bool split_gpt2(const uint8_t* text, uint64_t text_len, uint64_t pos,
                PieceMatch* match);
// GPT-2's pattern behind single digits (see split_gpt2.cpp).
bool split_gpt2_digits(const uint8_t* text, uint64_t text_len, uint64_t pos,
                       PieceMatch* match);
// cl100k_base as tiktoken now spells it: a whitespace run that reaches the
// end of the text is one piece.
bool split_cl100k_end_run(const uint8_t* text, uint64_t text_len, uint64_t pos,
                          PieceMatch* match);

// The whole rest of the text as one piece (a run-time encoding without a
// pattern).
inline bool split_whole(const uint8_t*, uint64_t text_len, uint64_t pos, PieceMatch* match) {
  if (pos >= text_len) return false;
  *match = PieceMatch{pos, text_len, false};
  return true;
}

}  // namespace quillon
