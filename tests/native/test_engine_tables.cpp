// Tables of the engine: the token trie and its walks, decoding, merge tables
// and the pair test. Checked against figures of the served vocabularies and
// against brute-force definitions over an independent index.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/merge_tables.h"
#include "engine/pair_memo.h"
#include "engine/prefix_automaton.h"
#include "test_models.h"

namespace quillon {
namespace {

using engine_test::index_of;
using engine_test::kLongestToken;
using engine_test::kServed;
using engine_test::model_of;
using engine_test::name_of;
using engine_test::token_string;

// The engine takes bytes as uint8_t. The pointer is borrowed, so the string must outlive the call
// it is passed to.
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }
const uint8_t* u8(const std::string& s) { return u8(s.data()); }

// What one served vocabulary must come to once built. ServedSizes checks the token and node
// counts, and EveryLongTokenIsSplitIntoEarlierTokens the rest; a changed vocabulary or table
// layout needs new figures.
struct ServedFigures {
  Encoding encoding;
  uint32_t token_count;
  uint32_t pair_capacity;
  int32_t trie_nodes;
  uint32_t pair_count;
  uint32_t split_below_shorter_prefix;
};

// The figures hang together: pair_count is token_count less the 256 single bytes, which have no
// split (100256 - 256 = 100000), and pair_capacity is a power of two above it.
constexpr ServedFigures kFigures[] = {
    {Encoding::kCl100kBase, 100256, 131072, 216750, 100000, 52135},
    {Encoding::kO200kBase, 199998, 262144, 421661, 199742, 99099},
};

uint32_t slot_label(uint64_t v) { return walk_label(v); }
uint64_t slot_base(uint64_t v) { return walk_base(v); }
int64_t slot_token(uint64_t v) { return static_cast<int64_t>(walk_token(v)) - 1; }

// The longest prefix of s that the index holds, by brute force.
uint32_t longest_prefix_token(const std::unordered_map<std::string, uint32_t>& index,
                              std::string_view s) {
  // Tries the longest candidate first, so the first hit is the answer. Starting at kLongestToken
  // loses nothing, since no served token is longer, and stopping before k = 0 means the empty
  // string is never looked up.
  for (size_t k = std::min<size_t>(s.size(), kLongestToken); k > 0; --k) {
    const auto it = index.find(std::string(s.substr(0, k)));
    if (it != index.end()) return it->second;
  }
  return kNoToken;
}

// --- Token lookup ------------------------------------------------------------

TEST(EngineTokenLookup, EveryTokenFindsItsOwnId) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    for (uint32_t t = 0; t < model->token_count; ++t) {
      // Holds only because no byte string occurs twice in a vocabulary; with a repeat, one of the
      // two ids could not come back.
      ASSERT_EQ(token_lookup(model, token_data(model, t), token_len(model, t)), t)
          << name_of(e);
    }
  }
}

TEST(EngineTokenLookup, NonTokensGiveNone) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    const auto& index = index_of(e);
    EXPECT_EQ(token_lookup(model, u8(""), 0), kNoToken);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
      std::string s(1 + rng() % 6, '\0');
      // Odd rounds draw arbitrary bytes, mostly no tokens; even rounds draw lowercase letters,
      // which often are. The index decides which answer is due, so both outcomes are tested.
      for (char& c : s) c = static_cast<char>(i % 2 ? rng() : 'a' + rng() % 26);
      const auto it = index.find(s);
      ASSERT_EQ(token_lookup(model, u8(s), s.size()), it == index.end() ? kNoToken : it->second);
    }
    // A token with one byte more or less is mostly no token.
    for (uint32_t t = 256; t < model->token_count; t += 97) {
      std::string longer(token_string(model, t));
      longer.push_back('\x01');
      // Ids from 256 up have at least two bytes, so dropping the first never leaves an empty
      // string. The result may still be a token, which is why the index is asked again.
      const std::string shorter(token_string(model, t).substr(1));
      for (const std::string& s : {longer, shorter}) {
        const auto it = index.find(s);
        EXPECT_EQ(token_lookup(model, u8(s), s.size()),
                  it == index.end() ? kNoToken : it->second);
      }
    }
  }
}

// --- Decoding ---------------------------------------------------------------

