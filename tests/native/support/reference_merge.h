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

}  // namespace quillon::test
