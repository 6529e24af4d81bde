// Merge tables: which two tokens merged into each token, the pair table, the
// shorter-prefix chain, and the pair test can_follow built on them.
#pragma once

#include "engine/bpe_model.h"

namespace quillon {

// Home slot of (left, right) in a table of `capacity` slots.
uint32_t pair_home_slot(uint32_t left, uint32_t right, uint32_t capacity);

// Adds an entry, doubling the table first when it is half full; false when
// memory runs out (the table is then unchanged).
bool pair_insert(PairTable* table, uint32_t left, uint32_t right,
                 uint32_t merged);

// Token that (left, right) merge into, or kNoToken.
uint32_t pair_find(const BpeModel* model, uint32_t left, uint32_t right);

// True when byte-pair encoding can put token `right` directly after `left`.
// Both ids must be valid.
bool can_follow(const BpeModel* model, uint32_t left, uint32_t right);

// Makes model->pair_index from a complete pair_table and split arrays. Leaves
// it absent when memory runs out or the tables do not suit it (a pair stored
// twice, an entry that is not its token's split, ids wider than 24 bits).
void pair_index_build(BpeModel* model);

// Stage 3 of model_build: shorter_prefix, split_left/right and pair_table.
// Needs the token hash and match_automaton. False when memory runs out.
bool merge_tables_build(BpeModel* model);

}  // namespace quillon
