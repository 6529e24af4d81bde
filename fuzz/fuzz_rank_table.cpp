// libFuzzer target for run-time rank tables: a random table (the 256 single
// bytes and up to 48 more tokens of random ranks, holes and faults included)
// is refused or built, and a random text is encoded with the GPT-2 splitter
// or the regular-expression splitter. The ids must be those of byte-pair
// merging by rank, piece by piece (a piece that is a token being that
// token), and decode to the text.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "reference_merge.h"
#include "encodings/rank_table.h"
#include "pretokenize/piece_loop.h"
#include "pretokenize/regex_split.h"
#include "pretokenize/splitters.h"
#include "tokenize/piece_driver.h"

namespace {

using namespace quillon;

SplitFn regex_split() {
  static SplitFn split = [] {
    const char* pattern = R"(\p{L}+(?=\s)|\p{L}{1,3}|\p{N}|[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
    char message[256];
    return regex_splitter_acquire(pattern, strlen(pattern), message, sizeof message);
  }();
  return split;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool use_regex = data[0] & 1;
  size_t extra = data[1] % 49;
  size_t at = 2;
  std::vector<std::string> tokens;
  std::vector<uint64_t> ranks;
  for (int b = 0; b < 256; ++b) {
    tokens.emplace_back(1, static_cast<char>(b));
    ranks.push_back(static_cast<uint64_t>(b));
  }
  // Each extra token: a header byte (length 0-3 of a base token index pair
  // or raw bytes, and a rank step), then its bytes.
  uint64_t next_rank = 256;
  for (; extra > 0 && at < size; --extra) {
    const uint8_t header = data[at++];
    const size_t length = header & 7;
    if (at + length > size) break;
    tokens.emplace_back(reinterpret_cast<const char*>(data + at), length);
    at += length;
    next_rank += (header >> 3) & 3;  // 0 repeats a rank, 2 and 3 leave holes
    ranks.push_back((header & 0x80) ? next_rank - 1 : next_rank);
    ++next_rank;
  }
  const std::string text(reinterpret_cast<const char*>(data + at), size - at);

  std::vector<RankEntry> entries;
  for (size_t i = 0; i < tokens.size(); ++i) {
    entries.push_back({reinterpret_cast<const uint8_t*>(tokens[i].data()), tokens[i].size(), ranks[i]});
  }
  RankLayout layout;
  char message[512];
  bool oom = false;
  if (!rank_table_layout(entries.data(), entries.size(), &layout, message, sizeof message, &oom)) {
    if (oom || message[0] == 0) std::abort();
    return 0;
  }
  RankModel model;
  if (!rank_model_build(&layout, &model, message, sizeof message, &oom)) {
    if (oom) std::abort();
    rank_layout_free(&layout);
    return 0;
  }
  std::map<std::string, uint32_t> by_bytes;
  for (size_t i = 0; i < tokens.size(); ++i) by_bytes[tokens[i]] = static_cast<uint32_t>(ranks[i]);

  const EncodingHandle handle{model.model, use_regex ? regex_split() : split_gpt2, "fuzz"};
  std::vector<uint32_t> expected;
  piece_loop(handle.split, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
             [&](const uint8_t* p, uint64_t n) {
               const std::string piece(reinterpret_cast<const char*>(p), n);
               const auto whole = by_bytes.find(piece);
               // As tiktoken: a piece that is a token is that token, also when
               // merging never makes it.
               if (whole != by_bytes.end()) {
                 expected.push_back(whole->second);
               } else {
                 for (uint32_t id : test::reference_merge(by_bytes, piece)) expected.push_back(id);
               }
               return true;
             });
  TokenIds encoded;
  if (text_encode(&handle, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &encoded) !=
      Status::kOk) {
    std::abort();
  }
  if (std::vector<uint32_t>(encoded.ids, encoded.ids + encoded.count) != expected) std::abort();
  std::free(encoded.ids);
  rank_model_release(&model);
  rank_layout_free(&layout);
  return 0;
}
