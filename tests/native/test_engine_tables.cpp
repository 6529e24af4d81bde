// Tables of the engine: token hash, decoding, tries and automata, merge
// tables. Checked against figures of the served vocabularies and against
// brute-force definitions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/merge_tables.h"
#include "engine/pair_memo.h"
#include "engine/prefix_automaton.h"
#include "engine/token_hash.h"
#include "test_engine_models.h"

namespace quillon {
namespace {

using engine_test::index_of;
using engine_test::kServed;
using engine_test::model_of;
using engine_test::name_of;
using engine_test::token_string;

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct ServedFigures {
  Encoding encoding;
  uint32_t token_count;
  uint32_t hash_capacity;  // also the pair table's
  int32_t forward_nodes;
  int32_t reverse_nodes;
  uint32_t pair_count;
  uint32_t split_below_shorter_prefix;
};

constexpr ServedFigures kFigures[] = {
    {Encoding::kCl100kBase, 100256, 524288, 216750, 188104, 100000, 52135},
    {Encoding::kO200kBase, 199998, 1048576, 421661, 490451, 199742, 99099},
};

// --- Token hash -------------------------------------------------------------

TEST(EngineTokenHash, KeysAreFnv1aTimesFactor) {
  // Computed independently; stored slots depend on these keys.
  EXPECT_EQ(token_key(u8(""), 0, kHashFactor), 0xda90e578u);
  EXPECT_EQ(token_key(u8("!"), 1, kHashFactor), 0x993ccc08u);
  EXPECT_EQ(token_key(u8("hello"), 5, kHashFactor), 0xaa6df3dbu);
}

TEST(EngineTokenHash, EveryTokenFindsItsOwnId) {
  for (const ServedFigures& f : kFigures) {
    const BpeModel* model = model_of(f.encoding);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->token_count, f.token_count);
    EXPECT_EQ(model->hash_factor, kHashFactor);
    EXPECT_EQ(model->token_hash.capacity, f.hash_capacity);
    EXPECT_EQ(model->token_hash.count, f.token_count);
    for (uint32_t t = 0; t < model->token_count; ++t) {
      ASSERT_EQ(token_lookup(model, token_data(model, t), token_len(model, t)), t)
          << name_of(f.encoding);
    }
  }
}

TEST(EngineTokenHash, KeySharingPairsOfO200kAreToldApart) {
  const BpeModel* model = model_of(Encoding::kO200kBase);
  const uint32_t pairs[][2] = {{12622, 87215},  {24008, 79511},  {38717, 176506},
                               {65316, 115185}, {68905, 73962}, {98010, 125259}};
  for (const auto& pair : pairs) {
    const uint32_t keys[2] = {
        token_key(token_data(model, pair[0]), token_len(model, pair[0]), kHashFactor),
        token_key(token_data(model, pair[1]), token_len(model, pair[1]), kHashFactor)};
    EXPECT_EQ(keys[0], keys[1]);
    for (uint32_t t : pair) {
      EXPECT_EQ(token_lookup(model, token_data(model, t), token_len(model, t)), t);
    }
  }
}

TEST(EngineTokenHash, NonTokensGiveNone) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    const auto& index = index_of(e);
    EXPECT_EQ(token_lookup(model, u8(""), 0), kNoToken);
    // Byte strings with the key of some token but other bytes: searched for
    // among random strings (keys are 32 bits, so a few thousand tries do).
    std::unordered_map<uint32_t, uint32_t> token_of_key;
    for (uint32_t t = 0; t < model->token_count; ++t) {
      token_of_key.emplace(
          token_key(token_data(model, t), token_len(model, t), kHashFactor), t);
    }
    std::mt19937_64 rng(7);
    int same_key = 0;
    int tried = 0;
    while (same_key < 3) {
      ASSERT_LT(++tried, 10'000'000);
      std::string s(1 + rng() % 12, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      if (index.count(s) != 0) continue;
      const auto* bytes = u8(s.data());
      const bool shares = token_of_key.count(token_key(bytes, s.size(), kHashFactor)) != 0;
      if (shares) ++same_key;
      if (shares || tried % 64 == 0) {
        ASSERT_EQ(token_lookup(model, bytes, s.size()), kNoToken) << name_of(e);
      }
    }
    // A token with one byte more or less is mostly no token.
    for (uint32_t t = 256; t < model->token_count; t += 97) {
      std::string longer(token_string(model, t));
      longer.push_back('\x01');
      const std::string shorter(token_string(model, t).substr(1));
      for (const std::string& s : {longer, shorter}) {
        const auto it = index.find(s);
        EXPECT_EQ(token_lookup(model, u8(s.data()), s.size()),
                  it == index.end() ? kNoToken : it->second);
      }
    }
  }
}

