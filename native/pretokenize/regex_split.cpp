#include "pretokenize/regex_split.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "pretokenize/char_classes.h"
#include "pretokenize/pattern_kind.h"

namespace quillon {

namespace {

// --- Translation into PCRE2's syntax.

constexpr uint32_t kLastCodePoint = 0x10FFFF;

void append_code_point(std::string* out, uint32_t cp) {
  // The longest text, \x{10FFFF}, takes 10 characters and the terminator.
  char hex[16];
  snprintf(hex, sizeof hex, "\\x{%X}", cp);
  out->append(hex);
}

// Class members for the code points `member` accepts, as ranges; surrogates
// (which UTF-8 cannot hold) are left out.
template <class Member>
std::string ranges_of(Member member) {
  // Visits all 1,114,112 code points, which is why Translator keeps the results. Digits as members
  // give \x{30}-\x{39}, and a run of one code point is written without the dash. A run that would
  // cross the surrogates is cut into one that ends at D7FF and one that starts at E000.
  std::string out;
  uint32_t cp = 0;
  while (cp <= kLastCodePoint) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || !member(cp)) {
      ++cp;
      continue;
    }
    const uint32_t first = cp;
    while (cp + 1 <= kLastCodePoint && !(cp + 1 >= 0xD800 && cp + 1 <= 0xDFFF) && member(cp + 1)) ++cp;
    append_code_point(&out, first);
    if (cp != first) {
      out.push_back('-');
      append_code_point(&out, cp);
    }
    ++cp;
  }
  return out;
}

// \w as tiktoken's engine reads it (Unicode's word characters: Alphabetic,
// marks, decimal numbers, connector punctuation, the joiners): the letters
// and letter numbers, and the few symbols that are Other_Alphabetic.
bool is_word_char(uint32_t cp) {
  constexpr uint32_t kWordCategories = (1u << kLl) | (1u << kLm) | (1u << kLo) | (1u << kLt) |
                                       (1u << kLu) | (1u << kMc) | (1u << kMe) | (1u << kMn) |
                                       (1u << kNd) | (1u << kNl) | (1u << kPc);
  if ((kWordCategories >> char_category(cp)) & 1) return true;
  return cp == 0x200C || cp == 0x200D || (cp >= 0x24B6 && cp <= 0x24E9) ||
         (cp >= 0x1F130 && cp <= 0x1F149) || (cp >= 0x1F150 && cp <= 0x1F169) ||
         (cp >= 0x1F170 && cp <= 0x1F189);
}

// The ASCII classes of [[:name:]], as tiktoken's engine reads them.
bool posix_member(const std::string& name, uint32_t c) {
  const bool upper = c >= 'A' && c <= 'Z';
  const bool lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  if (name == "alpha") return upper || lower;
  if (name == "alnum") return upper || lower || digit;
  if (name == "digit") return digit;
  if (name == "upper") return upper;
  if (name == "lower") return lower;
  if (name == "word") return upper || lower || digit || c == '_';
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (name == "space") return c == ' ' || (c >= 9 && c <= 13);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "graph") return c >= 0x21 && c <= 0x7E;
  if (name == "print") return c >= 0x20 && c <= 0x7E;
  if (name == "punct") return c >= 0x21 && c <= 0x7E && !upper && !lower && !digit;
  return c < 0x80;  // ascii
}

// A name added here needs its own line in posix_member too.
bool posix_name(const std::string& name) {
  for (const char* known : {"alpha", "alnum", "digit", "upper", "lower", "word", "xdigit", "space",
                            "blank", "cntrl", "graph", "print", "punct", "ascii"}) {
    if (name == known) return true;
  }
  return false;
}

struct Translator {
  std::map<std::pair<uint32_t, bool>, std::string> categories;  // (set, negated)
  std::string spaces[2];  // \s, \S
  std::string words[2];   // \w, \W
  std::string hex_digits[2];  // \h, \H
  std::string error;
  // Whether the text being translated matches case-insensitively.
  bool caseless = false;

  const std::string& word_ranges(bool negated) {
    std::string& r = words[negated];
    if (r.empty()) r = ranges_of([negated](uint32_t cp) { return is_word_char(cp) != negated; });
    return r;
  }

