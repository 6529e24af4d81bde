// Prefix automaton: finds the longest token that starts a byte string.
//
// Built from a temporary byte trie (BuildTrie) into a double-array
// Aho-Corasick automaton (PrefixAutomaton, in bpe_model.h).
#pragma once

#include "engine/bpe_model.h"

namespace quillon {

struct TrieEdge {
  uint8_t byte;
  int32_t child;
};

struct TrieNode {
  TrieEdge* edges;  // sorted by byte; null while the node has none
  int32_t edge_count;
  uint32_t edge_capacity;
  int32_t token;  // token ending here, or -1
};

struct BuildTrie {
  TrieNode* nodes;  // node 0 is the root
  int32_t node_count;
  int32_t node_capacity;
  int32_t kind;  // 1: token bytes as they are; 2: reversed
};

// A new trie with its root; null when memory runs out.
BuildTrie* trie_new(int32_t kind);
void trie_free(BuildTrie* trie);
// Child of `node` on `byte`, added if absent; -1 when memory runs out.
int32_t trie_child(BuildTrie* trie, int32_t node, uint8_t byte);
// Adds one token's bytes (reversed for kind 2); false when memory runs out.
bool trie_insert(BuildTrie* trie, const uint8_t* bytes, uint32_t length,
                 int32_t token);

// A new automaton over the trie, tagged with `kind`; null when memory runs out.
PrefixAutomaton* automaton_build(const BuildTrie* trie, int32_t kind);
void automaton_free(PrefixAutomaton* automaton);

// Builds the three automata of the model (stage 2 of model_build).
bool automaton_stage_build(BpeModel* model);

// Makes model->match_walk from a complete match_automaton; leaves it absent
// when memory runs out or a value does not fit its field.
void automaton_walk_build(BpeModel* model);

// The leftmost, then longest, token in the first `len` bytes of `data`, with
// model->match_automaton; kNoToken for len 0. When some token starts the
// string (always, with every single byte a token) the match starts at 0 and
// at most kMaxTokenBytes bytes are read; otherwise the whole string is.
uint32_t longest_token_at(const BpeModel* model, const uint8_t* data,
                          uint64_t len);

}  // namespace quillon
