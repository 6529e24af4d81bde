// utf8_check's AVX2 kernel: 32 bytes a step by the table lookups of Keiser and
// Lemire ("Validating UTF-8 in less than one instruction per byte", 2021).
// Each byte is classified by three 16-entry tables (the high nibble of the
// byte before it, that byte's low nibble, its own high nibble); a byte shows
// an error bit in all three exactly when the pair is malformed, save for the
// continuations that the byte two or three back requires, checked apart.
// Compiled with -mavx2 and called only on processors that have it.
#include "tokenize/utf8_check.h"

#if QUILLON_UTF8_AVX2
#include <immintrin.h>

namespace quillon {
namespace {

// Error kinds, one bit each (OVERLONG_4 shares TOO_LARGE_1000's bit: they
// never meet on one lead).
constexpr uint8_t kTooShort = 1 << 0;     // a lead, or ASCII, where a continuation must be
constexpr uint8_t kTooLong = 1 << 1;      // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;    // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;     // F4 90..BF, F5..FF
constexpr uint8_t kSurrogate = 1 << 4;    // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;    // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;    // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;     // a continuation after a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__m256i table(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t a4, uint8_t a5,
              uint8_t a6, uint8_t a7, uint8_t a8, uint8_t a9, uint8_t a10, uint8_t a11,
              uint8_t a12, uint8_t a13, uint8_t a14, uint8_t a15) {
  return _mm256_setr_epi8(
      static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2), static_cast<char>(a3),
      static_cast<char>(a4), static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7),
      static_cast<char>(a8), static_cast<char>(a9), static_cast<char>(a10),
      static_cast<char>(a11), static_cast<char>(a12), static_cast<char>(a13),
      static_cast<char>(a14), static_cast<char>(a15), static_cast<char>(a0),
      static_cast<char>(a1), static_cast<char>(a2), static_cast<char>(a3), static_cast<char>(a4),
      static_cast<char>(a5), static_cast<char>(a6), static_cast<char>(a7), static_cast<char>(a8),
      static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
      static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
      static_cast<char>(a15));
}

__m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The bytes of `input` shifted by n (1 to 3) positions towards the end, the
// last n of `previous` coming in at the start.
template <int n>
__m256i shifted(__m256i input, __m256i previous) {
  const __m256i joined = _mm256_permute2x128_si256(previous, input, 0x21);
  return _mm256_alignr_epi8(input, joined, 16 - n);
}

__m256i block_errors(__m256i input, __m256i previous) {
  const __m256i prev1 = shifted<1>(input, previous);
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
            kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
            kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      high_nibbles(prev1));
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
            kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr uint8_t kAfterLead = kTooLong | kOverlong2 | kTwoConts;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kTooShort, kAfterLead | kOverlong3 | kTooLarge1000 | kOverlong4,
            kAfterLead | kOverlong3 | kTooLarge, kAfterLead | kSurrogate | kTooLarge,
            kAfterLead | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort),
      high_nibbles(input));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // A continuation must follow where the byte two back is E0 or more, or the
  // byte three back F0 or more; those are the only places where `special`
  // shows TWO_CONTS (0x80) without an error.
  const __m256i prev2 = shifted<2>(input, previous);
  const __m256i prev3 = shifted<3>(input, previous);
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, special);
}

}  // namespace

// Whether text[0 .. length) is valid UTF-8, checked 32 bytes at a time; the
// tail shorter than a step, and the sequence it may cut, go to the scalar
// check, so the answer is the scalar one.
bool utf8_valid_avx2(const uint8_t* text, uint64_t length) {
  __m256i previous = _mm256_setzero_si256();
  __m256i errors = _mm256_setzero_si256();
  uint64_t i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
    errors = _mm256_or_si256(errors, block_errors(input, previous));
    previous = input;
  }
  if (!_mm256_testz_si256(errors, errors)) return false;
  // Step back to the start of the last sequence the blocks may have cut (at
  // most three bytes back, to a byte that is not a continuation), and let the
  // scalar check read from there.
  uint64_t from = i;
  for (int back = 0; back < 3 && from > 0 && (text[from - 1] & 0xC0) == 0x80; ++back) from -= 1;
  if (from > 0 && text[from - 1] >= 0xC0) from -= 1;
  return utf8_valid_prefix_scalar(text + from, length - from) == length - from;
}

}  // namespace quillon

#endif  // QUILLON_UTF8_AVX2
