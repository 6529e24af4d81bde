// The splitter contract: a SplitFn finds the one piece that begins at pos.
#pragma once

#include <cstdint>

namespace quillon {

struct PieceMatch {
  uint64_t start;       // == pos
  uint64_t end;         // one past the piece's last byte, before any give-back
  bool hold_back_last;  // the piece's last character starts the next piece
};

// True with `match` filled, or false (match untouched) when pos >= text_len.
// Stateless and safe to call from any number of threads.
using SplitFn = bool (*)(const uint8_t* text, uint64_t text_len, uint64_t pos,
                         PieceMatch* match);

}  // namespace quillon
