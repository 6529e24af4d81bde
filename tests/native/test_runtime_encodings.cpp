// Run-time encodings: which splitter serves a pattern, the GPT-2 splitter,
// the regular-expression splitter (against the hand-written ones, and on its
// own rules), and rank tables laid out and built into models.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_models.h"
#include "encodings/rank_table.h"
#include "engine/backtracking_encoder.h"
#include "pretokenize/pattern_kind.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/regex_split.h"
#include "pretokenize/splitters.h"

namespace quillon {
namespace {

using engine_test::encode_pieces_alone;
using engine_test::split_pieces;

// Views the string's own storage without a copy, so the pointer holds only while the string lives
// unchanged.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Null means that no hand-written splitter has the pattern's meaning. The length goes along with
// the pointer, so the pattern need not end in a zero byte.
SplitFn recognised(const std::string& pattern) {
  return builtin_splitter(pattern.data(), pattern.size());
}

constexpr char kGpt2[] =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// Means the same as kGpt2 despite its last alternative being \s, not \s+. That alternative is
// reached only when \s+(?!\S) fails even after giving characters back, which leaves a single
// whitespace character before a non-space.
constexpr char kGpt2Tiktoken[] =
    R"('(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s)";
constexpr char kCl100k[] =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Differs from kCl100k only in whitespace at the end of the text, because \s++$ is tried before
// the newline alternative. For "a\n  " kCl100k cuts "\n" and then "  ", while this one takes "\n
// " as one piece; hence a splitter of its own. Dropping the + after [\r\n] changes nothing, as the
// greedy \s* already runs up to the last newline.
constexpr char kCl100kTiktoken[] =
    R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)";
constexpr char kQwen2[] =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// What quillon.tokenizers passes for a Digits step (single digits) before GPT-2's pattern.
constexpr char kGpt2Digits[] =
    R"(\p{N}|'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?[^\s\p{L}\p{N}]+|\s+(?![^\s\p{N}])|\s+)";
// The first alternative needs a lowercase, modifier or other letter or a mark at its end, so
// "HelloWorld" gives "Hello" and "World"; the second takes what is left, such as a run of
// capitals. A contraction stays with its word: "it's" is one piece here and two under the patterns
// above.
constexpr char kO200k[] =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Replaces every occurrence, left to right. The search resumes after the inserted text, so a
// replacement may contain what it replaces, as when the contractions are wrapped in (?:...);
// searching from the same place again would never end. An empty `from` would not end either, and
// an absent one returns the pattern unchanged.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The refused spellings look close but cut differently. With \s++(?!\S) the run cannot give back
// its last space, so "a  b" would no longer leave one space for " b". With (?!\S) in the digits
// pattern, "  1" would give two single spaces instead of one piece of two.
TEST(PatternKind, RecognisesSpellingsOfTheSameMeaning) {
  const struct {
    std::string pattern;
    SplitFn split;
  } cases[] = {
      {kGpt2, split_gpt2},
      {kGpt2Tiktoken, split_gpt2},
      {replaced(kGpt2, " ?\\p{L}+", " ?[\\p{L}]+"), split_gpt2},
      {replaced(kGpt2, "\\p{L}", "\\p{Letter}"), split_gpt2},
      {replaced(kGpt2, "\\p{N}", "\\pN"), split_gpt2},
      {replaced(kGpt2Tiktoken, "\\p{L}", "\\p{ letter }"), split_gpt2},
      {replaced(kGpt2, "'s|'t|'re|'ve|'m|'ll|'d", "'d|'ll|'m|'ve|'re|'t|'s"), split_gpt2},
      {replaced(kGpt2, "'s|'t|'re|'ve|'m|'ll|'d", "(?:'s|'t|'re|'ve|'m|'ll|'d)"), split_gpt2},
      {kCl100k, split_cl100k},
      {kCl100kTiktoken, split_cl100k_end_run},
      {replaced(kCl100k, "\\p{N}", "\\p{gc=Number}"), split_cl100k},
      {replaced(kCl100k, "(?i:'s|'t|'re|'ve|'m|'ll|'d)", "'(?i:[sdmt]|ll|ve|re)"), split_cl100k},
      {kQwen2, split_cl100k_digits},
      {replaced(kQwen2, "\\p{N}|", "[\\p{N}]|"), split_cl100k_digits},
      {kGpt2Digits, split_gpt2_digits},
      {replaced(kGpt2Digits, "\\p{L}", "\\pL"), split_gpt2_digits},
      {kO200k, split_o200k},
      {replaced(replaced(kO200k, "\\p{Lu}", "\\p{Uppercase_Letter}"), "\\p{M}", "\\p{Mark}"),
       split_o200k},
      // Not the same meaning: these go to the engine.
      {replaced(kCl100k, "(?i:'s|'t|'re|'ve|'m|'ll|'d)", "'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD]"),
       nullptr},
      {replaced(kCl100k, "{1,3}", "{1,4}"), nullptr},
      {replaced(kCl100k, "{1,3}", "+"), nullptr},
      {replaced(kGpt2Digits, "(?![^\\s\\p{N}])", "(?!\\S)"), nullptr},
      {replaced(kGpt2, "'s|'t|'re|'ve|'m|'ll|'d", "(?i:'s|'t|'re|'ve|'m|'ll|'d)"), nullptr},
      {replaced(kCl100k, "(?i:'s|'t|'re|'ve|'m|'ll|'d)", "'(?:[sdmt]|ll|ve|re)"), nullptr},
      {replaced(kGpt2, "\\s+(?!\\S)", "\\s++(?!\\S)"), nullptr},
      {replaced(kGpt2, "\\p{L}", "\\p{Lu}"), nullptr},
      {std::string(kGpt2) + "|x", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(recognised(c.pattern), c.split) << c.pattern;
}

// Texts from characters where the patterns differ: whitespace of each kind,
// contractions in either case, numbers and letters of several scripts, marks.
std::string random_text(std::mt19937* rng) {
  // The long s (U+017F) is here because it folds to "s", so (?i:'s) matches it while '[sS] does
  // not. The titlecase and modifier letters matter to kO200k, which sorts letters by category.
  static const char* const kParts[] = {
      " ", "  ", "\t", "\n", "\r\n", "\u00a0", "\u0085", "\u3000", "\u2028", "'", "s", "S", "t",
      "re", "LL", "ve", "d", "M", "\u017f", "a", "Z", "hello", "World", "1", "23", "456", "\u00bd",
      "\u0663", "!", "?", "/", "...", "-", "\u00e9", "\u0301", "\u01c5", "\u02b0", "\u65e5\u672c",
      "\U0001F642", "\u0391\u03b2", "\u05d0", "\U0001D400",
  };
  // Counts parts, not characters. Zero is included, so the empty text is compared too.
  std::uniform_int_distribution<int> length(0, 24);
  // Both ends of the distribution are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> part(0, std::size(kParts) - 1);
  std::string text;
  for (int i = length(*rng); i > 0; --i) text += kParts[part(*rng)];
  return text;
}

// A pattern's splitter for one test; fails the test when it cannot be made.
struct Regex {
  // Starts with a null batch, which is what made() tests. The destructor hands the splitter to
  // regex_splitter_free whether or not making it succeeded.
  Splitter splitter{};
  std::string message;
  explicit Regex(const std::string& pattern) {
    char text[256] = "";
    if (regex_splitter_make(pattern.data(), pattern.size(), &splitter, text, sizeof text) !=
        Status::kOk) {
      message = text;
    }
  }
  // A copy would hold the same splitter, and both destructors would free it.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() { regex_splitter_free(&splitter); }
  bool made() const { return splitter.batch != nullptr; }
};

TEST(RegexSplit, AgreesWithTheHandWrittenSplitters) {
  const struct {
    const char* pattern;
    SplitFn split;
  } kinds[] = {{kGpt2, split_gpt2},           {kGpt2Tiktoken, split_gpt2},
               {kCl100k, split_cl100k},       {kCl100kTiktoken, split_cl100k_end_run},
               {kQwen2, split_cl100k_digits}, {kGpt2Digits, split_gpt2_digits},
               {kO200k, split_o200k}};
  // The fixed seed makes a failure repeatable. The generator is not restarted per pattern, so each
  // pattern sees different texts.
  std::mt19937 rng(15);
  for (const auto& k : kinds) {
    const Regex regex(k.pattern);
    ASSERT_TRUE(regex.made()) << regex.message;
    for (int i = 0; i < 3000; ++i) {
      const std::string text = random_text(&rng);
      // An assertion that stops at the first difference, since one bad rule would otherwise report
      // thousands of texts.
      ASSERT_EQ(split_pieces(regex.splitter, text), split_pieces(k.split, text))
          << k.pattern << "\n" << text;
    }
  }
}

TEST(RegexSplit, ServesThreadsAtOnce) {
  // One splitter serves all four threads; the generators are per thread, because sharing one would
  // be a data race.
  const Regex regex(kGpt2);
  ASSERT_TRUE(regex.made()) << regex.message;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937 rng(static_cast<unsigned>(k));
      for (int i = 0; i < 500; ++i) {
        const std::string text = random_text(&rng);
        if (split_pieces(regex.splitter, text) != split_pieces(split_gpt2, text)) ++mismatches;
      }
    });
  }
  // All threads must end before the count is read and before the regex they refer to goes out of
  // scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Alternatives are tried in order, so for a*|b on "bab" the empty a* wins at the first "b" and b
// is never tried; only "a" is left. In \b. the combining mark counts as a word character, so no
// boundary lies between "c" and its mark and the mark gives no piece.
TEST(RegexSplit, FollowsTiktokensSearch) {
  const struct {
    const char* pattern;
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      // Text no match covers gives no piece.
      {R"(\p{L}+|\p{N}+)", "ab 12 cd!", {"ab", "12", "cd"}},
      // An empty match gives none; the search goes on one character later.
      {"a*|b", "bab", {"a"}},
      // $ is the end of the text only.
      {R"(\s$|x)", " \n", {"\n"}},
      {R"(\p{Uppercase_Letter}+)", "ABcD", {"AB", "D"}},
      {R"(\P{L}+)", "ab12!c", {"12!"}},
      {R"(\u{41}+|\U00000062)", "AAb", {"AA", "b"}},
      {R"([^\s\d]+|\d|\s+)", "x\u0663 y", {"x", "\u0663", " ", "y"}},
      {R"(\S+|\s)", "a\u0085b", {"a", "\u0085", "b"}},
      // \w holds marks and the circled letters; POSIX classes are ASCII.
      {R"(\w+|.)", "e\u0301\u24b6_\u00bd", {"e\u0301\u24b6_", "\u00bd"}},
      {R"(\b.)", "ab c\u0301", {"a", " ", "c"}},
      {R"([[:alpha:]]+|[[:^alpha:]])", "ab\u00e9c", {"ab", "\u00e9", "c"}},
      // Bytes that are not UTF-8 are pieces of their own.
      {R"(\p{L}+|\s+)", "ab\xff\xfe" "cd e\xc3", {"ab", "\xff\xfe", "cd", " ", "e", "\xc3"}},
      {R"(.)", "\xed\xa0\x80z", {"\xed\xa0\x80", "z"}},
      {R"(\p{L}+)", "\xff" "1\xfe" "2ab\xfd" "3", {"\xff", "\xfe", "ab", "\xfd"}},
      {R"(\p{L}+|\s)", "1\xff" "2\xfe" "3 4\xfd", {"\xff", "\xfe", " ", "\xfd"}},
  };
  for (const auto& c : cases) {
    const Regex regex(c.pattern);
    ASSERT_TRUE(regex.made()) << c.pattern << ": " << regex.message;
    // Invalid bytes come out even when the pattern matches nothing near them: \p{L}+ drops the
    // digits around \xff and \xfe but keeps those bytes. Neighbouring invalid bytes form one
    // piece, as \xff\xfe does.
    EXPECT_EQ(split_pieces(regex.splitter, c.text), c.pieces) << c.pattern;
  }
}

TEST(RegexSplit, LargePatternsKeepThisModulesCategories) {
  std::string pattern = R"(\p{Lu}\p{Ll}+)";
  // 40 alternatives over 26 letters, so "a" to "n" occur twice. "ab1" is matched as the literal a,
  // the letter b and the digit; "zx99" needs the alternative made at i = 25.
  for (int i = 0; i < 40; ++i) pattern += "|" + std::string(1, static_cast<char>('a' + i % 26)) + R"(\p{L}\p{N}+)";
  const Regex regex(pattern);
  ASSERT_TRUE(regex.made()) << regex.message;
  EXPECT_EQ(split_pieces(regex.splitter, "Hello ab1 zx99!"),
            (std::vector<std::string>{"Hello", "ab1", "zx99"}));
}

TEST(RegexSplit, ManyPatternsAtOnce) {
  // Each pattern's splitter carries its own state: no count of them is too many.
  std::vector<std::unique_ptr<Regex>> held;
  for (int i = 0; i < 600; ++i) {
    // Held by pointer because a Regex can be neither copied nor moved. The repeat count differs in
    // each pattern, so a splitter using another's state would cut pieces of the wrong length.
    held.push_back(std::make_unique<Regex>("x{" + std::to_string(i + 1) + "}|\\s+"));
    ASSERT_TRUE(held.back()->made()) << held.back()->message;
  }
  // The last pattern is x{600}: of 601 letters it takes 600, the one left over matches nothing,
  // and the space follows.
  EXPECT_EQ(split_pieces(held[599]->splitter, std::string(601, 'x') + " "),
            (std::vector<std::string>{std::string(600, 'x'), " "}));
  EXPECT_EQ(split_pieces(held[0]->splitter, "xx y"), (std::vector<std::string>{"x", "x", " "}));
}

// GPT-2's contractions are lowercase only, so "I'M" falls into three pieces. In "a  b" the
// whitespace run gives back one space, which then leads " b". The lone byte \xe9 does not end a
// run of letters here, unlike in the regex splitter, where it would be a piece of its own.
TEST(GptSplit, CutsTheGpt2Pieces) {
  const struct {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"it's I'M we'll 'S", {"it", "'s", " I", "'", "M", " we", "'ll", " '", "S"}},
      {"a  b", {"a", " ", " b"}},
      {"a   ", {"a", "   "}},
      {"x\n\n y", {"x", "\n\n", " y"}},
      {" 123456 ½", {" 123456", " ½"}},
      {"!!  ??", {"!!", " ", " ??"}},
      {" \t!", {" ", "\t", "!"}},
      {"caf\xe9s", {"caf\xe9s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_pieces(split_gpt2, c.text), c.pieces) << c.text;
}

// --- Rank tables.

struct Table {
  std::vector<std::string> tokens;
  std::vector<RankEntry> entries;

  // The pointer stays null until data(), since a later push_back may move the strings and their
  // bytes with them.
  void add(std::string token, uint64_t rank) {
    tokens.push_back(std::move(token));
    entries.push_back({nullptr, 0, rank});
  }
  // Call it after the last add, and again after any further one: the entries point into `tokens`.
  const RankEntry* data() {
    for (size_t i = 0; i < tokens.size(); ++i) {
      entries[i].bytes = bytes(tokens[i]);
      entries[i].length = tokens[i].size();
    }
    return entries.data();
  }
};

// Each byte's rank is its own value, so ids below 256 read as characters in the tests and added
// tokens can start at 256.
Table byte_table() {
  Table t;
  for (int b = 0; b < 256; ++b) t.add(std::string(1, static_cast<char>(b)), static_cast<uint64_t>(b));
  return t;
}

TEST(RankTable, NamesTheFirstFault) {
  const struct {
    std::vector<std::pair<std::string, uint64_t>> extra;
    const char* message;
  } cases[] = {
      {{{"ab", 256}, {"ab", 257}}, "token b'ab' is given twice, with ranks 256 and 257"},
      {{{"", 256}, {"ab", 256}}, "the token of rank 256 is empty"},
      {{{"ab", 300}, {"cd", 300}}, "rank 300 is given to both b'ab' and b'cd'"},
      {{{"ab", uint64_t{1} << 21}}, "the rank of b'ab' is 2097152; ranks must be at most 2097151"},
      {{{std::string(1025, 'a'), 256}}, "is 1025 bytes long; at most 1024 are supported"},
  };
  for (const auto& c : cases) {
    Table t = byte_table();
    for (const auto& [token, rank] : c.extra) t.add(token, rank);
    RankLayout layout;
    char message[512] = "";
    bool oom = false;
    // A refusal must leave `oom` false, which is how a caller tells a faulty table from a lack of
    // memory.
    EXPECT_FALSE(rank_table_layout(t.data(), t.tokens.size(), &layout, message, sizeof message, &oom));
    EXPECT_FALSE(oom);
    // Looks for a part of the message, because the one for the overlong token starts with text not
    // spelled out in the case.
    EXPECT_NE(strstr(message, c.message), nullptr) << message;
  }
}

// Single bytes without a token: those no UTF-8 text holds get ids after the
// highest; any other is refused.
TEST(RankTable, MissingBytes) {
  const auto table_without = [](bool (*missing)(int)) {
    Table t;
    for (int b = 0; b < 256; ++b) {
      if (!missing(b)) t.add(std::string(1, static_cast<char>(b)), static_cast<uint64_t>(b));
    }
    t.add("ab", 700000);  // far above the rest: ids may be sparse
    return t;
  };
  // 0x80 occurs in valid UTF-8 as a continuation byte, so its absence cannot be papered over with
  // a new id.
  Table continuation = table_without([](int b) { return b == 0x80; });
  RankLayout layout;
  char message[512] = "";
  bool oom = false;
  ASSERT_TRUE(rank_table_layout(continuation.data(), continuation.tokens.size(), &layout, message,
                                sizeof message, &oom));
  // Layout accepts the gap; only this second step refuses it. The layout still has to be freed
  // afterwards.
  EXPECT_FALSE(rank_layout_add_missing_bytes(&layout, message, sizeof message, &oom));
  EXPECT_STREQ(message, "the table has no token for the single byte b'\\x80'; every byte that "
                        "UTF-8 text can hold needs one");
  rank_layout_free(&layout);
  // These are the 13 bytes that no UTF-8 text holds: 0xC0, 0xC1 and the eleven from 0xF5 to 0xFF.
  Table not_utf8 = table_without([](int b) { return b == 0xC0 || b == 0xC1 || b >= 0xF5; });
  ASSERT_TRUE(rank_table_layout(not_utf8.data(), not_utf8.tokens.size(), &layout, message,
                                sizeof message, &oom));
  ASSERT_TRUE(rank_layout_add_missing_bytes(&layout, message, sizeof message, &oom));
  // The highest rank is 700000, so ids 0 to 700000 make 700001, holes included, and the 13 added
  // bytes follow.
  ASSERT_EQ(layout.id_count, 700001u + 13u);
  EXPECT_EQ(layout.starts[700002] - layout.starts[700001], 1u);
  // New ids go up in byte order: 0xC0 gets 700001 and 0xFF, the thirteenth, gets 700013. An id's
  // bytes lie in the blob from starts[id] up to starts[id + 1].
  EXPECT_EQ(layout.blob[layout.starts[700001]], 0xC0);
  EXPECT_EQ(layout.blob[layout.starts[700013]], 0xFF);
  rank_layout_free(&layout);
}

TEST(RankTable, HolesAndUnreachableTokensAreNeverProduced) {
  Table t = byte_table();
  t.add("ab", 257);   // 256 is a hole
  t.add("xyz", 258);  // no two tokens make it
  t.add("abab", 259);
  RankLayout layout;
  char message[512] = "";
  bool oom = false;
  ASSERT_TRUE(rank_table_layout(t.data(), t.tokens.size(), &layout, message, sizeof message, &oom))
      << message;
  RankModel built;
  ASSERT_TRUE(rank_model_build(&layout, &built, message, sizeof message, &oom)) << message;
  const BpeModel* model = built.model;
  // Counts ids up to the highest rank, 259, so the hole at 256 is included.
  EXPECT_EQ(model->token_count, 260u);
  EXPECT_EQ(layout.is_token[256], 0);
  // Read after the build: "xyz" was given as a token, but with neither "xy" nor "yz" in the table
  // no pair can merge into it, so it is marked like a hole.
  EXPECT_EQ(layout.is_token[258], 0);
  EXPECT_EQ(layout.is_token[259], 1);
  const std::string text = "ababxyzabxyz";
  uint64_t count = 0;
  uint32_t* ids = bytes_encode(model, bytes(text), text.size(), &count);
  const std::vector<uint32_t> got(ids, ids + count);
  // "abab" arises from merging two 257s into 259. Each "xyz" stays three single bytes, and the
  // later "ab" has no partner to merge with.
  EXPECT_EQ(got, (std::vector<uint32_t>{259, 'x', 'y', 'z', 257, 'x', 'y', 'z'}));
  free(ids);
  uint64_t length = 0;
  uint8_t* decoded = nullptr;
  const uint32_t hole = 256;
  // Decoding tells the two apart although is_token is 0 for both: a hole has no bytes and is a bad
  // id, while the unreachable token still gives its text.
  EXPECT_EQ(model_decode(model, &hole, 1, &decoded, &length), Status::kBadId);
  const uint32_t unreachable = 258;
  ASSERT_EQ(model_decode(model, &unreachable, 1, &decoded, &length), Status::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), "xyz");
  free(decoded);
  // The build does not take over the layout, which was read above after it and is freed
  // separately.
  rank_model_release(&built);
  rank_layout_free(&layout);
}

}  // namespace
}  // namespace quillon
