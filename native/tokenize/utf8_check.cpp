#include "tokenize/utf8_check.h"

#include <cstring>

namespace quillon {

uint64_t utf8_valid_prefix(const uint8_t* text, uint64_t length) {
  uint64_t i = 0;
  while (i < length) {
    if (length - i >= 8) {
      uint64_t word;
      std::memcpy(&word, text + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const uint8_t lead = text[i];
    if (lead < 0x80) {
      i += 1;
      continue;
    }
    // The range of the second byte depends on the lead (Table 3-7 of the
    // Unicode Standard); later bytes are 0x80-0xBF.
    uint64_t size;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      size = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      size = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (length - i < size) return i;
    const uint8_t second = text[i + 1];
    if (second < low || second > high) return i;
    for (uint64_t k = 2; k < size; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return i;
    }
    i += size;
  }
  return length;
}

}  // namespace quillon
