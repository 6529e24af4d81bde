// Rank tables given at run time: a token -> rank map checked and laid out as
// the input of model_build, and the model built from it.
//
// Ranks are token ids and need not be dense. An id no token has (a hole), and
// a token that byte-pair merging can never produce, is given placeholder bytes
// longer than kMaxTokenBytes: the longest-match scan never reaches them, and
// no other token's split can use them. model_decode treats a hole as naming
// no token.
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

// Largest rank accepted: ids then fit the engine's 24-bit pair index.
inline constexpr uint64_t kMaxRank = (uint64_t{1} << 24) - 1;
// A table may leave at most max(its token count, this) ids unused.
inline constexpr uint64_t kMinHoleAllowance = 65536;

// Ids 0 .. id_count - 1 in id order; placeholders where is_token[id] is 0.
struct RankLayout {
  uint8_t* blob;
  uint32_t* starts;    // id_count + 1 offsets into blob
  uint8_t* is_token;   // id_count flags
  uint32_t id_count;   // highest rank + 1
};

// Checks the entries in their order and lays them out. On a fault gives false
// with a message naming the first one (a token empty, longer than
// kMaxTokenBytes or given twice, a rank above kMaxRank or given twice, then a
// single byte without a token, then too many unused ids) in `message`, and
// nothing allocated. *out_of_memory is set when an allocation fails.
bool rank_table_layout(const RankEntry* entries, uint64_t count, RankLayout* layout,
                       char* message, size_t message_size, bool* out_of_memory);

void rank_layout_free(RankLayout* layout);

// The checks of rank_table_layout that concern single entries, alone: for a
// caller that met a fault of its own behind `count` entries.
bool rank_entries_check(const RankEntry* entries, uint64_t count, char* message,
                        size_t message_size, bool* out_of_memory);

// The model of a laid-out table. Tokens that byte-pair merging never makes
// from the table's own tokens are matched as placeholders (is_token 0 in
// `layout` afterwards) but decode to their own bytes. Null on
// failure: with *out_of_memory set, or with a message when the table forms a
// token in a way the engine cannot follow (a merge through a token of a
// higher rank).
BpeModel* rank_model_build(RankLayout* layout, char* message, size_t message_size,
                           bool* out_of_memory);

// Writes `bytes` as a Python bytes literal (b'a\xff'), cut short with "..."
// after 40 bytes, into `out` (always terminated).
void format_token(const uint8_t* bytes, uint64_t length, char* out, size_t out_size);

}  // namespace quillon
