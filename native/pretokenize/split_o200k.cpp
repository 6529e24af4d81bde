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

inline WordScan scan_word(const uint8_t* t, uint64_t n, uint64_t start) {
  uint64_t p = start;
  uint64_t last_caseless_end = 0;
  uint32_t f = 0;
  int32_t len = 0;
  while (p < n) {
    f = scan_flags(t, n, p, &len);
    if (!(f & kFlagUpper)) break;
    p += static_cast<uint64_t>(len);
    if (f & kFlagLower) last_caseless_end = p;
  }
  WordScan w{p, last_caseless_end};
  // Outside U but in W: a small letter, and W+ runs on from it.
  if (p < n && (f & kFlagLower))
    w.lower_end = scan_while(t, n, p + static_cast<uint64_t>(len), kFlagLower,
                             kFlagLower);
  return w;
}

inline uint64_t with_suffix(const uint8_t* t, uint64_t n, uint64_t end) {
  if (end < n && t[end] == '\'')
    end += static_cast<uint64_t>(contraction_len_inline(t + end, t + n));
  return end;
}

inline uint64_t punct_slash_tail(const uint8_t* t, uint64_t n, uint64_t pos) {
  return scan_newline_slash_bytes(
      t, n, scan_while(t, n, pos, kFlagLetter | kFlagNumber | kFlagSpace, 0));
}

}  // namespace

bool split_o200k(const uint8_t* t, uint64_t n, uint64_t pos,
                 PieceMatch* match) {
  if (pos >= n) return false;
  int32_t len;
  const uint32_t f = scan_flags(t, n, pos, &len);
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
    if (t[pos] == ' ' && p1 < n) {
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
  uint64_t upper_end = scan_while(text, text_len, start, kFlagUpper, kFlagUpper);
  if (upper_end == start) {
    // Without the prefix, a mark at pos is the U+ run.
    if (!(prefix && (f & kFlagMark))) return false;
    upper_end = start;
  }
  const uint64_t end = scan_while(text, text_len, upper_end, kFlagLower, kFlagLower);
  return set_piece(match, pos, with_suffix(text, text_len, end));
}

bool match_punct_slash(const uint8_t* text, uint64_t text_len, uint64_t pos,
                       PieceMatch* match) {
  if (pos >= text_len) return false;
  const uint64_t end = scan_punct_run(text, text_len, pos);
  return end != 0 &&
         set_piece(match, pos, scan_newline_slash_bytes(text, text_len, end));
}

}  // namespace quillon