// --- Decoding ---------------------------------------------------------------

TEST(EngineDecode, EdgeCases) {
  struct Case {
    std::vector<uint32_t> ids;  // kNoToken - 1 stands for token_count
    bool gives_null;
    std::string bytes;
  };
  const uint32_t kCount = kNoToken - 1;
  const Case cases[] = {
      {{}, false, ""},
      {{0}, false, "!"},
      {{256}, false, "  "},
      {{257}, false, "    "},
      {{0, 256, 0}, false, "!  !"},
      {{kCount}, true, ""},
      {{0, kCount}, true, ""},
      {{kCount, 0}, true, ""},
      {{kNoToken}, true, ""},
  };
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    for (const Case& c : cases) {
      std::vector<uint32_t> ids = c.ids;
      for (uint32_t& id : ids) {
        if (id == kCount) id = model->token_count;
      }
      uint64_t length = 99;
      bool out_of_memory = false;
      uint8_t* out = model_decode(model, ids.data(), ids.size(), &length, &out_of_memory);
      EXPECT_FALSE(out_of_memory);
      if (c.gives_null) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(length, 0u);
      } else {
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), c.bytes);
        EXPECT_EQ(out[length], 0);
      }
      free(out);
    }
  }
}

TEST(EngineDecode, AllTokensInARow) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    std::vector<uint32_t> ids(model->token_count);
    for (uint32_t t = 0; t < model->token_count; ++t) ids[t] = t;
    uint64_t length = 0;
    uint8_t* out = model_decode(model, ids.data(), ids.size(), &length, nullptr);
    ASSERT_NE(out, nullptr);
    const Vocabulary v = encoding_vocabulary(e);
    ASSERT_EQ(length, v.starts[v.token_count]);
    EXPECT_EQ(memcmp(out, v.blob, length), 0);
    free(out);
  }
}

// --- Tries and automata -----------------------------------------------------

TEST(EngineTrie, BuildsSortedEdgesAndKeepsTheFirstToken) {
  BuildTrie* trie = trie_new(1);
  ASSERT_NE(trie, nullptr);
  EXPECT_EQ(trie->node_count, 1);
  EXPECT_EQ(trie->node_capacity, 4096);
  EXPECT_EQ(trie->nodes[0].token, -1);
  ASSERT_TRUE(trie_insert(trie, u8("ab"), 2, 5));
  ASSERT_TRUE(trie_insert(trie, u8("ab"), 2, 9));  // same bytes: 5 keeps it
  const int32_t a = trie_child(trie, 0, 'a');
  EXPECT_EQ(trie->nodes[trie_child(trie, a, 'b')].token, 5);
  EXPECT_EQ(trie->node_count, 3);
  // Bytes above 127 sort as unsigned; the trie grows past its first 4096 nodes.
  for (int i = 0; i < 5000; ++i) {
    const uint8_t bytes[3] = {static_cast<uint8_t>(255 - i % 256),
                              static_cast<uint8_t>(i / 256), 0x80};
    ASSERT_TRUE(trie_insert(trie, bytes, 3, 100 + i));
  }
  const TrieNode& root = trie->nodes[0];
  for (int32_t i = 1; i < root.edge_count; ++i) {
    EXPECT_LT(root.edges[i - 1].byte, root.edges[i].byte);
  }
  EXPECT_EQ(root.edge_count, 256);
  EXPECT_GT(trie->node_capacity, 4096);
  trie_free(trie);

  BuildTrie* reversed = trie_new(2);
  ASSERT_TRUE(trie_insert(reversed, u8("xy"), 2, 1));
  const int32_t y = trie_child(reversed, 0, 'y');
  EXPECT_EQ(reversed->nodes[trie_child(reversed, y, 'x')].token, 1);
  trie_free(reversed);
}

