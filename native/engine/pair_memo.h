// Pair memo: remembers recent answers of can_follow for one caller, so that a
// pair of tokens met again in a text costs one probe of a small table instead
// of a walk down both tokens' merges through the model's large pair tables.
// The answer depends on the two ids alone, so a remembered one is exact.
//
// Direct-mapped; a new pair replaces whatever held its slot. A slot packs
// (left + 1) << 33 | right << 1 | answer, 0 when empty (ids lie below
// kMaxTokens, so both fit). Belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "engine/bpe_model.h"
#include "engine/merge_tables.h"

namespace quillon {

struct PairMemo {
  uint64_t* slots;  // null: no memo
  uint32_t mask;
};

// 128 KiB a memo: room for the pairs of a language's common words.
inline constexpr uint32_t kMemoSlots = 16384;

static_assert(uint64_t{kMaxTokens} < (uint64_t{1} << 31) - 1, "a slot packs two ids");

// Makes the memo; without memory it stays empty and can_follow_memo asks
// can_follow every time.
inline void pair_memo_init(PairMemo* memo) {
  memo->slots = static_cast<uint64_t*>(calloc(kMemoSlots, sizeof(uint64_t)));
  memo->mask = memo->slots != nullptr ? kMemoSlots - 1 : 0;
}

inline void pair_memo_free(PairMemo* memo) {
  free(memo->slots);
  *memo = PairMemo{};
}

// can_follow(model, left, right), remembered in `memo` (which may be null or
// empty).
inline bool can_follow_memo(const BpeModel* model, PairMemo* memo,
                            uint32_t left, uint32_t right) {
  if (memo == nullptr || memo->slots == nullptr) {
    return can_follow(model, left, right);
  }
  const uint64_t key = (static_cast<uint64_t>(left) + 1) << 33 |
                       static_cast<uint64_t>(right) << 1;
  const uint64_t h = (key >> 1) * 0x9E3779B97F4A7C15ull;
  uint64_t* slot = &memo->slots[(h >> 40) & memo->mask];
  if ((*slot & ~uint64_t{1}) == key) return (*slot & 1) != 0;
  const bool follows = can_follow(model, left, right);
  *slot = key | (follows ? 1 : 0);
  return follows;
}

}  // namespace quillon
