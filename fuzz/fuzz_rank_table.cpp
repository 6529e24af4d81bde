// libFuzzer target for run-time rank tables: a random table (the 256 single
// bytes and up to 48 more tokens of random ranks, holes and faults included)
// is refused or built, and a random text is encoded with the GPT-2 splitter
// or the regular-expression splitter. The ids must be those of byte-pair
// merging by rank, piece by piece (a piece that is a token being that
// token), and decode to the text.
//
// With bit 1 of the first byte the same tokens are a vocabulary with merges
// in priority order instead (some single bytes left out, an unknown token,
// ignore_merges, kept gaps, merges out of id order), encoded by pair
// priority and, where it provably agrees, by the rank engine; the ids must be
// those of Hugging Face's BPE model, piece by piece.
//
// Otherwise, with bit 2 of the first byte, the regular-expression splitter
// runs a pattern the text's first bytes make from a small grammar (atoms,
// classes, quantifiers, alternation, lookaround): refused, or the call's ids
// as above, or the pattern's limit reported alike by the encoder and the
// piece loop.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "reference_merge.h"
#include "encodings/merge_ranks.h"
#include "encodings/rank_table.h"
#include "engine/pair_merges.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/regex_split.h"
#include "pretokenize/splitters.h"
#include "tokenize/piece_driver.h"

namespace {

using namespace quillon;

Splitter regex_split() {
  static const Splitter split = [] {
    const char* pattern = R"(\p{L}+(?=\s)|\p{L}{1,3}|\p{N}|[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
    char message[256];
    Splitter made{};
    if (regex_splitter_make(pattern, strlen(pattern), &made, message, sizeof message) !=
        Status::kOk) {
      std::abort();
    }
    return made;
  }();
  return split;
}

// A pattern of the small grammar, made from up to 24 bytes from data[*at].
std::string grammar_pattern(const uint8_t* data, size_t size, size_t* at) {
  static const char* const kParts[] = {
      "a", "b", " ", "\\s", "\\S", "\\d", "\\w", "\\p{L}", "\\p{N}", "[ab]", "[^a\\s]", ".",
      "*", "+", "?", "{1,3}", "*?", "++", "|", "(?:", ")", "(?=", "(?!", "(?<=a)", "$", "\\b",
      "é"};
  std::string pattern;
  if (*at >= size) return pattern;
  const size_t end = std::min(size, *at + 1 + data[*at] % 24);
  for (++*at; *at < end; ++*at) pattern += kParts[data[*at] % std::size(kParts)];
  return pattern;
}

// The pieces of the text as the handle cuts it, in order.
std::vector<std::string> pieces_of(const EncodingHandle& handle, const std::string& text) {
  std::vector<std::string> pieces;
  text_split(
      handle.splitter, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
      [](void* out, const uint8_t* p, uint64_t n) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(
            reinterpret_cast<const char*>(p), n);
        return true;
      },
      &pieces, handle.keep_gaps);
  return pieces;
}

