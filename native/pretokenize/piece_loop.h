// The piece loop of the driver: calls a splitter from the start of the text to
// its end, applies the give-back of the last character, and hands each piece
// to a callback. Consecutive pieces meet without gap or overlap.
#pragma once

#include <cstdint>

#include "pretokenize/char_scan.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/split_fn.h"

namespace quillon {

// Start of the last character of the piece [s, e), as decode_char cut it
// while the splitter walked forward from s. A piece of one character keeps
// it, so the loop always moves on.
inline uint64_t last_char_start(const uint8_t* text, uint64_t s, uint64_t e) {
  if (text[e - 1] < 0x80) return e - 1 > s ? e - 1 : e;
  // Stepping back over continuation bytes could misjudge malformed UTF-8
  // (a stray 0x85 or 0xA0 is a character of its own), so decode forward.
  uint64_t p = s;
  for (;;) {
    int32_t len;
    decode_char_inline(text + p, text + e, &len);
    if (p + static_cast<uint64_t>(len) >= e) break;
    p += static_cast<uint64_t>(len);
  }
  return p > s ? p : e;
}

// on_piece(bytes, length) gives false to stop; piece_loop then gives false.
// Splitters with a batch form are called once per batch of pieces.
template <class OnPiece>
inline bool piece_loop(SplitFn split, const uint8_t* text, uint64_t text_len,
                       OnPiece&& on_piece) {
  uint64_t pos = 0;
  if (const SplitBatchFn batch = split_batch_of(split)) {
    uint64_t ends[kBatchRoom];
    while (pos < text_len) {
      const uint32_t k = batch(text, text_len, pos, ends);
      for (uint32_t i = 0; i < k; ++i) {
        if (!on_piece(text + pos, ends[i] - pos)) return false;
        pos = ends[i];
      }
    }
    return true;
  }
  PieceMatch match;
  while (pos < text_len) {
    if (!split(text, text_len, pos, &match)) break;
    const uint64_t s = match.start;
    uint64_t e = match.end;
    if (match.hold_back_last && e > s) e = last_char_start(text, s, e);
    pos = e;
    if (e <= s) continue;
    if (!on_piece(text + s, e - s)) return false;
  }
  return true;
}

}  // namespace quillon
