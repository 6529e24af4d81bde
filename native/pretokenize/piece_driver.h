// The piece driver: cuts a text with its encoding's splitter and encodes each
// piece on its own with the backtracking encoder.
#pragma once

#include <cstdint>

#include "encodings/encoding_handle.h"

namespace quillon {

// Ids of the whole text in a new heap array (room for at least 256, never null
// on success); *count_out receives their number; the caller frees it.
// Gives null when memory runs out.
uint32_t* text_encode(const EncodingHandle* handle, const uint8_t* text,
                      uint64_t text_len, uint64_t* count_out);

// Number of tokens. On exhausted memory sets *out_of_memory and gives 0.
uint64_t text_count(const EncodingHandle* handle, const uint8_t* text,
                    uint64_t text_len, bool* out_of_memory = nullptr);

// Number of tokens when at most `limit`, else UINT64_MAX; stops at the piece
// that passes the limit. On exhausted memory sets *out_of_memory.
uint64_t text_count_till_limit(const EncodingHandle* handle,
                               const uint8_t* text, uint64_t text_len,
                               uint64_t limit, bool* out_of_memory = nullptr);

}  // namespace quillon