TEST(EngineDecode, EdgeCases) {
  struct Case {
    std::vector<uint32_t> ids;  // kNoToken - 1 stands for token_count
    Status status;
    std::string bytes;
  };
  // A marker for the first id past the end. The cases serve models of different sizes, so the loop
  // below puts in the model's own token_count, while kNoToken itself goes through unchanged.
  const uint32_t kCount = kNoToken - 1;
  const Case cases[] = {
      {{}, Status::kOk, ""},
      {{0}, Status::kOk, "!"},
      {{256}, Status::kOk, "  "},
      {{257}, Status::kOk, "    "},
      {{0, 256, 0}, Status::kOk, "!  !"},
      {{kCount}, Status::kBadId, ""},
      {{0, kCount}, Status::kBadId, ""},
      {{kCount, 0}, Status::kBadId, ""},
      {{kNoToken}, Status::kBadId, ""},
  };
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    for (const Case& c : cases) {
      std::vector<uint32_t> ids = c.ids;
      for (uint32_t& id : ids) {
        if (id == kCount) id = model->token_count;
      }
      // A value no case produces, so that a failing decode which wrote to length would show.
      uint64_t length = 99;
      uint8_t* out = nullptr;
      ASSERT_EQ(model_decode(model, ids.data(), ids.size(), &out, &length), c.status);
      if (c.status != Status::kOk) {
        EXPECT_EQ(out, nullptr);  // untouched
        EXPECT_EQ(length, 99u);
      } else {
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes);
        // The output has a NUL after its last byte that length does not count. Even the empty list
        // of ids gives a real buffer, holding just that NUL.
        EXPECT_EQ(out[length], 0);
      }
      // Runs for refused cases too, where out is still null and free does nothing.
      free(out);
    }
  }
}

// Ids 0, 1, 2 and so on decode to the tokens in vocabulary order, which is the blob itself, so one
// memcmp checks the bytes of every token.
TEST(EngineDecode, AllTokensInARow) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    std::vector<uint32_t> ids(model->token_count);
    for (uint32_t t = 0; t < model->token_count; ++t) ids[t] = t;
    uint64_t length = 0;
    uint8_t* out = nullptr;
    ASSERT_EQ(model_decode(model, ids.data(), ids.size(), &out, &length), Status::kOk);
    const Vocabulary v = encoding_vocabulary(e);
    ASSERT_EQ(length, v.starts[v.token_count]);
    EXPECT_EQ(memcmp(out, v.blob, length), 0);
    free(out);
  }
}

// --- Vocabularies refused ----------------------------------------------------

// A vocabulary of the 256 single bytes followed by `extra` byte strings.
struct SmallVocabulary {
  // Token i lies in blob from starts[i] to starts[i + 1]. The leading 0 in starts makes that hold
  // for the first token, and add keeps it by appending each new end.
  std::string blob;
  std::vector<uint32_t> starts{0};
  // With the default skip_byte of -1 no byte is left out, so byte b gets id b and the extra
  // strings are numbered from 256 in the order given. Skipping a byte moves every later id down by
  // one.
  explicit SmallVocabulary(const std::vector<std::string>& extra, int skip_byte = -1) {
    for (int b = 0; b < 256; ++b) {
      if (b != skip_byte) add(std::string(1, static_cast<char>(b)));
    }
    for (const std::string& s : extra) add(s);
  }
  void add(const std::string& s) {
    blob += s;
    starts.push_back(static_cast<uint32_t>(blob.size()));
  }
  // One less than the entries of starts, because the last entry only marks the end of the last
  // token.
  uint32_t count() const { return static_cast<uint32_t>(starts.size() - 1); }
};

