// Rank tables given at run time: a token -> rank map checked and laid out as
// the input of model_build, and the model built from it.
//
// Ranks are token ids and need not be dense. An id no token has (a hole), and
// a token that byte-pair merging can never produce, is laid out as an empty
// byte string, which the engine never produces; model_decode treats a hole
// as naming no token.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/bpe_model.h"

namespace quillon {

struct RankEntry {
  const uint8_t* bytes;
  uint64_t length;
  uint64_t rank;
};

// Largest rank accepted: the engine serves kMaxTokens ids.
inline constexpr uint64_t kMaxRank = kMaxTokens - 1;
// Longest token accepted.
inline constexpr uint64_t kMaxRankTokenBytes = 1024;

// Ids 0 .. id_count - 1 in id order; empty where is_token[id] is 0.
struct RankLayout {
  uint8_t* blob;
  uint32_t* starts;    // id_count + 1 offsets into blob
  uint8_t* is_token;   // id_count flags
  uint32_t id_count;   // highest rank + 1
};

// Checks the entries in their order and lays them out. On a fault gives false
// with a message naming the first one (a token empty, longer than
// kMaxRankTokenBytes or given twice, a rank above kMaxRank or given twice) in
// `message`, and nothing allocated. *out_of_memory is set when an allocation
// fails. Ids may be sparse, and single bytes may lack a token.
bool rank_table_layout(const RankEntry* entries, uint64_t count, RankLayout* layout,
                       char* message, size_t message_size, bool* out_of_memory);

// Gives every single byte without a token a token of its own, at the ids
// after the highest, for the engine, which needs one for every byte. Only
// bytes that no UTF-8 text holds (0xC0, 0xC1, 0xF5 to 0xFF) may lack one: a
// table that lacks another gives false with a message naming it. False with
// *out_of_memory when memory runs out. The layout is unchanged on failure.
bool rank_layout_add_missing_bytes(RankLayout* layout, char* message, size_t message_size,
                                   bool* out_of_memory);

void rank_layout_free(RankLayout* layout);

// The checks of rank_table_layout that concern single entries, alone: for a
// caller that met a fault of its own behind `count` entries.
bool rank_entries_check(const RankEntry* entries, uint64_t count, char* message,
                        size_t message_size, bool* out_of_memory);

// A model built from a rank table, with the bytes decoding reads when some
// token that merging never makes is matched as an empty string: the model's
// token_bytes and token_starts then point at decode_bytes and decode_starts
// (null otherwise), which nothing but decoding reads of such a token.
struct RankModel {
  BpeModel* model;
  uint8_t* decode_bytes;
  uint32_t* decode_starts;
  uint32_t* whole_tokens;  // the model's whole_tokens when it has any
};

// Builds the model of a laid-out table. Tokens that byte-pair merging never
// makes from the table's own tokens are matched as empty strings (is_token 0
// in `layout` afterwards) but decode to their own bytes, and a whole piece of
// exactly their bytes encodes to them. A table with a token made only by a
// merge through a token of a higher rank gets a model with plain_merge set.
// False on failure: with *out_of_memory set, or with a message when the
// engine cannot serve the table (a trie too large).
bool rank_model_build(RankLayout* layout, RankModel* out, char* message, size_t message_size,
                      bool* out_of_memory);

// rank_model_build for a table whose every token is what merging its own
// bytes by rank makes (as a model of merges' ranks are, merge_ranks.h): one
// build, with plain_merge set when some token is made only by a merge through
// a token of a higher rank. Its ids are those of rank_model_build's model,
// but a whole piece is no token for being one.
bool rank_model_build_merged(const RankLayout* layout, RankModel* out, char* message,
                             size_t message_size, bool* out_of_memory);

// Frees what rank_model_build made; a zeroed RankModel is accepted.
void rank_model_release(RankModel* model);

// Writes `bytes` as a Python bytes literal (b'a\xff'), cut short with "..."
// after 40 bytes, into `out` (always terminated).
void format_token(const uint8_t* bytes, uint64_t length, char* out, size_t out_size);

}  // namespace quillon
