// The plain merge encoder and the whole-piece tokens, against a reference
// byte-pair merge over random tables: the models that need them (a token made
// only through a token of a higher rank; tokens merging never makes) and the
// others, which the backtracking encoder serves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "reference_merge.h"
#include "encodings/rank_table.h"
#include "engine/backtracking_encoder.h"
#include "engine/merge_encoder.h"

namespace quillon {
namespace {

using Ranks = std::map<std::string, uint32_t>;

// A model over the table, or none with the message failed.
struct Built {
  RankLayout layout{};
  RankModel model{};
  explicit Built(const Ranks& ranks) {
    std::vector<RankEntry> entries;
    for (const auto& [token, rank] : ranks) {
      entries.push_back({reinterpret_cast<const uint8_t*>(token.data()), token.size(), rank});
    }
    char message[512] = "";
    bool oom = false;
    EXPECT_TRUE(rank_table_layout(entries.data(), entries.size(), &layout, message, sizeof message, &oom))
        << message;
    EXPECT_TRUE(rank_model_build(&layout, &model, message, sizeof message, &oom)) << message;
  }
  ~Built() {
    rank_model_release(&model);
    rank_layout_free(&layout);
  }
};

Ranks byte_ranks() {
  Ranks ranks;
  for (int b = 0; b < 256; ++b) ranks[std::string(1, static_cast<char>(b))] = static_cast<uint32_t>(b);
  return ranks;
}

std::vector<uint32_t> merged(const BpeModel* model, const std::string& piece, EncodeScratch* scratch) {
  uint64_t count = 0;
  EXPECT_TRUE(merge_encode(model, reinterpret_cast<const uint8_t*>(piece.data()), piece.size(),
                           scratch, &count));
  return {scratch->tokens, scratch->tokens + count};
}

TEST(MergeEncoder, TableThroughAHigherRank) {
  Ranks ranks = byte_ranks();
  ranks["bc"] = 300;
  ranks["abc"] = 256;  // a + bc, bc being above it
  Built built(ranks);
  const BpeModel* model = built.model.model;
  ASSERT_NE(model, nullptr);
  EXPECT_TRUE(model->plain_merge);
  EXPECT_EQ(model->whole_tokens, nullptr);
  EncodeScratch scratch{};
  for (const std::string piece : {"abc", "abcabc", "xbcabcc", "a", "bcbc"}) {
    EXPECT_EQ(merged(model, piece, &scratch), test::reference_merge(ranks, piece)) << piece;
  }
  free(scratch.tokens);
  free(scratch.viable);
}

TEST(MergeEncoder, WholePieceTokens) {
  Ranks ranks = byte_ranks();
  ranks["ab"] = 256;
  ranks["xyz"] = 257;  // no two tokens make it
  ranks["abab"] = 258;
  ranks["aba"] = 259;  // ab + a would make it, but abab is merged first
  Built built(ranks);
  const BpeModel* model = built.model.model;
  ASSERT_NE(model, nullptr);
  EXPECT_FALSE(model->plain_merge);
  const auto whole = [&](const std::string& piece) {
    return whole_piece_token(model, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  };
  EXPECT_EQ(whole("xyz"), 257u);
  EXPECT_EQ(whole("xyzz"), kNoToken);
  EXPECT_EQ(whole("ab"), kNoToken);  // merging makes it
  EXPECT_EQ(whole("x"), kNoToken);
}

// Random tables over a few letters, with ranks in random order: many have
// tokens made only through higher ranks, or never made at all.
TEST(MergeEncoder, RandomTablesMatchTheReference) {
  std::mt19937 rng(7);
  const std::string letters = "abcd";
  EncodeScratch scratch{};
  int plain = 0;
  int whole = 0;
  for (int table = 0; table < 300; ++table) {
    Ranks ranks = byte_ranks();
    const int extra = 4 + static_cast<int>(rng() % 40);
    std::vector<std::string> tokens;
    while (static_cast<int>(tokens.size()) < extra) {
      std::string token;
      const size_t length = 2 + rng() % 5;
      for (size_t i = 0; i < length; ++i) token += letters[rng() % letters.size()];
      if (ranks.count(token) == 0) {
        ranks[token] = 0;
        tokens.push_back(token);
      }
    }
    std::shuffle(tokens.begin(), tokens.end(), rng);
    for (size_t i = 0; i < tokens.size(); ++i) ranks[tokens[i]] = static_cast<uint32_t>(256 + i);
    Built built(ranks);
    const BpeModel* model = built.model.model;
    ASSERT_NE(model, nullptr);
    plain += model->plain_merge;
    whole += model->whole_tokens != nullptr;
    for (int text = 0; text < 20; ++text) {
      // Short pieces and pieces past kMergeShortPiece.
      const size_t length = 1 + rng() % (text < 15 ? 40 : 600);
      std::string piece;
      for (size_t i = 0; i < length; ++i) piece += letters[rng() % letters.size()];
      const std::vector<uint32_t> expected = test::reference_merge(ranks, piece);
      if (model->plain_merge) {
        ASSERT_EQ(merged(model, piece, &scratch), expected) << piece;
      } else {
        // The backtracking encoder serves this table.
        uint64_t count = 0;
        uint32_t* ids = bytes_encode(model, reinterpret_cast<const uint8_t*>(piece.data()),
                                     piece.size(), &count);
        ASSERT_EQ(std::vector<uint32_t>(ids, ids + count), expected) << piece;
        free(ids);
      }
    }
    // A token merging never makes is what a whole piece of it encodes to.
    for (const auto& token : tokens) {
      const uint32_t id =
          whole_piece_token(model, reinterpret_cast<const uint8_t*>(token.data()), token.size());
      const bool made = test::reference_merge(ranks, token) == std::vector<uint32_t>{ranks[token]};
      EXPECT_EQ(id, made ? kNoToken : ranks[token]) << token;
    }
  }
  EXPECT_GT(plain, 10);
  EXPECT_GT(whole, 10);
  free(scratch.tokens);
  free(scratch.viable);
}

// Ranks as training makes them: over a small corpus of words, the most
// frequent adjacent pair of the words' current parts becomes the next token,
// so every token is made by merging its split, as in the published tables.
Ranks trained_ranks(std::mt19937& rng, const std::string& letters) {
  Ranks ranks = byte_ranks();
  std::vector<std::vector<std::string>> words(30);
  for (auto& word : words) {
    const size_t length = 2 + rng() % 10;
    for (size_t i = 0; i < length; ++i) word.emplace_back(1, letters[rng() % letters.size()]);
  }
  const int merges = 10 + static_cast<int>(rng() % 40);
  for (int m = 0; m < merges; ++m) {
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& word : words) {
      for (size_t i = 0; i + 1 < word.size(); ++i) ++counts[{word[i], word[i + 1]}];
    }
    if (counts.empty()) break;
    auto best = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      if (it->second > best->second) best = it;
    }
    const auto [left, right] = best->first;
    ranks[left + right] = static_cast<uint32_t>(ranks.size());
    for (auto& word : words) {
      std::vector<std::string> joined;
      for (size_t i = 0; i < word.size(); ++i) {
        if (i + 1 < word.size() && word[i] == left && word[i + 1] == right) {
          joined.push_back(left + right);
          ++i;
        } else {
          joined.push_back(word[i]);
        }
      }
      word = joined;
    }
  }
  return ranks;
}

// Short pieces merged through the pair index, against the reference, over
// trained tables (where every token has its split) and the letters' runs
// that make ties of equal pairs.
TEST(MergeEncoder, ByPairsMatchesTheReference) {
  std::mt19937 rng(11);
  // Byte 0 is token 0: its pair with itself has the pair index's smallest
  // key, the one next to an empty slot's.
  const std::string letters("ab\0", 3);
  EncodeScratch scratch{};
  for (int table = 0; table < 200; ++table) {
    const Ranks ranks = trained_ranks(rng, letters);
    Built built(ranks);
    const BpeModel* model = built.model.model;
    ASSERT_NE(model, nullptr);
    ASSERT_FALSE(model->plain_merge);
    ASSERT_EQ(model->whole_tokens, nullptr);
    for (int text = 0; text < 80; ++text) {
      const size_t length = 1 + rng() % kPairMergeBytes;
      std::string piece;
      for (size_t i = 0; i < length; ++i) piece += letters[rng() % (text % 4 != 3 ? letters.size() : 1)];
      const std::vector<uint32_t> expected = test::reference_merge(ranks, piece);
      uint64_t count = 0;
      ASSERT_TRUE(merge_encode_by_pairs(model, reinterpret_cast<const uint8_t*>(piece.data()),
                                        piece.size(), &scratch, &count));
      ASSERT_EQ(std::vector<uint32_t>(scratch.tokens, scratch.tokens + count), expected) << piece;
    }
  }
  free(scratch.tokens);
  free(scratch.viable);
}

}  // namespace
}  // namespace quillon