TEST(EngineBuild, RefusesVocabulariesItCannotServe) {
  struct Case {
    const char* what;
    SmallVocabulary vocabulary;
    Status status;
  };
  const Case cases[] = {
      {"every byte and a few merges", SmallVocabulary({"ab", "abc", " t"}), Status::kOk},
      {"empty strings, even twice", SmallVocabulary({"ab", "", ""}), Status::kOk},
      {"a byte missing", SmallVocabulary({"ab"}, 'q'), Status::kBadInput},
      {"a byte string twice", SmallVocabulary({"ab", "ab"}), Status::kBadInput},
      {"a single byte twice", SmallVocabulary({"a"}), Status::kBadInput},
  };
  for (const Case& c : cases) {
    // A non-null mark that is never dereferenced: a refused build must leave it as it was, which a
    // null start could not tell from a build that stores null.
    BpeModel* model = reinterpret_cast<BpeModel*>(1);
    const Status status = model_build(u8(c.vocabulary.blob), c.vocabulary.starts.data(),
                                      c.vocabulary.count(), &model);
    EXPECT_EQ(status, c.status) << c.what;
    if (status == Status::kOk) {
      // "ab" is the first extra string after the 256 bytes in both accepted cases, hence 256. The
      // empty strings after it take ids of their own without disturbing the lookup.
      EXPECT_EQ(token_lookup(model, u8("ab"), 2), 256u) << c.what;
      model_release(model);
    } else {
      EXPECT_EQ(model, reinterpret_cast<BpeModel*>(1)) << c.what;  // untouched
    }
  }
  // Starts out of order, and more tokens than a walk slot can name.
  SmallVocabulary v({"ab"});
  // The first 256 tokens are one byte each, so starts[100] is 100 and starts[101] is 101. Swapped,
  // token 100 would run from 101 back to 100.
  std::swap(v.starts[100], v.starts[101]);
  BpeModel* model = nullptr;
  EXPECT_EQ(vocabulary_check(u8(v.blob), v.starts.data(), v.count()), Status::kBadInput);
  EXPECT_EQ(model_build(u8(v.blob), v.starts.data(), kMaxTokens + 1, &model), Status::kBadInput);
  EXPECT_EQ(model, nullptr);
}

// --- The trie and its walk ---------------------------------------------------

TEST(EngineTrie, BuildsSortedEdgesAndRefusesRepeats) {
  BuildTrie* trie = nullptr;
  ASSERT_EQ(trie_new(&trie), Status::kOk);
  EXPECT_EQ(trie->node_count, 1);
  EXPECT_EQ(trie->node_capacity, 4096);
  EXPECT_EQ(trie->nodes[0].token, -1);
  ASSERT_EQ(trie_insert(trie, u8("ab"), 2, 5), Status::kOk);
  EXPECT_EQ(trie_insert(trie, u8("ab"), 2, 9), Status::kBadInput);
  EXPECT_EQ(trie_insert(trie, u8(""), 0, 10), Status::kOk);  // not entered
  EXPECT_EQ(trie->nodes[0].token, -1);
  // The root, "a" and "ab" only: neither the refused repeat nor the empty string may leave a node
  // behind.
  ASSERT_EQ(trie->node_count, 3);
  // This reference is used only before the inserts below, since growing the trie may move its
  // nodes; root is likewise taken after them.
  const TrieNode& a = trie->nodes[trie->nodes[0].edges[0].child];
  EXPECT_EQ(trie->nodes[0].edges[0].byte, 'a');
  ASSERT_EQ(a.edge_count, 1);
  EXPECT_EQ(a.edges[0].byte, 'b');
  // The id of the first insert stands; the refused one did not overwrite it with 9.
  EXPECT_EQ(trie->nodes[a.edges[0].child].token, 5);
  // Bytes above 127 sort as unsigned; the trie grows past its first 4096 nodes.
  for (int i = 0; i < 5000; ++i) {
    // First bytes run from 255 down, so new edges arrive in the reverse of the order they must be
    // kept in. The pair of i % 256 and i / 256 differs for every i, so no string repeats: i = 257
    // gives 254, 1, 0x80.
    const uint8_t bytes[3] = {static_cast<uint8_t>(255 - i % 256),
                              static_cast<uint8_t>(i / 256), 0x80};
    ASSERT_EQ(trie_insert(trie, bytes, 3, 100 + i), Status::kOk);
  }
  const TrieNode& root = trie->nodes[0];
  for (int32_t i = 1; i < root.edge_count; ++i) {
    EXPECT_LT(root.edges[i - 1].byte, root.edges[i].byte);
  }
  // The first 256 rounds use every byte value once as first byte, and the edge for 'a' was there
  // already, so it is not counted twice.
  EXPECT_EQ(root.edge_count, 256);
  EXPECT_GT(trie->node_capacity, 4096);
  trie_free(trie);
}

