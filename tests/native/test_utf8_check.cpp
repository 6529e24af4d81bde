// The UTF-8 check against a decoder written from RFC 3629's definition: every
// pair of bytes and every three-byte and four-byte lead with its second byte,
// at each position around the AVX2 kernel's 32-byte steps, and random texts
// of valid characters with bytes changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "tokenize/utf8_check.h"

namespace quillon {
namespace {

// The offset of the first byte that does not begin a valid character, by code
// points: a lead gives the length, the value must need that length, and it
// must be a scalar value (not a surrogate, at most U+10FFFF).
uint64_t reference_prefix(const std::string& s) {
  uint64_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<uint8_t>(s[i]);
    uint64_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                    : (lead >> 3) == 0x1E ? 4 : 0;
    if (size == 0 || i + size > s.size()) return i;
    uint32_t value = size == 1 ? lead : lead & (0xFF >> (size + 1));
    for (uint64_t k = 1; k < size; ++k) {
      const auto next = static_cast<uint8_t>(s[i + k]);
      if ((next & 0xC0) != 0x80) return i;
      value = (value << 6) | (next & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[size] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return i;
    i += size;
  }
  return s.size();
}

uint64_t check(const std::string& s) {
  return utf8_valid_prefix(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

uint64_t scalar(const std::string& s) {
  return utf8_valid_prefix_scalar(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Utf8Check, EveryShortSequenceAtEveryPlaceOfAStep) {
  for (uint32_t a = 0x80; a < 0x100; ++a) {
    for (uint32_t b = 0; b < 0x100; ++b) {
      for (uint32_t c : {0x80u, 0xBFu, 0x41u, 0xC3u}) {
        for (uint32_t d : {0x80u, 0x41u}) {
          const std::string sequence = {static_cast<char>(a), static_cast<char>(b),
                                        static_cast<char>(c), static_cast<char>(d)};
          for (size_t at : {0u, 29u, 30u, 31u, 32u, 61u, 62u, 63u, 64u, 90u, 93u}) {
            for (size_t total : {size_t{96}, at + 4}) {
              std::string text(total, 'a');
              text.replace(at, 4, sequence);
              ASSERT_EQ(check(text), reference_prefix(text)) << a << " " << b << " " << at;
            }
          }
        }
      }
    }
  }
}

TEST(Utf8Check, RandomTextsWithBytesChanged) {
  std::mt19937 rng(7);
  const uint32_t ranges[][2] = {{0x20, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF},
                                {0x10000, 0x10FFFF}};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const uint32_t chars = rng() % 120;
    for (uint32_t k = 0; k < chars; ++k) {
      const auto& range = ranges[rng() % 5];
      const uint32_t cp = range[0] + rng() % (range[1] - range[0] + 1);
      if (cp < 0x80) {
        text.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        text += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
      } else if (cp < 0x10000) {
        text += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
      } else {
        text += {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
      }
    }
    for (uint32_t changes = round % 3; changes > 0 && !text.empty(); --changes) {
      text[rng() % text.size()] = static_cast<char>(rng());
    }
    if (round % 7 == 0 && !text.empty()) text.pop_back();  // may cut the last character
    ASSERT_EQ(check(text), reference_prefix(text)) << round;
    ASSERT_EQ(scalar(text), reference_prefix(text)) << round;
  }
}

}  // namespace
}  // namespace quillon
