// Inline forms of the character operations for the splitters' inner loops:
// lenient decoding, the category lookup, and a flag word per character that
// answers every question the splitters ask (one table read for ASCII).
#pragma once

#include <cstdint>

#include "pretokenize/char_classes.h"

namespace quillon {

// Generated from the UCD: row of each 128-code-point block, and the rows.
extern const uint16_t kCategoryStage1[8704];
extern const uint8_t kCategoryStage2[];

inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

inline uint32_t decode_char_inline(const uint8_t* p, const uint8_t* end,
                                   int32_t* len_out) {
  const uint32_t b0 = p[0];
  if (b0 < 0x80) {
    *len_out = 1;
    return b0;
  }
  const uint64_t left = static_cast<uint64_t>(end - p);
  if ((b0 & 0xE0) == 0xC0) {
    if (left >= 2 && is_continuation(p[1])) {
      *len_out = 2;
      return ((b0 & 0x1F) << 6) | (p[1] & 0x3Fu);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    if (left >= 3 && is_continuation(p[1]) && is_continuation(p[2])) {
      *len_out = 3;
      return ((b0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    if (left >= 4 && is_continuation(p[1]) && is_continuation(p[2]) &&
        is_continuation(p[3])) {
      *len_out = 4;
      return ((b0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) |
             ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    }
  }
  // Not the start of a complete sequence: the byte is its Latin-1 character.
  *len_out = 1;
  return b0;
}

inline GeneralCategory category_inline(uint32_t cp) {
  if (cp > 0x10FFFF) return kCn;  // the decoder reaches 0x1FFFFF
  return static_cast<GeneralCategory>(
      kCategoryStage2[static_cast<uint32_t>(kCategoryStage1[cp >> 7]) * 128u +
                      (cp & 127u)]);
}

// What the splitters need to know of a character.
enum CharFlag : uint8_t {
  kFlagLetter = 1,   // class L
  kFlagNumber = 2,   // class N
  kFlagSpace = 4,    // White_Space
  kFlagNewline = 8,  // CR or LF
  kFlagUpper = 16,   // Lu Lt Lm Lo or a mark: o200k's capitals-and-caseless set
  kFlagLower = 32,   // Ll Lm Lo or a mark: o200k's small-and-caseless set
  kFlagMark = 64,    // class M
  kFlagMultiByte = 128,  // in the byte table only: decode to know more
};

// Neither whitespace, letter nor number: what punctuation runs are made of.
inline bool is_other(uint32_t flags) {
  return (flags & (kFlagLetter | kFlagNumber | kFlagSpace)) == 0;
}

namespace detail {

constexpr uint8_t category_flags(int category) {
  switch (category) {
    case kLl: return kFlagLetter | kFlagLower;
    case kLm:
    case kLo: return kFlagLetter | kFlagUpper | kFlagLower;
    case kLt:
    case kLu: return kFlagLetter | kFlagUpper;
    case kMc:
    case kMe:
    case kMn: return kFlagMark | kFlagUpper | kFlagLower;
    case kNd:
    case kNl:
    case kNo: return kFlagNumber;
    // Above U+00FF exactly the separators are White_Space.
    case kZl:
    case kZp:
    case kZs: return kFlagSpace;
    default: return 0;
  }
}

struct FlagTables {
  uint8_t byte[256];  // ASCII characters; kFlagMultiByte from 0x80 on
  uint8_t category[30];
};

constexpr FlagTables make_flag_tables() {
  FlagTables t{};
  for (int c = 0; c < 128; ++c) {
    uint8_t f = 0;
    if (c >= 'A' && c <= 'Z') f = kFlagLetter | kFlagUpper;
    if (c >= 'a' && c <= 'z') f = kFlagLetter | kFlagLower;
    if (c >= '0' && c <= '9') f = kFlagNumber;
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) f = kFlagSpace;
    if (c == '\r' || c == '\n') f = kFlagSpace | kFlagNewline;
    t.byte[c] = f;
  }
  for (int c = 128; c < 256; ++c) t.byte[c] = kFlagMultiByte;
  for (int k = 0; k < 30; ++k) t.category[k] = category_flags(k);
  return t;
}

inline constexpr FlagTables kFlagTables = make_flag_tables();

}  // namespace detail

// Flags of a byte that is its own character, or kFlagMultiByte.
inline uint32_t byte_flags(uint8_t b) { return detail::kFlagTables.byte[b]; }

inline uint32_t char_flags(uint32_t cp) {
  if (cp < 0x80) return detail::kFlagTables.byte[cp];
  uint32_t f = detail::kFlagTables.category[category_inline(cp)];
  if (cp == 0x85) f |= kFlagSpace;  // the one non-ASCII White_Space control
  return f;
}

// Flags of the character at p (p < end) and its byte length.
inline uint32_t flags_at(const uint8_t* p, const uint8_t* end,
                         int32_t* len_out) {
  const uint32_t f = detail::kFlagTables.byte[p[0]];
  if (!(f & kFlagMultiByte)) {
    *len_out = 1;
    return f;
  }
  return char_flags(decode_char_inline(p, end, len_out));
}

// A byte that may start an over-long form of an ASCII character below 0x40
// (apostrophe, space, CR, LF, slash), which decode_char accepts.
inline bool overlong_lead(uint8_t b) { return b == 0xC0 || b == 0xE0 || b == 0xF0; }

// Byte length of the contraction suffix at p, or 0: an apostrophe U+0027 and
// s t m d re ve ll, matched on decoded characters without regard to case as
// Unicode simple case folding does, so the long s U+017F counts as s.
inline int32_t contraction_len_inline(const uint8_t* p, const uint8_t* end) {
  if (p >= end) return 0;
  int32_t a, l1, l2;
  if (decode_char_inline(p, end, &a) != '\'') return 0;
  const uint8_t* q = p + a;
  if (q >= end) return 0;
  const uint32_t c1 = decode_char_inline(q, end, &l1);
  // Folds ASCII capitals onto small letters and nothing else onto a letter.
  const uint32_t c = c1 < 0x80 ? (c1 | 0x20) : (c1 == 0x17F ? 's' : 0);
  if (c == 's' || c == 't' || c == 'm' || c == 'd') return a + l1;
  if (c != 'r' && c != 'v' && c != 'l') return 0;
  q += l1;
  if (q >= end) return 0;
  const uint32_t c2 = decode_char_inline(q, end, &l2);
  const uint32_t want = c == 'l' ? 'l' : 'e';
  return c2 < 0x80 && (c2 | 0x20) == want ? a + l1 + l2 : 0;
}

}  // namespace quillon