TEST(EngineWalk, ServedSizes) {
  for (const ServedFigures& f : kFigures) {
    const BpeModel* model = model_of(f.encoding);
    EXPECT_EQ(model->token_count, f.token_count);
    EXPECT_LE(model->match_walk.size, 2u * f.trie_nodes + 256) << name_of(f.encoding);
    EXPECT_EQ(model->match_walk.depth, kLongestToken);
    uint32_t used = 0;  // the root has no label
    for (uint32_t s = 0; s < model->match_walk.size; ++s) {
      used += slot_label(model->match_walk.slots[s]) != 0;
    }
    EXPECT_EQ(used, static_cast<uint32_t>(f.trie_nodes) - 1);
  }
}

// Every slot against the definitions, depth first from the root: a slot
// reached by the bytes s names the token s, if any; every slot in use is
// reached; free slots are 0.
TEST(EngineWalk, SlotsFollowTheirDefinitions) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    const auto& index = index_of(e);
    const MatchWalk& w = model->match_walk;
    std::vector<bool> seen(w.size, false);
    std::vector<std::pair<uint32_t, std::string>> stack = {{0, ""}};
    while (!stack.empty()) {
      auto [s, bytes] = stack.back();
      stack.pop_back();
      seen[s] = true;
      const auto it = s == 0 ? index.end() : index.find(bytes);
      ASSERT_EQ(slot_token(w.slots[s]), it == index.end() ? -1 : int64_t{it->second});
      const uint64_t base = slot_base(w.slots[s]);
      ASSERT_LE(base + 256, w.size);
      for (int c = 0; c < 256; ++c) {
        if (slot_label(w.slots[base + c]) == static_cast<uint32_t>(c) + 1) {
          stack.push_back({static_cast<uint32_t>(base + c), bytes + static_cast<char>(c)});
        }
      }
    }
    EXPECT_EQ(slot_label(w.slots[0]), 0u);
    for (uint32_t s = 0; s < w.size; ++s) {
      if (!seen[s]) {
        ASSERT_EQ(w.slots[s], 0u) << "slot " << s;
      }
    }
  }
}

// The packed walk holds the trie and nothing else: every token's bytes lead
// to a slot naming it, a walk over every byte from the root meets only the
// trie's nodes, no base is had twice but the free end's, and the last 256
// slots are free. *grown: the arrays outgrew their first size.
bool walk_holds_trie(const BuildTrie* trie, bool* grown) {
  uint64_t* slots = nullptr;
  uint32_t size = 0;
  if (walk_build(trie, &slots, &size) != Status::kOk) return false;
  const int32_t n = trie->node_count;
  *grown = size - 256 > static_cast<uint32_t>(2 * n < 512 ? 512 : 2 * n);
  const uint64_t free_base = size - 256;
  bool same = walk_label(slots[0]) == 0;
  for (uint32_t s = size - 256; s < size; ++s) same = same && slots[s] == 0;
  std::vector<bool> base_seen(size, false);
  // Depth first over the trie and the walk at once.
  std::vector<std::pair<int32_t, uint64_t>> stack = {{0, 0}};
  uint32_t reached = 0;
  while (same && !stack.empty()) {
    const auto [u, s] = stack.back();
    stack.pop_back();
    const TrieNode& node = trie->nodes[u];
    const uint64_t v = slots[s];
    same = walk_token(v) == static_cast<uint32_t>(node.token + 1);
    const uint64_t base = walk_base(v);
    if (base != free_base) {
      same = same && !base_seen[base];
      base_seen[base] = true;
    }
    int32_t e = 0;
    for (uint32_t c = 0; same && c < 256; ++c) {
      const bool edge = e < node.edge_count && node.edges[e].byte == c;
      const bool step = base + c < size && walk_label(slots[base + c]) == c + 1;
      same = edge == step;
      if (edge) stack.push_back({node.edges[e++].child, base + c});
    }
    reached += 1;
  }
  uint32_t labelled = 0;
  for (uint32_t s = 0; s < size; ++s) labelled += walk_label(slots[s]) != 0;
  free(slots);
  return same && reached == static_cast<uint32_t>(n) && labelled == reached - 1;
}

