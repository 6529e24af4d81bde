// The piece driver: cuts a text with its encoding's splitter and encodes each
// piece on its own with the backtracking encoder.
#pragma once

#include <cstdint>

#include "tokenize/encoding_handle.h"
#include "engine/backtracking_encoder.h"
#include "engine/pair_memo.h"
#include "tokenize/piece_cache.h"

namespace quillon {

// Ids of the whole text in a new heap array (room for at least 256, never null
// on success); *count_out receives their number; the caller frees it.
// Gives null when memory runs out.
uint32_t* text_encode(const EncodingHandle* handle, const uint8_t* text,
                      uint64_t text_len, uint64_t* count_out);

// Buffers lent to a series of calls on one thread, such as the texts of a
// batch: a piece met in one text is a cache hit in the next, and the pair
// memo and the encoder's stack serve them all. They hold what one encoding
// gives at a time and start over when the handle changes. Start it zeroed;
// lent_scratch_free releases its memory.
struct LentScratch {
  EncodeScratch scratch;
  PieceCache cache;
  PairMemo memo;
  const EncodingHandle* handle;
  uint64_t bytes_seen;  // of the texts served since it was made
};

void lent_scratch_free(LentScratch* lent);

// text_encode with the buffers of `lent` (null: buffers of the call's own).
uint32_t* text_encode_lent(const EncodingHandle* handle, const uint8_t* text,
                           uint64_t text_len, uint64_t* count_out, LentScratch* lent);

// Number of tokens. On exhausted memory sets *out_of_memory and gives 0.
uint64_t text_count(const EncodingHandle* handle, const uint8_t* text,
                    uint64_t text_len, bool* out_of_memory = nullptr);

// Number of tokens when at most `limit`, else UINT64_MAX; stops at the piece
// that passes the limit. On exhausted memory sets *out_of_memory.
uint64_t text_count_till_limit(const EncodingHandle* handle,
                               const uint8_t* text, uint64_t text_len,
                               uint64_t limit, bool* out_of_memory = nullptr);

}  // namespace quillon