// Nodes of the served tries, and the automata made from them.
TEST(EngineAutomaton, ServedSizes) {
  for (const ServedFigures& f : kFigures) {
    const BpeModel* model = model_of(f.encoding);
    const struct {
      const PrefixAutomaton* automaton;
      int32_t kind;
      int32_t nodes;
    } expected[] = {{model->match_automaton, 0, f.forward_nodes},
                    {model->forward_automaton, 1, f.forward_nodes},
                    {model->reverse_automaton, 2, f.reverse_nodes}};
    for (int32_t kind = 1; kind <= 2; ++kind) {
      BuildTrie* trie = trie_new(kind);
      for (uint32_t t = 0; t < model->token_count; ++t) {
        ASSERT_TRUE(trie_insert(trie, token_data(model, t), token_len(model, t), t));
      }
      EXPECT_EQ(trie->node_count, kind == 1 ? f.forward_nodes : f.reverse_nodes);
      trie_free(trie);
    }
    for (const auto& x : expected) {
      ASSERT_NE(x.automaton, nullptr);
      EXPECT_EQ(x.automaton->kind, x.kind);
      EXPECT_EQ(x.automaton->array_size, 2 * x.nodes) << name_of(f.encoding);
      EXPECT_EQ(x.automaton->state_count, x.automaton->array_size);
      EXPECT_EQ(x.automaton->output_count, static_cast<int32_t>(f.token_count) + 1);
    }
  }
}

TEST(EngineAutomaton, ForwardEqualsMatchInEveryArray) {
  for (Encoding e : kServed) {
    const PrefixAutomaton* m = model_of(e)->match_automaton;
    const PrefixAutomaton* f = model_of(e)->forward_automaton;
    ASSERT_EQ(m->array_size, f->array_size);
    ASSERT_EQ(m->output_count, f->output_count);
    const size_t n = m->array_size;
    EXPECT_EQ(memcmp(m->states, f->states, n * sizeof(AutomatonState)), 0);
    EXPECT_EQ(memcmp(m->base, f->base, n * sizeof(int32_t)), 0);
    EXPECT_EQ(memcmp(m->check, f->check, n * sizeof(int32_t)), 0);
    EXPECT_EQ(memcmp(m->outputs, f->outputs, m->output_count * sizeof(MatchOutput)), 0);
    EXPECT_NE(m->states, f->states);  // a copy of its own
  }
}

// Walks the double array from the root along `s`; -1 when s is no trie path.
int32_t walk(const PrefixAutomaton* a, std::string_view s) {
  int32_t state = 0;
  for (char ch : s) {
    const int32_t t = a->base[state] + static_cast<uint8_t>(ch);
    if (a->check[t] != state || t == 0) return -1;
    state = t;
  }
  return state;
}

