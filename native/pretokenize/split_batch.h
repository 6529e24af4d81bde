// Splitters in batches: the ends of several consecutive pieces per call, so
// that the piece loop makes one call per block of text instead of one per
// piece. Built on the block cutters where the processor has them and on the
// scalar splitter for everything they leave.
#pragma once

#include <cstdint>

#include "pretokenize/split_fn.h"

namespace quillon {

inline constexpr uint32_t kBatchMax = 96;

// The entries a batch's `ends` must have room for: past the batch's own, a
// block cutter writes the ends of a whole block, and only those the batch
// holds are counted.
inline constexpr uint32_t kBatchRoom = kBatchMax + 64;

// Writes the ends of 1 to kBatchMax consecutive pieces from pos (< text_len)
// into ends (room for kBatchRoom), after any give-back, and returns their
// number. The ends grow and the first is past pos: exactly the pieces of the
// splitter.
using SplitBatchFn = uint32_t (*)(const uint8_t* text, uint64_t text_len, uint64_t pos,
                                  uint64_t* ends);

// The batch form of a splitter, or nullptr when it has none.
SplitBatchFn split_batch_of(SplitFn split);

// The same forms on the block cutters of one instruction set, for tests and
// benchmarks: "sse2", "avx2" or "scalar" (no blocks); nullptr when the
// processor lacks it or split has no batch form.
SplitBatchFn split_batch_on(SplitFn split, const char* isa);

}  // namespace quillon