TEST(EngineWalk, DoubleArrayHoldsTheTrie) {
  bool grown = false;
  // The first tokens of each vocabulary.
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    BuildTrie* trie = nullptr;
    ASSERT_EQ(trie_new(&trie), Status::kOk);
    for (uint32_t t = 0; t < 4000; ++t) {
      ASSERT_EQ(trie_insert(trie, token_data(model, t), token_len(model, t), t), Status::kOk);
    }
    EXPECT_TRUE(walk_holds_trie(trie, &grown)) << name_of(e);
    trie_free(trie);
  }
  // Small random vocabularies, some of which make the arrays grow.
  std::mt19937 rng(1);
  int grown_count = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    BuildTrie* trie = nullptr;
    ASSERT_EQ(trie_new(&trie), Status::kOk);
    const int tokens = 1 + rng() % 200;
    const int max_len = 1 + rng() % 12;
    const int alphabet = 1 + rng() % 6;
    uint8_t letters[6];
    for (int i = 0; i < alphabet; ++i) {
      letters[i] = trial % 3 == 0 ? (i < 3 ? i : 255 - i) : static_cast<uint8_t>(rng());
    }
    for (int t = 0; t < tokens; ++t) {
      uint8_t bytes[12];
      const int len = 1 + rng() % max_len;
      for (int i = 0; i < len; ++i) bytes[i] = letters[rng() % alphabet];
      trie_insert(trie, bytes, len, t);  // repeats are refused and left out
    }
    if (trial % 2 == 1) {
      for (int c = 0; c < 256; c += 1 + rng() % 40) {
        const uint8_t b = static_cast<uint8_t>(c);
        trie_insert(trie, &b, 1, 1000 + c);
      }
    }
    ASSERT_TRUE(walk_holds_trie(trie, &grown)) << "trial " << trial;
    grown_count += grown;
    trie_free(trie);
  }
  EXPECT_GT(grown_count, 0);
}

// --- Longest token ------------------------------------------------------------

TEST(EngineLongestToken, ServedCases) {
  const BpeModel* model = model_of(Encoding::kCl100kBase);
  EXPECT_EQ(longest_token_at(model, u8(""), 0), kNoToken);
  EXPECT_EQ(longest_token_at(model, u8("zirhs"), 5), 8510u);
  // The length bounds the walk, not the buffer: the same bytes that gave 8510 give the token "z"
  // when only one may be read.
  EXPECT_EQ(longest_token_at(model, u8("zirhs"), 1), 89u);  // only the first byte
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    EXPECT_EQ(longest_token_at(model, &byte, 1),
              index_of(Encoding::kCl100kBase).at(std::string(1, static_cast<char>(b))));
  }
}

// The longest proper prefix token of every token, found by brute force, is
// its shorter prefix and what longest_token_at gives for all but its last
// byte; and every token followed by three random bytes (half with one byte
// changed) finds the longest prefix the index holds.
TEST(EngineLongestToken, IsTheLongestPrefixToken) {
  std::mt19937 rng(11);
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    const auto& index = index_of(e);
    int none = 0;
    std::string s;
    for (uint32_t t = 0; t < model->token_count; ++t) {
      const std::string_view token = token_string(model, t);
      // Leaves off the last byte so that the token cannot find itself. For a single byte nothing
      // is left and the answer is kNoToken.
      const uint32_t expected = longest_prefix_token(index, token.substr(0, token.size() - 1));
      ASSERT_EQ(model->shorter_prefix[t], static_cast<int32_t>(expected))
          << name_of(e) << " token " << t;
      ASSERT_EQ(longest_token_at(model, token_data(model, t), token.size() - 1), expected);
      // Every single byte is a token, so a longer token always has at least its first byte as a
      // prefix; only the 256 single bytes have none.
      if (expected == kNoToken) {
        ++none;
        EXPECT_EQ(token.size(), 1u);
      }
      s.assign(token);
      for (int k = 0; k < 3; ++k) s.push_back(static_cast<char>(rng()));
      // The changed byte may fall inside the token or in the random tail. Inside, it cuts the
      // match short and the walk must fall back to a shorter token it passed.
      if (t % 2 == 0) s[rng() % s.size()] = static_cast<char>(rng());
      ASSERT_EQ(longest_token_at(model, u8(s), s.size()), longest_prefix_token(index, s))
          << name_of(e) << " token " << t;
    }
    EXPECT_EQ(none, 256);
  }
}