// Every state against the definitions: its token, depth, failure state (the
// longest proper suffix that is a trie path) and output list (every token
// that is a suffix, longest first); free slots hold the empty record.
// `tokens` maps the byte strings as the trie holds them (reversed for the
// reverse automaton) to their ids.
void expect_automaton_follows_definitions(
    const PrefixAutomaton* a, const std::unordered_map<std::string, uint32_t>& tokens) {
  std::vector<bool> seen(a->array_size, false);
  std::vector<std::pair<int32_t, std::string>> stack = {{0, ""}};
  while (!stack.empty()) {
    auto [s, bytes] = stack.back();
    stack.pop_back();
    seen[s] = true;
    const AutomatonState& st = a->states[s];
    const auto it = s == 0 ? tokens.end() : tokens.find(bytes);
    ASSERT_EQ(st.token, it == tokens.end() ? -1 : static_cast<int32_t>(it->second));
    ASSERT_EQ(st.depth, bytes.size());
    int32_t fail = 0;
    for (size_t k = 1; k < bytes.size(); ++k) {
      const int32_t f = walk(a, std::string_view(bytes).substr(k));
      if (f != -1) {
        fail = f;
        break;
      }
    }
    ASSERT_EQ(st.fail, fail) << "state " << s;
    uint32_t o = st.output;
    for (size_t k = 0; s != 0 && k < bytes.size(); ++k) {
      const int32_t f = walk(a, std::string_view(bytes).substr(k));
      if (f == -1 || a->states[f].token == -1) continue;
      ASSERT_NE(o, 0u) << "state " << s;
      ASSERT_EQ(a->outputs[o].token, static_cast<uint32_t>(a->states[f].token));
      ASSERT_EQ(a->outputs[o].length, bytes.size() - k);
      o = a->outputs[o].next;
    }
    ASSERT_EQ(o, 0u) << "state " << s;
    if (a->base[s] == 0) continue;
    ASSERT_LT(a->base[s] + 255, a->array_size);
    for (int c = 0; c < 256; ++c) {
      const int32_t t = a->base[s] + c;
      if (a->check[t] == s && t != 0) stack.push_back({t, bytes + static_cast<char>(c)});
    }
  }
  EXPECT_EQ(a->check[0], 0);
  const MatchOutput& sentinel = a->outputs[0];
  EXPECT_TRUE(sentinel.token == 0 && sentinel.length == 0 && sentinel.next == 0);
  for (int32_t s = 0; s < a->array_size; ++s) {
    if (seen[s]) continue;
    const AutomatonState& st = a->states[s];
    ASSERT_TRUE(a->check[s] == -1 && a->base[s] == 0 && st.fail == 0 &&
                st.output == 0 && st.token == -1 && st.depth == 0)
        << "slot " << s;
  }
}

TEST(EngineAutomaton, StatesFollowTheirDefinitions) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    std::unordered_map<std::string, uint32_t> reversed;
    for (const auto& [bytes, id] : index_of(e)) {
      reversed.emplace(std::string(bytes.rbegin(), bytes.rend()), id);
    }
    expect_automaton_follows_definitions(model->match_automaton, index_of(e));
    expect_automaton_follows_definitions(model->reverse_automaton, reversed);
  }
}

// First-fit placement done the slow, literal way: every offset in turn.
void literal_double_array(const BuildTrie* trie, std::vector<int32_t>* base,
                          std::vector<int32_t>* check) {
  const int32_t n = trie->node_count;
  int32_t size = 2 * n < 512 ? 512 : 2 * n;
  base->assign(size, 0);
  check->assign(size, -1);
  std::vector<int32_t> slot(n, -1);
  std::vector<int32_t> queue = {0};
  slot[0] = 0;
  (*check)[0] = 0;
  int32_t first_free = 1;
  for (size_t head = 0; head < queue.size(); ++head) {
    const TrieNode& node = trie->nodes[queue[head]];
    if (node.edge_count == 0) continue;
    int32_t r = first_free;
    for (;; ++r) {
      if (r + 256 > size) {
        while (size < r + 256) size *= 2;
        base->resize(size, 0);
        check->resize(size, -1);
      }
      bool fits = true;
      for (int32_t e = 0; e < node.edge_count; ++e) {
        fits = fits && (*check)[r + node.edges[e].byte] == -1;
      }
      if (fits) break;
    }
    (*base)[slot[queue[head]]] = r;
    for (int32_t e = 0; e < node.edge_count; ++e) {
      (*check)[r + node.edges[e].byte] = slot[queue[head]];
      slot[node.edges[e].child] = r + node.edges[e].byte;
      queue.push_back(node.edges[e].child);
    }
    while (first_free < size && (*check)[first_free] != -1) ++first_free;
  }
}

