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

// 128 KiB a memo: room for the pairs of a language's common words.
inline constexpr uint32_t kMemoSlots = 16384;

namespace detail {

// Zeroed (empty) slots of a memo and their mask into *slots and *mask, or
// none (null, 0) when the memo is not usable or without memory.
inline void memo_slots_make(bool usable, uint64_t** slots, uint32_t* mask) {
  *slots = usable ? static_cast<uint64_t*>(calloc(kMemoSlots, sizeof(uint64_t))) : nullptr;
  *mask = *slots != nullptr ? kMemoSlots - 1 : 0;
}

}  // namespace detail

inline bool pair_memo_usable(const BpeModel* model) {
  return model->token_count < (uint32_t{1} << 31) - 1;
}

// Makes the memo; without memory (or for a model with wider ids) it stays
// empty and can_follow_memo asks can_follow every time.
inline void pair_memo_init(PairMemo* memo, const BpeModel* model) {
  detail::memo_slots_make(pair_memo_usable(model), &memo->slots, &memo->mask);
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

// Merge memo: remembers what recent pairs of tokens merge into, for the
// merge encoder (merge_encode_by_pairs), as the pair memo does for
// can_follow: a language's words share their pairs, and a probe of this small
// table stays in the processor's near caches where the pair index does not.
// Direct-mapped; a slot packs (left << 21 | right) + 1 above 21 bits of
// merged + 1 (0: merges into nothing), which needs every id below 2^21 - 1
// (merge_memo_usable); 0 is empty.
struct MergeMemo {
  uint64_t* slots;  // null: no memo
  uint32_t mask;
};

inline bool merge_memo_usable(const BpeModel* model) {
  return model->token_count < (uint32_t{1} << 21) - 1;
}

// Makes the memo; without memory (or for a model with wider ids) it stays
// empty and pair_find_memo asks pair_find every time.
inline void merge_memo_init(MergeMemo* memo, const BpeModel* model) {
  detail::memo_slots_make(merge_memo_usable(model), &memo->slots, &memo->mask);
}

inline void merge_memo_free(MergeMemo* memo) {
  free(memo->slots);
  *memo = MergeMemo{};
}

// pair_find(model, left, right), remembered in `memo` (which may be null or
// empty).
inline uint32_t pair_find_memo(const BpeModel* model, MergeMemo* memo, uint32_t left,
                               uint32_t right) {
  if (memo == nullptr || memo->slots == nullptr) return pair_find(model, left, right);
  const uint64_t key = (static_cast<uint64_t>(left) << 21 | right) + 1;
  uint64_t* slot = &memo->slots[((key * 0x9E3779B97F4A7C15ull) >> 40) & memo->mask];
  constexpr uint64_t kIdMask = (uint64_t{1} << 21) - 1;
  if ((*slot >> 21) == key) return static_cast<uint32_t>(*slot & kIdMask) - 1;
  const uint32_t merged = pair_find(model, left, right);
  *slot = key << 21 | ((static_cast<uint64_t>(merged) + 1) & kIdMask);
  return merged;
}

}  // namespace quillon
