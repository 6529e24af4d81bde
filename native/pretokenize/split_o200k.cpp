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

// End of the piece when it is an ASCII word (capitals, then small letters)
// with an optional ASCII prefix, read off one 16-byte block's masks; 0 when
// the block does not settle it. ASCII capitals include no caseless letter,
// so U* has nothing to give back. Runs that reach a byte from 0x80 on or the
// block's end, and words that an apostrophe follows, are left to the general
// path, which keeps this one free of calls and saved registers.
inline uint64_t ascii_word_end(const uint8_t* t, uint64_t n, uint64_t pos) {
#if defined(__SSE2__)
  if (pos + 16 > n) return 0;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + pos));
  const uint32_t up = ascii::mask_of(ascii::Upper::lanes(v));
  const uint32_t lo = ascii::mask_of(ascii::Lower::lanes(v));
  uint32_t skip = 0;  // bits before the U run
  if (!((up | lo) & 1)) {
    // A prefix: not CR, LF, a digit or a byte from 0x80 on.
    if (!((up | lo) & 2) ||
        (byte_flags(t[pos]) & (kFlagNumber | kFlagNewline | kFlagMultiByte)))
      return 0;
    skip = 1;
  }
  const uint32_t wide = ascii::mask_of(v);  // bytes from 0x80 on
  const uint32_t u = static_cast<uint32_t>(__builtin_ctz((~up & ~skip) | 0x10000u));
  if (u >= 16 || ((wide >> u) & 1)) return 0;
  uint32_t e = u;
  if ((lo >> u) & 1) {
    e = static_cast<uint32_t>(__builtin_ctz((~lo & ~((1u << u) - 1)) | 0x10000u));
    if (e >= 16 || ((wide >> e) & 1)) return 0;
  }
  // At e an ASCII byte that ends the word, unless an apostrophe opens a
  // contraction suffix.
  return t[pos + e] == '\'' ? 0 : pos + e;
#else
  (void)t;
  (void)n;
  (void)pos;
  return 0;
#endif
}

// Every other piece.
[[gnu::noinline]] bool split_general(const uint8_t* t, uint64_t n, uint64_t pos,
                                     PieceMatch* match) {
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

}  // namespace

bool split_o200k(const uint8_t* t, uint64_t n, uint64_t pos,
                 PieceMatch* match) {
  if (pos >= n) return false;
  uint64_t e = ascii_word_end(t, n, pos);
  if (e == 0) e = ascii_punct_end<true, true>(t, n, pos);
  if (e != 0) return set_piece(match, pos, e);
  return split_general(t, n, pos, match);
}

uint64_t o200k_caseless_word_end(const uint8_t* text, uint64_t text_len, uint64_t from) {
  // The caseless letters belong to both runs: the U run goes on through
  // them, and without small letters behind it the last of them ends W+.
  const WordScan w = scan_word(text, text_len, from);
  return with_suffix(text, text_len, w.lower_end != 0 ? w.lower_end : from);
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
