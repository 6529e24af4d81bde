// The scanner both splitters are built on: runs of characters by flags, and
// the alternatives they share (numbers, punctuation, whitespace), inline so
// that each splitter dispatches on the first character without calls. Every
// helper gives the piece's end, or 0 when it does not match (a piece always
// ends past its start, so 0 is never a real end).
#pragma once

#include <cstdint>

#include "pretokenize/char_scan.h"
#include "pretokenize/split_fn.h"

namespace quillon {

// Flags of the character at pos (< n) and its length.
inline uint32_t scan_flags(const uint8_t* t, uint64_t n, uint64_t pos,
                           int32_t* len) {
  return flags_at(t + pos, t + n, len);
}

// From pos, steps over characters whose flags masked by `mask` equal `want`.
inline uint64_t scan_while(const uint8_t* t, uint64_t n, uint64_t pos,
                           uint32_t mask, uint32_t want) {
  while (pos < n) {
    int32_t len;
    const uint32_t f = scan_flags(t, n, pos, &len);
    if ((f & mask) != want) break;
    pos += static_cast<uint64_t>(len);
  }
  return pos;
}

inline uint64_t scan_newline_bytes(const uint8_t* t, uint64_t n, uint64_t pos) {
  while (pos < n && (t[pos] == '\r' || t[pos] == '\n')) ++pos;
  return pos;
}

// CR, LF and '/' bytes, as o200k's punctuation takes behind its run.
inline uint64_t scan_newline_slash_bytes(const uint8_t* t, uint64_t n,
                                         uint64_t pos) {
  while (pos < n && (t[pos] == '\r' || t[pos] == '\n' || t[pos] == '/')) ++pos;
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

// An optional ASCII space that an "other" character follows, then a run of
// characters that are neither whitespace, letters nor numbers. The line-break
// bytes behind the run differ by encoding and are added by the caller.
inline uint64_t scan_punct_run(const uint8_t* t, uint64_t n, uint64_t pos) {
  uint64_t start = pos;
  if (t[pos] == ' ' && pos + 1 < n) {
    int32_t len;
    if (is_other(scan_flags(t, n, pos + 1, &len))) start = pos + 1;
  }
  const uint64_t e =
      scan_while(t, n, start, kFlagLetter | kFlagNumber | kFlagSpace, 0);
  return e > start ? e : 0;
}

// The whitespace run that starts at pos.
struct SpaceRun {
  uint64_t end;          // end of the maximal run
  uint64_t newline_end;  // just past its last CR or LF; 0 when it has none
  bool several;          // it holds two characters or more
};

inline SpaceRun scan_space_run(const uint8_t* t, uint64_t n, uint64_t pos) {
  SpaceRun run{pos, 0, false};
  uint64_t p = pos;
  uint32_t chars = 0;
  while (p < n) {
    const uint8_t b = t[p];
    if (b == '\r' || b == '\n') {
      ++p;
      run.newline_end = p;
    } else {
      int32_t len;
      if (!(scan_flags(t, n, p, &len) & kFlagSpace)) break;
      p += static_cast<uint64_t>(len);
    }
    ++chars;
  }
  run.end = p;
  run.several = chars >= 2;
  return run;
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

inline bool set_piece(PieceMatch* match, uint64_t pos, uint64_t end) {
  match->start = pos;
  match->end = end;
  match->hold_back_last = false;
  return true;
}

}  // namespace quillon
