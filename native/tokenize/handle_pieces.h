// The pieces of a text as an encoding cuts it: its splitter's, and with
// keep_gaps the text between two of them (or before the first, or after the
// last) as a piece too.
#pragma once

#include <cstdint>

#include "pretokenize/piece_loop.h"
#include "tokenize/encoding_handle.h"

namespace quillon {

// piece_loop over the handle's pieces, gaps included when it keeps them.
template <class OnPiece>
inline bool handle_piece_loop(const EncodingHandle* handle, const uint8_t* text,
                              uint64_t text_len, OnPiece&& on_piece) {
  if (!handle->keep_gaps) return piece_loop(handle->split, text, text_len, on_piece);
  const uint8_t* next = text;  // where the next piece starts when no gap comes
  const bool ok = piece_loop(handle->split, text, text_len, [&](const uint8_t* p, uint64_t n) {
    if (p != next && !on_piece(next, static_cast<uint64_t>(p - next))) return false;
    next = p + n;
    return on_piece(p, n);
  });
  const uint8_t* end = text + text_len;
  return ok && (next == end || on_piece(next, static_cast<uint64_t>(end - next)));
}

}  // namespace quillon
