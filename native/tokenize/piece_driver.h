// The piece driver: cuts a text with its encoding's splitter and encodes each
// piece on its own with the backtracking encoder.
#pragma once

#include <cstdint>

#include "tokenize/encoding_handle.h"
#include "engine/backtracking_encoder.h"
#include "engine/status.h"
#include "engine/pair_memo.h"
#include "tokenize/piece_cache.h"

namespace quillon {

// Asked between pieces about every kPollBytes of text, so that a long call
// can be stopped (a signal arrived): returning false ends the call with
// Status::kInterrupted.
struct Poll {
  bool (*keep_going)(void* context);
  void* context;
};
inline constexpr uint64_t kPollBytes = uint64_t{4} << 20;

// Ids in a heap array that the caller frees with free(); the array has room
// for at least kIdsReadable more than `count`.
struct TokenIds {
  uint32_t* ids;
  uint64_t count;
};

// The ids of the whole text into *out (left empty unless kOk). Gives kOk,
// kNoMemory or kInterrupted. `poll` may be null.
Status text_encode(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                   TokenIds* out, const Poll* poll = nullptr);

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
Status text_encode_lent(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                        TokenIds* out, LentScratch* lent, const Poll* poll = nullptr);

// The number of tokens of the text into *count. Gives kOk, kNoMemory or
// kInterrupted.
Status text_count(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                  uint64_t* count, const Poll* poll = nullptr);

// The number of tokens into *count when it is at most `limit`; kOverLimit
// (and *count untouched) when it is more. Also kNoMemory or kInterrupted.
Status text_count_till_limit(const EncodingHandle* handle, const uint8_t* text,
                             uint64_t text_len, uint64_t limit, uint64_t* count,
                             const Poll* poll = nullptr);

}  // namespace quillon
