// The two splitters: whole texts cut by the driver's piece loop, single calls,
// and the dispatching splitters against their alternatives tried in order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_models.h"
#include "pretokenize/char_classes.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/split_alternatives.h"
#include "pretokenize/splitters.h"
#include "pretokenize/utf8_char.h"

namespace quillon {
namespace {

using engine_test::encode_pieces_alone;
using engine_test::split_pieces;

// Checks the cl100k and o200k splitters in three ways: against tables of expected pieces, against
// PatternReference, and against the single alternatives tried in order. PatternReference decodes a
// text into characters and works out each match by trial. The tables go through it as well, so the
// reference is itself held to them. Random texts joined from fragments() feed the other two
// comparisons, the last of which starts a match at each byte position, also inside a character.
const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// The pieces stand in text order and together make up the whole text; an empty text has none.
struct PieceCase {
  std::string text;
  std::vector<std::string> pieces;
};

// Valid UTF-8 rows are the published pattern's own matches; the rest follow
// from decode_char (a stray byte is its Latin-1 character).
const PieceCase kCl100kCases[] = {
    {"Hello world", {"Hello", " world"}},
    {"  \n\n x", {"  \n\n", " x"}},
    {"123456", {"123", "456"}},
    {"1234567", {"123", "456", "7"}},
    {"don't", {"don", "'t"}},
    {"I'm HERE", {"I", "'m", " HERE"}},
    {"can't've", {"can", "'t", "'ve"}},
    {"'S'LL", {"'S", "'LL"}},
    {"x\u2019LL", {"x", "\u2019LL"}},
    {"it\u2019s", {"it", "\u2019s"}},
    {"don\u2019t", {"don", "\u2019t"}},
    {"'\u017Ft", {"'\u017F", "t"}},
    {"a  b", {"a", " ", " b"}},
    {"x  y  ", {"x", " ", " y", "  "}},
    {"   \u4E2D", {"  ", " \u4E2D"}},
    {"  \u00E9", {" ", " \u00E9"}},
    {" \u3000x", {" ", "\u3000x"}},
    {"Hello, world!\n\n", {"Hello", ",", " world", "!\n\n"}},
    {"\n \n", {"\n \n"}},
    {"\n \n\t#", {"\n \n", "\t", "#"}},
    {"\r\n\r\n", {"\r\n\r\n"}},
    {" \r\n", {" \r\n"}},
    {" ", {" "}},
    {"x!!!\r\n/y", {"x", "!!!\r\n", "/y"}},
    {"$100", {"$", "100"}},
    {"\u00BD\u00B2\u216B4", {"\u00BD\u00B2\u216B", "4"}},
    {"a\tb", {"a", "\tb"}},
    {" 's", {" '", "s"}},
    {"a\u0301b", {"a", "\u0301b"}},
    {"!!\u0301", {"!!\u0301"}},
    {"hello\u2028world", {"hello", "\u2028world"}},
    {"a\u180Eb", {"a", "\u180Eb"}},
    {"a \u180E b", {"a", " \u180E", " b"}},
    {"\u01C5a", {"\u01C5a"}},
    {"\u00A0\u00A0x", {"\u00A0", "\u00A0x"}},
    {"x\u0085\u0085", {"x", "\u0085\u0085"}},
    {"\u4E2DA ", {"\u4E2DA", " "}},
    {"\u4F7F\u7528API \u63A5\u53E3", {"\u4F7F\u7528API", " \u63A5\u53E3"}},
    {"", {}},
    // Malformed UTF-8.
    {"a\xE9" "b", {"a\xE9" "b"}},
    {" \x85x", {" ", "\x85x"}},  // the given-back stray byte is one character
    {"\xA0\xA0x", {"\xA0", "\xA0x"}},
    {" \x85\x85x", {" \x85", "\x85x"}},
    {"\xC0\xA0\xC0\xA0x", {"\xC0\xA0", "\xC0\xA0x"}},  // overlong spaces
    {"\xE2\x80", {"\xE2", "\x80"}},  // the letter U+00E2, the control U+0080
    {"x\xF4\x90\x80\x80y", {"x", "\xF4\x90\x80\x80y"}},  // above U+10FFFF: Cn
};

// Unlike in the table above, a contraction stays with its word, but just one of them: "can't've"
// gives "can't" and "'ve". Words are also cut where small letters turn to capitals, as in
// "helloWorld", while "XMLParser" stays whole because capitals may run on into small letters.
const PieceCase kO200kCases[] = {
    {"Hello world", {"Hello", " world"}},
    {"don't", {"don't"}},
    {"DON'T", {"DON'T"}},
    {"I'm HERE", {"I'm", " HERE"}},
    {"can't've", {"can't", "'ve"}},
    {"x\u2019LL", {"x", "\u2019LL"}},
    {"it\u2019s", {"it", "\u2019s"}},
    {"don\u2019t", {"don", "\u2019t"}},
    {"x'\u017Ft", {"x'\u017F", "t"}},
    {"helloWorld", {"hello", "World"}},
    {"abcDEF", {"abc", "DEF"}},
    {"ABCdef", {"ABCdef"}},
    {"XMLParser", {"XMLParser"}},
    {"HELLO world", {"HELLO", " world"}},
    {"\u4E2D\u6587abc", {"\u4E2D\u6587abc"}},
    {"\u4E2D\u6587ABC", {"\u4E2D\u6587", "ABC"}},
    {"\u4E2DA ", {"\u4E2D", "A", " "}},
    {"\u4F7F\u7528API \u63A5\u53E3", {"\u4F7F\u7528", "API", " \u63A5\u53E3"}},
    {"\u02B0A", {"\u02B0", "A"}},
    {"'hello", {"'hello"}},
    {"a\u0301b", {"a\u0301b"}},
    {"\u0301!", {"\u0301", "!"}},
    {"\u0301", {"\u0301"}},
    {"\u0301A", {"\u0301", "A"}},
    {"\u0301's", {"\u0301's"}},
    {" \u0301!", {" \u0301", "!"}},
    {"!!\u0301", {"!!\u0301"}},
    {"\u01C5a", {"\u01C5a"}},
    {"\u01C5", {"\u01C5"}},
    {"\u01C4\u01C5\u01C6", {"\u01C4\u01C5\u01C6"}},
    {"x\u180EY", {"x", "\u180EY"}},
    {"1234567", {"123", "456", "7"}},
    {"$100", {"$", "100"}},
    {"x!!!\r\n/y", {"x", "!!!\r\n/", "y"}},
    {"ab://cd", {"ab", "://", "cd"}},
    {"a  b", {"a", " ", " b"}},
    {"   \u4E2D", {"  ", " \u4E2D"}},
    {"  \u00E9", {" ", " \u00E9"}},
    {"  \n\n x", {"  \n\n", " x"}},
    {"\n \n", {"\n \n"}},
    {"\n \n\t#", {"\n \n", "\t", "#"}},
    {"\u00A0\u00A0x", {"\u00A0", "\u00A0x"}},
    {"", {}},
    // Malformed UTF-8.
    {"a\xE9" "b", {"a\xE9" "b"}},
    {" \x85x", {" ", "\x85x"}},
    {"\xA0\xA0x", {"\xA0", "\xA0x"}},
    {"\xC3", {"\xC3"}},
    {"x\xD7y", {"x", "\xD7y"}},  // U+00D7 is a symbol: the prefix of y
};

TEST(PretokenizeSplit, Cl100kPieces) {
  for (const PieceCase& c : kCl100kCases)
    EXPECT_EQ(split_pieces(split_cl100k, c.text), c.pieces) << c.text;
}

TEST(PretokenizeSplit, O200kPieces) {
  for (const PieceCase& c : kO200kCases)
    EXPECT_EQ(split_pieces(split_o200k, c.text), c.pieces) << c.text;
}

TEST(PretokenizeSplit, SingleCalls) {
  struct Case {
    SplitFn split;
    std::string text;
    uint64_t pos;
    bool found;
    PieceMatch match;
  };
  const Case cases[] = {
      {split_cl100k, "Hello world", 0, true, {0, 5, false}},
      {split_cl100k, "Hello world", 5, true, {5, 11, false}},
      {split_cl100k, "a  b", 1, true, {1, 3, true}},
      {split_cl100k, "  ", 0, true, {0, 2, false}},
      {split_cl100k, " 1", 0, true, {0, 1, false}},
      {split_cl100k, "'sa", 0, true, {0, 2, false}},
      {split_cl100k, "ab", 2, false, {}},
      {split_cl100k, "", 0, false, {}},
      {split_o200k, "a \u3000b", 1, true, {1, 5, true}},
      {split_o200k, "ab", 7, false, {}},
  };
  for (const Case& c : cases) {
    // The 99s are marks that no case expects as a result: when nothing is found they must still be
    // there, which shows that a failed call leaves the match alone.
    PieceMatch m{99, 99, true};
    EXPECT_EQ(c.split(bytes(c.text), c.text.size(), c.pos, &m), c.found) << c.text;
    const PieceMatch want = c.found ? c.match : PieceMatch{99, 99, true};  // untouched
    EXPECT_EQ(m.start, want.start) << c.text;
    EXPECT_EQ(m.end, want.end) << c.text;
    EXPECT_EQ(m.hold_back_last, want.hold_back_last) << c.text;
  }
}

// A direct reading of the two published patterns, with the backtracking of a
// regex engine done by brute force over the characters that decode_char
// yields: slow, and independent of the scanners' one-pass reasoning.
class PatternReference {
 public:
  // Turns the text into code points, so that the matchers below count in characters; starts_ leads
  // back to bytes.
  PatternReference(const std::string& text, bool o200k) : o200k_(o200k) {
    const uint8_t* p = bytes(text);
    const uint8_t* end = p + text.size();
    uint64_t at = 0;
    while (p + at < end) {
      int32_t len;
      const uint32_t cp = decode_char(p + at, end, &len);
      cps_.push_back(cp);
      starts_.push_back(at);
      at += static_cast<uint64_t>(len);
    }
    // One entry more than there are characters, so that a piece ending at the last character can
    // look up its end like the others.
    starts_.push_back(at);
  }

