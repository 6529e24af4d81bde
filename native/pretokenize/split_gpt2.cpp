// GPT-2's pattern (r50k_base, p50k_base):
// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// The contractions are lower case only. A space U+0020 joins the run of
// letters, numbers or other characters behind it; a whitespace run that a
// non-space follows gives its last character to the next piece.
// With single digits (tokenizers' Digits step before GPT-2's pattern, as
// SmolLM's files have it):
// \p{N}|'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?[^\s\p{L}\p{N}]+|\s+(?![^\s\p{N}])|\s+
// each number character is a piece, no space joins it, and a whitespace run
// before one keeps its last character.
#include "pretokenize/split_scan.h"
#include "pretokenize/splitters.h"

namespace quillon {

namespace {

// ASCII digits, in the shape of the ascii:: classes.
struct Digit {
  static bool test(uint8_t b) { return static_cast<uint8_t>(b - '0') <= 9; }
#if defined(__SSE2__)
  static __m128i lanes(__m128i v) { return ascii::in_range(v, '0', 9); }
#endif
};

inline uint64_t scan_numbers(const uint8_t* t, uint64_t n, uint64_t pos) {
  return scan_run<Digit>(t, n, pos, kFlagNumber, kFlagNumber);
}

// Byte length of 's 't 'm 'd 're 've 'll at pos (on decoded characters, as
// the other splitters read them), or 0.
inline uint64_t lower_contraction(const uint8_t* t, uint64_t n, uint64_t pos) {
  int32_t a, l1, l2;
  if (decode_char_inline(t + pos, t + n, &a) != '\'') return 0;
  const uint64_t p1 = pos + static_cast<uint64_t>(a);
  if (p1 >= n) return 0;
  const uint32_t c1 = decode_char_inline(t + p1, t + n, &l1);
  if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return static_cast<uint64_t>(a + l1);
  if (c1 != 'r' && c1 != 'v' && c1 != 'l') return 0;
  const uint64_t p2 = p1 + static_cast<uint64_t>(l1);
  if (p2 >= n) return 0;
  const uint32_t c2 = decode_char_inline(t + p2, t + n, &l2);
  return c2 == (c1 == 'l' ? 'l' : 'e') ? static_cast<uint64_t>(a + l1 + l2) : 0;
}

// The run of letters, numbers (unless single_digits) or other characters
// that starts at pos with a character of flags f, or 0 when f is whitespace.
template <bool single_digits>
inline uint64_t class_run(const uint8_t* t, uint64_t n, uint64_t pos, uint32_t f) {
  if (f & kFlagLetter) return scan_letters(t, n, pos);
  if (f & kFlagNumber) return single_digits ? 0 : scan_numbers(t, n, pos);
  if (is_other(f)) return scan_others(t, n, pos);
  return 0;
}

// End of the piece when it is an ASCII word after an optional space, read
// off one 16-byte block; 0 when the block does not settle it.
inline uint64_t ascii_word_end(const uint8_t* t, uint64_t n, uint64_t pos) {
#if defined(__SSE2__)
  if (pos + 16 > n) return 0;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + pos));
  const uint32_t letters = ascii::mask_of(ascii::Letter::lanes(v));
  if (!(letters & 1) && !(t[pos] == ' ' && (letters & 2))) return 0;
  const uint32_t e = static_cast<uint32_t>(__builtin_ctz((~letters & ~1u) | 0x10000u));
  return e < 16 && t[pos + e] < 0x80 ? pos + e : 0;
#else
  (void)t;
  (void)n;
  (void)pos;
  return 0;
#endif
}

template <bool single_digits>
inline bool split(const uint8_t* t, uint64_t n, uint64_t pos, PieceMatch* match) {
  if (pos >= n) return false;
  if (const uint64_t word = ascii_word_end(t, n, pos)) return set_piece(match, pos, word);
  const uint8_t b = t[pos];
  if (b == '\'' || overlong_lead(b)) {
    const uint64_t c = lower_contraction(t, n, pos);
    if (c != 0) return set_piece(match, pos, pos + c);
  }
  int32_t len;
  const uint32_t cp = decode_char_inline(t + pos, t + n, &len);
  const uint32_t f = char_flags(cp);
  const uint64_t p1 = pos + static_cast<uint64_t>(len);
  if (single_digits && (f & kFlagNumber)) return set_piece(match, pos, p1);
  if (cp == ' ' && p1 < n) {
    int32_t len1;
    const uint64_t e = class_run<single_digits>(t, n, p1, scan_flags(t, n, p1, &len1));
    if (e != 0) return set_piece(match, pos, e);
  }
  const uint64_t e = class_run<single_digits>(t, n, pos, f);
  if (e != 0) return set_piece(match, pos, e);
  const SpaceRun run = scan_space_run(t, n, pos);
  set_piece(match, pos, run.end);
  bool keep_last = run.end < n && run.several;
  if (single_digits && keep_last) {
    int32_t len1;
    keep_last = !(scan_flags(t, n, run.end, &len1) & kFlagNumber);
  }
  match->hold_back_last = keep_last;
  return true;
}

}  // namespace

bool split_gpt2(const uint8_t* t, uint64_t n, uint64_t pos, PieceMatch* match) {
  return split<false>(t, n, pos, match);
}

bool split_gpt2_digits(const uint8_t* t, uint64_t n, uint64_t pos, PieceMatch* match) {
  return split<true>(t, n, pos, match);
}

}  // namespace quillon
