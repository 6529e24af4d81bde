#include "engine/merge_tables.h"

#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/prefix_automaton.h"
#include "engine/token_hash.h"

namespace quillon {
namespace {

inline uint32_t home_slot(uint32_t left, uint32_t right, uint32_t capacity) {
  uint64_t x = (static_cast<uint64_t>(left) << 32) | right;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return static_cast<uint32_t>(x >> 32) & (capacity - 1);
}

PairSlot* new_pair_slots(uint32_t capacity) {
  PairSlot* slots = static_cast<PairSlot*>(malloc(capacity * sizeof(PairSlot)));
  if (slots == nullptr) return nullptr;
  for (uint32_t i = 0; i < capacity; ++i) slots[i].merged = kNoToken;
  return slots;
}

void place_pair(PairSlot* slots, uint32_t capacity, uint32_t left,
                uint32_t right, uint32_t merged) {
  const uint32_t mask = capacity - 1;
  uint32_t i = home_slot(left, right, capacity);
  while (slots[i].merged != kNoToken) i = (i + 1) & mask;
  slots[i] = PairSlot{left, right, merged};
}

inline uint32_t find_pair(const PairTable& table, uint32_t left,
                          uint32_t right) {
  const uint32_t mask = table.capacity - 1;
  for (uint32_t i = home_slot(left, right, table.capacity);;
       i = (i + 1) & mask) {
    const PairSlot& slot = table.slots[i];
    if (slot.merged == kNoToken) return kNoToken;
    if (slot.left == left && slot.right == right) return slot.merged;
  }
}

}  // namespace

uint32_t pair_home_slot(uint32_t left, uint32_t right, uint32_t capacity) {
  return home_slot(left, right, capacity);
}

bool pair_insert(PairTable* table, uint32_t left, uint32_t right,
                 uint32_t merged) {
  if (2ull * table->count >= table->capacity) {
    if (table->capacity > UINT32_MAX / 2) return false;
    const uint32_t capacity = table->capacity == 0 ? 16 : table->capacity * 2;
    PairSlot* slots = new_pair_slots(capacity);
    if (slots == nullptr) return false;
    for (uint32_t i = 0; i < table->capacity; ++i) {
      const PairSlot& old = table->slots[i];
      if (old.merged != kNoToken) {
        place_pair(slots, capacity, old.left, old.right, old.merged);
      }
    }
    free(table->slots);
    table->slots = slots;
    table->capacity = capacity;
  }
  place_pair(table->slots, table->capacity, left, right, merged);
  table->count += 1;
  return true;
}

uint32_t pair_find(const BpeModel* model, uint32_t left, uint32_t right) {
  return find_pair(model->pair_table, left, right);
}

namespace {

// The mixed 64-bit value of home_slot, before it is cut down to a slot.
inline uint64_t pair_mix(uint32_t left, uint32_t right) {
  uint64_t x = (static_cast<uint64_t>(left) << 32) | right;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x;
}

inline uint64_t pack_split(uint32_t left, uint32_t right) {
  return left | static_cast<uint64_t>(right) << 32;
}

// Whether (left, right) merges into a token below `limit`, by pair_index. A
// slot whose fingerprint matches but whose id is not below the limit cannot
// decide the answer either way, so it is passed over: the pairs are distinct,
// so a probe that ends at an empty slot has seen the real entry if any.
inline bool index_merges_below(const BpeModel* model, uint32_t left,
                               uint32_t right, uint32_t limit) {
  const PairIndex& index = model->pair_index;
  const uint64_t x = pair_mix(left, right);
  const uint32_t id_mask = (uint32_t{1} << index.id_bits) - 1;
  const uint32_t tag = static_cast<uint32_t>(x) & ~id_mask;
  const uint64_t split = pack_split(left, right);
  uint32_t i = static_cast<uint32_t>(x >> 32) & index.mask;
#if defined(__SSE2__)
  // kPairIndexGroup slots at a time (the copies behind the table's end spare
  // a wrap): the slots that match the fingerprint before the first empty one
  // come out of two masks, and the probe's length costs no branch.
  const __m128i tags = _mm_set1_epi32(static_cast<int32_t>(tag));
  const __m128i fingerprint = _mm_set1_epi32(static_cast<int32_t>(~id_mask));
  for (;;) {
    const __m128i group =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(index.slots + i));
    const uint32_t matches = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(
        _mm_cmpeq_epi32(_mm_and_si128(group, fingerprint), tags))));
    const uint32_t empty = static_cast<uint32_t>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(group, _mm_setzero_si128()))));
    for (uint32_t m = matches & ((empty & (0u - empty)) - 1); m != 0; m &= m - 1) {
      const uint32_t merged = index.slots[i + static_cast<uint32_t>(__builtin_ctz(m))] & id_mask;
      if (merged < limit && index.splits[merged] == split) return true;
    }
    if (empty != 0) return false;
    i = (i + kPairIndexGroup) & index.mask;
  }
#else
  for (;; i = (i + 1) & index.mask) {
    const uint32_t v = index.slots[i];
    if (v == 0) return false;
    if ((v & ~id_mask) == tag) {
      const uint32_t merged = v & id_mask;
      if (merged < limit && index.splits[merged] == split) return true;
    }
  }
#endif
}

