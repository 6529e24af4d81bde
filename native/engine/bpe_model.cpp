#include "engine/bpe_model.h"

#include <cstdlib>
#include <cstring>

#include "engine/merge_tables.h"
#include "engine/prefix_automaton.h"
#include "engine/token_hash.h"

namespace quillon {

BpeModel* model_build(const uint8_t* token_blob, const uint32_t* token_starts,
                      uint32_t token_count) {
  BpeModel* model = static_cast<BpeModel*>(calloc(1, sizeof(BpeModel)));
  if (model == nullptr) return nullptr;
  model->token_count = token_count;
  model->hash_factor = kHashFactor;

  const uint32_t blob_bytes = token_starts[token_count];
  const size_t starts_bytes = (static_cast<size_t>(token_count) + 1) * sizeof(uint32_t);
  // One byte more than needed so that an empty blob still gets a buffer.
  model->token_bytes = static_cast<uint8_t*>(malloc(blob_bytes + size_t{1}));
  model->token_starts = static_cast<uint32_t*>(malloc(starts_bytes));
  if (model->token_bytes == nullptr || model->token_starts == nullptr) {
    model_release(model);
    return nullptr;
  }
  if (blob_bytes != 0) memcpy(model->token_bytes, token_blob, blob_bytes);
  memcpy(model->token_starts, token_starts, starts_bytes);

  if (!token_hash_build(model) || !automaton_stage_build(model) ||
      !merge_tables_build(model)) {
    model_release(model);
    return nullptr;
  }
  model_derive(model);
  return model;
}

void model_derive(BpeModel* model) {
  pair_index_build(model);
  automaton_walk_build(model);
}

void model_release(BpeModel* model) {
  if (model == nullptr) return;
  free(model->token_bytes);
  free(model->token_starts);
  free(model->token_hash.slots);
  free(model->split_left);
  free(model->split_right);
  free(model->pair_table.slots);
  automaton_free(model->match_automaton);
  automaton_free(model->forward_automaton);
  automaton_free(model->reverse_automaton);
  free(model->shorter_prefix);
  free(model->pair_index.slots);
  free(model->pair_index.splits);
  free(model->match_walk.slots);
  free(model);
}

uint8_t* model_decode(const BpeModel* model, const uint32_t* ids,
                      uint64_t id_count, uint64_t* out_length,
                      bool* out_of_memory) {
  // All ids are checked before anything is allocated or copied.
  uint64_t total = 0;
  for (uint64_t i = 0; i < id_count; ++i) {
    // Holes of a run-time table hold placeholders longer than any token.
    if (ids[i] >= model->token_count || token_len(model, ids[i]) > kMaxTokenBytes) {
      if (out_length != nullptr) *out_length = 0;
      return nullptr;
    }
    total += token_len(model, ids[i]);
  }
  uint8_t* out = nullptr;
  if (total < SIZE_MAX) out = static_cast<uint8_t*>(malloc(total + 1));
  if (out == nullptr) {
    if (out_length != nullptr) *out_length = 0;
    if (out_of_memory != nullptr) *out_of_memory = true;
    return nullptr;
  }
  uint8_t* at = out;
  for (uint64_t i = 0; i < id_count; ++i) {
    const uint32_t n = token_len(model, ids[i]);
    memcpy(at, token_data(model, ids[i]), n);
    at += n;
  }
  *at = 0;
  if (out_length != nullptr) *out_length = total;
  return out;
}

}  // namespace quillon
