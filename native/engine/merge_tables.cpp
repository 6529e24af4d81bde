#include "engine/merge_tables.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "engine/prefix_automaton.h"

namespace quillon {
namespace {

// The mixed 64-bit value of (left, right): its upper half picks the home
// slot and the filter's word, its low bits the filter's bits.
inline uint64_t pair_mix(uint32_t left, uint32_t right) {
  uint64_t x = (static_cast<uint64_t>(left) << 32) | right;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x;
}

// The filter's bits of the pair mixed into x, in the word that x's top bits
// pick.
inline uint64_t filter_bits(uint64_t x) {
  return uint64_t{1} << (x & 63) | uint64_t{1} << ((x >> 6) & 63);
}

// False when the pair mixed into x is surely not in the index; always true
// without a filter.
inline bool filter_may_hold(const PairIndex& index, uint64_t x) {
  if (index.filter == nullptr) return true;
  const uint64_t want = filter_bits(x);
  return (index.filter[x >> index.filter_shift] & want) == want;
}

// Words of the filter of `pairs` pairs: at least 16 bits a pair, up to
// 256 KiB, so that it stays in the second-level cache (at 16 bits a pair
// about 1 in 70 absent pairs passes it, at 8 bits 1 in 20).
uint32_t filter_words(uint32_t pairs) {
  uint32_t words = 2;  // a shift of 63 at most
  while (words < pairs / 4 && words < (uint32_t{1} << 15)) words *= 2;
  return words;
}

// The token that (left, right), mixed into x, merge into, or kNoToken. The
// pair's home slot is fetched while the filter is read: a pair that is in the
// index then waits on one load, not on two in turn.
inline uint32_t index_find(const PairIndex& index, uint32_t left, uint32_t right, uint64_t x) {
  const uint32_t home = static_cast<uint32_t>(x >> 32) & index.mask;
  __builtin_prefetch(&index.slots[home]);
  if (!filter_may_hold(index, x)) return kNoToken;
  const uint64_t key = pair_slot_key(left, right);
  for (uint32_t i = home;; i = (i + 1) & index.mask) {
    const uint64_t v = index.slots[i];
    if ((v >> kPairIdBits) == key) return static_cast<uint32_t>(v & kPairIdMask);
    if (v == 0) return kNoToken;
  }
}

}  // namespace

uint32_t pair_home_slot(uint32_t left, uint32_t right, uint32_t capacity) {
  return static_cast<uint32_t>(pair_mix(left, right) >> 32) & (capacity - 1);
}

uint32_t pair_index_capacity(uint32_t token_count) {
  uint64_t capacity = 16;
  while (4 * capacity < 5 * uint64_t{token_count}) capacity *= 2;
  return static_cast<uint32_t>(capacity);
}

uint32_t pair_find(const BpeModel* model, uint32_t left, uint32_t right) {
  return index_find(model->pair_index, left, right, pair_mix(left, right));
}

bool can_follow(const BpeModel* model, uint32_t a, uint32_t b) {
  assert(a < model->token_count && b < model->token_count);
  const PairIndex& index = model->pair_index;
  const uint64_t* splits = index.splits;
  // Each step asks whether a merge across the boundary with an id below
  // `limit` would have joined the two sides; then the side with the higher id
  // (the later merge) loses its outer part. kNoToken is never below a limit,
  // so a missing pair needs no test of its own.
  uint32_t limit = kNoToken;
  for (;;) {
    if (index_find(index, a, b, pair_mix(a, b)) < limit) return false;
    // Which side loses its outer part changes from step to step, so it is
    // picked without a branch.
    const uint32_t a_right = static_cast<uint32_t>(splits[a] >> 32);
    const uint32_t b_left = static_cast<uint32_t>(splits[b]);
    const bool a_splits = a_right != a;
    const bool b_splits = b_left != b;
    if (!a_splits && !b_splits) return true;
    const bool take_a = a_splits && (a > b || !b_splits);
    limit = take_a ? a : b + 1;
    a = take_a ? a_right : a;
    b = take_a ? b : b_left;
  }
}

bool lookup_tables_build(BpeModel* model) {
  const uint32_t words = filter_words(model->pair_index.count);
  static_assert(kByteTokens % 2 == 0, "the filter's words stay aligned");
  auto* table = static_cast<uint32_t*>(
      malloc(kByteTokens * sizeof(uint32_t) + uint64_t{words} * sizeof(uint64_t)));
  if (table == nullptr) return false;
  memset(table, 0xFF, kByteTokens * sizeof(uint32_t));
  for (uint32_t b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    table[b] = token_lookup(model, &byte, 1);
  }
  // A token merged from two single bytes is two bytes long, and the split
  // that pair_find looks for names it alone.
  const uint64_t* splits = model->pair_index.splits;
  for (uint32_t t = 0; t < model->token_count; ++t) {
    if (token_len(model, t) != 2) continue;
    const uint8_t* bytes = token_data(model, t);
    if (splits[t] == pack_split(table[bytes[0]], table[bytes[1]])) {
      table[256 + (uint32_t{bytes[0]} << 8 | bytes[1])] = t;
    }
  }
  auto* filter = reinterpret_cast<uint64_t*>(table + kByteTokens);
  memset(filter, 0, uint64_t{words} * sizeof(uint64_t));
  const uint32_t shift = 64 - static_cast<uint32_t>(__builtin_ctz(words));
  for (uint32_t t = 0; t < model->token_count; ++t) {
    const uint32_t left = static_cast<uint32_t>(splits[t]);
    const uint32_t right = static_cast<uint32_t>(splits[t] >> 32);
    if (left == t && right == t) continue;  // not formed by a merge
    const uint64_t x = pair_mix(left, right);
    filter[x >> shift] |= filter_bits(x);
  }
  model->byte_tokens = table;
  model->pair_index.filter = filter;
  model->pair_index.filter_shift = shift;
  return true;
}

void merge_tables_build(BpeModel* model, int32_t* shorter_prefix, uint64_t* splits,
                        uint64_t* index_slots) {
  const uint32_t n = model->token_count;
  const PairIndex& index = model->pair_index;
  assert(index.splits == splits && index.slots == index_slots &&
         model->shorter_prefix == shorter_prefix);
  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t len = token_len(model, t);
    shorter_prefix[t] =
        len == 0 ? -1
                 : static_cast<int32_t>(
                       longest_token_at(model, token_data(model, t), len - 1));
    splits[t] = pack_split(t, t);
  }
  // In id order, so that can_follow sees exactly the merges below token i.
  const uint32_t capacity = index.mask + 1;
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* bytes = token_data(model, i);
    const uint32_t len = token_len(model, i);
    for (int32_t p = shorter_prefix[i]; p != -1; p = shorter_prefix[p]) {
      const uint32_t left = static_cast<uint32_t>(p);
      const uint32_t left_len = token_len(model, left);
      const uint32_t q = token_lookup(model, bytes + left_len, len - left_len);
      if (q == kNoToken || left >= i || q >= i || !can_follow(model, left, q)) {
        continue;
      }
      splits[i] = pack_split(left, q);
      uint32_t s = pair_home_slot(left, q, capacity);
      while (index_slots[s] != 0) s = (s + 1) & index.mask;
      index_slots[s] = pair_slot(left, q, i);
      ++count;
      break;
    }
  }
  model->pair_index.count = count;
}

}  // namespace quillon
