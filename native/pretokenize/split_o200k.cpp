// o200k_base: two word alternatives, then \p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*
// and the whitespace alternatives of cl100k_base. With U the capitals and
// caseless letters and marks, W the small and caseless letters and marks, and
// P? the optional prefix [^\r\n\p{L}\p{N}]? (suffix: an optional contraction):
//   lower word  P? U* W+ suffix      upper word  P? U+ W* suffix
// Backtracking of the pattern is reproduced in one pass: when no small letter
// follows the U run, U* gives back down to its last caseless letter or mark,
// which alone becomes the W+ run; a mark prefix that found no word may stand
// for W+ itself (the lower word without its prefix).
#include "pretokenize/split_alternatives.h"
#include "pretokenize/split_scan.h"
#include "pretokenize/splitters.h"

namespace quillon {

namespace {

struct WordScan {
  uint64_t upper_end;  // end of the maximal U run from the start
  uint64_t lower_end;  // end of the lower word's W+ run; 0 when there is none
};

inline uint64_t scan_lower(const uint8_t* t, uint64_t n, uint64_t pos) {
  return scan_run<ascii::Lower>(t, n, pos, kFlagLower, kFlagLower);
}

inline WordScan scan_word(const uint8_t* t, uint64_t n, uint64_t start) {
  uint64_t p = start;
  uint64_t last_caseless_end = 0;
#if defined(__SSE2__)
  // An ASCII word (capitals, then small letters) from one 16-byte block.
  if (p + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + p));
    const uint32_t up = ascii::mask_of(ascii::Upper::lanes(v));
    const uint32_t lo = ascii::mask_of(ascii::Lower::lanes(v));
    const uint32_t u = static_cast<uint32_t>(__builtin_ctz(~up | 0x10000u));
    if (u < 16 && t[p + u] < 0x80) {
      if (!((lo >> u) & 1)) return WordScan{p + u, 0};
      const uint32_t stop = (~lo & 0xFFFFu & ~((1u << u) - 1)) | 0x10000u;
      const uint32_t e = static_cast<uint32_t>(__builtin_ctz(stop));
      if (e < 16 && t[p + e] < 0x80) return WordScan{p + u, p + e};
      return WordScan{p + u, scan_lower(t, n, p + e)};
    }
  }
#endif
  for (;;) {
    p = ascii_run<ascii::Upper>(t, n, p);
    if (p >= n) return WordScan{p, last_caseless_end};
    if (t[p] < 0x80) break;
    int32_t len;
    const uint32_t f = char_flags(decode_char_inline(t + p, t + n, &len));
    if (!(f & kFlagUpper)) {
      // Outside U but in W: a small letter, and W+ runs on from it.
      if (f & kFlagLower)
        return WordScan{p, scan_lower(t, n, p + static_cast<uint64_t>(len))};
      return WordScan{p, last_caseless_end};
    }
    p += static_cast<uint64_t>(len);
    if (f & kFlagLower) last_caseless_end = p;
  }
  if (ascii::Lower::test(t[p])) return WordScan{p, scan_lower(t, n, p + 1)};
  return WordScan{p, last_caseless_end};
}

inline uint64_t with_suffix(const uint8_t* t, uint64_t n, uint64_t end) {
  if (end < n && (t[end] == '\'' || overlong_lead(t[end])))
    end += static_cast<uint64_t>(contraction_len_inline(t + end, t + n));
  return end;
}

inline uint64_t punct_slash_tail(const uint8_t* t, uint64_t n, uint64_t pos) {
  return scan_line_breaks<true>(t, n, scan_others(t, n, pos));
}

}  // namespace

bool split_o200k(const uint8_t* t, uint64_t n, uint64_t pos,
                 PieceMatch* match) {
  if (pos >= n) return false;
  int32_t len;
  const uint32_t cp = decode_char_inline(t + pos, t + n, &len);
  const uint32_t f = char_flags(cp);
  const uint64_t p1 = pos + static_cast<uint64_t>(len);
  if (f & kFlagLetter) {
    const WordScan w = scan_word(t, n, pos);
    // A letter is in U or is a small letter, so one of the two words matches.
    const uint64_t e = w.lower_end != 0 ? w.lower_end : w.upper_end;
    return set_piece(match, pos, with_suffix(t, n, e));
  }
  if (f & kFlagNumber) return set_piece(match, pos, scan_digits(t, n, pos));
  if (!(f & kFlagNewline)) {  // the character at pos is a word prefix
    const WordScan w = scan_word(t, n, p1);
    if (w.lower_end != 0) return set_piece(match, pos, with_suffix(t, n, w.lower_end));
    if (f & kFlagMark) return set_piece(match, pos, with_suffix(t, n, p1));
    if (w.upper_end > p1) return set_piece(match, pos, with_suffix(t, n, w.upper_end));
  }
  if (f & kFlagSpace) {
    if (cp == ' ' && p1 < n) {
      int32_t len1;
      if (is_other(scan_flags(t, n, p1, &len1)))
        return set_piece(match, pos,
                         punct_slash_tail(t, n, p1 + static_cast<uint64_t>(len1)));
    }
    scan_space_piece(t, n, pos, match);
    return true;
  }
  return set_piece(match, pos, punct_slash_tail(t, n, p1));
}

bool match_word_lower(const uint8_t* text, uint64_t text_len, uint64_t pos,
                      PieceMatch* match) {
  if (pos >= text_len) return false;
  int32_t len;
  const uint32_t f = scan_flags(text, text_len, pos, &len);
  if (f & kFlagNumber) return false;
  const bool prefix = !(f & (kFlagLetter | kFlagNewline));
  const uint64_t start = prefix ? pos + static_cast<uint64_t>(len) : pos;
  const WordScan w = scan_word(text, text_len, start);
  uint64_t end = w.lower_end;
  if (end == 0 && prefix && (f & kFlagMark)) end = start;  // without the prefix
  return end != 0 && set_piece(match, pos, with_suffix(text, text_len, end));
}

bool match_word_upper(const uint8_t* text, uint64_t text_len, uint64_t pos,
                      PieceMatch* match) {
  if (pos >= text_len) return false;
  int32_t len;
  const uint32_t f = scan_flags(text, text_len, pos, &len);
  if (f & kFlagNumber) return false;
  const bool prefix = !(f & (kFlagLetter | kFlagNewline));
  const uint64_t start = prefix ? pos + static_cast<uint64_t>(len) : pos;
  uint64_t upper_end =
      scan_run<ascii::Upper>(text, text_len, start, kFlagUpper, kFlagUpper);
  if (upper_end == start) {
    // Without the prefix, a mark at pos is the U+ run.
    if (!(prefix && (f & kFlagMark))) return false;
    upper_end = start;
  }
  const uint64_t end = scan_lower(text, text_len, upper_end);
  return set_piece(match, pos, with_suffix(text, text_len, end));
}

bool match_punct_slash(const uint8_t* text, uint64_t text_len, uint64_t pos,
                       PieceMatch* match) {
  if (pos >= text_len) return false;
  const uint64_t end = scan_punct_run(text, text_len, pos);
  return end != 0 &&
         set_piece(match, pos, scan_line_breaks<true>(text, text_len, end));
}

}  // namespace quillon
