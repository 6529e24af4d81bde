/*
 * Turns a piece into token ids by brute force: start from single bytes, rescan all adjacent pairs
 * after each merge, and stop when none is listed. One function joins byte strings and looks up ids
 * at the end; the other maps bytes to ids first and merges those.
 */
#include "reference_merge.h"

#include <cstddef>

namespace quillon::test {

std::vector<uint32_t> reference_merge(const std::map<std::string, uint32_t>& ranks,
                                      const std::string& piece) {
  std::vector<std::string> parts;
  for (char c : piece) parts.emplace_back(1, c);
  for (;;) {
    uint32_t best = UINT32_MAX;
    size_t at = 0;
    // Writing i + 1 < size() keeps an empty piece from wrapping below zero.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = ranks.find(parts[i] + parts[i + 1]);
      // Strict less-than keeps the leftmost of equal ranks; with ab=5 and bc=3, "abc" becomes a,
      // bc.
      if (found != ranks.end() && found->second < best) {
        best = found->second;
        at = i;
      }
    }
    if (best == UINT32_MAX) break;
    parts[at] += parts[at + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  std::vector<uint32_t> ids;
  // A byte left unmerged and absent from `ranks` makes at() throw.
  for (const std::string& part : parts) ids.push_back(ranks.at(part));
  return ids;
}

std::vector<uint32_t> reference_pair_merge(const ReferenceMerges& merges,
                                           const std::string& piece) {
  if (merges.ignore_merges) {
    const auto whole = merges.vocab.find(piece);
    if (whole != merges.vocab.end()) return {whole->second};
  }
  std::vector<uint32_t> ids;
  bool unk_waiting = false;
  for (char c : piece) {
    const auto unit = merges.vocab.find(std::string(1, c));
    if (unit != merges.vocab.end()) {
      if (unk_waiting) ids.push_back(merges.unk);
      unk_waiting = false;
      ids.push_back(unit->second);
    } else if (merges.unk != UINT32_MAX) {
      // An unknown byte is held back until the next one shows whether it fuses: two in a row give
      // one `unk` with fuse_unk, else two.
      if (unk_waiting && !merges.fuse_unk) ids.push_back(merges.unk);
      unk_waiting = true;
    }
  }
  if (unk_waiting) ids.push_back(merges.unk);
  for (;;) {
    uint32_t best = UINT32_MAX;
    uint32_t merged = 0;
    size_t at = 0;
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      const auto found = merges.pairs.find({ids[i], ids[i + 1]});
      if (found != merges.pairs.end() && found->second.first < best) {
        best = found->second.first;
        merged = found->second.second;
        at = i;
      }
    }
    if (best == UINT32_MAX) break;
    ids[at] = merged;
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  return ids;
}

}  // namespace quillon::test