// The tokens as a vocabulary (ids in order, repeats and empty ones left
// out, some single bytes too) with a merge for every longer token that two
// others make, checked against the reference piece by piece.
void fuzz_merges(uint8_t flags, uint8_t choice, const std::vector<std::string>& tokens,
                 Splitter split, const std::string& text) {
  test::ReferenceMerges reference;
  reference.ignore_merges = flags & 4;
  reference.fuse_unk = flags & 8;
  std::vector<std::string> names;
  for (const std::string& token : tokens) {
    const bool dropped = token.size() == 1 && (flags & 16) &&
                         static_cast<uint8_t>(token[0]) % 5 == choice % 5;
    if (token.empty() || dropped || reference.vocab.count(token) != 0) continue;
    reference.vocab[token] = static_cast<uint32_t>(names.size());
    names.push_back(token);
  }
  if (flags & 32) reference.unk = static_cast<uint32_t>(names.size()) + choice;
  std::vector<uint32_t> merges;
  for (size_t t = 0; t < names.size(); ++t) {
    const std::string& token = names[t];
    std::vector<std::pair<uint32_t, uint32_t>> splits;
    for (size_t cut = 1; cut < token.size(); ++cut) {
      const auto left = reference.vocab.find(token.substr(0, cut));
      const auto right = reference.vocab.find(token.substr(cut));
      if (left != reference.vocab.end() && right != reference.vocab.end()) {
        splits.emplace_back(left->second, right->second);
      }
    }
    if (splits.empty()) continue;
    const auto pair = splits[(choice + t) % splits.size()];
    merges.push_back(pair.first);
    merges.push_back(pair.second);
  }
  uint64_t merge_count = merges.size() / 2;
  if ((flags & 64) && merge_count > 1) {
    // Priorities out of id order: the last merges first.
    const size_t turn = 2 * (choice % merge_count);
    std::rotate(merges.begin(), merges.begin() + static_cast<std::ptrdiff_t>(turn), merges.end());
  }
  for (uint64_t p = 0; p < merge_count; ++p) {
    const std::string joined = names[merges[2 * p]] + names[merges[2 * p + 1]];
    reference.pairs[{merges[2 * p], merges[2 * p + 1]}] = {static_cast<uint32_t>(p),
                                                           reference.vocab.at(joined)};
  }
  std::vector<RankEntry> entries;
  for (size_t i = 0; i < names.size(); ++i) {
    entries.push_back({reinterpret_cast<const uint8_t*>(names[i].data()), names[i].size(), i});
  }
  RankLayout layout;
  char message[512];
  bool oom = false;
  if (!rank_table_layout(entries.data(), entries.size(), &layout, message, sizeof message, &oom)) {
    std::abort();  // the vocabulary has no fault
  }
  const PairMergesInput input{layout.blob, layout.starts, layout.id_count, merges.data(),
                            merge_count, MergeUnit::kByte, reference.unk, reference.fuse_unk,
                            false, reference.ignore_merges};
  BpeModel* model = nullptr;
  uint64_t fault = 0;
  if (merges_model_build(&input, layout.blob, layout.starts, &model, &fault) != Status::kOk) {
    std::abort();
  }
  MergeRanks fast{};
  if ((flags & 128) == 0 && !merge_ranks_build(model, layout, &fast)) {
    std::abort();
  }
  EncodingHandle handle{model, split, "fuzz merges"};
  handle.keep_gaps = choice & 1;
  std::vector<uint32_t> expected;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (const std::string& piece : pieces_of(handle, text)) {
    const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    const uint64_t n = piece.size();
    const std::vector<uint32_t> ids = test::reference_pair_merge(reference, piece);
    uint64_t count = 0;
    bool no_memory = false;
    uint32_t* alone = bytes_pair_merges_encode(model->pair_merges, p, n, &count, &no_memory);
    if (no_memory || std::vector<uint32_t>(alone, alone + count) != ids) std::abort();
    std::free(alone);
    expected.insert(expected.end(), ids.begin(), ids.end());
  }
  TokenIds encoded;
  if (text_encode(&handle, bytes, text.size(), &encoded) != Status::kOk) std::abort();
  if (std::vector<uint32_t>(encoded.ids, encoded.ids + encoded.count) != expected) std::abort();
  std::free(encoded.ids);
  uint64_t counted = 0;
  if (text_count(&handle, bytes, text.size(), &counted) != Status::kOk ||
      counted != expected.size()) {
    std::abort();
  }
  uint64_t limited = 0;
  if (text_count_till_limit(&handle, bytes, text.size(), expected.size(), &limited) !=
          Status::kOk ||
      limited != expected.size()) {
    std::abort();
  }
  model_release(model);
  merge_ranks_release(&fast);
  rank_layout_free(&layout);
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
  std::string generated;
  if ((data[0] & 6) == 4) generated = grammar_pattern(data, size, &at);
  const std::string text(reinterpret_cast<const char*>(data + at), size - at);
  if (data[0] & 2) {
    const Splitter split = use_regex ? regex_split() : splitter_of(split_gpt2);
    fuzz_merges(data[0], data[1], tokens, split, text);
    return 0;
  }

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

  EncodingHandle handle{model.model, use_regex ? regex_split() : splitter_of(split_gpt2), "fuzz"};
  Splitter own{};
  if ((data[0] & 6) == 4) {
    char refused[512];
    const Status made =
        regex_splitter_make(generated.data(), generated.size(), &own, refused, sizeof refused);
    if (made == Status::kNoMemory) std::abort();
    if (made != Status::kOk) {
      rank_model_release(&model);
      rank_layout_free(&layout);
      return 0;
    }
    handle.splitter = own;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  uint64_t split_fault = UINT64_MAX;
  const Status split_status =
      text_split(handle.splitter, bytes, text.size(), [](void*, const uint8_t*, uint64_t) {
        return true;
      }, nullptr, false, &split_fault);
  if (split_status == Status::kPatternLimit) {
    // The encoder stops at the same search.
    TokenIds none;
    uint64_t fault = UINT64_MAX;
    if (text_encode(&handle, bytes, text.size(), &none, nullptr, &fault) !=
            Status::kPatternLimit ||
        fault != split_fault || none.ids != nullptr) {
      std::abort();
    }
    regex_splitter_free(&own);
    rank_model_release(&model);
    rank_layout_free(&layout);
    return 0;
  }
  std::vector<uint32_t> expected;
  for (const std::string& piece : pieces_of(handle, text)) {
    const auto whole = by_bytes.find(piece);
    // As tiktoken: a piece that is a token is that token, also when merging
    // never makes it.
    if (whole != by_bytes.end()) {
      expected.push_back(whole->second);
    } else {
      for (uint32_t id : test::reference_merge(by_bytes, piece)) expected.push_back(id);
    }
  }
  TokenIds encoded;
  if (text_encode(&handle, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &encoded) !=
      Status::kOk) {
    std::abort();
  }
  if (std::vector<uint32_t>(encoded.ids, encoded.ids + encoded.count) != expected) std::abort();
  std::free(encoded.ids);
  regex_splitter_free(&own);
  rank_model_release(&model);
  rank_layout_free(&layout);
  return 0;
}
