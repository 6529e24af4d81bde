/*
 * Gives tests their expected ids by rescanning every adjacent pair before each single merge.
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
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = ranks.find(parts[i] + parts[i + 1]);
      // The strict comparison keeps the leftmost of equal pairs: in "aaa", with "aa" the only pair
      // ranked, positions 0 and 1 tie and 0 wins, leaving "aa", "a".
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
  for (const std::string& part : parts) ids.push_back(ranks.at(part));
  return ids;
}

}  // namespace quillon::test
