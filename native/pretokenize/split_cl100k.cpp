// cl100k_base: (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|
// \p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// and the same with \p{N} for \p{N}{1,3} (Qwen 2's pattern), which differ
// only in how many digits a number takes.
// The splitter looks at the first character (and the one after it) and runs
// only the alternative that the ordered tries would pick.
#include "pretokenize/split_alternatives.h"
#include "pretokenize/split_scan.h"
#include "pretokenize/splitters.h"

namespace quillon {

namespace {

inline uint64_t punct_tail(const uint8_t* t, uint64_t n, uint64_t pos) {
  return scan_line_breaks<false>(t, n, scan_others(t, n, pos));
}

// End of the piece when it is an ASCII word with an optional ASCII prefix,
// read off one 16-byte block's masks; 0 when the block does not settle it.
// Most pieces of prose and code are such words, and this path needs neither
// decoding nor the general path's registers.
inline uint64_t ascii_word_end(const uint8_t* t, uint64_t n, uint64_t pos) {
#if defined(__SSE2__)
  if (pos + 16 > n) return 0;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + pos));
  const uint32_t letters = ascii::mask_of(ascii::Letter::lanes(v));
  if (!(letters & 1)) {
    // A prefix: not an apostrophe (which may open a contraction), CR, LF,
    // digit or a byte from 0x80 on.
    const uint8_t b = t[pos];
    if (!(letters & 2) || b == '\'' ||
        (byte_flags(b) & (kFlagNumber | kFlagNewline | kFlagMultiByte)))
      return 0;
  }
  // A run that reaches a byte from 0x80 on or the block's end is left to
  // the general path, which keeps this one free of calls and saved registers.
  const uint32_t e = static_cast<uint32_t>(__builtin_ctz((~letters & ~1u) | 0x10000u));
  return e < 16 && t[pos + e] < 0x80 ? pos + e : 0;
#else
  (void)t;
  (void)n;
  (void)pos;
  return 0;
#endif
}

// Every other piece.
template <bool single_digits>
[[gnu::noinline]] bool split_general(const uint8_t* t, uint64_t n, uint64_t pos,
                                     PieceMatch* match) {
  const uint8_t b = t[pos];
  if (b == '\'' || overlong_lead(b)) {
    const int32_t c = contraction_len_inline(t + pos, t + n);
    if (c != 0) return set_piece(match, pos, pos + static_cast<uint64_t>(c));
  }
  int32_t len;
  const uint32_t cp = decode_char_inline(t + pos, t + n, &len);
  const uint32_t f = char_flags(cp);
  const uint64_t p1 = pos + static_cast<uint64_t>(len);
  if (f & kFlagLetter) return set_piece(match, pos, scan_letters(t, n, p1));
  if (f & kFlagNumber) {
    return set_piece(match, pos, single_digits ? p1 : scan_digits(t, n, pos));
  }
  // The character at pos may be a prefix: of letters (unless CR or LF), or of
  // punctuation (a space U+0020 only).
  uint32_t f1 = 0;
  int32_t len1 = 0;
  if (p1 < n) f1 = scan_flags(t, n, p1, &len1);
  const uint64_t p2 = p1 + static_cast<uint64_t>(len1);
  if ((f1 & kFlagLetter) && !(f & kFlagNewline))
    return set_piece(match, pos, scan_letters(t, n, p2));
  if (f & kFlagSpace) {
    if (cp == ' ' && p1 < n && is_other(f1))
      return set_piece(match, pos, punct_tail(t, n, p2));
    scan_space_piece(t, n, pos, match);
    return true;
  }
  return set_piece(match, pos, punct_tail(t, n, p1));
}

template <bool single_digits>
inline bool split(const uint8_t* t, uint64_t n, uint64_t pos, PieceMatch* match) {
  if (pos >= n) return false;
  uint64_t e = ascii_word_end(t, n, pos);
  if (e == 0) e = ascii_punct_end<false, false>(t, n, pos);
  if (e != 0) return set_piece(match, pos, e);
  return split_general<single_digits>(t, n, pos, match);
}

}  // namespace

bool split_cl100k(const uint8_t* t, uint64_t n, uint64_t pos, PieceMatch* match) {
  return split<false>(t, n, pos, match);
}

bool split_cl100k_digits(const uint8_t* t, uint64_t n, uint64_t pos, PieceMatch* match) {
  return split<true>(t, n, pos, match);
}

bool match_contraction(const uint8_t* text, uint64_t text_len, uint64_t pos,
                       PieceMatch* match) {
  if (pos >= text_len) return false;
  const int32_t c = contraction_len_inline(text + pos, text + text_len);
  return c != 0 && set_piece(match, pos, pos + static_cast<uint64_t>(c));
}

bool match_letters(const uint8_t* text, uint64_t text_len, uint64_t pos,
                   PieceMatch* match) {
  if (pos >= text_len) return false;
  int32_t len;
  const uint32_t f = scan_flags(text, text_len, pos, &len);
  if (f & kFlagLetter) return set_piece(match, pos, scan_letters(text, text_len, pos));
  const uint64_t p1 = pos + static_cast<uint64_t>(len);
  if ((f & (kFlagNumber | kFlagNewline)) || p1 >= text_len) return false;
  if (!(scan_flags(text, text_len, p1, &len) & kFlagLetter)) return false;
  return set_piece(match, pos, scan_letters(text, text_len, p1));
}

bool match_punct(const uint8_t* text, uint64_t text_len, uint64_t pos,
                 PieceMatch* match) {
  if (pos >= text_len) return false;
  const uint64_t end = scan_punct_run(text, text_len, pos);
  return end != 0 &&
         set_piece(match, pos, scan_line_breaks<false>(text, text_len, end));
}

}  // namespace quillon