  // The loop relies on each match ending beyond i. It does: a letter, a number and whitespace each
  // have an alternative that takes them, and punct takes the rest.
  std::vector<std::string> pieces(const std::string& text) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < cps_.size();) {
      const size_t e = o200k_ ? match_o200k(i) : match_cl100k(i);
      out.push_back(text.substr(starts_[i], starts_[e] - starts_[i]));
      i = e;
    }
    return out;
  }

 private:
  size_t n() const { return cps_.size(); }
  GeneralCategory cat(size_t i) const { return char_category(cps_[i]); }
  bool letter(size_t i) const { return char_class(cps_[i]) == kClassL; }
  bool number(size_t i) const { return char_class(cps_[i]) == kClassN; }
  bool mark(size_t i) const { return char_class(cps_[i]) == kClassM; }
  bool space(size_t i) const { return is_space_char(cps_[i]); }
  bool crlf(size_t i) const { return cps_[i] == '\r' || cps_[i] == '\n'; }
  // The optional character before a word. It is wider than punctuation: spaces, tabs and marks
  // count too, and just line breaks, letters and numbers do not.
  bool prefix(size_t i) const { return !crlf(i) && !letter(i) && !number(i); }
  // Modifier letters, other letters and marks count as both upper and lower. Because the two sets
  // overlap, a greedy run of upper may take characters that lower needs, and match_o200k has to
  // try shorter runs.
  bool upper(size_t i) const {
    const GeneralCategory k = cat(i);
    return k == kLu || k == kLt || k == kLm || k == kLo || mark(i);
  }
  bool lower(size_t i) const {
    const GeneralCategory k = cat(i);
    return k == kLl || k == kLm || k == kLo || mark(i);
  }
  // Greedy: gives the index after the longest stretch from i that satisfies pred, or i itself when
  // there is none. i may equal n(), since the bound is tested before pred; most caps the length,
  // as for groups of three digits.
  template <class Pred>
  size_t run(size_t i, Pred pred, size_t most = SIZE_MAX) const {
    size_t k = i;
    while (k < n() && k - i < most && pred(k)) ++k;
    return k;
  }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d): the end, or i when none matches.
  size_t contraction(size_t i) const {
    // No suffix is the start of another, so at most one can match and their order does not matter.
    static const char* kSuffixes[] = {"s", "t", "re", "ve", "m", "ll", "d"};
    // match_o200k calls this with the end of a word, which may be the end of the text, so the
    // bound comes first. Returning i for no match lets it pass the result straight on.
    if (i >= n() || cps_[i] != '\'') return i;
    for (const char* s : kSuffixes) {
      size_t k = i + 1;
      for (const char* c = s; *c && k < n(); ++c, ++k) {
        uint32_t folded = cps_[k];
        if (folded >= 'A' && folded <= 'Z') folded += 32;
        if (folded == 0x17F) folded = 's';  // simple case folding
        if (folded != static_cast<uint32_t>(*c)) goto next;
      }
      // The inner loop also stops where the text ends, with the suffix half read. For "'l" one
      // character has matched where "ll" needs two, so the length has to be checked.
      if (k - i - 1 == strlen(s)) return k;
    next:;
    }
    return i;
  }

  // The whitespace alternatives, shared; 0 when none matches.
  size_t whitespace(size_t i) const {
    const size_t m = run(i, [&](size_t k) { return space(k); });
    // Backs off from the end of the whitespace to find its last line break. In "  \n\n x" the run
    // ends at 5; the tries at 5 and 4 find no line break, the one at 3 does, and the piece ends at
    // 4 with the space left over. The post-decrement makes m the first value tried and i the last.
    for (size_t e = m + 1; e-- > i;) {  // \s*[\r\n]+
      const size_t k = run(e, [&](size_t j) { return crlf(j); });
      if (k > e) return k;
    }
    // The piece must end at the text's end or before more whitespace, so a run before a word gives
    // up its last character: for "a  b" from 1, e = 3 fails on the b and e = 2 is taken.
    for (size_t e = m; e > i; --e)  // \s+(?!\S)
      if (e == n() || space(e)) return e;
    // Reached by a single whitespace character before something else, such as the space in " 1".
    // The 0 for no match cannot be confused with an end, which is at least 1.
    return m > i ? m : 0;  // \s+
  }

  // ' '?[^\s\p{L}\p{N}]+ then [\r\n]* (and '/' for o200k_base).
  size_t punct(size_t i) const {
    // The form with the space is tried first, as a greedy optional does. Only U+0020 counts as
    // that space.
    for (int with_space = 1; with_space >= 0; --with_space) {
      if (with_space && cps_[i] != ' ') continue;
      const size_t j = i + static_cast<size_t>(with_space);
      const size_t k =
          run(j, [&](size_t x) { return !space(x) && !letter(x) && !number(x); });
      // At least one character is needed before the line breaks. The slash makes the difference in
      // "x!!!\r\n/y": cl100k ends the piece after the line break and leaves "/y", o200k takes the
      // slash too and leaves "y".
      if (k > j)
        return run(k, [&](size_t x) { return crlf(x) || (o200k_ && cps_[x] == '/'); });
    }
    return 0;
  }

  size_t match_cl100k(size_t i) const {
    // Must come before the letters: an apostrophe is also a valid prefix, so "'sa" would otherwise
    // be one piece instead of "'s" and "a".
    if (size_t e = contraction(i); e > i) return e;
    for (int with_prefix = 1; with_prefix >= 0; --with_prefix) {
      if (with_prefix && !prefix(i)) continue;
      const size_t j = i + static_cast<size_t>(with_prefix);
      const size_t k = run(j, [&](size_t x) { return letter(x); });
      if (k > j) return k;
    }
    if (size_t k = run(i, [&](size_t x) { return number(x); }, 3); k > i) return k;
    if (size_t k = punct(i)) return k;
    return whitespace(i);
  }

  // There is no contraction alternative of its own here; a suffix is only taken at the end of a
  // word. An apostrophe at the start is an ordinary prefix, so "'hello" is one piece.
  size_t match_o200k(size_t i) const {
    auto up = [&](size_t x) { return upper(x); };
    auto low = [&](size_t x) { return lower(x); };
    for (int with_prefix = 1; with_prefix >= 0; --with_prefix) {  // U* W+
      if (with_prefix && !prefix(i)) continue;
      const size_t j = i + static_cast<size_t>(with_prefix);
      for (size_t u = run(j, up) + 1; u-- > j;) {
        const size_t k = run(u, low);
        if (k > u) return contraction(k);
      }
    }
    // Runs only after the loop above has failed with and without the prefix. That loop had already
    // tried the full upper run and found nothing lower behind it, so what matches here is the
    // upper run alone, as in "DEF".
    for (int with_prefix = 1; with_prefix >= 0; --with_prefix) {  // U+ W*
      if (with_prefix && !prefix(i)) continue;
      const size_t j = i + static_cast<size_t>(with_prefix);
      const size_t u = run(j, up);
      if (u > j) return contraction(run(u, low));
    }
    if (size_t k = run(i, [&](size_t x) { return number(x); }, 3); k > i) return k;
    if (size_t k = punct(i)) return k;
    return whitespace(i);
  }

  bool o200k_;
  std::vector<uint32_t> cps_;
  std::vector<uint64_t> starts_;
};

