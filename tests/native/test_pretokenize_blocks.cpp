// The batch splitters (64-byte blocks on SSE2 and AVX2) against the scalar
// splitters piece by piece, on texts made to put every construct at every
// offset of a block: runs across block ends, apostrophes at a block's last
// bytes, line breaks, digit runs of every length, multi-byte characters.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pretokenize/split_batch.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/splitters.h"

namespace quillon {
namespace {

// Compares two ways of finding piece ends: scalar_ends steps through a text one match at a time,
// while batch_ends takes the ends from a splitter's batch function, several per call. The tests
// build texts in different ways and hand each one to expect_same, which runs both over the text
// for the forms that forms() finds and stops at the first difference. A failed assertion leaves
// only expect_same, so the tests ask HasFatalFailure after their calls. The last test asks the
// lookup functions directly which forms exist.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Piece ends of the scalar splitter, one call per piece.
std::vector<uint64_t> scalar_ends(SplitFn split, const std::string& text) {
  std::vector<uint64_t> ends;
  uint64_t pos = 0;
  PieceMatch m;
  while (pos < text.size() && split(bytes(text), text.size(), pos, &m)) {
    uint64_t e = m.end;
    // The flag means that the match's last character belongs to the next piece. In "a  b" the
    // match at 1 ends at 3 with the flag set, so the piece ends at 2 and the next one starts on
    // the second space. The step back is a whole character, since whitespace can take several
    // bytes.
    if (m.hold_back_last && e > m.start) e = last_char_start(bytes(text), m.start, e);
    ends.push_back(e);
    pos = e;
  }
  return ends;
}

std::vector<uint64_t> batch_ends(const Splitter& splitter, const std::string& text) {
  // The text alone in its allocation, so that the address sanitizer sees
  // any read past its end.
  std::vector<uint8_t> copy(text.begin(), text.end());
  // For an empty text the loop below never runs, so the null pointer is not handed to the batch
  // function.
  const uint8_t* t = copy.empty() ? nullptr : copy.data();
  std::vector<uint64_t> ends;
  uint64_t pos = 0;
  uint64_t buffer[kBatchRoom];
  while (pos < text.size()) {
    const uint32_t k = splitter.batch(splitter.state, t, text.size(), pos, buffer);
    // A batch of 0 would leave pos where it is and the loop would never end. ADD_FAILURE records
    // the failure but does not leave the function, so the break has to.
    if (k == 0 || k > kBatchMax) {
      ADD_FAILURE() << "batch of " << k << " at " << pos;
      break;
    }
    for (uint32_t i = 0; i < k; ++i) {
      // pos moves with each accepted end, so this compares an end with the one before it, also
      // across two batches. Ends must rise strictly and stay within the text.
      if (buffer[i] <= pos || buffer[i] > text.size()) {
        ADD_FAILURE() << "end " << buffer[i] << " after " << pos;
        return ends;
      }
      ends.push_back(buffer[i]);
      pos = buffer[i];
    }
  }
  return ends;
}

// These serve both as the scalar reference and as the key by which splitter_on finds a form. A
// splitter added here also needs a name in forms(), whose last branch calls whatever is left
// "o200k".
const SplitFn kBlockSplitters[] = {split_cl100k, split_cl100k_end_run, split_cl100k_digits,
                                   split_o200k,  split_gpt2,           split_gpt2_digits};

// One comparison to make: split gives the expected ends and splitter the ends under test. The two
// strings only label a failure.
struct Form {
  const char* isa;
  SplitFn split;
  const char* name;
  Splitter splitter;
};

// Pairs each instruction set with each splitter, at most 3 x 6 = 18 forms. A pair that splitter_on
// refuses is left out, so the number of comparisons depends on what it accepts; BlockFormsExist is
// the test that demands certain forms.
std::vector<Form> forms() {
  std::vector<Form> out;
  for (const char* isa : {"scalar", "sse2", "avx2"})
    for (SplitFn split : kBlockSplitters) {
      Splitter splitter;
      const char* name = split == split_cl100k           ? "cl100k"
                         : split == split_cl100k_end_run ? "cl100k end run"
                         : split == split_cl100k_digits  ? "cl100k digits"
                         : split == split_gpt2           ? "gpt2"
                         : split == split_gpt2_digits    ? "gpt2 digits"
                                                         : "o200k";
      if (splitter_on(split, isa, &splitter)) out.push_back({isa, split, name, splitter});
    }
  return out;
}

// Keeps printable ASCII and writes other bytes as hex, a line break as \x0A. The backslash is
// written as hex too (\x5C), so an escape in the output cannot be mistaken for text.
std::string shown(const std::string& text) {
  std::string out;
  // The unsigned type matters: a negative char would be widened with its sign and print as
  // FFFFFF85 instead of 85.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

void expect_same(const std::string& text) {
  for (const Form& f : forms()) {
    const std::vector<uint64_t> want = scalar_ends(f.split, text);
    const std::vector<uint64_t> got = batch_ends(f.splitter, text);
    ASSERT_EQ(got, want) << f.isa << " " << f.name << " \"" << shown(text) << "\"";
  }
}

// Constructs whose pieces depend on the bytes around them.
const std::vector<std::string>& constructs() {
  // Some literals are split in two, as in "\x81" "b", because a hex escape takes in every hex
  // digit after it and would swallow the b. The string with a NUL gives its length, as it would
  // otherwise end at the NUL.
  static const std::vector<std::string> items = {
      "'s", "'S", "'t", "'re", "'RE", "'rE", "'ve", "'ll", "'LL", "'m", "'d", "'r", "'l", "'v",
      "'x", "''s", " 's", "don't", "DON'T", "we're", "we'rex", "they'll", "it's's", "x'sa",
      "'\xC5\xBF", "x'\xC5\xBF", "'r\xC1\xA5", "'\xC0\xA7", "\xC0\xA7s",
      "a  b", "a   b", "  \n\n x", "\n \n", "\n \n\t#", " \r\n \r\n  x", "\r\n\r\n", " \r\n",
      "!\n", "!\r\n", "!!!\r\n/y", "!\n/x", "!\n/!\n/!", "a/\nb", "ab://cd", "x  y  ", "\t",
      " !x", " !!x", "!x", "$100", "1234567", "12345678901234567890", "a1b22c333",
      "helloWorld", "XMLParser", "abcDEF", "ABCdef", "aBcD", " \x0B\x0C x",
      "\xE2\x80\x99s", "caf\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87" "abc",
      "\xC2\xA0x", "\xC2\x85", "\xC0\xA0", "\xC0\x8A", "\xC0\xAF", "\x85", "\xFF", "\xC3",
      "\xE1\x80", std::string("\0x", 2), "\x7F", "\x1F", "a\xCC\x81" "b", "\xCC\x81!",
      // Marks behind letters, digits, whitespace, punctuation and contractions.
      "\xE0\xA4\x95\xE0\xA4\xBE\xE0\xA4\x95", "\xE0\xA4\xBE\xE0\xA4\xBE\xE0\xA4\x95",
      "!\xE0\xA4\xBE\xE0\xA4\x95", "!!\xE0\xA4\xBE\xE0\xA4\x95", " !\xCC\x81x", "1\xCC\x81",
      " \xCC\x81" "A", "\n\xCC\x81\xCC\x81", "A\xCC\x81" "b", "\xCC\x81" "Ab", "it's\xCC\x81",
      "\xE2\x80\x94\xCC\x81" "a", "x.\xCC\x81.\xCC\x81y", "\xE4\xB8\xAD\xCC\x81" "A",
      // Caseless letters and marks behind small letters, capitals or nothing.
      "e\xCC\x81" "Ab", "ka\xCA\xBC" "a", "ka\xCA\xBC" "A", "ab\xCC\x81\xCC\x81" "Cd",
      "AB\xE0\xA4\x95" "Cd", "AB\xE0\xA4\x95" "d", "\xCA\xBB" "okina", "x's\xCA\xBC" "b",
      "\xC3\xA9\xE4\xB8\xAD" "A\xE4\xB8\xAD" "b",
  };
  return items;
}

TEST(PretokenizeBlocks, EveryConstructAtEveryOffset) {
  const std::string fillers[] = {"a", "Ab", " ", "!", "1", "\n", "ab ", "a.", "  "};
  for (const std::string& item : constructs()) {
    for (const std::string& fill : fillers) {
      std::string lead;
      // The lead grows to just under 140 bytes, more than two blocks. One-byte fillers put the
      // item at each offset from 0 to 139, two-byte ones at the even offsets.
      while (lead.size() < 140) {
        // What follows can change the item's pieces: nothing, a space, a letter that may complete
        // a contraction, a line break, or a letter run longer than a block.
        for (const std::string& tail : {std::string(), std::string(" x"), std::string("s"),
                                        std::string("\n"), std::string(70, 'q')}) {
          expect_same(lead + item + tail);
          if (HasFatalFailure()) return;
        }
        lead += fill;
      }
    }
  }
}

TEST(PretokenizeBlocks, RunsOfEveryLength) {
  const std::string units[] = {"1", " ", "\n", "\r\n", "a", "A", "!", "/", "\t", " \n", "'"};
  for (const std::string& unit : units) {
    for (int offset = 0; offset < 66; ++offset) {
      for (int count = 1; count <= 70; ++count) {
        std::string text(static_cast<size_t>(offset), 'x');
        text[0] = ' ';
        for (int i = 0; i < count; ++i) text += unit;
        expect_same(text);
        // The same run can be cut differently by what follows: spaces at the end of the text stay
        // one piece, but before a letter the last space goes to the next piece.
        expect_same(text + "a");
        expect_same(text + "!");
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(PretokenizeBlocks, GeneratedTexts) {
  // Short atoms of every class, so that each block holds many decisions.
  const std::vector<std::string> atoms = {
      "a", "b", "s", "t", "e", "r", "l", "v", "m", "d", "S", "E", "L", "Q", "'", "'", " ", " ",
      "  ", "\t", "\n", "\r", "\r\n", "\x0B", "1", "23", "456", "!", ".", ",", "/", "//", "$",
      "-", std::string("\0", 1), "\x7F", "\xC3\xA9", "\xE2\x80\x99", "\xE4\xB8\xAD", "\xC0\xA7",
      "\xC0\xA0", "\xC0\x8A", "\x85", "\xC2\xA0", "\xCC\x81", "\xF0\x9F\x98\x80", "\xFF",
      "hello", "World", " the", " of", "don't", "I'm", "\n\n", "    ", "): ", "0x1F",
      "\xC5\xBF", "\xC3\x89", "\xCF\x89", "\xD0\x96", "\xD0\xB6", "\xC7\x85", "\xCA\xB0",
      "\xC2\xAA", "\xD7\xA9", "\xE3\x81\x82", "\xE0\xA4\x95", "\xE0\xA4\xBE", "\xEF\xBC\x8C",
      "\xC3", "\xA9", "\xE4\xB8", "\xE0\x83\xA9", "\xED\xA0\x80", "\xC1\xA5",
  };
  // The fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 rng(2024);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 120);
    // Mostly ASCII: one text in four has multi-byte characters.
    const bool wide = rng() % 4 == 0;
    for (int i = 0; i < n; ++i) {
      const std::string& a = atoms[rng() % atoms.size()];
      // The atom is skipped and not drawn again, so a text without wide atoms can have fewer than
      // n atoms, or none at all.
      if (!wide && static_cast<unsigned char>(a[0]) >= 0x80) continue;
      text += a;
    }
    expect_same(text);
    if (HasFatalFailure()) return;
  }
}

// The multilingual sample, whole and in slices that start anywhere, also
// inside a character.
TEST(PretokenizeBlocks, MultilingualText) {
  std::ifstream in(QUILLON_TEST_DATA "/udhr_sample.jsonl", std::ios::binary);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    // A rough unescaping, not a JSON parser: quotes are dropped, \n, \t and \r become their
    // characters, and other escapes keep just the character after the backslash. Braces and keys
    // stay in the text.
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char e = line[++i];
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      } else if (line[i] != '"') {
        text += line[i];
      }
    }
    text += '\n';
  }
  // Stops the test when the file is missing or short. It also keeps the modulus by text.size()
  // below from being zero.
  ASSERT_GT(text.size(), 100000u);
  expect_same(text);
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    // The start is below the size, as substr requires, and a length that runs past the end is cut
    // there.
    expect_same(text.substr(rng() % text.size(), rng() % 300));
    if (HasFatalFailure()) return;
  }
}

TEST(PretokenizeBlocks, RandomBytes) {
  std::mt19937 rng(99);
  const std::string alphabet = "aAsStTrReElLvVmMdDxX09 \t\n\r\x0B'/!.\xC0\xA7\x85";
  for (int round = 0; round < 20000; ++round) {
    std::string text(1 + rng() % 200, ' ');
    // About one byte in 16 can have any value; the rest come from the alphabet, so that
    // contractions, digits and line breaks still turn up often.
    for (char& c : text) c = rng() % 16 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    expect_same(text);
    if (HasFatalFailure()) return;
  }
}

TEST(PretokenizeBlocks, BlockFormsExist) {
  // The hand-written splitters of patterns have block forms of at least SSE2
  // on x86.
  Splitter splitter;
  EXPECT_TRUE(splitter_on(split_cl100k, "scalar", &splitter));
#if defined(QUILLON_BLOCK_CUTTERS)
  for (SplitFn split : kBlockSplitters) {
    EXPECT_TRUE(splitter_on(split, "sse2", &splitter));
  }
  // The two splitters cut differently, so the lookup must not give them the same batch function.
  EXPECT_NE(splitter_of(split_cl100k).batch, splitter_of(split_gpt2).batch);
#endif
  // A splitter without a block form must be refused, not given some other form.
  EXPECT_FALSE(splitter_on(split_whole, "sse2", &splitter));
}

}  // namespace
}  // namespace quillon
