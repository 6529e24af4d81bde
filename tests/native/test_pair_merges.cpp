// Models of merges by pair priority: ids as Hugging Face's BPE model gives
// them (the reference merge), and the rank engine taken only where it
// provably agrees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "reference_merge.h"
#include "encodings/merge_ranks.h"
#include "encodings/rank_table.h"
#include "engine/pair_merges.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/splitters.h"
#include "tokenize/piece_driver.h"

namespace quillon {
namespace {

// A vocabulary (the bytes of `alphabet` and the tokens the merges make, in
// that order of ids) with its merges, built and compared with the reference.
struct Merges {
  std::vector<std::string> names;
  std::vector<uint32_t> merges;
  test::ReferenceMerges reference;
  RankLayout layout{};
  BpeModel* model = nullptr;
  MergeRanks fast{};

  Merges(const std::string& alphabet, const std::vector<std::pair<std::string, std::string>>& list,
         bool ignore_merges = false) {
    reference.ignore_merges = ignore_merges;
    for (char c : alphabet) add(std::string(1, c));
    for (const auto& [left, right] : list) add(left + right);
    for (size_t p = 0; p < list.size(); ++p) {
      const uint32_t left = reference.vocab.at(list[p].first);
      const uint32_t right = reference.vocab.at(list[p].second);
      merges.push_back(left);
      merges.push_back(right);
      reference.pairs[{left, right}] = {static_cast<uint32_t>(p),
                                        reference.vocab.at(list[p].first + list[p].second)};
    }
    std::vector<RankEntry> entries;
    for (size_t i = 0; i < names.size(); ++i) {
      entries.push_back({reinterpret_cast<const uint8_t*>(names[i].data()), names[i].size(), i});
    }
    char message[256];
    bool oom = false;
    EXPECT_TRUE(rank_table_layout(entries.data(), entries.size(), &layout, message,
                                  sizeof message, &oom));
    const PairMergesInput input{layout.blob, layout.starts, layout.id_count, merges.data(),
                              list.size(), MergeUnit::kByte, kNoToken, false, false,
                              ignore_merges};
    uint64_t fault = 0;
    EXPECT_EQ(merges_model_build(&input, layout.blob, layout.starts, &model, &fault), Status::kOk);
    EXPECT_TRUE(merge_ranks_build(model, layout, &fast));
  }
  ~Merges() {
    model_release(model);
    merge_ranks_release(&fast);
    rank_layout_free(&layout);
  }
  void add(const std::string& token) {
    if (reference.vocab.emplace(token, static_cast<uint32_t>(names.size())).second) {
      names.push_back(token);
    }
  }
  bool fast_path() const {
    const uint32_t* rank_ids = nullptr;
    uint32_t whole = kNoToken;
    return pair_merges_ranks(model->pair_merges, reinterpret_cast<const uint8_t*>(
                                 names[0].data() + 1), 0, &rank_ids, &whole) != nullptr;
  }
  // Every piece of random text from the alphabet, alone and in the driver
  // (on the rank engine where the model takes it).
  void expect_reference(const std::string& alphabet) {
    std::mt19937 random(7);
    EncodeScratch scratch{};
    const EncodingHandle handle{model, splitter_of(split_whole), "merges"};
    for (int round = 0; round < 400; ++round) {
      std::string piece;
      const int length = 1 + static_cast<int>(random() % 40);
      for (int i = 0; i < length; ++i) piece += alphabet[random() % alphabet.size()];
      uint64_t count = 0;
      ASSERT_TRUE(pair_merges_encode(model->pair_merges, reinterpret_cast<const uint8_t*>(
                                         piece.data()), piece.size(), &scratch, &count));
      const std::vector<uint32_t> expected = test::reference_pair_merge(reference, piece);
      EXPECT_EQ(std::vector<uint32_t>(scratch.tokens, scratch.tokens + count), expected) << piece;
      TokenIds ids;
      ASSERT_EQ(text_encode(&handle, reinterpret_cast<const uint8_t*>(piece.data()),
                            piece.size(), &ids),
                Status::kOk);
      EXPECT_EQ(std::vector<uint32_t>(ids.ids, ids.ids + ids.count), expected) << piece;
      free(ids.ids);
    }
    free(scratch.tokens);
    free(scratch.viable);
  }
};

TEST(PairMerges, FollowPriorityNotTheRankOfTheMergedToken) {
  // "bc" merges first, and ("a", "bc") is not listed: "abc" stays two tokens.
  Merges m("abc", {{"b", "c"}, {"a", "b"}, {"ab", "c"}});
  EXPECT_EQ(test::reference_pair_merge(m.reference, "abc"),
            (std::vector<uint32_t>{m.reference.vocab.at("a"), m.reference.vocab.at("bc")}));
  m.expect_reference("abc");
}

TEST(PairMerges, TakeTheRankEngineWhereItProvablyAgrees) {
  // Llama 3's first merges: four blanks are listed before three, and made of
  // two pairs of two: ranked by the merge that makes each token of its own
  // bytes, the rank engine gives the same ids.
  Merges blanks(" x", {{" ", " "}, {" ", "   "}, {"  ", "  "}, {"   ", " "}, {"x", " "},
                       {"  ", " "}, {"x ", " "}});
  EXPECT_TRUE(blanks.fast_path());
  blanks.expect_reference(" x");
  Merges listed("abcd", {{"a", "b"}, {"c", "d"}, {"ab", "cd"}, {"b", "c"}, {"abcd", "a"}});
  EXPECT_TRUE(listed.fast_path());
  listed.expect_reference("abcd");
}

TEST(PairMerges, IgnoreMergesMakesAWholePieceItsToken) {
  // "abc" is made of "a" and "bc" only, which never meet after "ab" formed:
  // merging never makes it, but the piece "abc" is that token. Merging by
  // rank would join "ab" and "c" in "abca" if "abc" had a rank: the rank model
  // leaves it out, and the merges find the whole piece first.
  Merges m("abc", {{"a", "b"}, {"b", "c"}, {"a", "bc"}}, true);
  EXPECT_TRUE(m.fast_path());
  uint64_t count = 0;
  EncodeScratch scratch{};
  for (const std::string piece : {"abc", "abca"}) {
    ASSERT_TRUE(pair_merges_encode(m.model->pair_merges,
                                   reinterpret_cast<const uint8_t*>(piece.data()), piece.size(),
                                   &scratch, &count));
    EXPECT_EQ(std::vector<uint32_t>(scratch.tokens, scratch.tokens + count),
              test::reference_pair_merge(m.reference, piece));
  }
  EXPECT_EQ(count, 3u);  // ab, c, a
  free(scratch.tokens);
  free(scratch.viable);
  m.expect_reference("abc");
}

}  // namespace
}  // namespace quillon
