// Pair memo: remembers recent answers of can_follow for one caller, so that a
// pair of tokens met again in a text costs one probe of a small table instead
// of a walk down both tokens' merges through the model's large pair tables.
// The answer depends on the two ids alone, so a remembered one is exact.
//
// Direct-mapped; a new pair replaces whatever held its slot. A slot packs
// (left + 1) << 33 | right << 1 | answer, 0 when empty, which needs every id
// below 2^31 - 1 (pair_memo_usable). Belongs to one thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/bpe_model.h"
#include "engine/merge_tables.h"

namespace quillon {

struct PairMemo {
  uint64_t* slots;  // null: no memo
  uint32_t mask;
};

// 128 KiB: room for the pairs of a language's common words.
inline constexpr uint32_t kPairMemoSlots = 16384;

inline bool pair_memo_usable(const BpeModel* model) {
  return model->token_count < (uint32_t{1} << 31) - 1;
}

// Makes the memo; without memory (or for a model with wider ids) it stays
// empty and can_follow_memo asks can_follow every time.
inline void pair_memo_init(PairMemo* memo, const BpeModel* model) {
  *memo = PairMemo{};
  if (!pair_memo_usable(model)) return;
  memo->slots = static_cast<uint64_t*>(calloc(kPairMemoSlots, sizeof(uint64_t)));
  if (memo->slots != nullptr) memo->mask = kPairMemoSlots - 1;
}

// Forgets every answer (for a memo that is to serve another model).
inline void pair_memo_clear(PairMemo* memo) {
  if (memo->slots != nullptr) memset(memo->slots, 0, (uint64_t{memo->mask} + 1) * sizeof(uint64_t));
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
