// Merge tables: which two tokens merged into each token (the splits), the
// pair index over them and its filter, the tokens of bytes and byte pairs,
// the shorter-prefix chain, and the pair test can_follow built on them.
#pragma once

#include "engine/bpe_model.h"

namespace quillon {

// Home slot of (left, right) in a table of `capacity` slots (a power of two).
uint32_t pair_home_slot(uint32_t left, uint32_t right, uint32_t capacity);

// Capacity of the pair index of a vocabulary: the least power of two that is
// at least five fourths of the token count, and at least 16.
uint32_t pair_index_capacity(uint32_t token_count);

inline uint64_t pack_split(uint32_t left, uint32_t right) {
  return left | static_cast<uint64_t>(right) << 32;
}

// What a pair index slot holds above its id: the pair, plus one (never 0).
inline uint64_t pair_slot_key(uint32_t left, uint32_t right) {
  return (static_cast<uint64_t>(left) << kPairIdBits | right) + 1;
}

// The pair index slot of (left, right) -> merged; ids below kMaxTokens.
inline uint64_t pair_slot(uint32_t left, uint32_t right, uint32_t merged) {
  return pair_slot_key(left, right) << kPairIdBits | merged;
}

// Token that (left, right) merge into, or kNoToken.
uint32_t pair_find(const BpeModel* model, uint32_t left, uint32_t right);

// True when byte-pair encoding can put token `right` directly after `left`.
// Both ids must be valid.
bool can_follow(const BpeModel* model, uint32_t left, uint32_t right);

// Entries of BpeModel::byte_tokens: single bytes, then byte pairs.
inline constexpr uint32_t kByteTokens = 256 + 65536;

// The pair index's token of two single bytes, from byte_tokens.
inline uint32_t byte_pair_token(const BpeModel* model, uint8_t first, uint8_t second) {
  return model->byte_tokens[256 + (uint32_t{first} << 8 | second)];
}

// Makes the lookup tables of a model whose vocabulary, match walk, splits
// and pair index are in place: one heap block with byte_tokens (kByteTokens
// entries) and the pair index's filter. False, with the model unchanged,
// when memory runs out.
bool lookup_tables_build(BpeModel* model);

// Fills the tables of a model whose vocabulary and match walk are in place:
// shorter_prefix (token_count entries), splits (token_count) and the pair
// index slots (pair_index_capacity, zeroed by the caller), which the model's
// pair_index and shorter_prefix must already point at.
void merge_tables_build(BpeModel* model, int32_t* shorter_prefix, uint64_t* splits,
                        uint64_t* index_slots);

}  // namespace quillon