// Fragments of every kind: valid characters of each class, malformed and
// over-long sequences, and runs longer than the scanners' 16-byte blocks.
const std::vector<std::string>& fragments() {
  // Neighbouring fragments can join into something new: "\xC3" followed by "\xA0" is a valid
  // two-byte character. So the texts hold more kinds of sequences than the list shows.
  static const std::vector<std::string> atoms = {
      "a", "Z", "s", "t", "ll", "RE", "ve", "D", "'", "\u2019", "\u017F", " ",
      "  ", "\t", "\n", "\r", "\r\n", "\v", "\u0085", "\u00A0", "\u2028", "\u3000",
      "\u180E", "\u200B", "1", "\u00B2", "\u216B", "!", "/", "$", ".", "\u01C5",
      "\u02B0", "\u4E2D", "\u0301", "\u0903", "\u20DD", "\u00E9", "\u00C9",
      "\U0001F600", "\x85", "\xA0", "\xC3", "\xE2\x80", "\xF0\x9F", "\xFF",
      "\xC0\xA0", "\xC0\xA7", "\xE0\x80\xA7", "\xC1\x93", "\xC0\x8A", "\xC0\xAF",
      "\xF4\x90\x80\x80", "\xED\xA0\x80", std::string("\0", 1),
      "abcdefghijklmnopqrstu", "ABCDEFGHIJKLMNOPQRS", "Hellohellohellohello",
      "                 ", "\n\n\n \n  \n   \n    \n", "!!!!!!!!!!!!!!!!!!!!",
      "caf\u00E9", "CAF\u00C9"};
  return atoms;
}

