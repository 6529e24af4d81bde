// BpeModel: one vocabulary and every table derived from it.
//
// A model is made once (model_build from a compiled-in vocabulary, or
// model_load from a precomputed tables file) and is read-only afterwards, so
// any number of threads may encode with it at once. Every table lives in an
// allocation of its own from the general heap; model_release frees them all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon {

// "No token" in every id field and every result that may be empty.
inline constexpr uint32_t kNoToken = 0xFFFFFFFFu;

// Multiplier of the token key that model_build uses for every vocabulary.
inline constexpr uint64_t kHashFactor = 0xF7AAECE06A5C4FA3ull;

// No token of a served vocabulary is longer than this; the longest-match scan
// never needs to look further ahead.
inline constexpr uint32_t kMaxTokenBytes = 128;

struct TokenSlot {
  uint32_t key;    // 0 in an empty slot
  uint32_t token;  // kNoToken marks an empty slot
};

struct TokenHashTable {
  TokenSlot* slots;
  uint32_t capacity;  // a power of two
  uint32_t count;     // filled slots
};

struct PairSlot {
  uint32_t left;
  uint32_t right;
  uint32_t merged;  // kNoToken marks an empty slot; left/right are then junk
};

struct PairTable {
  PairSlot* slots;
  uint32_t capacity;  // a power of two
  uint32_t count;
};

struct AutomatonState {
  int32_t fail;     // failure state; 0 for the root and free slots
  uint32_t output;  // first MatchOutput of this state's list; 0 = empty
  int32_t token;    // token whose bytes are exactly this state's, or -1
  uint32_t depth;   // byte length of this state's string
};

struct MatchOutput {
  uint32_t token;
  uint32_t length;
  uint32_t next;  // 0 ends the list
};

// Aho-Corasick automaton over token byte strings, stored as a double array:
// the transition from s on byte c is t = base[s] + c when check[t] == s.
struct PrefixAutomaton {
  AutomatonState* states;  // array_size records
  int32_t state_count;     // == array_size
  MatchOutput* outputs;    // output_count records; record 0 is the sentinel
  int32_t output_count;
  int32_t kind;  // 0 match, 1 forward, 2 reverse; a tag nothing reads
  int32_t* base;
  int32_t* check;  // -1 for a free slot; check[0] == 0
  int32_t array_size;
};

// Derived from pair_table for can_follow: one 32-bit slot per entry, so the
// index of a served vocabulary fits the processor's second-level cache, where
// the 12-byte slots of pair_table do not. A slot holds merged | fingerprint <<
// id_bits (0: empty), at the home slot of pair_home_slot in this capacity or
// after it. A fingerprint match is confirmed through `splits`.
inline constexpr uint32_t kPairIndexGroup = 4;

struct PairIndex {
  // capacity slots, then copies of the first kPairIndexGroup, so that a probe
  // may read a whole group from any slot; null: not made, and can_follow
  // then probes pair_table.
  uint32_t* slots;
  uint64_t* splits;  // split_left | split_right << 32 of each token: one load
  uint32_t mask;     // capacity - 1
  uint32_t id_bits;
};

// Derived from match_automaton for longest_token_at: the three fields a walk
// reads of each slot, packed into one 64-bit word so that a step costs one
// load: bits 0-20 hold check + 1 (0: free slot), bits 21-41 base, bits 42-63
// token + 1 (0: no token ends here). Made only when every value fits.
struct AutomatonWalk {
  uint64_t* slots;  // null: not made; longest_token_at reads the automaton
};

struct BpeModel {
  uint8_t* token_bytes;     // all token byte strings, concatenated in id order
  uint32_t* token_starts;   // token_count + 1 offsets into token_bytes
  uint32_t token_count;
  TokenHashTable token_hash;
  uint64_t hash_factor;
  uint32_t* split_left;     // merge that formed each token, or the token itself
  uint32_t* split_right;
  PairTable pair_table;     // (left, right) -> merged token
  PrefixAutomaton* match_automaton;    // kind 0; read by longest_token_at
  PrefixAutomaton* forward_automaton;  // kind 1; stored, never read
  PrefixAutomaton* reverse_automaton;  // kind 2; stored, never read
  int32_t* shorter_prefix;  // longest proper-prefix token of each token, or -1
  // Read-only tables derived from the ones above by model_derive at the end
  // of model_build and model_load, for speed alone; never stored in a tables
  // file. Each may be absent, and nothing depends on its being there.
  PairIndex pair_index;
  AutomatonWalk match_walk;
};

// Byte length of a valid token id.
inline uint32_t token_len(const BpeModel* model, uint32_t token) {
  return model->token_starts[token + 1] - model->token_starts[token];
}

inline const uint8_t* token_data(const BpeModel* model, uint32_t token) {
  return model->token_bytes + model->token_starts[token];
}

// Builds a complete model from a compiled-in vocabulary (read only during the
// call). Gives null, with everything freed, when memory runs out.
BpeModel* model_build(const uint8_t* token_blob, const uint32_t* token_starts,
                      uint32_t token_count);

// Makes the derived tables of a complete model (pair_index, match_walk).
// Called at the end of model_build and model_load; a table that cannot be
// made stays absent.
void model_derive(BpeModel* model);

// Frees a model and every table it owns; null and partly built models
// (null or zero fields) are accepted.
void model_release(BpeModel* model);

// Concatenates the bytes of `ids` into a new buffer with one 0 byte behind
// them; the caller frees it. Gives null with *out_length = 0 when any id is not
// below token_count or names a placeholder (bytes longer than kMaxTokenBytes). When the buffer cannot be allocated it gives null and sets
// *out_of_memory (if given) to true, so callers can tell the two apart.
uint8_t* model_decode(const BpeModel* model, const uint32_t* ids,
                      uint64_t id_count, uint64_t* out_length,
                      bool* out_of_memory = nullptr);

}  // namespace quillon