bool same_double_array(const BuildTrie* trie) {
  PrefixAutomaton* a = automaton_build(trie, 0);
  std::vector<int32_t> base;
  std::vector<int32_t> check;
  literal_double_array(trie, &base, &check);
  const bool same = a != nullptr && static_cast<int32_t>(base.size()) == a->array_size &&
                    memcmp(base.data(), a->base, base.size() * sizeof(int32_t)) == 0 &&
                    memcmp(check.data(), a->check, check.size() * sizeof(int32_t)) == 0;
  automaton_free(a);
  return same;
}

TEST(EngineAutomaton, DoubleArrayIsFirstFit) {
  // The first tokens of each vocabulary, forward and reversed.
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    for (int32_t kind = 1; kind <= 2; ++kind) {
      BuildTrie* trie = trie_new(kind);
      for (uint32_t t = 0; t < 4000; ++t) {
        trie_insert(trie, token_data(model, t), token_len(model, t), t);
      }
      EXPECT_TRUE(same_double_array(trie)) << name_of(e) << " kind " << kind;
      trie_free(trie);
    }
  }
  // Small random vocabularies, some of which make the arrays grow.
  std::mt19937 rng(1);
  int grown = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    BuildTrie* trie = trie_new(1);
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
      trie_insert(trie, bytes, len, t);
    }
    if (trial % 2 == 1) {
      for (int c = 0; c < 256; c += 1 + rng() % 40) {
        const uint8_t b = static_cast<uint8_t>(c);
        trie_insert(trie, &b, 1, 1000 + c);
      }
    }
    PrefixAutomaton* a = automaton_build(trie, 0);
    const int32_t nodes = trie->node_count;
    if (a->array_size != (2 * nodes < 512 ? 512 : 2 * nodes)) ++grown;
    automaton_free(a);
    ASSERT_TRUE(same_double_array(trie)) << "trial " << trial;
    trie_free(trie);
  }
  EXPECT_GT(grown, 0);
}

// --- Longest token ------------------------------------------------------------

TEST(EngineLongestToken, ServedCases) {
  const BpeModel* model = model_of(Encoding::kCl100kBase);
  EXPECT_EQ(longest_token_at(model, u8(""), 0), kNoToken);
  EXPECT_EQ(longest_token_at(model, u8("zirhs"), 5), 8510u);
  EXPECT_EQ(longest_token_at(model, u8("zirhs"), 1), 89u);  // only the first byte
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    EXPECT_EQ(longest_token_at(model, &byte, 1),
              index_of(Encoding::kCl100kBase).at(std::string(1, static_cast<char>(b))));
  }
}

// The longest proper prefix token of every token, found by brute force, is
// what longest_token_at gives for all but the last byte.
TEST(EngineLongestToken, ShorterPrefixIsTheLongestProperPrefixToken) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    const auto& index = index_of(e);
    int none = 0;
    for (uint32_t t = 0; t < model->token_count; ++t) {
      const std::string_view s = token_string(model, t);
      int32_t expected = -1;
      for (size_t k = s.size() - 1; k > 0 && expected == -1; --k) {
        const auto it = index.find(std::string(s.substr(0, k)));
        if (it != index.end()) expected = static_cast<int32_t>(it->second);
      }
      ASSERT_EQ(model->shorter_prefix[t], expected) << name_of(e) << " token " << t;
      ASSERT_EQ(static_cast<int32_t>(longest_token_at(model, token_data(model, t), s.size() - 1)),
                expected);
      if (expected == -1) {
        ++none;
        EXPECT_EQ(s.size(), 1u);
      }
    }
    EXPECT_EQ(none, 256);
  }
}