// Joins between 1 and most fragments, so the text is not empty. The generator is taken by
// reference, so each call goes on from the last.
std::string random_text(std::mt19937& rng, int most) {
  const auto& atoms = fragments();
  std::string text;
  const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(most));
  for (int i = 0; i < n; ++i) text += atoms[rng() % atoms.size()];
  return text;
}

TEST(PretokenizeSplit, PiecesAreThoseOfThePatterns) {
  std::mt19937 rng(777);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(rng, 24);
    ASSERT_EQ(split_pieces(split_cl100k, text), PatternReference(text, false).pieces(text))
        << text;
    ASSERT_EQ(split_pieces(split_o200k, text), PatternReference(text, true).pieces(text))
        << text;
  }
  // The tables above, through the reference too.
  for (const PieceCase& c : kCl100kCases)
    EXPECT_EQ(PatternReference(c.text, false).pieces(c.text), c.pieces) << c.text;
  for (const PieceCase& c : kO200kCases)
    EXPECT_EQ(PatternReference(c.text, true).pieces(c.text), c.pieces) << c.text;
}

// The splitters dispatch on the first characters; tried in the pattern's
// order, the alternatives on their own must give the same piece at every
// position of any byte string.
bool ordered(const SplitFn* alternatives, int count, const uint8_t* t,
             uint64_t n, uint64_t pos, PieceMatch* m) {
  // The first alternative that matches wins even if a later one would be longer, as in a regex
  // alternation.
  for (int i = 0; i < count; ++i)
    if (alternatives[i](t, n, pos, m)) return true;
  return false;
}

