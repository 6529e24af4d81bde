// Runs of ASCII bytes of one class, measured 16 bytes at a time where SSE2 is
// available: the end of a run is found with one mask and a bit scan instead
// of a byte loop whose exit the branch predictor cannot guess. Bytes from
// 0x80 on belong to no class; the caller decodes the character there.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon {

namespace ascii {

#if defined(__SSE2__)
// Bytes of v in [lo, lo + span], as 0xFF lanes.
inline __m128i in_range(__m128i v, uint8_t lo, uint8_t span) {
  const __m128i x = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(lo)));
  return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(static_cast<char>(span))), x);
}
#endif

struct Letter {
  static bool test(uint8_t b) { return static_cast<uint8_t>((b | 0x20) - 'a') <= 25; }
#if defined(__SSE2__)
  static __m128i lanes(__m128i v) {
    return in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 25);
  }
#endif
};

struct Upper {
  static bool test(uint8_t b) { return static_cast<uint8_t>(b - 'A') <= 25; }
#if defined(__SSE2__)
  static __m128i lanes(__m128i v) { return in_range(v, 'A', 25); }
#endif
};

struct Lower {
  static bool test(uint8_t b) { return static_cast<uint8_t>(b - 'a') <= 25; }
#if defined(__SSE2__)
  static __m128i lanes(__m128i v) { return in_range(v, 'a', 25); }
#endif
};

// Whitespace: tab to carriage return, and space.
struct Space {
  static bool test(uint8_t b) { return b == ' ' || static_cast<uint8_t>(b - 9) <= 4; }
#if defined(__SSE2__)
  static __m128i lanes(__m128i v) {
    return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), in_range(v, 9, 4));
  }
#endif
};

// Neither letter, digit nor whitespace: punctuation, symbols, controls.
struct Other {
  static bool test(uint8_t b) {
    return b < 0x80 && !Letter::test(b) && static_cast<uint8_t>(b - '0') > 9 &&
           !Space::test(b);
  }
#if defined(__SSE2__)
  static __m128i lanes(__m128i v) {
    const __m128i no = _mm_or_si128(_mm_or_si128(Letter::lanes(v), in_range(v, '0', 9)),
                                    Space::lanes(v));
    const __m128i ascii = _mm_cmpgt_epi8(v, _mm_set1_epi8(-1));
    return _mm_andnot_si128(no, ascii);
  }
#endif
};

#if defined(__SSE2__)
inline uint32_t mask_of(__m128i lanes) {
  return static_cast<uint32_t>(_mm_movemask_epi8(lanes));
}
#endif

}  // namespace ascii

// End of the run of class K bytes that starts at pos (pos itself if none).
template <class K>
inline uint64_t ascii_run(const uint8_t* t, uint64_t n, uint64_t pos) {
#if defined(__SSE2__)
  while (pos + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + pos));
    const uint32_t miss = ~ascii::mask_of(K::lanes(v)) & 0xFFFFu;
    if (miss != 0) return pos + static_cast<uint64_t>(__builtin_ctz(miss));
    pos += 16;
  }
#endif
  while (pos < n && K::test(t[pos])) ++pos;
  return pos;
}

}  // namespace quillon
