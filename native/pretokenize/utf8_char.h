// Lenient UTF-8 decoding and the contraction-suffix test. Never fails: a byte
// that does not begin a complete sequence stands for itself (its Latin-1
// character).
#pragma once

#include <cstdint>

namespace quillon {

// Character at p (p < end) and its byte length (1 to 4) in *len_out. Never
// reads at or beyond end. Yields values up to 0x1FFFFF.
uint32_t decode_char(const uint8_t* p, const uint8_t* end, int32_t* len_out);

// Byte length of the contraction suffix at p, or 0: 's 't 'm 'd 're 've 'll
// in any case after an apostrophe U+0027 (not U+2019), on the characters that
// decode_char yields; the long s U+017F counts as s, as under Unicode case
// folding. p may equal end.
int32_t contraction_len(const uint8_t* p, const uint8_t* end);

}  // namespace quillon