// The walk never reads more bytes than the longest token has, however long
// the string: the bytes after them lie on a page that cannot be read.
TEST(EngineLongestToken, ReadsNoMoreThanTheLongestToken) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  // Puts the 128 bytes right against the unreadable page: with pages of 4096 bytes they start at
  // 3968, and reading a 129th byte would end the test with a fault.
  uint8_t* data = area + page - kLongestToken;
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    // The longest token, and blanks: both run deep into the trie.
    uint32_t longest = 0;
    for (uint32_t t = 0; t < model->token_count; ++t) {
      if (token_len(model, t) > token_len(model, longest)) longest = t;
    }
    ASSERT_EQ(token_len(model, longest), kLongestToken);
    memcpy(data, token_data(model, longest), kLongestToken);
    // The length claims 2^40 bytes, so it cannot be what stops the walk; only the depth of the
    // trie can.
    EXPECT_EQ(longest_token_at(model, data, uint64_t{1} << 40), longest);
    memset(data, ' ', kLongestToken);
    const uint32_t blanks = longest_token_at(model, data, uint64_t{1} << 40);
    // The claimed and the real length must agree, since no token reaches past the readable bytes.
    EXPECT_EQ(blanks, longest_token_at(model, data, kLongestToken));
  }
  munmap(area, 2 * page);
}

// --- Merge tables ------------------------------------------------------------

uint32_t left_of(const BpeModel* m, uint32_t t) {
  // A split packs the left part in the low 32 bits and the right part in the high 32. A single
  // byte has no split and names itself on both sides, which the tests below use to tell it apart.
  return static_cast<uint32_t>(m->pair_index.splits[t]);
}
uint32_t right_of(const BpeModel* m, uint32_t t) {
  return static_cast<uint32_t>(m->pair_index.splits[t] >> 32);
}

TEST(EngineMergeTables, PairHomeSlot) {
  // Computed independently; stored pair slots depend on these.
  EXPECT_EQ(pair_home_slot(0, 0, 1u << 20), 0u);
  EXPECT_EQ(pair_home_slot(256, 256, 1u << 20), 244121u);
  EXPECT_EQ(pair_home_slot(72, 263, 1u << 20), 935129u);
  EXPECT_EQ(pair_home_slot(123456, 654321, 1u << 20), 564343u);
  EXPECT_EQ(pair_home_slot(123456, 654321, 0), 3565722743u);  // all 32 bits
  EXPECT_EQ(pair_index_capacity(0), 16u);
  EXPECT_EQ(pair_index_capacity(100256), 131072u);
  // The table is at most 80% full: 0.8 * 131072 is 104857.6, so 104857 pairs still fit and one
  // more doubles it.
  EXPECT_EQ(pair_index_capacity(104857), 131072u);
  EXPECT_EQ(pair_index_capacity(104858), 262144u);
  EXPECT_EQ(pair_index_capacity(200019), 262144u);
  EXPECT_EQ(pair_index_capacity(kMaxTokens), 4194304u);
  // The whole pair and the id in one slot.
  EXPECT_EQ(pair_slot(0, 0, 0), uint64_t{1} << 21);
  // The id fills the low 21 bits and the pair's number plus one lies above them. The plus one
  // keeps the slot of pair (0, 0) with id 0 from being 0, and at the largest ids it carries into
  // bit 63 without overflowing.
  EXPECT_EQ(pair_slot(kMaxTokens - 1, kMaxTokens - 1, kMaxTokens - 1),
            uint64_t{1} << 63 | kPairIdMask);
}

TEST(EngineMergeTables, EveryLongTokenIsSplitIntoEarlierTokens) {
  for (const ServedFigures& f : kFigures) {
    const BpeModel* model = model_of(f.encoding);
    EXPECT_EQ(model->pair_index.mask + 1, f.pair_capacity);
    EXPECT_EQ(model->pair_index.count, f.pair_count);
    uint32_t below_shorter_prefix = 0;
    for (uint32_t t = 0; t < model->token_count; ++t) {
      const uint32_t l = left_of(model, t);
      const uint32_t r = right_of(model, t);
      if (token_len(model, t) == 1) {
        ASSERT_TRUE(l == t && r == t);
        continue;
      }
      // Parts with lower ids mean that following splits always comes to an end at single bytes.
      ASSERT_TRUE(l < t && r < t) << t;
      ASSERT_EQ(std::string(token_string(model, l)) + std::string(token_string(model, r)),
                token_string(model, t));
      ASSERT_EQ(pair_find(model, l, r), t);
      // The two parts would merge into t, so an encoding can never have them side by side.
      ASSERT_FALSE(can_follow(model, l, r)) << t;
      // Counts the tokens whose left part is not their longest prefix token, where taking that
      // prefix would give the wrong split.
      if (static_cast<int32_t>(l) != model->shorter_prefix[t]) ++below_shorter_prefix;
    }
    EXPECT_EQ(below_shorter_prefix, f.split_below_shorter_prefix) << name_of(f.encoding);
  }
}