// The pair test of can_follow over either pair store: merges_below(a, b,
// limit) tells whether (a, b) merges into a token below limit, and split(t)
// gives t's split as pack_split(left, right).
template <class MergesBelow, class Split>
inline bool follows(uint32_t a, uint32_t b, MergesBelow merges_below, Split split) {
  // Each step asks whether a merge across the boundary with an id below
  // `limit` would have joined the two sides; then the side with the higher id
  // (the later merge) loses its outer part. kNoToken is never below a limit,
  // so a missing pair needs no test of its own.
  uint32_t limit = kNoToken;
  for (;;) {
    if (merges_below(a, b, limit)) return false;
    // Which side loses its outer part changes from step to step, so it is
    // picked without a branch.
    const uint32_t a_right = static_cast<uint32_t>(split(a) >> 32);
    const uint32_t b_left = static_cast<uint32_t>(split(b));
    const bool a_splits = a_right != a;
    const bool b_splits = b_left != b;
    if (!a_splits && !b_splits) return true;
    const bool take_a = a_splits && (a > b || !b_splits);
    limit = take_a ? a : b + 1;
    a = take_a ? a_right : a;
    b = take_a ? b : b_left;
  }
}

}  // namespace

bool can_follow(const BpeModel* model, uint32_t a, uint32_t b) {
  if (model->pair_index.slots != nullptr) {
    const uint64_t* splits = model->pair_index.splits;
    return follows(
        a, b,
        [model](uint32_t l, uint32_t r, uint32_t limit) {
          return index_merges_below(model, l, r, limit);
        },
        [splits](uint32_t t) { return splits[t]; });
  }
  const PairTable& table = model->pair_table;
  const uint32_t* split_left = model->split_left;
  const uint32_t* split_right = model->split_right;
  return follows(
      a, b,
      [&table](uint32_t l, uint32_t r, uint32_t limit) {
        return find_pair(table, l, r) < limit;
      },
      [split_left, split_right](uint32_t t) {
        return pack_split(split_left[t], split_right[t]);
      });
}

void pair_index_build(BpeModel* model) {
  PairIndex index{};
  const PairTable& table = model->pair_table;
  const uint32_t n = model->token_count;
  while (index.id_bits < 32 && (uint64_t{1} << index.id_bits) < n) ++index.id_bits;
  // At least 8 fingerprint bits, or the index would confirm too often.
  if (index.id_bits > 24 || table.slots == nullptr) return;
  uint64_t capacity = 16;
  while (capacity < 2ull * table.count) capacity *= 2;
  if (capacity > (uint64_t{1} << 31)) return;
  index.mask = static_cast<uint32_t>(capacity - 1);
  index.slots = static_cast<uint32_t*>(calloc(capacity + kPairIndexGroup, sizeof(uint32_t)));
  index.splits = static_cast<uint64_t*>(malloc(n * sizeof(uint64_t) + 1));
  if (index.slots == nullptr || index.splits == nullptr) {
    free(index.slots);
    free(index.splits);
    return;
  }
  for (uint32_t t = 0; t < n; ++t) {
    index.splits[t] = pack_split(model->split_left[t], model->split_right[t]);
  }
  model->pair_index = index;  // for the lookups below; withdrawn on failure
  const uint32_t id_mask = (uint32_t{1} << index.id_bits) - 1;
  bool ok = true;
  for (uint32_t s = 0; ok && s < table.capacity; ++s) {
    const PairSlot& slot = table.slots[s];
    if (slot.merged == kNoToken) continue;
    const uint32_t m = slot.merged;
    // The index confirms a match through the split arrays, and skips ids
    // that cannot decide a test: both need each entry to be the one split of
    // its token, and no pair to appear twice.
    ok = m != 0 && m < n && model->split_left[m] == slot.left &&
         model->split_right[m] == slot.right &&
         !index_merges_below(model, slot.left, slot.right, kNoToken);
    if (!ok) break;
    const uint64_t x = pair_mix(slot.left, slot.right);
    uint32_t i = static_cast<uint32_t>(x >> 32) & index.mask;
    while (index.slots[i] != 0) i = (i + 1) & index.mask;
    index.slots[i] = m | (static_cast<uint32_t>(x) & ~id_mask);
    if (i < kPairIndexGroup) index.slots[capacity + i] = index.slots[i];
  }
  if (!ok) {
    free(index.slots);
    free(index.splits);
    model->pair_index = PairIndex{};
  }
}

bool merge_tables_build(BpeModel* model) {
  const uint32_t n = model->token_count;
  model->shorter_prefix = static_cast<int32_t*>(malloc(n * sizeof(int32_t) + 1));
  model->split_left = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t) + 1));
  model->split_right = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t) + 1));
  uint32_t capacity = 16;
  while (capacity < 4ull * n) capacity *= 2;
  model->pair_table.slots = new_pair_slots(capacity);
  if (model->shorter_prefix == nullptr || model->split_left == nullptr ||
      model->split_right == nullptr || model->pair_table.slots == nullptr) {
    return false;
  }
  model->pair_table.capacity = capacity;
  model->pair_table.count = 0;

  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t len = token_len(model, t);
    model->shorter_prefix[t] =
        len == 0 ? -1
                 : static_cast<int32_t>(
                       longest_token_at(model, token_data(model, t), len - 1));
    model->split_left[t] = t;
    model->split_right[t] = t;
  }

  // In id order, so that can_follow sees exactly the merges below token i.
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* bytes = token_data(model, i);
    const uint32_t len = token_len(model, i);
    for (int32_t p = model->shorter_prefix[i]; p != -1;
         p = model->shorter_prefix[p]) {
      const uint32_t left = static_cast<uint32_t>(p);
      const uint32_t left_len = token_len(model, left);
      const uint32_t q = token_lookup(model, bytes + left_len, len - left_len);
      if (q == kNoToken || left >= i || q >= i || !can_follow(model, left, q)) {
        continue;
      }
      if (!pair_insert(&model->pair_table, left, q, i)) return false;
      model->split_left[i] = left;
      model->split_right[i] = q;
      break;
    }
  }
  return true;
}

}  // namespace quillon
