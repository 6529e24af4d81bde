// The scanner both splitters are built on: runs of characters by flags, and
// the alternatives they share (numbers, punctuation, whitespace), inline so
// that each splitter dispatches on the first character without calls. A run
// gives where it stops; an alternative gives the piece's end, or 0 when it
// does not match (a piece always ends past its start).
#pragma once

#include <cstdint>

#include "pretokenize/ascii_runs.h"
#include "pretokenize/char_scan.h"
#include "pretokenize/splitter.h"

namespace quillon {

// Flags of the character at pos (< n) and its length.
inline uint32_t scan_flags(const uint8_t* t, uint64_t n, uint64_t pos,
                           int32_t* len) {
  return flags_at(t + pos, t + n, len);
}

// From pos, steps over characters whose flags masked by `mask` equal `want`;
// K is the same class on ASCII bytes, whose runs are measured in blocks.
template <class K>
inline uint64_t scan_run(const uint8_t* t, uint64_t n, uint64_t pos,
                         uint32_t mask, uint32_t want) {
  for (;;) {
    pos = ascii_run<K>(t, n, pos);
    if (pos >= n || t[pos] < 0x80) return pos;
    int32_t len;
    const uint32_t f = char_flags(decode_char_inline(t + pos, t + n, &len));
    if ((f & mask) != want) return pos;
    pos += static_cast<uint64_t>(len);
  }
}

inline uint64_t scan_letters(const uint8_t* t, uint64_t n, uint64_t pos) {
  return scan_run<ascii::Letter>(t, n, pos, kFlagLetter, kFlagLetter);
}

// Characters that are neither whitespace, letters nor numbers.
inline uint64_t scan_others(const uint8_t* t, uint64_t n, uint64_t pos) {
  return scan_run<ascii::Other>(t, n, pos, kFlagLetter | kFlagNumber | kFlagSpace, 0);
}

// CR and LF characters (and '/' with `slash`), as the punctuation
// alternatives take behind their run.
template <bool slash>
inline uint64_t scan_line_breaks(const uint8_t* t, uint64_t n, uint64_t pos) {
  while (pos < n) {
    const uint8_t b = t[pos];
    if (b == '\r' || b == '\n' || (slash && b == '/')) {
      ++pos;
      continue;
    }
    if (!overlong_lead(b)) break;
    int32_t len;
    const uint32_t c = decode_char_inline(t + pos, t + n, &len);
    if (!(c == '\r' || c == '\n' || (slash && c == '/'))) break;
    pos += static_cast<uint64_t>(len);
  }
  return pos;
}

// One to three numbers.
inline uint64_t scan_digits(const uint8_t* t, uint64_t n, uint64_t pos) {
  uint64_t p = pos;
  for (int i = 0; i < 3 && p < n; ++i) {
    int32_t len;
    if (!(scan_flags(t, n, p, &len) & kFlagNumber)) break;
    p += static_cast<uint64_t>(len);
  }
  return p > pos ? p : 0;
}

// An optional space U+0020 that an "other" character follows, then a run of
// characters that are neither whitespace, letters nor numbers. The line
// breaks behind the run differ by encoding and are added by the caller.
inline uint64_t scan_punct_run(const uint8_t* t, uint64_t n, uint64_t pos) {
  uint64_t start = pos;
  int32_t len;
  if (decode_char_inline(t + pos, t + n, &len) == ' ') {
    const uint64_t next = pos + static_cast<uint64_t>(len);
    if (next < n && is_other(scan_flags(t, n, next, &len))) start = next;
  }
  const uint64_t e = scan_others(t, n, start);
  return e > start ? e : 0;
}

// The whitespace run that starts at pos.
struct SpaceRun {
  uint64_t end;          // end of the maximal run
  uint64_t newline_end;  // just past its last CR or LF; 0 when it has none
  bool several;          // it holds two characters or more
};

inline SpaceRun scan_space_run(const uint8_t* t, uint64_t n, uint64_t pos) {
  uint64_t p = pos;
  uint64_t newline_end = 0;
  uint64_t chars = 0;
  for (;;) {
#if defined(__SSE2__)
    while (p + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + p));
      const uint32_t miss = ~ascii::mask_of(ascii::Space::lanes(v)) & 0xFFFFu;
      const uint32_t r = miss != 0 ? static_cast<uint32_t>(__builtin_ctz(miss)) : 16;
      const uint32_t breaks =
          ascii::mask_of(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')))) &
          ((1u << r) - 1);
      if (breaks != 0) newline_end = p + 32 - static_cast<uint64_t>(__builtin_clz(breaks));
      p += r;
      chars += r;
      if (r < 16) break;
    }
#endif
    while (p < n && ascii::Space::test(t[p])) {
      if (t[p] == '\n' || t[p] == '\r') newline_end = p + 1;
      ++p;
      ++chars;
    }
    if (p >= n || t[p] < 0x80) break;
    int32_t len;
    const uint32_t c = decode_char_inline(t + p, t + n, &len);
    if (!(char_flags(c) & kFlagSpace)) break;
    p += static_cast<uint64_t>(len);
    if (c == '\n' || c == '\r') newline_end = p;  // an over-long form
    ++chars;
  }
  return SpaceRun{p, newline_end, chars >= 2};
}

// The four whitespace alternatives in their order, for a whitespace character
// at pos: up to the run's last line break (the pattern's \s*[\r\n]+, whose
// \s* gives back only down to the last CR or LF), else a run reaching the
// end, else a run of several less its last character (\s+(?!\S)), else the
// one character.
inline void scan_space_piece(const uint8_t* t, uint64_t n, uint64_t pos,
                             PieceMatch* match) {
  const SpaceRun run = scan_space_run(t, n, pos);
  match->start = pos;
  match->hold_back_last = false;
  if (run.newline_end != 0) {
    match->end = run.newline_end;
  } else {
    match->end = run.end;
    match->hold_back_last = run.end < n && run.several;
  }
}

// End of the piece when it is one ASCII punctuation byte, after an optional
// space, and the line breaks behind it, as most punctuation pieces are; 0
// when a longer run, a word or a byte from 0x80 on makes it another case. An
// apostrophe as that byte is left to the general path unless
// `apostrophe_first` (where no contraction can start a piece).
template <bool slash, bool apostrophe_first>
inline uint64_t ascii_punct_end(const uint8_t* t, uint64_t n, uint64_t pos) {
  uint64_t p = pos + (t[pos] == ' ');
  if (p >= n || byte_flags(t[p]) != 0 || (!apostrophe_first && t[p] == '\''))
    return 0;
  if (++p >= n) return p;
  const uint32_t f = byte_flags(t[p]);
  // A letter right behind a lone byte would make that byte a word's prefix.
  if (f == 0 || (f & kFlagMultiByte) || ((f & kFlagLetter) && p == pos + 1)) return 0;
  while (p < n && (t[p] == '\r' || t[p] == '\n' || (slash && t[p] == '/'))) ++p;
  return p < n && overlong_lead(t[p]) ? 0 : p;
}

inline bool set_piece(PieceMatch* match, uint64_t pos, uint64_t end) {
  match->start = pos;
  match->end = end;
  match->hold_back_last = false;
  return true;
}

}  // namespace quillon