TEST(EngineMergeTables, ServedCases) {
  const BpeModel* cl = model_of(Encoding::kCl100kBase);
  const BpeModel* o2 = model_of(Encoding::kO200kBase);
  const struct {
    const BpeModel* model;
    uint32_t token;
    int32_t shorter_prefix;
    uint32_t left, right;
  } splits[] = {
      {cl, 257, 262, 256, 256},  // four blanks: 262 (three) is a later token
      {cl, 290, 822, 72, 263},   // "ion" = "i" + "on", not "io" + "n"
      {o2, 143962, 33314, 6030, 79511},  // " contrat" does not lead to a split
  };
  for (const auto& s : splits) {
    EXPECT_EQ(s.model->shorter_prefix[s.token], s.shorter_prefix);
    EXPECT_EQ(left_of(s.model, s.token), s.left) << s.token;
    EXPECT_EQ(right_of(s.model, s.token), s.right) << s.token;
  }
  EXPECT_EQ(token_string(o2, 143962), " contratação");
  // The right part being "atação", the left one must be " contr", two bytes shorter than the
  // longest prefix token.
  EXPECT_EQ(token_string(o2, 79511), "atação");

  const struct {
    uint32_t left, right;
    bool follows;
  } pairs[] = {{89, 404, true}, {404, 5104, true}, {8510, 27506, false}};
  for (const auto& p : pairs) EXPECT_EQ(can_follow(cl, p.left, p.right), p.follows);

  // Two bytes that form no token can always stand side by side.
  for (const BpeModel* model : {cl, o2}) {
    int checked = 0;
    for (uint32_t a = 0; a < 256; a += 3) {
      for (uint32_t b = 0; b < 256; b += 5) {
        const uint8_t bytes[2] = {token_data(model, a)[0], token_data(model, b)[0]};
        // Pairs that do form a token are passed over, as they would merge. For the rest neither
        // side can be split further, so nothing can join across the boundary.
        if (token_lookup(model, bytes, 2) != kNoToken) continue;
        EXPECT_EQ(pair_find(model, a, b), kNoToken);
        EXPECT_TRUE(can_follow(model, a, b));
        ++checked;
      }
    }
    // Of the 86 * 52 = 4472 pairs drawn, enough must be left for the loop to have tested
    // something.
    EXPECT_GT(checked, 100);
  }
}

// can_follow by its definition over a plain map of the splits: a merge
// across the boundary below the limit joins the two sides; the side with the
// later merge loses its outer part.
bool reference_can_follow(const BpeModel* m, const std::map<std::pair<uint32_t, uint32_t>, uint32_t>& merges,
                          uint32_t a, uint32_t b) {
  // Merges happen in order of id, so only one that comes before the merges already undone could
  // have crossed the boundary. At first nothing is undone and any merge counts.
  uint32_t limit = kNoToken;
  for (;;) {
    const auto it = merges.find({a, b});
    if (it != merges.end() && it->second < limit) return false;
    const bool a_splits = right_of(m, a) != a;
    const bool b_splits = left_of(m, b) != b;
    if (!a_splits && !b_splits) return true;
    // Undoes the later of the two merges, keeping the part that touches the boundary. Each step
    // puts a lower id in place of a higher one, so the loop ends.
    if (a_splits && (a > b || !b_splits)) {
      limit = a;
      a = right_of(m, a);
    } else {
      // The plus one lets a merge equal to b count, because the leftmost of equal merges goes
      // first. With "aa" as 256, "a" before "aa" gives limit 257 and the pair (a, a) at 256
      // refuses it; "aa" before "a" gives limit 256 and is allowed, just as "aaa" becomes "aa",
      // "a".
      limit = b + 1;
      b = left_of(m, b);
    }
  }
}

