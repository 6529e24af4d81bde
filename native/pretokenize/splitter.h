// A splitter: what cuts a text into the pieces that are encoded one by one.
// A Splitter is a value chosen once, when an encoding's handle is made: its
// batch function (the pieces of a block of text) and the state it reads (null
// for the hand-written scanners, the compiled pattern for the regular-
// expression splitter).
#pragma once

#include <cstdint>

namespace quillon {

struct PieceMatch {
  uint64_t start;       // >= pos; bytes from pos to start are matched by nothing
  uint64_t end;         // one past the piece's last byte, before any give-back
  bool hold_back_last;  // the piece's last character starts the next piece
};

// A hand-written scanner: true with `match` filled (start == pos), or false
// (match untouched) when pos >= text_len. Stateless; safe from any thread.
using SplitFn = bool (*)(const uint8_t* text, uint64_t text_len, uint64_t pos,
                         PieceMatch* match);

// The most pieces one batch holds.
inline constexpr uint32_t kBatchMax = 96;

// The entries a batch's `ends` must have room for: past the batch's own, a
// block cutter writes the ends of a whole block, and only those the batch
// holds are counted.
inline constexpr uint32_t kBatchRoom = kBatchMax + 64;

// Set in an entry of `ends` whose bytes (from the entry before, or pos) are
// a gap: text that no alternative of the pattern matches, which is not
// encoded (as tiktoken does). Only the regular-expression splitter leaves gaps.
inline constexpr uint64_t kGapEnd = uint64_t{1} << 63;

// Writes the ends of 1 to kBatchMax consecutive pieces (and gaps) from pos
// (< text_len) into ends (room for kBatchRoom), after any give-back, and
// returns their number. The ends grow and the first is past pos. 0 when the
// splitter cannot go on: its pattern passed the matching limits at the byte
// offset it writes to ends[0].
using SplitBatchFn = uint32_t (*)(const void* state, const uint8_t* text, uint64_t text_len,
                                  uint64_t pos, uint64_t* ends);

struct Splitter {
  SplitBatchFn batch;
  const void* state;
  // Served by a backtracking engine, whose work per byte is bounded but may
  // be large: calls on any text let go of the interpreter lock and ask their
  // poll hook at every batch.
  bool backtracks;
};

}  // namespace quillon
