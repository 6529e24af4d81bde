#include "engine/merge_tables.h"

#include <cstdlib>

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

bool can_follow(const BpeModel* model, uint32_t a, uint32_t b) {
  const PairTable& table = model->pair_table;
  const uint32_t* split_left = model->split_left;
  const uint32_t* split_right = model->split_right;
  // Each step asks whether a merge across the boundary with an id below
  // `limit` would have joined the two sides; then the side with the higher id
  // (the later merge) loses its outer part. kNoToken is never below a limit,
  // so a missing pair needs no test of its own.
  uint32_t limit = kNoToken;
  for (;;) {
    if (find_pair(table, a, b) < limit) return false;
    if (a > b) {
      limit = a;
      const uint32_t right = split_right[a];
      if (right != a) {
        a = right;
        continue;
      }
      limit = b + 1;
      const uint32_t left = split_left[b];
      if (left == b) return true;
      b = left;
    } else {
      limit = b + 1;
      const uint32_t left = split_left[b];
      if (left != b) {
        b = left;
        continue;
      }
      limit = a;
      const uint32_t right = split_right[a];
      if (right == a) return true;
      a = right;
    }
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