// The pair index gives the pair tests of the definition. Pairs are drawn
// where the answers are mixed: each token's own split (false), its parts
// against their neighbours, and random pairs.
TEST(EngineMergeTables, CanFollowAgreesWithItsDefinition) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    const uint32_t n = model->token_count;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> merges;
    // Single bytes are left out: they name themselves as both parts, and entering them would
    // invent a merge of a byte with itself.
    for (uint32_t t = 0; t < n; ++t) {
      if (left_of(model, t) != t) merges[{left_of(model, t), right_of(model, t)}] = t;
    }
    std::mt19937 rng(7);
    uint64_t falses = 0;
    for (uint32_t t = 0; t < n; t += 3) {
      const uint32_t l = left_of(model, t);
      const uint32_t r = right_of(model, t);
      const uint32_t pairs[4][2] = {
          {l, r}, {r, l}, {l, left_of(model, r)},
          {static_cast<uint32_t>(rng() % n), static_cast<uint32_t>(rng() % n)}};
      for (const auto& p : pairs) {
        const bool follows = reference_can_follow(model, merges, p[0], p[1]);
        ASSERT_EQ(can_follow(model, p[0], p[1]), follows) << p[0] << " " << p[1];
        falses += follows ? 0 : 1;
      }
    }
    // Each sampled token with a split gives at least one false, by its own parts. That is about a
    // third of n, so a quarter is a floor that shows the false answers were tested.
    EXPECT_GT(falses, n / 4);
  }
}

// The lookup tables answer as the trie and the pair index do, and the
// filter turns most absent pairs away.
TEST(EngineMergeTables, LookupTablesAgreeWithThePairIndex) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    uint32_t pairs = 0;
    for (uint32_t a = 0; a < 256; ++a) {
      const uint8_t first = static_cast<uint8_t>(a);
      ASSERT_EQ(model->byte_tokens[a], token_lookup(model, &first, 1));
      for (uint32_t b = 0; b < 256; ++b) {
        // The expected value goes through the ids of the two bytes, since a byte's id need not
        // equal its value.
        const uint32_t expected = pair_find(model, model->byte_tokens[a], model->byte_tokens[b]);
        ASSERT_EQ(byte_pair_token(model, first, static_cast<uint8_t>(b)), expected) << a << " " << b;
        pairs += expected != kNoToken;
      }
    }
    EXPECT_GT(pairs, 1000u) << name_of(e);
    // Two bits a pair: an absent pair passes the filter with about the
    // square of its fill.
    const PairIndex& index = model->pair_index;
    ASSERT_NE(index.filter, nullptr);
    // The shift leaves the top bits of a 64-bit number to choose a word, so there are 2 to the
    // power of 64 - filter_shift words.
    const uint64_t words = uint64_t{1} << (64 - index.filter_shift);
    uint64_t set = 0;
    for (uint64_t w = 0; w < words; ++w) {
      set += static_cast<uint64_t>(__builtin_popcountll(index.filter[w]));
    }
    // At a fill of 0.35 about 0.35 * 0.35, or 12%, of absent pairs would pass and need a search of
    // the index.
    EXPECT_LT(static_cast<double>(set) / static_cast<double>(words * 64), 0.35) << name_of(e);
    // Two bits a pair, less those that coincide, must still come to more than one for each stored
    // pair.
    EXPECT_GT(set, index.count) << name_of(e);
  }
}

// The memo answers as can_follow does, also when pairs share its slots.
TEST(EngineMergeTables, PairMemoAgreesWithCanFollow) {
  const BpeModel* model = model_of(Encoding::kCl100kBase);
  PairMemo memo;
  pair_memo_init(&memo);
  ASSERT_NE(memo.slots, nullptr);
  std::mt19937 rng(3);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (int i = 0; i < 40000; ++i) {
    const uint32_t t = 256 + static_cast<uint32_t>(rng() % (model->token_count - 256));
    // The parts of a real split, which can_follow refuses; the random pairs of low ids added next
    // bring in other answers.
    pairs.emplace_back(left_of(model, t), right_of(model, t));
    pairs.emplace_back(static_cast<uint32_t>(rng() % 2000), static_cast<uint32_t>(rng() % 2000));
  }
  // The first round mostly fills the memo and the second finds what later pairs have left in it,
  // so answers are checked both when computed and when remembered.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [a, b] : pairs) {
      ASSERT_EQ(can_follow_memo(model, &memo, a, b), can_follow(model, a, b)) << a << " " << b;
    }
  }
  pair_memo_free(&memo);
  EXPECT_EQ(can_follow_memo(model, &memo, 8510, 27506), false);  // no memo: asks directly
}

}  // namespace
}  // namespace quillon
