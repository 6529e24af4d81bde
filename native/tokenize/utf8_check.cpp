#include "tokenize/utf8_check.h"

#include <cstring>

namespace quillon {
namespace {

bool continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

bool ascii_word(const uint8_t* p) {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return ((a | b) & 0x8080808080808080ull) == 0;
}

}  // namespace

uint64_t utf8_valid_prefix_scalar(const uint8_t* text, uint64_t length) {
  uint64_t i = 0;
  while (i < length) {
    if (length - i >= 16 && ascii_word(text + i)) {
      i += 16;
      continue;
    }
    const uint8_t lead = text[i];
    const uint64_t left = length - i;
    // Table 3-7 of the Unicode Standard: the second byte's range depends on
    // the lead; later bytes are 0x80-0xBF. The common cases come first.
    if (lead < 0x80) {
      i += 1;
    } else if (lead < 0xE0) {
      if (lead < 0xC2 || left < 2 || !continuation(text[i + 1])) return i;
      i += 2;
    } else if (lead < 0xF0) {
      if (left < 3) return i;
      const uint8_t second = text[i + 1];
      if (!continuation(second) || !continuation(text[i + 2]) ||
          (lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) {
        return i;
      }
      i += 3;
    } else {
      if (lead > 0xF4 || left < 4) return i;
      const uint8_t second = text[i + 1];
      if (!continuation(second) || !continuation(text[i + 2]) || !continuation(text[i + 3]) ||
          (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
        return i;
      }
      i += 4;
    }
  }
  return length;
}

uint64_t utf8_valid_prefix(const uint8_t* text, uint64_t length) {
#if QUILLON_UTF8_AVX2
  // Below two steps the scalar check is as fast; an invalid text is read
  // again by it for the offset.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && length >= 64 && utf8_valid_avx2(text, length)) return length;
#endif
  return utf8_valid_prefix_scalar(text, length);
}

}  // namespace quillon
