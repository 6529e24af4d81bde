// BpeModel: one vocabulary and the three tables the encoder reads.
//
// A model is made once (model_build from a vocabulary, or model_load from a
// precomputed tables file, which uses the file's image in place) and is
// read-only afterwards, so any number of threads may encode with it at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/status.h"

namespace quillon {

// "No token" in every id field and every result that may be empty.
inline constexpr uint32_t kNoToken = 0xFFFFFFFFu;

// The trie of the token byte strings as a double array, packed so that a
// step costs one load: the child of slot s on byte c is t = base(s) + c when
// label(t) == c + 1. A slot holds its label in bits 0-8 (the byte that leads
// to it, plus 1; 0: a free slot, and the root), base in bits 9-41 and token +
// 1 in bits 42-63 (0: no token ends here). Each slot with children has a base
// of its own, so a label names the one parent whose base lies that far below
// it; each slot without children has the base of the last 256 slots, which
// are free, so every step from it ends. Read by longest_token_at and
// token_lookup.
inline constexpr uint32_t kWalkLabelBits = 9;
inline constexpr uint64_t kWalkLabelMask = (uint64_t{1} << kWalkLabelBits) - 1;
inline constexpr uint32_t kWalkBaseBits = 33;
inline constexpr uint64_t kWalkBaseMask = (uint64_t{1} << kWalkBaseBits) - 1;
inline constexpr uint32_t kWalkTokenShift = kWalkLabelBits + kWalkBaseBits;
// Slot 0 is the root; slot counts fit 32 bits, tokens stay below 2^22 - 1.
inline constexpr uint32_t kMaxWalkSlots = UINT32_MAX;

inline uint32_t walk_label(uint64_t slot) { return static_cast<uint32_t>(slot & kWalkLabelMask); }
inline uint64_t walk_base(uint64_t slot) { return (slot >> kWalkLabelBits) & kWalkBaseMask; }
inline uint32_t walk_token(uint64_t slot) { return static_cast<uint32_t>(slot >> kWalkTokenShift); }
inline uint64_t walk_slot(uint32_t label, uint64_t base, uint32_t token_plus_one) {
  return label | base << kWalkLabelBits | uint64_t{token_plus_one} << kWalkTokenShift;
}

// Bits of an id in a pair index slot: the ids of a vocabulary lie below
// kMaxTokens.
inline constexpr uint32_t kPairIdBits = 21;
inline constexpr uint64_t kPairIdMask = (uint64_t{1} << kPairIdBits) - 1;
inline constexpr uint32_t kMaxTokens = uint32_t{1} << kPairIdBits;
static_assert(kMaxTokens < (uint64_t{1} << (64 - kWalkTokenShift)) - 1,
              "a walk slot names every token");

struct MatchWalk {
  const uint64_t* slots;
  uint32_t size;   // slots; every base + 255 lies below it
  uint32_t depth;  // bytes of the longest token: no walk goes deeper
};

// The merges: pairs (left, right) -> merged token, in a hash table of one
// 64-bit slot per entry that holds the whole pair beside the token, so that a
// lookup costs one load (pair_slot in merge_tables.h; 0: empty), at the home
// slot of pair_home_slot in this capacity or after it (linear probing, at
// most four fifths full). Read by pair_find and can_follow.
struct PairIndex {
  const uint64_t* slots;  // capacity slots
  // split_left | split_right << 32 of each token: the merge that formed it,
  // or the token itself twice. Read by can_follow.
  const uint64_t* splits;
  uint32_t mask;   // capacity - 1
  uint32_t count;  // filled slots: tokens formed by a merge
  // A filter of the pairs in the index (a Bloom filter of two bits in one
  // word per pair): most pairs that merge into nothing are told by one load
  // from a table that stays in the processor's near caches, where the index
  // itself lies out in memory. Null until the lookup tables are made (see
  // BpeModel::byte_tokens); then pair_find and can_follow read it.
  const uint64_t* filter;
  uint32_t filter_shift;  // 64 - log2(filter words)
};

struct PairMerges;

struct BpeModel {
  // All token byte strings, concatenated in id order, and token_count + 1
  // offsets into them. Read by the encoder (token lengths) and model_decode.
  const uint8_t* token_bytes;
  const uint32_t* token_starts;
  uint32_t token_count;
  // Longest token that is a proper prefix of each token, or -1 (single
  // bytes). Read by the encoder: the candidates after the longest match.
  const int32_t* shorter_prefix;
  PairIndex pair_index;
  MatchWalk match_walk;
  // Set for a table the backtracking encoder cannot follow (a token made only
  // by a merge through a token of a higher rank): every piece is then merged
  // pair by pair (merge_encoder.h).
  bool plain_merge;
  // The tokens that merging never makes, which only a whole piece of exactly
  // their bytes encodes to: ids in whole_mask + 1 slots keyed by their bytes
  // (kNoToken: empty), read by whole_piece_token; null when there are none.
  const uint32_t* whole_tokens;
  uint32_t whole_mask;
  uint32_t whole_longest;  // bytes of the longest of them
  // The token of each byte (256 entries), then of each byte pair, at
  // b0 << 8 | b1 (65536 entries, kNoToken where no token was merged from the
  // two bytes' tokens): what pair_find tells of two single bytes, in one
  // load, for the first step of merging a piece. The start of a heap block of
  // its own, which also holds the pair index's filter: the lookup tables,
  // made by either maker (lookup_tables_build) and freed by model_release.
  const uint32_t* byte_tokens;
  // Set for a model of merges by pair priority (engine/pair_merges.h), which
  // encodes every piece with pair_merges_encode: of the tables above it has
  // only the token bytes and starts, which decoding reads (the other fields
  // are zero, match_walk.depth aside). Owned by the model.
  const PairMerges* pair_merges;
  // The heap block of a built model, holding its copy of the vocabulary and
  // every table but the lookup tables; null for a loaded model, whose tables
  // (but the lookup tables) lie in the image.
  void* owned;
  // 0 in a new model (both makers zero it); set once, atomically, by the
  // piece driver's caches (tokenize/thread_caches.cpp) to a number no other
  // model of the process has had, so that they tell a new model at an old
  // one's address.
  mutable uint64_t serial;
};

// Byte length of a valid token id.
inline uint32_t token_len(const BpeModel* model, uint32_t token) {
  return model->token_starts[token + 1] - model->token_starts[token];
}

inline const uint8_t* token_data(const BpeModel* model, uint32_t token) {
  return model->token_bytes + model->token_starts[token];
}

// kOk when model_build can serve the vocabulary as far as the byte strings'
// lengths tell: starts in order, every single byte a token, at most
// kMaxTokens tokens; kBadInput otherwise.
Status vocabulary_check(const uint8_t* token_blob, const uint32_t* token_starts,
                        uint32_t token_count);

// Builds a model from a vocabulary: token_count byte strings, token i being
// token_blob[token_starts[i], token_starts[i + 1]) (read only during the
// call). A served vocabulary passes vocabulary_check and holds no byte
// string twice (empty strings, which are never produced, may repeat), and
// its trie fits kMaxWalkSlots slots; anything else gives kBadInput, and
// exhausted memory kNoMemory. On kOk *out holds the new model.
Status model_build(const uint8_t* token_blob, const uint32_t* token_starts,
                   uint32_t token_count, BpeModel** out);

// Frees a model made by model_build or model_load; null is accepted. A
// loaded model's image is the caller's.
void model_release(BpeModel* model);

// Concatenates the bytes of `ids` into a new heap buffer with one 0 byte
// behind them, which the caller frees; *out_length receives their number.
// kBadId when an id is not below token_count or names an empty byte string
// (checked before anything is allocated), kNoMemory when the buffer cannot be
// had.
Status model_decode(const BpeModel* model, const uint32_t* ids, uint64_t id_count,
                    uint8_t** out, uint64_t* out_length);

}  // namespace quillon