// The scan never reads beyond kMaxTokenBytes bytes, however long the string:
// the bytes after them lie on a page that cannot be read.
TEST(EngineLongestToken, ReadsNoMoreThanTheLongestToken) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  uint8_t* data = area + page - kMaxTokenBytes;
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    // The longest token, and blanks: both run deep into the trie.
    uint32_t longest = 0;
    for (uint32_t t = 0; t < model->token_count; ++t) {
      if (token_len(model, t) > token_len(model, longest)) longest = t;
    }
    ASSERT_EQ(token_len(model, longest), kMaxTokenBytes);
    memcpy(data, token_data(model, longest), kMaxTokenBytes);
    EXPECT_EQ(longest_token_at(model, data, uint64_t{1} << 40), longest);
    memset(data, ' ', kMaxTokenBytes);
    const uint32_t blanks = longest_token_at(model, data, uint64_t{1} << 40);
    EXPECT_EQ(blanks, longest_token_at(model, data, kMaxTokenBytes));
  }
  munmap(area, 2 * page);
}

// The packed walk table gives what the automaton's own arrays give: the same
// model without it is the oracle, over every token followed by three random
// bytes (which walk past the token's state), half with one byte changed.
TEST(EngineLongestToken, WalkTableAgreesWithAutomaton) {
  std::mt19937 rng(11);
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    ASSERT_NE(model->match_walk.slots, nullptr) << name_of(e);
    BpeModel plain = *model;
    plain.match_walk = AutomatonWalk{};
    std::string s;
    for (uint32_t t = 0; t < model->token_count; ++t) {
      s.assign(token_string(model, t));
      for (int k = 0; k < 3; ++k) s.push_back(static_cast<char>(rng()));
      if (t % 2 == 0) s[rng() % s.size()] = static_cast<char>(rng());
      ASSERT_EQ(longest_token_at(model, u8(s.data()), s.size()),
                longest_token_at(&plain, u8(s.data()), s.size()))
          << name_of(e) << " token " << t;
    }
  }
}

// A vocabulary without all single bytes: the match that starts leftmost wins,
// then the longest of those, however long a later one is.
TEST(EngineLongestToken, LeftmostThenLongestWithoutAllBytes) {
  const char* tokens[] = {"ab", "bcdefg", "abc", "x"};
  BuildTrie* trie = trie_new(1);
  for (int32_t t = 0; t < 4; ++t) {
    trie_insert(trie, u8(tokens[t]), strlen(tokens[t]), t);
  }
  BpeModel model{};
  model.match_automaton = automaton_build(trie, 0);
  trie_free(trie);
  const struct {
    const char* data;
    uint32_t expected;
  } cases[] = {
      {"abcdefg", 2},  // "abc" ends later than "ab"; "bcdefg" starts later
      {"abd", 0},      {"qbcdefg", 1}, {"qqab", 0},    {"qqq", kNoToken},
      {"qxab", 3},     {"a", kNoToken}, {"ab", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(longest_token_at(&model, u8(c.data), strlen(c.data)), c.expected) << c.data;
  }
  automaton_free(model.match_automaton);
}

// --- Merge tables ------------------------------------------------------------

TEST(EngineMergeTables, PairHomeSlot) {
  // Computed independently; stored pair slots depend on these.
  EXPECT_EQ(pair_home_slot(0, 0, 1u << 20), 0u);
  EXPECT_EQ(pair_home_slot(256, 256, 1u << 20), 244121u);
  EXPECT_EQ(pair_home_slot(72, 263, 1u << 20), 935129u);
  EXPECT_EQ(pair_home_slot(123456, 654321, 1u << 20), 564343u);
  EXPECT_EQ(pair_home_slot(123456, 654321, 0), 3565722743u);  // all 32 bits
}

TEST(EngineMergeTables, PairTableDoublesWhenHalfFull) {
  PairTable table{nullptr, 0, 0};
  BpeModel model{};
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(pair_insert(&table, i, i * 7 + 1, 5000 + i));
    ASSERT_LE(2ull * table.count, table.capacity);
  }
  EXPECT_EQ(table.count, 1000u);
  EXPECT_EQ(table.capacity, 2048u);
  model.pair_table = table;
  for (uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(pair_find(&model, i, i * 7 + 1), 5000 + i);
    EXPECT_EQ(pair_find(&model, i * 7 + 1, i), kNoToken);
  }
  free(table.slots);
}

