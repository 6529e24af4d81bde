// Prefix automaton: the trie of the token byte strings, built from a
// temporary byte trie (BuildTrie) into the packed double array of
// MatchWalk (bpe_model.h), and the two walks over it.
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
};

// A new trie with its root; kNoMemory or kOk with *out set.
Status trie_new(BuildTrie** out);
void trie_free(BuildTrie* trie);
// Adds one token's bytes. An empty string is not entered (the root carries
// no token); a non-empty one that is already there gives kBadInput.
Status trie_insert(BuildTrie* trie, const uint8_t* bytes, uint32_t length, int32_t token);

// Places the trie into a double array, breadth first, each node's children
// at the lowest offset where they all fit that no other node has for base,
// and packs it: *out_slots (a new heap array the caller frees) of *out_size
// slots, the last 256 free. kBadInput when the array would pass
// kMaxWalkSlots slots.
Status walk_build(const BuildTrie* trie, uint64_t** out_slots, uint32_t* out_size);

// Builds the trie of a vocabulary and places it (walk_build).
Status walk_build_vocabulary(const uint8_t* blob, const uint32_t* starts,
                             uint32_t token_count, uint64_t** out_slots,
                             uint32_t* out_size);

// The longest token that starts the first `len` bytes of `data`; kNoToken
// for len 0. Every single byte being a token, there always is one for len
// > 0. Reads no more bytes than the longest token has.
inline uint32_t longest_token_at(const BpeModel* model, const uint8_t* data, uint64_t len) {
  const uint64_t* walk = model->match_walk.slots;
  if (len > model->match_walk.depth) len = model->match_walk.depth;
  uint64_t slot = walk[0];
  uint64_t best = 0;  // token + 1
  for (uint64_t i = 0; i < len; ++i) {
    const uint64_t next = walk[walk_base(slot) + data[i]];
    if (walk_label(next) != data[i] + 1u) break;
    slot = next;
    if (walk_token(next) != 0) best = walk_token(next);
  }
  return static_cast<uint32_t>(best - 1);
}

// Id of the token whose bytes equal the given ones, or kNoToken (also for
// the empty string).
uint32_t token_lookup(const BpeModel* model, const uint8_t* bytes, uint64_t length);

}  // namespace quillon
