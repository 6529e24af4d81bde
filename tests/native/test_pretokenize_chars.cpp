// Character decoding, the category table, the whitespace set, contraction
// suffixes, and the splitters' internal flag word.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pretokenize/ascii_runs.h"
#include "pretokenize/char_classes.h"
#include "pretokenize/char_scan.h"
#include "pretokenize/utf8_char.h"

namespace quillon {
namespace {

// Checks the character layer from the bottom up: decoding, then categories, classes and
// whitespace, then the flag word derived from them, and last the ASCII run scanner measured
// against the flags. Because later tests take their expected values from operations that earlier
// ones check, a failure low down can bring others with it, and the lowest one is the place to
// start. The sweeps over code points mostly run to 0x1FFFFF, the largest value a four-byte
// sequence can decode to. The larger comparisons count all mismatches but report just the first
// five.
struct Decoded {
  uint32_t value;
  int32_t len;
  bool operator==(const Decoded&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Decoded.
// The character A is printed as U+0041/1.
void PrintTo(const Decoded& d, std::ostream* os) {
  char buf[32];
  snprintf(buf, sizeof buf, "U+%04X/%d", d.value, d.len);
  *os << buf;
}

std::vector<Decoded> decode_all(const std::string& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  std::vector<Decoded> out;
  while (p < end) {
    Decoded d;
    d.value = decode_char(p, end, &d.len);
    out.push_back(d);
    // The walk relies on a length of at least 1 for any byte. A lead byte without its continuation
    // has length 1, so the bytes after it are decoded afresh: E2 28 A1 gives E2, then '(', then
    // A1.
    p += d.len;
  }
  return out;
}

TEST(PretokenizeChars, DecodeCharIsLenient) {
  struct Case {
    std::string bytes;
    std::vector<Decoded> chars;
  };
  // A well-formed sequence contributes its payload bits: C3 A9 is 3 * 64 + 0x29 = 0xE9. A byte
  // that starts no complete sequence stands for its own value. The same arithmetic runs on beyond
  // Unicode, so F4 90 80 80 becomes 0x110000 with length 4.
  const Case cases[] = {
      {"A", {{0x41, 1}}},
      {"\xC3\xA9", {{0xE9, 2}}},
      {"\xC3", {{0xC3, 1}}},  // cut short by the end
      {"\xC3(", {{0xC3, 1}, {'(', 1}}},
      {"\xE2\x80", {{0xE2, 1}, {0x80, 1}}},
      {"\xE2\x80\x99", {{0x2019, 3}}},
      {"\xE4\xB8\xAD", {{0x4E2D, 3}}},
      {"\xF0\x9F\x98\x80", {{0x1F600, 4}}},
      {"\xF0\x9F\x98", {{0xF0, 1}, {0x9F, 1}, {0x98, 1}}},
      {"\xC0\x80", {{0, 2}}},  // overlong forms are not rejected
      {"\xE0\x80\x80", {{0, 3}}},
      {"\xF0\x80\x80\x80", {{0, 4}}},
      {"\xED\xA0\x80", {{0xD800, 3}}},  // nor surrogates
      {"\xF4\x8F\xBF\xBF", {{0x10FFFF, 4}}},
      {"\xF4\x90\x80\x80", {{0x110000, 4}}},  // nor values above U+10FFFF
      {"\xF7\xBF\xBF\xBF", {{0x1FFFFF, 4}}},
      {"\xF8\x80", {{0xF8, 1}, {0x80, 1}}},  // no 5-byte forms
      {"\xFF", {{0xFF, 1}}},
      {"\x85\xA0", {{0x85, 1}, {0xA0, 1}}},  // stray continuation bytes
      {"\xE2\x28\xA1", {{0xE2, 1}, {'(', 1}, {0xA1, 1}}},
      {std::string("\xC3\0", 2), {{0xC3, 1}, {0, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_all(c.bytes), c.chars) << c.bytes;
}

TEST(PretokenizeChars, CategoriesAndClasses) {
  struct Case {
    uint32_t cp;
    GeneralCategory category;
    CharClass cls;
  };
  // The class is coarser than the category, and neither settles whitespace: '\n' is Cc and so in
  // class C, though is_space_char accepts it. The last rows need an answer for values past the end
  // of Unicode, which must come out as unassigned.
  const Case cases[] = {
      {'A', kLu, kClassL},       {'z', kLl, kClassL},      {'5', kNd, kClassN},
      {' ', kZs, kClassZ},       {'\n', kCc, kClassC},     {'\'', kPo, kClassP},
      {0x01C5, kLt, kClassL},    {0x02B0, kLm, kClassL},   {0x4E2D, kLo, kClassL},
      {0x0301, kMn, kClassM},    {0x0903, kMc, kClassM},   {0x20DD, kMe, kClassM},
      {0x2167, kNl, kClassN},    {0x00BD, kNo, kClassN},   {0x2019, kPf, kClassP},
      {0x00D7, kSm, kClassS},    {0x1F600, kSo, kClassS},  {0x2028, kZl, kClassZ},
      {0x2029, kZp, kClassZ},    {0x180E, kCf, kClassC},   {0x200B, kCf, kClassC},
      {0xD800, kCs, kClassC},    {0xE000, kCo, kClassC},   {0x0897, kMn, kClassM},
      {0x1C89, kLu, kClassL},    {0x323B0, kCn, kClassC},  {0x10FFFF, kCn, kClassC},
      {0x110000, kCn, kClassC},  {0x1FFFFF, kCn, kClassC}, {0xFFFFFFFF, kCn, kClassC},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(char_category(c.cp), c.category) << std::hex << c.cp;
    EXPECT_EQ(char_class(c.cp), c.cls) << std::hex << c.cp;
  }
}

// Every code point against an independent reading of the UCD file.
TEST(PretokenizeChars, TableMatchesUnicodeData) {
  // The order must be that of the GeneralCategory enumerators, because the index found here is
  // stored and compared with char_category directly.
  static const char* kNames[30] = {"Cc", "Cf", "Cn", "Co", "Cs", "Ll", "Lm", "Lo",
                                   "Lt", "Lu", "Mc", "Me", "Mn", "Nd", "Nl", "No",
                                   "Pc", "Pd", "Pe", "Pf", "Pi", "Po", "Ps", "Sc",
                                   "Sk", "Sm", "So", "Zl", "Zp", "Zs"};
  const std::string path =
      std::string(QUILLON_TEST_DATA) + "/../../data/DerivedGeneralCategory-16.0.0.txt";
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr) << path;
  // Starts as Cn, so code points that the file doesn't list are expected to be unassigned.
  std::vector<uint8_t> expected(0x110000, kCn);
  char line[512];
  int ranges = 0;
  while (fgets(line, sizeof line, f)) {
    unsigned first, last;
    char name[8];
    // A line holds a range or a single code point. On a single one the first format stops after
    // one value, and the second then reads it as a range of one. Comments and blank lines match
    // neither and are passed over.
    if (sscanf(line, "%x..%x ; %2s", &first, &last, name) != 3) {
      if (sscanf(line, "%x ; %2s", &first, name) != 2) continue;
      last = first;
    }
    int k = 0;
    while (k < 30 && strcmp(kNames[k], name) != 0) ++k;
    // An unknown name leaves k at 30, which would be stored as a category that doesn't exist.
    ASSERT_LT(k, 30) << line;
    for (unsigned cp = first; cp <= last; ++cp) expected[cp] = static_cast<uint8_t>(k);
    ++ranges;
  }
  fclose(f);
  // Guards the parser itself: lines in a form it can't read are skipped silently and would show up
  // here as a lower count.
  EXPECT_EQ(ranges, 4099);  // lines of the 16.0.0 file
  int wrong = 0;
  for (uint32_t cp = 0; cp < 0x110000; ++cp)
    if (char_category(cp) != expected[cp] && ++wrong <= 5) ADD_FAILURE() << std::hex << cp;
  EXPECT_EQ(wrong, 0);
}

TEST(PretokenizeChars, WhitespaceIsUnicodeWhiteSpace) {
  const std::vector<uint32_t> expected = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<uint32_t> found;
  // Candidates are collected in rising order, so the expected list must be sorted for the vectors
  // to be equal.
  for (uint32_t cp = 0; cp <= 0x1FFFFF; ++cp)
    if (is_space_char(cp)) found.push_back(cp);
  EXPECT_EQ(found, expected);
  // Three invisible characters that are easily taken for blanks but lie outside the set.
  EXPECT_FALSE(is_space_char(0x180E));
  EXPECT_FALSE(is_space_char(0x200B));
  EXPECT_FALSE(is_space_char(0xFEFF));
}

// The flag word the splitters use must say what the public operations say.
TEST(PretokenizeChars, FlagsAgreeWithClasses) {
  int wrong = 0;
  for (uint32_t cp = 0; cp <= 0x1FFFFF; ++cp) {
    const GeneralCategory k = char_category(cp);
    const CharClass c = char_class(cp);
    const bool mark = c == kClassM;
    uint32_t want = 0;
    if (c == kClassL) want |= kFlagLetter;
    if (c == kClassN) want |= kFlagNumber;
    if (mark) want |= kFlagMark;
    if (is_space_char(cp)) want |= kFlagSpace;
    if (cp == '\r' || cp == '\n') want |= kFlagNewline;
    // Lm, Lo and marks count as both upper and lower, so they can continue either kind of run,
    // whereas Ll is lower only and Lu and Lt are upper only. U+4E2D (Lo) thus carries letter,
    // upper and lower, and U+0301 (Mn) carries mark, upper and lower but not letter.
    if (k == kLu || k == kLt || k == kLm || k == kLo || mark) want |= kFlagUpper;
    if (k == kLl || k == kLm || k == kLo || mark) want |= kFlagLower;
    // The whole word is compared, so a surplus bit is as wrong as an absent one.
    if (char_flags(cp) != want && ++wrong <= 5) ADD_FAILURE() << std::hex << cp;
  }
  EXPECT_EQ(wrong, 0);
}

// The block scanners' byte classes must be the flags' classes on ASCII and
// take no byte from 0x80 on, at every offset inside and across blocks.
template <class K>
void check_ascii_class(uint32_t mask, uint32_t want, const char* name) {
  for (int b = 0; b < 256; ++b) {
    // A byte is in the class when its flags under the mask equal want. With want equal to the mask
    // the flag must be set; with want 0 none of the masked flags may be.
    const bool in = b < 0x80 && (char_flags(static_cast<uint32_t>(b)) & mask) == want;
    ASSERT_EQ(K::test(static_cast<uint8_t>(b)), in) << name << " " << b;
    for (int run = 0; run <= 40; run += 5) {
      std::vector<uint8_t> buf(48, static_cast<uint8_t>(b));
      // For a byte of the class the run is ended by 0x80, which no class takes. For other bytes
      // the whole buffer holds the byte itself and the expected run is empty.
      const uint8_t stop = in ? 0x80 : static_cast<uint8_t>(b);
      for (size_t i = static_cast<size_t>(run); i < buf.size(); ++i) buf[i] = stop;
      const uint64_t want_end = in ? static_cast<uint64_t>(run) : 0;
      ASSERT_EQ(ascii_run<K>(buf.data(), buf.size(), 0), want_end) << name << " " << b;
      // Here the length ends inside the run, so the scan must stop there although more bytes of
      // the class follow. With run = 15 the first call must give 15 and this one 7.
      ASSERT_EQ(ascii_run<K>(buf.data(), static_cast<uint64_t>(run / 2), 0),
                in ? static_cast<uint64_t>(run / 2) : 0)
          << name << " " << b;
    }
  }
}

TEST(PretokenizeChars, AsciiRunClassesAgreeWithFlags) {
  check_ascii_class<ascii::Letter>(kFlagLetter, kFlagLetter, "letter");
  check_ascii_class<ascii::Upper>(kFlagUpper, kFlagUpper, "upper");
  check_ascii_class<ascii::Lower>(kFlagLower, kFlagLower, "lower");
  check_ascii_class<ascii::Space>(kFlagSpace, kFlagSpace, "space");
  // This class is defined by absence: neither letter, number nor space, which takes in signs and
  // also control bytes such as NUL.
  check_ascii_class<ascii::Other>(kFlagLetter | kFlagNumber | kFlagSpace, 0, "other");
}

TEST(PretokenizeChars, ContractionLen) {
  struct Case {
    std::string bytes;
    int32_t len;
  };
  // Lengths are in bytes, with 0 for no contraction, and what follows a suffix doesn't matter:
  // "'sa" gives 2. In the over-long rows C1 8C decodes to 0x4C, the letter L, so an apostrophe and
  // two of them make 1 + 2 + 2 = 5. The byte 0x13 differs from 's' only in the bits 0x60, so
  // folding by setting bits without a check for letters would accept it.
  const Case cases[] = {
      {"'s", 2},   {"'S", 2},     {"'t", 2},      {"'m", 2},       {"'D", 2},
      {"'re", 3},  {"'VE", 3},    {"'Ll", 3},     {"'sa", 2},      {"'ll", 3},
      {"'l", 0},   {"'lx", 0},    {"'r", 0},      {"'rx", 0},      {"'x", 0},
      {"'", 0},    {"", 0},       {"s", 0},       {"''s", 0},      {" 's", 0},
      {"'\xC5\xBF", 3},    // the long s folds to s
      {"'\xC5", 0},        {"'\xC5\xBE", 0},
      {"\xE2\x80\x99s", 0},        // U+2019 begins no contraction
      {"\xE2\x80\x99" "d", 0},     {"\xE2\x80\x99ll", 0},      {"\xE2\x80\x99", 0},
      {"'\xE2\x80\x99", 0},        {"'\x53", 2},  // 0x53 is S
      {"'\x13", 0},                {"'\x4C\x0C", 0},  // no non-letter folds to a letter
      // On decoded characters: over-long forms stand for what they decode to.
      {"\xC0\xA7s", 3},           {"'\xC1\xB3", 3},     {"'\xC1\x8C\xC1\x8C", 5},
      {"\xE0\x80\xA7" "d", 4},     {"\xC0\xA7", 0},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(contraction_len(p, p + c.bytes.size()), c.len) << c.bytes;
  }
}

}  // namespace
}  // namespace quillon
