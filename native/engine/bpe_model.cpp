/*
 * Builds a model from a vocabulary, frees models and turns ids back into bytes. model_build checks
 * the vocabulary, builds the walk to learn its size, then lays the main tables and a copy of the
 * vocabulary out in one heap block. The merge tables are filled in next and the lookup tables are
 * made last, in memory of their own. model_release undoes this and also serves a build that failed
 * at the last stage.
 */
#include "engine/bpe_model.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "engine/merge_tables.h"
#include "engine/pair_merges.h"
#include "engine/prefix_automaton.h"

namespace quillon {
namespace {

// Rounds up to a multiple of 8, so the next section of the block stays aligned: 20 bytes become
// 24.
inline uint64_t round8(uint64_t bytes) { return (bytes + 7) & ~uint64_t{7}; }

}  // namespace

// Does not look for repeated strings: a second token of the same single byte is just not counted
// again. An empty vocabulary fails, as no byte is covered.
Status vocabulary_check(const uint8_t* blob, const uint32_t* starts, uint32_t count) {
  if (count > kMaxTokens) return Status::kBadInput;
  bool seen[256] = {};
  int distinct = 0;
  for (uint32_t t = 0; t < count; ++t) {
    // Must precede the subtraction below, which would wrap for starts out of order.
    if (starts[t + 1] < starts[t]) return Status::kBadInput;
    if (starts[t + 1] - starts[t] == 1 && !seen[blob[starts[t]]]) {
      seen[blob[starts[t]]] = true;
      ++distinct;
    }
  }
  return distinct == 256 ? Status::kOk : Status::kBadInput;
}

Status model_build(const uint8_t* token_blob, const uint32_t* token_starts,
                   uint32_t token_count, BpeModel** out) {
  assert(token_starts != nullptr && out != nullptr);
  Status status = vocabulary_check(token_blob, token_starts, token_count);
  if (status != Status::kOk) return status;
  uint64_t* walk = nullptr;
  uint32_t walk_size = 0;
  status = walk_build_vocabulary(token_blob, token_starts, token_count, &walk, &walk_size);
  if (status != Status::kOk) return status;

  // One block: walk, splits, pair index, shorter prefixes, starts, bytes.
  const uint64_t n = token_count;
  const uint32_t capacity = pair_index_capacity(token_count);
  const uint64_t blob_bytes = token_starts[token_count];
  const uint64_t walk_bytes = uint64_t{walk_size} * 8;
  const uint64_t splits_bytes = n * 8;
  const uint64_t index_bytes = uint64_t{capacity} * 8;
  const uint64_t prefix_bytes = round8(n * 4);
  const uint64_t starts_bytes = round8((n + 1) * 4);
  // The 8-byte tables come first and the unaligned bytes last. For 256 single-byte tokens, splits
  // take 2048 bytes, prefixes 1024, starts 1032 (1028 rounded up) and the blob 256.
  const uint64_t total = walk_bytes + splits_bytes + index_bytes + prefix_bytes +
                         starts_bytes + blob_bytes;
  // Zeroed, so pointers not set yet are null and model_release can take a half-built model.
  auto* model = static_cast<BpeModel*>(calloc(1, sizeof(BpeModel)));
  // Keeps a total too large for size_t from being cut down to a small allocation.
  auto* block = static_cast<uint8_t*>(total < SIZE_MAX ? malloc(total) : nullptr);
  if (model == nullptr || block == nullptr) {
    free(model);
    free(block);
    free(walk);
    return Status::kNoMemory;
  }
  uint8_t* at = block;
  auto* walk_slots = reinterpret_cast<uint64_t*>(at);
  at += walk_bytes;
  auto* splits = reinterpret_cast<uint64_t*>(at);
  at += splits_bytes;
  auto* index_slots = reinterpret_cast<uint64_t*>(at);
  at += index_bytes;
  auto* shorter_prefix = reinterpret_cast<int32_t*>(at);
  at += prefix_bytes;
  auto* starts = reinterpret_cast<uint32_t*>(at);
  at += starts_bytes;
  uint8_t* bytes = at;

  memcpy(walk_slots, walk, walk_bytes);
  free(walk);
  memcpy(starts, token_starts, (n + 1) * 4);
  if (blob_bytes != 0) memcpy(bytes, token_blob, blob_bytes);
  // A zero slot means empty, and malloc gives no such guarantee.
  memset(index_slots, 0, index_bytes);

  // Longest token in bytes: lengths 1, 1 and 7 give 7.
  uint32_t depth = 0;
  for (uint32_t t = 0; t < token_count; ++t) {
    const uint32_t len = token_starts[t + 1] - token_starts[t];
    if (len > depth) depth = len;
  }
  model->token_bytes = bytes;
  model->token_starts = starts;
  model->token_count = token_count;
  model->shorter_prefix = shorter_prefix;
  model->pair_index = PairIndex{index_slots, splits, capacity - 1, 0, nullptr, 0};
  model->match_walk = MatchWalk{walk_slots, walk_size, depth};
  // Set before the steps that can still fail, so model_release finds the block.
  model->owned = block;
  // The tables are passed again as writable pointers, since the model's own fields are const.
  merge_tables_build(model, shorter_prefix, splits, index_slots);
  if (!lookup_tables_build(model)) {
    model_release(model);
    return Status::kNoMemory;
  }
  *out = model;
  return Status::kOk;
}

void model_release(BpeModel* model) {
  if (model == nullptr) return;
  free(model->owned);
  // This block holds the pair index's filter too, so the filter needs no free of its own.
  free(const_cast<uint32_t*>(model->byte_tokens));
  pair_merges_free(const_cast<PairMerges*>(model->pair_merges));
  free(model);
}

Status model_decode(const BpeModel* model, const uint32_t* ids, uint64_t id_count,
                    uint8_t** out, uint64_t* out_length) {
  assert(out != nullptr && out_length != nullptr && (ids != nullptr || id_count == 0));
  // All ids are checked before anything is allocated or copied.
  uint64_t total = 0;
  // The range test comes first because token_len reads the start after the id, which exists only
  // for ids below token_count.
  for (uint64_t i = 0; i < id_count; ++i) {
    // An empty byte string (a hole of a run-time table) names no token.
    if (ids[i] >= model->token_count || token_len(model, ids[i]) == 0) return Status::kBadId;
    total += token_len(model, ids[i]);
  }
  uint8_t* buffer = nullptr;
  // The extra byte holds the final 0 and keeps the size above zero, so with no ids a null still
  // means exhausted memory. The comparison keeps total + 1 from wrapping.
  if (total < SIZE_MAX) buffer = static_cast<uint8_t*>(malloc(total + 1));
  if (buffer == nullptr) return Status::kNoMemory;
  uint8_t* at = buffer;
  // Needs no checks: the first pass accepted every id and summed the same lengths.
  for (uint64_t i = 0; i < id_count; ++i) {
    const uint32_t n = token_len(model, ids[i]);
    memcpy(at, token_data(model, ids[i]), n);
    at += n;
  }
  *at = 0;
  *out = buffer;
  *out_length = total;
  return Status::kOk;
}

}  // namespace quillon