TEST(PretokenizeSplit, DispatchEqualsOrderedAlternatives) {
  // Eight entries in each list, the count passed to ordered() below. The order of the whitespace
  // entries matters: match_space comes last as the fallback for what the stricter ones refuse.
  const SplitFn cl100k[] = {match_contraction, match_letters, match_digits,
                            match_punct, match_newline_space, match_space_to_end,
                            match_space_but_last, match_space};
  const SplitFn o200k[] = {match_word_lower, match_word_upper, match_digits,
                           match_punct_slash, match_newline_space,
                           match_space_to_end, match_space_but_last, match_space};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(rng, 24);
    // The position after the last byte is included: there both sides must find nothing.
    for (uint64_t pos = 0; pos <= text.size(); ++pos) {
      for (int e = 0; e < 2; ++e) {
        const SplitFn split = e == 0 ? split_cl100k : split_o200k;
        const SplitFn* alts = e == 0 ? cl100k : o200k;
        // Both start from the same values, so the field comparisons below also hold when neither
        // finds a piece, provided that neither has written to its match.
        PieceMatch a{7, 7, true}, b{7, 7, true};
        const bool fa = split(bytes(text), text.size(), pos, &a);
        const bool fb = ordered(alts, 8, bytes(text), text.size(), pos, &b);
        ASSERT_EQ(fa, fb) << e << " " << text << " @" << pos;
        // Stricter than agreement: a piece has to be found at each position before the end,
        // whatever the bytes are.
        ASSERT_EQ(fa, pos < text.size());
        ASSERT_EQ(a.start, b.start) << e << " " << text << " @" << pos;
        ASSERT_EQ(a.end, b.end) << e << " " << text << " @" << pos;
        ASSERT_EQ(a.hold_back_last, b.hold_back_last) << e << " " << text << " @" << pos;
        if (fa) {
          ASSERT_EQ(a.start, pos);
          ASSERT_GT(a.end, pos);
          ASSERT_LE(a.end, text.size());
        }
      }
    }
    // The pieces tile the text.
    for (SplitFn split : {split_cl100k, split_o200k}) {
      // Comparing the joined pieces with the text shows that no byte is lost, repeated or moved,
      // also where a character was held back.
      std::string joined;
      for (const std::string& p : split_pieces(split, text)) {
        ASSERT_FALSE(p.empty());
        joined += p;
      }
      ASSERT_EQ(joined, text);
    }
  }
}

}  // namespace
}  // namespace quillon
