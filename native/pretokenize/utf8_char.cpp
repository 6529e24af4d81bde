/*
 * Wraps the inline decoder and contraction test as ordinary functions, so callers need only the
 * small header.
 */
#include "pretokenize/utf8_char.h"

#include "pretokenize/char_scan.h"

namespace quillon {

uint32_t decode_char(const uint8_t* p, const uint8_t* end, int32_t* len_out) {
  return decode_char_inline(p, end, len_out);
}

int32_t contraction_len(const uint8_t* p, const uint8_t* end) {
  return contraction_len_inline(p, end);
}

}  // namespace quillon
