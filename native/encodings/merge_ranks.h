// The fast engine for a model of merges by pair priority (engine/pair_merges.h):
// a rank model over the merges' tokens, ranked by the priority of the merge
// that makes each token of its own bytes, which encodes the pieces whose
// bytes all have a token where it provably gives the same ids (see
// pair_merges_ranks_agree).
//
//   MergeRanks fast;
//   if (merge_ranks_build(merges_model, layout, &fast)) {
//     ...  // fast.model is in use, or zero when the merges must merge alone
//     merge_ranks_release(&fast);  // after the merges model is done with
//   }
#pragma once

#include <cstdint>

#include "encodings/rank_table.h"

namespace quillon {

struct MergeRanks {
  RankModel model;     // zero when the rank engine is not used
  uint32_t* rank_ids;  // its ids to the vocabulary's; null when they are the same
};

// Builds the rank model of `merges_model` (made by merges_model_build with
// byte units from the vocabulary `layout`) and, when it agrees, makes the
// merges encode with it (pair_merges_use_ranks); otherwise *fast stays zero.
// False on exhausted memory (*fast zero).
bool merge_ranks_build(BpeModel* merges_model, const RankLayout& layout, MergeRanks* fast);

// Frees what merge_ranks_build made; a zeroed MergeRanks is accepted.
void merge_ranks_release(MergeRanks* fast);

}  // namespace quillon
