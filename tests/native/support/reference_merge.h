// A reference byte-pair merge for tests and fuzzers: a few lines that say what
// the engine must give, with no care for speed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillon::test {

// The ids of `piece` by merging the adjacent pair whose joined bytes have the
// lowest rank first (the leftmost of equal ones) until no pair joins into a
// token. Every single byte of the piece must be in `ranks`.
std::vector<uint32_t> reference_merge(const std::map<std::string, uint32_t>& ranks,
                                      const std::string& piece);

// Hugging Face's BPE model over bytes: merges listed by (left, right) ->
// (priority, merged id).
struct ReferenceMerges {
  std::map<std::string, uint32_t> vocab;
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> pairs;
  uint32_t unk = UINT32_MAX;  // none
  bool fuse_unk = false;
  bool ignore_merges = false;
};

// The ids of `piece` by merging the listed adjacent pair of the lowest
// priority first (the leftmost of equal ones) until no adjacent pair is
// listed; bytes with no token become `unk` (a run of them one when fuse_unk)
// or are dropped; with ignore_merges a piece that is a token is that token.
std::vector<uint32_t> reference_pair_merge(const ReferenceMerges& merges,
                                           const std::string& piece);

}  // namespace quillon::test
