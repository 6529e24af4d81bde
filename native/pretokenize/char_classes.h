// Unicode general categories (UCD 16.0.0) and the whitespace set.
#pragma once

#include <cstdint>

namespace quillon {

// Numbered in alphabetical order of the two-letter abbreviations.
enum GeneralCategory : uint8_t {
  kCc, kCf, kCn, kCo, kCs, kLl, kLm, kLo, kLt, kLu, kMc, kMe, kMn, kNd, kNl,
  kNo, kPc, kPd, kPe, kPf, kPi, kPo, kPs, kSc, kSk, kSm, kSo, kZl, kZp, kZs,
};

enum CharClass : uint8_t {
  kClassC, kClassL, kClassM, kClassN, kClassP, kClassS, kClassZ,
};

// Category of any decoded value; values above U+10FFFF are Cn.
GeneralCategory char_category(uint32_t cp);
CharClass char_class(uint32_t cp);
// Unicode's White_Space property (25 code points).
bool is_space_char(uint32_t cp);

}  // namespace quillon
