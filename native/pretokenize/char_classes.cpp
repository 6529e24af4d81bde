#include "pretokenize/char_classes.h"

#include "pretokenize/char_scan.h"

namespace quillon {

namespace {

constexpr CharClass kCategoryClass[30] = {
    kClassC, kClassC, kClassC, kClassC, kClassC,  // Cc Cf Cn Co Cs
    kClassL, kClassL, kClassL, kClassL, kClassL,  // Ll Lm Lo Lt Lu
    kClassM, kClassM, kClassM,                    // Mc Me Mn
    kClassN, kClassN, kClassN,                    // Nd Nl No
    kClassP, kClassP, kClassP, kClassP, kClassP, kClassP, kClassP,  // Pc..Ps
    kClassS, kClassS, kClassS, kClassS,  // Sc Sk Sm So
    kClassZ, kClassZ, kClassZ,           // Zl Zp Zs
};

}  // namespace

GeneralCategory char_category(uint32_t cp) { return category_inline(cp); }

CharClass char_class(uint32_t cp) { return kCategoryClass[category_inline(cp)]; }

bool is_space_char(uint32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  if (cp < 0x1680) return cp == 0x85 || cp == 0xA0;
  if (cp < 0x2000) return cp == 0x1680;
  if (cp <= 0x200A) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace quillon