  const std::string& category_ranges(uint32_t set, bool negated) {
    // References into a std::map stay valid when other entries are added, so translate_escape can
    // hold a pointer to the result.
    std::string& r = categories[{set, negated}];
    if (r.empty()) {
      r = ranges_of([set, negated](uint32_t cp) {
        return (((set >> char_category(cp)) & 1) != 0) != negated;
      });
    }
    return r;
  }

  const std::string& space_ranges(bool negated) {
    std::string& r = spaces[negated];
    if (r.empty()) r = ranges_of([negated](uint32_t cp) { return is_space_char(cp) != negated; });
    return r;
  }

  const std::string& hex_ranges(bool negated) {
    std::string& r = hex_digits[negated];
    if (r.empty()) {
      r = ranges_of([negated](uint32_t c) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        return hex != negated;
      });
    }
    return r;
  }

  // The pattern's text of the escape or construct at [at, at + length), in
  // a message that says it is refused and why.
  void refuse(const char* p, uint64_t at, uint64_t length, const char* why) {
    error = "'" + std::string(p + at, length) + "' at offset " + std::to_string(at) + ": " + why;
  }
};

// At most 8 digits are taken, so v cannot overflow: 7F gives 7 * 16 + 15 = 127. After a bad digit
// v is meaningless, and the caller must look at *ok first.
uint32_t hex_value(const char* p, uint64_t n, bool* ok) {
  uint32_t v = 0;
  *ok = n > 0 && n <= 8;
  for (uint64_t i = 0; *ok && i < n; ++i) {
    const char c = p[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    *ok = d >= 0;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Translates the escape at p[i] (a backslash) into out, as a class member
// when `in_class`; gives the index behind it, or 0 on a fault (set in t).
uint64_t translate_escape(Translator* t, const char* p, uint64_t n, uint64_t i, bool in_class,
                          std::string* out) {
  if (i + 1 >= n) {
    t->error = "the pattern ends in a lone backslash";
    return 0;
  }
  const char kind = p[i + 1];
  const std::string* members = nullptr;
  bool negated = false;
  uint64_t end = i + 2;
  if (kind == 'p' || kind == 'P') {
    uint64_t name = i + 2;
    uint64_t name_len = 1;
    end = i + 3;
    if (name < n && p[name] == '{') {
      const void* close = memchr(p + name, '}', n - name);
      if (close == nullptr) {
        t->error = "a property name is not closed by '}'";
        return 0;
      }
      name += 1;
      name_len = static_cast<uint64_t>(static_cast<const char*>(close) - (p + name));
      end = name + name_len + 1;
    }
    if (end > n) {
      t->error = "the pattern ends inside a property escape";
      return 0;
    }
    // \p{^L}: the complement, as in tiktoken's engine.
    const bool caret = name_len > 0 && p[name] == '^';
    const uint32_t set = category_set(p + name + caret, name_len - caret);
    if (set == 0) {
      t->refuse(p, i, end - i,
                "only general categories are supported; scripts and other properties are "
                "refused, as this module's tables hold no others of tiktoken's Unicode version");
      return 0;
    }
    // Case-insensitive, a set that holds some cased letters but not their
    // pairs (\p{Lu}) also takes the pairs, by each engine's own case tables:
    // those of Unicode 15 and 16 differ.
    constexpr uint32_t kCased = (1u << kLu) | (1u << kLl) | (1u << kLt);
    if (t->caseless && (set & kCased) != 0 && (set & kCased) != kCased) {
      t->refuse(p, i, end - i,
                "a cased category matched case-insensitively, which takes the case pairs "
                "of each engine's own Unicode version");
      return 0;
    }
    negated = (kind == 'P') != caret;
    members = &t->category_ranges(set, in_class && negated);
  } else if (kind == 's' || kind == 'S') {
    negated = kind == 'S';
    members = &t->space_ranges(in_class && negated);
  } else if (kind == 'w' || kind == 'W') {
    negated = kind == 'W';
    members = &t->word_ranges(in_class && negated);
  } else if (kind == 'h' || kind == 'H') {
    // A hex digit, as in tiktoken's engine (not PCRE2's horizontal space).
    negated = kind == 'H';
    members = &t->hex_ranges(in_class && negated);
  } else if (kind == 'v' && !in_class) {
    out->append("\\x{B}");  // the vertical tab alone, as in tiktoken's engine
    return end;
  } else if ((kind == 'b' || kind == 'B') && !in_class) {
    // Word boundaries by the \w above, as lookarounds.
    std::string word = "[";
    word.append(t->word_ranges(false));
    word.push_back(']');
    if (kind == 'b' && i + 2 < n && p[i + 2] == '{') {
      // \b{start}, \b{end}, \b{start-half}, \b{end-half}
      const void* close = memchr(p + i + 2, '}', n - i - 2);
      const char* name_end = static_cast<const char*>(close);
      const std::string name = close == nullptr ? "" : std::string(p + i + 3, name_end);
      end = close == nullptr ? n : static_cast<uint64_t>(static_cast<const char*>(close) - p) + 1;
      if (name == "start") {
        out->append("(?<!" + word + ")(?=" + word + ")");
      } else if (name == "end") {
        out->append("(?<=" + word + ")(?!" + word + ")");
      } else if (name == "start-half") {
        out->append("(?<!" + word + ")");
      } else if (name == "end-half") {
        out->append("(?!" + word + ")");
      } else {
        t->refuse(p, i, end - i, "not a word boundary tiktoken's engine knows");
        return 0;
      }
      return end;
    }
    if (kind == 'b') {
      out->append("(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))");
    } else {
      out->append("(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))");
    }
    return end;
  } else if (kind == 'd' || kind == 'D') {
    negated = kind == 'D';
    members = &t->category_ranges(uint32_t{1} << kNd, in_class && negated);
  } else if (kind == 'u' || kind == 'U') {
    // \u007F, \u{7F}, \U0000007F, \U{7F}
    uint64_t digits = i + 2;
    uint64_t count = kind == 'u' ? 4 : 8;
    end = digits + count;
    if (digits < n && p[digits] == '{') {
      const void* close = memchr(p + digits, '}', n - digits);
      if (close == nullptr) {
        t->error = "a \\u{...} escape is not closed by '}'";
        return 0;
      }
      digits += 1;
      count = static_cast<uint64_t>(static_cast<const char*>(close) - (p + digits));
      end = digits + count + 1;
    }
    bool ok = end <= n;
    const uint32_t cp = ok ? hex_value(p + digits, count, &ok) : 0;
    if (!ok || cp > kLastCodePoint) {
      t->error = "a \\u or \\U escape does not name a code point";
      return 0;
    }
    append_code_point(out, cp);
    return end;
  } else if (strchr("XCQEcoNRgGlLi0", kind) != nullptr ||
             (kind >= '1' && kind <= '9' && i + 2 < n && p[i + 2] >= '0' && p[i + 2] <= '9')) {
    // Escapes that tiktoken's engine refuses or reads otherwise than PCRE2
    // and RE2 (octal and many-digit escapes, \G across the search's windows).
    t->refuse(p, i, 2, "an escape that tiktoken's engine refuses or reads otherwise");
    return 0;
  } else {
    out->append(p + i, 2);
    return i + 2;
  }
  if (in_class) {
    out->append(*members);
  } else {
    out->append(negated ? "[^" : "[");
    out->append(*members);
    out->push_back(']');
  }
  return end;
}

// The length of a construct at p[i] that tiktoken's engine refuses or reads
// otherwise than PCRE2 and RE2 (recursion, branch reset, callouts, verbs, a
// count with no lower bound), or 0.
uint64_t refused_construct(const char* p, uint64_t n, uint64_t i) {
  const auto at = [&](uint64_t k) { return i + k < n ? p[i + k] : '\0'; };
  if (p[i] == '(' && at(1) == '*') return 2;
  if (p[i] == '{' && at(1) == ',') return 2;
  if (p[i] != '(' || at(1) != '?') return 0;
  const char c = at(2);
  if (c == 'R' || c == '|' || c == '&' || c == 'C' || (c >= '0' && c <= '9')) return 3;
  if ((c == '+' || c == '-') && at(3) >= '0' && at(3) <= '9') return 4;
  if (c == 'P' && at(3) == '>') return 4;
  return 0;
}

// At p[i] == '(': a group's case-insensitivity, as its flags ((?i:, (?-i),
// (?i)) set it, and whether the group is only flags for the rest of the one
// around it ((?i)).
struct GroupFlags {
  bool caseless;
  bool flags_only;
};

GroupFlags group_flags(const char* p, uint64_t n, uint64_t i, bool caseless) {
  if (i + 1 >= n || p[i + 1] != '?') return {caseless, false};
  bool on = true;
  bool result = caseless;
  for (uint64_t k = i + 2; k < n; ++k) {
    const char c = p[k];
    if (c == ')') return {result, true};
    if (c == ':') return {result, false};
    if (c == '-') {
      on = false;
    } else if (c == 'i') {
      result = on;
    } else if (!(c == 'm' || c == 's' || c == 'x' || c == 'U' || c == 'u')) {
      break;  // no flags: a lookaround or a named group
    }
  }
  return {caseless, false};
}

// The pattern in PCRE2's syntax (RE2 reads it too where it has no construct
// RE2 lacks); false with t->error on a fault.
bool translate(Translator* t, const char* p, uint64_t n, std::string* out) {
  std::vector<bool> enclosing;  // the case-insensitivity around each open group
  for (uint64_t i = 0; i < n;) {
    if (p[i] == '(') {
      const GroupFlags flags = group_flags(p, n, i, t->caseless);
      if (flags.flags_only) {
        t->caseless = flags.caseless;
      } else {
        enclosing.push_back(t->caseless);
        t->caseless = flags.caseless;
      }
    } else if (p[i] == ')' && !enclosing.empty()) {
      t->caseless = enclosing.back();
      enclosing.pop_back();
    }
    if (p[i] == '\\') {
      i = translate_escape(t, p, n, i, false, out);
      if (i == 0) return false;
      continue;
    }
    if (const uint64_t length = refused_construct(p, n, i)) {
      t->refuse(p, i, length, "a construct that tiktoken's engine refuses or reads otherwise");
      return false;
    }
    if (p[i] != '[') {
      out->push_back(p[i++]);
      continue;
    }
    out->push_back(p[i++]);
    if (i < n && p[i] == '^') out->push_back(p[i++]);
    if (i < n && p[i] == ']') out->append("\\]"), ++i;
    while (i < n && p[i] != ']') {
      const char c = p[i];
      if (c == '\\') {
        const uint64_t at = i;
        i = translate_escape(t, p, n, i, true, out);
        if (i == 0) return false;
        // [\d-z]: a range from a class, which tiktoken's engine refuses.
        if (i + 1 < n && p[i] == '-' && p[i + 1] != ']' && strchr("dDsSwWpPhH", p[at + 1])) {
          t->refuse(p, at, i + 1 - at, "a range that starts at a class");
          return false;
        }
        continue;
      }
      if (c == '[') {
        if (i + 1 < n && p[i + 1] == ':') {
          const char* close = static_cast<const char*>(memchr(p + i, ']', n - i));
          if (close == nullptr || close - p < static_cast<int64_t>(i) + 3 || close[-1] != ':') {
            t->error = "a [: class is not closed by :]";
            return false;
          }
          const uint64_t end = static_cast<uint64_t>(close - p) + 1;
          const bool negated = p[i + 2] == '^';
          const std::string name(p + i + 2 + negated, end - 2 - (i + 2 + negated));
          if (!posix_name(name)) {
            t->error = "[:" + name + ":] is not a class name";
            return false;
          }
          out->append(ranges_of([&](uint32_t cp) { return posix_member(name, cp) != negated; }));
          i = end;
          continue;
        }
        t->error = "classes nested in classes are not supported";
        return false;
      }
      if ((c == '&' || c == '-' || c == '~') && i + 1 < n && p[i + 1] == c) {
        t->error = "class set operations (&&, --, ~~) are not supported";
        return false;
      }
      out->push_back(c);
      ++i;
    }
    if (i >= n) {
      t->error = "a class is not closed by ']'";
      return false;
    }
    out->push_back(p[i++]);
  }
  return true;
}

// --- Matching.

// Limits of the backtracking engine, per search of a window of kWindow start
// positions, so that its work is bounded per byte of text (about 250 steps,
// and as many entries of groups, where no match comes) and a call's time
// grows at most linearly. A match
// limit of 1,000,000 is that of tiktoken's engine (fancy-regex's backtrack
// limit, which it counts over a whole search) and takes about 3 ms with
// PCRE2's JIT; the published patterns take a few steps per start position.
// The JIT's stack (at most 8 MiB) bounds a search's backtracking points.
constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 1000000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr uint64_t kWindow = 4096;

// The most entries of a batch of the backtracking engine: each may take a
// search up to the limits, and the driver polls between batches.
constexpr uint32_t kBacktrackingBatch = 16;

// The steps of a search that PCRE2's own match limit does not count: each
// entry of a group (an iteration of a repeated one), through a callout at the
// start of every group body.
struct GroupSteps {
  uint64_t taken;
};

int count_group_step(pcre2_callout_block*, void* data) {
  auto* steps = static_cast<GroupSteps*>(data);
  return ++steps->taken > kMatchLimit ? PCRE2_ERROR_CALLOUT : 0;
}

// One thread's match data and JIT stack, made at its first match and freed
// when the thread ends.
struct ThreadMatch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  GroupSteps steps{0};
  // Remembers that no match data could be had, so later calls on this thread do not try again.
  bool failed = false;

  ~ThreadMatch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
};

thread_local ThreadMatch t_match;

ThreadMatch* thread_match() {
  ThreadMatch& m = t_match;
  if (m.data == nullptr && !m.failed) {
    m.data = pcre2_match_data_create(1, nullptr);
    m.context = pcre2_match_context_create(nullptr);
    m.stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (m.context != nullptr) {
      pcre2_set_match_limit(m.context, kMatchLimit);
      pcre2_set_depth_limit(m.context, kDepthLimit);
      pcre2_set_heap_limit(m.context, kHeapLimitKiB);
      if (m.stack != nullptr) pcre2_jit_stack_assign(m.context, nullptr, m.stack);
      pcre2_set_callout(m.context, count_group_step, &m.steps);
    }
    m.failed = m.data == nullptr || m.context == nullptr;
  }
  return m.failed ? nullptr : &m;
}

// Byte length of the UTF-8 sequence at p (p < end), or 0 when it is none.
uint32_t utf8_length(const uint8_t* p, const uint8_t* end) {
  const uint8_t b = p[0];
  if (b < 0x80) return 1;
  const uint64_t left = static_cast<uint64_t>(end - p);
  // Tests the bound before it reads, so a sequence cut off by end counts as invalid: E2 82 AC
  // gives 3, but E2 82 at the end gives 0.
  auto cont = [&](uint64_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && p[1] < 0xA0) return 0;   // over-long
    if (b == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && p[1] < 0x90) return 0;   // over-long
    if (b == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The first byte in [from, to) that starts no UTF-8 sequence there, or to.
uint64_t first_invalid(const uint8_t* t, uint64_t from, uint64_t to) {
  uint64_t i = from;
  while (i < to) {
    if (t[i] < 0x80) {
      ++i;
      continue;
    }
    const uint32_t len = utf8_length(t + i, t + to);
    if (len == 0) return i;
    i += len;
  }
  return to;
}

// The end of the run of bytes that are not UTF-8 starting at `from`.
uint64_t invalid_run_end(const uint8_t* t, uint64_t from, uint64_t n) {
  uint64_t j = from + 1;
  while (j < n && utf8_length(t + j, t + n) == 0) ++j;
  return j;
}

// The start of the character after the one at s (s < n).
uint64_t next_char(const uint8_t* t, uint64_t s, uint64_t n) {
  const uint32_t len = utf8_length(t + s, t + n);
  return s + (len == 0 ? 1 : len);
}

struct RegexState {
  RE2* linear;         // the pattern when RE2 can run it, else null
  pcre2_code* code;    // otherwise
  char* pattern;       // as given, with a closing 0
};

// What a search from pos gives: a match [start, end); none before `end`
// (an empty match at a character counts as none up to the next one); or that
// the backtracking engine passed its limits at `start`.
enum class Found { kMatch, kNone, kLimit };

struct Search {
  Found found;
  uint64_t start;
  uint64_t end;
};

// The leftmost-first match of RE2 from `from` in [.., to), `to` the end of
// the text or the start of bytes that are not UTF-8 (which RE2 may read
// loosely). Linear in the bytes read.
Search linear_search(const RE2& re, const uint8_t* t, uint64_t n, uint64_t from, uint64_t to) {
  const re2::StringPiece text(reinterpret_cast<const char*>(t), n);
  for (;;) {
    re2::StringPiece m;
    if (!re.Match(text, from, to, RE2::UNANCHORED, &m, 1)) return {Found::kNone, to, to};
    const uint64_t s = static_cast<uint64_t>(m.data() - text.data());
    const uint64_t e = s + m.size();
    if (to == n) {
      // A match that holds bytes that are not UTF-8 is searched for again
      // before them: no match reaches into them.
      const uint64_t bad = first_invalid(t, from, e);
      if (bad < e) return linear_search(re, t, n, from, bad);
    }
    if (e > s) return {Found::kMatch, s, e};
    // An empty match gives no piece; the search goes on one character later.
    const uint64_t next = s < to ? next_char(t, s, to) : to;
    return {Found::kNone, next, next};
  }
}

// The leftmost-first match of PCRE2 starting in [from, from + window);
// kNone with end = where the next window starts when there is none.
Search backtracking_window(const pcre2_code* code, ThreadMatch* m, const uint8_t* t, uint64_t n,
                           uint64_t from, uint64_t window) {
  pcre2_set_offset_limit(m->context, window - 1 < n - from ? from + window - 1 : n);
  m->steps.taken = 0;
  // Past the JIT's stack (8 MiB) is past the limits too: the interpreter
  // would not count the steps of repeats that filled it.
  const int rc = pcre2_match(code, t, n, from, 0, m->data, m->context);
  if (rc == PCRE2_ERROR_NOMATCH) {
    uint64_t next = window < n - from ? from + window : n;
    while (next < n && (t[next] & 0xC0) == 0x80 && next - from < window + 3) ++next;
    return {Found::kNone, next, next};
  }
  if (rc < 0) return {Found::kLimit, from, from};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(m->data);
  if (ovector[1] > ovector[0]) return {Found::kMatch, ovector[0], ovector[1]};
  // An empty match gives no piece; the search goes on one character later.
  const uint64_t next = ovector[0] < n ? next_char(t, ovector[0], n) : n;
  return {Found::kNone, next, next};
}

// The next match of PCRE2 from `from`, in a window of kWindow start
// positions; kNone with end = the window's end when it held no match.
Search backtracking_search(const pcre2_code* code, const uint8_t* t, uint64_t n, uint64_t from) {
  ThreadMatch* m = thread_match();
  if (m == nullptr) return {Found::kLimit, from, from};
  return backtracking_window(code, m, t, n, from, kWindow);
}

// Pieces and the gaps before them, from pos, until the batch holds `room`
// entries (or one fewer) or the text ends; 0 with the offset in ends[0] when
// the backtracking engine passed its limits.
uint32_t regex_batch(const void* state, const uint8_t* t, uint64_t n, uint64_t pos,
                     uint64_t* ends) {
  const auto* re = static_cast<const RegexState*>(state);
  const uint32_t room = re->linear != nullptr ? kBatchMax : kBacktrackingBatch;
  uint32_t k = 0;
  while (pos < n && k + 3 <= room) {
    if (t[pos] >= 0x80 && utf8_length(t + pos, t + n) == 0) {
      pos = invalid_run_end(t, pos, n);
      ends[k++] = pos;
      continue;
    }
    Search found;
    if (re->linear != nullptr) {
      found = linear_search(*re->linear, t, n, pos, n);
    } else {
      found = backtracking_search(re->code, t, n, pos);
    }
    if (found.found == Found::kLimit) {
      ends[0] = found.start;
      return 0;
    }
    // Bytes that are not UTF-8 before the match (or before where the search
    // got to) are pieces of their own; the text between is a gap.
    const uint64_t before = found.found == Found::kMatch ? found.start : found.end;
    const uint64_t bad = first_invalid(t, pos, before);
    if (bad < before) {
      if (bad > pos) ends[k++] = bad | kGapEnd;
      pos = invalid_run_end(t, bad, n);
      ends[k++] = pos;
      continue;
    }
    if (found.found == Found::kNone) {
      ends[k++] = found.end | kGapEnd;
      pos = found.end;
      // A backtracking batch ends at a window without a match, so that the
      // driver can poll.
      if (re->linear == nullptr) break;
      continue;
    }
    if (found.start > pos) ends[k++] = found.start | kGapEnd;
    ends[k++] = found.end;
    pos = found.end;
  }
  return k;
}

// The translated pattern with a callout (?C) at the start of every group
// body that may be entered again and again (capturing, non-capturing,
// named and atomic groups), for PCRE2, which counts those steps no other way.
std::string with_group_callouts(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const char c = s[i];
    if (c == '\\') {
      out.append(s, i, i + 1 < n ? 2 : 1);
      i += 2;
      continue;
    }
    if (c == '[') {
      // A class, copied whole: ']' first (or after '^') is a member.
      size_t j = i + 1;
      if (j < n && s[j] == '^') ++j;
      if (j < n && s[j] == ']') ++j;
      while (j < n && s[j] != ']') j += s[j] == '\\' ? 2 : 1;
      j = j < n ? j + 1 : n;
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    if (c != '(') {
      out.push_back(c);
      ++i;
      continue;
    }
    // The group's opening, up to where its body starts.
    size_t body = i + 1;
    bool counted = true;
    if (body < n && s[body] == '?') {
      const char kind = body + 1 < n ? s[body + 1] : 0;
      if (kind == '<' && body + 2 < n && s[body + 2] != '=' && s[body + 2] != '!') {
        body = s.find('>', body);  // (?<name>
      } else if (kind == 'P' && body + 2 < n && s[body + 2] == '<') {
        body = s.find('>', body);  // (?P<name>
      } else if (kind == '\'') {
        body = s.find('\'', body + 2);  // (?'name'
      } else if (kind == '>') {
        body += 1;
      } else {
        // (?: and (?flags: ; lookarounds, flag settings and the rest are not
        // counted.
        size_t k = body + 1;
        while (k < n && strchr("imsxnUJ-^", s[k]) != nullptr) ++k;
        counted = k < n && s[k] == ':';
        body = k;
      }
      if (body == std::string::npos) return s;
      if (counted) ++body;
    }
    out.append(s, i, body - i);
    if (counted) out.append("(?C)");
    i = body;
  }
  return out;
}

// The compiled pattern into *state; kOk, or kBadInput / kNoMemory with a
// message.
Status compile(const char* pattern, uint64_t length, RegexState* state, char* message,
               size_t message_size) {
  std::string translated;
  Translator translator;
  if (!translate(&translator, pattern, length, &translated)) {
    snprintf(message, message_size, "%s", translator.error.c_str());
    return Status::kBadInput;
  }
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(int64_t{64} << 20);
  auto* linear = new RE2(re2::StringPiece(translated.data(), translated.size()), options);
  if (linear->ok()) {
    state->linear = linear;
    return Status::kOk;
  }
  delete linear;
  translated = with_group_callouts(translated);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF |
          PCRE2_USE_OFFSET_LIMIT,
      &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    snprintf(message, message_size, "%s", reinterpret_cast<const char*>(text));
    return error == PCRE2_ERROR_HEAP_FAILED ? Status::kNoMemory : Status::kBadInput;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT it is interpreted
  state->code = code;
  return Status::kOk;
}

}  // namespace

Status regex_splitter_make(const char* pattern, uint64_t length, Splitter* out, char* message,
                           size_t message_size) {
  *out = Splitter{};
  auto* state = static_cast<RegexState*>(calloc(1, sizeof(RegexState)));
  Status status = Status::kNoMemory;
  if (state != nullptr) {
    try {
      status = compile(pattern, length, state, message, message_size);
    } catch (const std::bad_alloc&) {
      status = Status::kNoMemory;
    }
  }
  if (status == Status::kNoMemory) {
    snprintf(message, message_size, "out of memory compiling the pattern");
  }
  if (status == Status::kOk) {
    state->pattern = static_cast<char*>(malloc(length + 1));
    if (state->pattern == nullptr) {
      snprintf(message, message_size, "out of memory compiling the pattern");
      delete state->linear;
      pcre2_code_free(state->code);
      status = Status::kNoMemory;
    } else {
      memcpy(state->pattern, pattern, length);
      state->pattern[length] = 0;
    }
  }
  if (status != Status::kOk) {
    free(state);
    return status;
  }
  *out = Splitter{regex_batch, state, state->linear == nullptr};
  return Status::kOk;
}

void regex_splitter_free(Splitter* splitter) {
  auto* state = static_cast<RegexState*>(const_cast<void*>(splitter->state));
  if (state != nullptr) {
    delete state->linear;
    pcre2_code_free(state->code);
    free(state->pattern);
    free(state);
  }
  *splitter = Splitter{};
}

const char* regex_splitter_pattern(const Splitter& splitter) {
  return static_cast<const RegexState*>(splitter.state)->pattern;
}

}  // namespace quillon