TEST(EngineMergeTables, EveryLongTokenIsSplitIntoEarlierTokens) {
  for (const ServedFigures& f : kFigures) {
    const BpeModel* model = model_of(f.encoding);
    EXPECT_EQ(model->pair_table.capacity, f.hash_capacity);
    EXPECT_EQ(model->pair_table.count, f.pair_count);
    uint32_t below_shorter_prefix = 0;
    for (uint32_t t = 0; t < model->token_count; ++t) {
      const uint32_t l = model->split_left[t];
      const uint32_t r = model->split_right[t];
      if (token_len(model, t) == 1) {
        ASSERT_TRUE(l == t && r == t);
        continue;
      }
      ASSERT_TRUE(l < t && r < t) << t;
      ASSERT_EQ(std::string(token_string(model, l)) + std::string(token_string(model, r)),
                token_string(model, t));
      ASSERT_EQ(pair_find(model, l, r), t);
      ASSERT_FALSE(can_follow(model, l, r)) << t;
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
    EXPECT_EQ(s.model->split_left[s.token], s.left) << s.token;
    EXPECT_EQ(s.model->split_right[s.token], s.right) << s.token;
  }
  EXPECT_EQ(token_string(o2, 143962), " contratação");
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
        if (token_lookup(model, bytes, 2) != kNoToken) continue;
        EXPECT_EQ(pair_find(model, a, b), kNoToken);
        EXPECT_TRUE(can_follow(model, a, b));
        ++checked;
      }
    }
    EXPECT_GT(checked, 100);
  }
}

// The derived pair index must give exactly the pair tests of pair_table: the
// same model with the index withdrawn is the oracle. Pairs are drawn where
// the answers are mixed: each token's own split (false), its parts against
// their neighbours, and random pairs.
TEST(EngineMergeTables, PairIndexAgreesWithPairTable) {
  for (Encoding e : kServed) {
    const BpeModel* model = model_of(e);
    ASSERT_NE(model->pair_index.slots, nullptr) << name_of(e);
    BpeModel plain = *model;
    plain.pair_index = PairIndex{};
    std::mt19937 rng(7);
    const uint32_t n = model->token_count;
    uint64_t falses = 0;
    for (uint32_t t = 0; t < n; t += 3) {
      const uint32_t l = model->split_left[t];
      const uint32_t r = model->split_right[t];
      const uint32_t pairs[4][2] = {
          {l, r}, {r, l}, {l, model->split_left[r]},
          {static_cast<uint32_t>(rng() % n), static_cast<uint32_t>(rng() % n)}};
      for (const auto& p : pairs) {
        const bool follows = can_follow(&plain, p[0], p[1]);
        ASSERT_EQ(can_follow(model, p[0], p[1]), follows) << p[0] << " " << p[1];
        falses += follows ? 0 : 1;
      }
    }
    EXPECT_GT(falses, n / 4);
  }
}

// The memo answers as can_follow does, also when pairs share its slots.
TEST(EngineMergeTables, PairMemoAgreesWithCanFollow) {
  const BpeModel* model = model_of(Encoding::kCl100kBase);
  PairMemo memo;
  pair_memo_init(&memo, model);
  ASSERT_NE(memo.slots, nullptr);
  std::mt19937 rng(3);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (int i = 0; i < 40000; ++i) {
    const uint32_t t = 256 + static_cast<uint32_t>(rng() % (model->token_count - 256));
    pairs.emplace_back(model->split_left[t], model->split_right[t]);
    pairs.emplace_back(static_cast<uint32_t>(rng() % 2000), static_cast<uint32_t>(rng() % 2000));
  }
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
