#include "encodings/merge_ranks.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "engine/pair_merges.h"

namespace quillon {
namespace {

// Each byte's value, for a token of one byte.
constexpr std::array<uint8_t, 256> kByteValues = [] {
  std::array<uint8_t, 256> values{};
  for (int b = 0; b < 256; ++b) values[b] = static_cast<uint8_t>(b);
  return values;
}();

// The order of a token in the rank table: single bytes first (by id), then
// the tokens merges make (by the priority of the merge that makes them of
// their own bytes). No other token is in it: merging by priority never makes
// one, and with ignore_merges the merges find a whole piece's token before
// the rank model is asked.
struct RankOrder {
  uint64_t key;
  uint32_t id;
};

}  // namespace

bool merge_ranks_build(BpeModel* merges_model, const RankLayout& layout, MergeRanks* fast) {
  *fast = MergeRanks{};
  const PairMerges* merges = merges_model->pair_merges;
  const uint32_t n = layout.id_count;
  auto* own_priority = static_cast<uint32_t*>(malloc((uint64_t{n} + 1) * sizeof(uint32_t)));
  auto* order = static_cast<RankOrder*>(malloc((uint64_t{n} + 256) * sizeof(RankOrder)));
  auto* entries = static_cast<RankEntry*>(malloc((uint64_t{n} + 256) * sizeof(RankEntry)));
  bool ok = own_priority != nullptr && order != nullptr && entries != nullptr;
  RankLayout ranked{};
  uint32_t count = 0;
  bool has_byte[256] = {};
  for (int b = 0; b < 256; ++b) {
    has_byte[b] = pair_merges_byte_token(merges, static_cast<uint8_t>(b)) != kNoToken;
  }
  if (ok) {
    for (uint32_t id = 0; id < n; ++id) {
      const uint32_t length = layout.starts[id + 1] - layout.starts[id];
      const uint8_t* bytes = layout.blob + layout.starts[id];
      bool whole = length > 0;
      for (uint32_t i = 0; whole && i < length; ++i) whole = has_byte[bytes[i]];
      own_priority[id] = whole ? pair_merges_own_priority(merges, bytes, length) : kNoToken;
      if (!whole) continue;  // a hole, or a token only a whole piece with such a byte makes
      uint64_t key;
      if (length == 1) {
        key = id;
      } else if (own_priority[id] != kNoToken) {
        key = uint64_t{1} << 40 | own_priority[id];
      } else {
        continue;  // merging never makes it
      }
      order[count++] = RankOrder{key, id};
    }
    std::sort(order, order + count,
              [](const RankOrder& a, const RankOrder& b) { return a.key < b.key; });
    bool same = true;
    for (uint32_t i = 1; same && i < count; ++i) same = order[i - 1].id < order[i].id;
    // Ranks are the vocabulary's ids where those follow merge order, else
    // places in it; the bytes without a token get ranks above all, which
    // no piece reaches (pieces with such bytes are merged by priority).
    uint32_t top = same && count > 0 ? order[count - 1].id + 1 : count;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t id = order[i].id;
      entries[i] = RankEntry{layout.blob + layout.starts[id],
                             layout.starts[id + 1] - layout.starts[id], same ? id : i};
    }
    uint32_t total = count;
    for (int b = 0; b < 256; ++b) {
      if (!has_byte[b]) entries[total++] = RankEntry{&kByteValues[b], 1, top++};
    }
    char message[512];
    bool out_of_memory = false;
    bool built = top <= kMaxTokens &&
                 rank_table_layout(entries, total, &ranked, message, sizeof message,
                                   &out_of_memory) &&
                 rank_model_build_merged(&ranked, &fast->model, message, sizeof message,
                                         &out_of_memory);
    ok = !out_of_memory;
    if (built && !same) {
      fast->rank_ids = static_cast<uint32_t*>(malloc(uint64_t{top} * sizeof(uint32_t)));
      ok = fast->rank_ids != nullptr;
      if (ok) {
        for (uint32_t r = 0; r < top; ++r) fast->rank_ids[r] = r < count ? order[r].id : kNoToken;
      }
    }
    BpeModel* model = fast->model.model;
    if (built && ok && pair_merges_ranks_agree(merges, model, fast->rank_ids, own_priority)) {
      pair_merges_use_ranks(const_cast<PairMerges*>(merges), model, fast->rank_ids);
    } else {
      rank_model_release(&fast->model);
      free(fast->rank_ids);
      *fast = MergeRanks{};
    }
  }
  rank_layout_free(&ranked);
  free(own_priority);
  free(order);
  free(entries);
  return ok;
}


void merge_ranks_release(MergeRanks* fast) {
  rank_model_release(&fast->model);
  free(fast->rank_ids);
  *fast = MergeRanks{};
}

}  // namespace quillon
