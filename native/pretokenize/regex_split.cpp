#include "pretokenize/regex_split.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "pretokenize/char_classes.h"
#include "pretokenize/pattern_kind.h"

namespace quillon {

namespace {

// --- Translation into PCRE2's syntax.

constexpr uint32_t kLastCodePoint = 0x10FFFF;

void append_code_point(std::string* out, uint32_t cp) {
  char hex[16];
  snprintf(hex, sizeof hex, "\\x{%X}", cp);
  out->append(hex);
}

// Class members for the code points `member` accepts, as ranges; surrogates
// (which UTF-8 cannot hold) are left out.
template <class Member>
std::string ranges_of(Member member) {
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

constexpr char kNativeWordMembers[] =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}"
    "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";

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

bool posix_name(const std::string& name) {
  for (const char* known : {"alpha", "alnum", "digit", "upper", "lower", "word", "xdigit", "space",
                            "blank", "cntrl", "graph", "print", "punct", "ascii"}) {
    if (name == known) return true;
  }
  return false;
}

struct Translator {
  // Categories as PCRE2's own properties instead of ranges: for patterns
  // whose ranges would pass PCRE2's size limit.
  bool native_categories = false;
  std::map<std::pair<uint32_t, bool>, std::string> categories;  // (set, negated)
  std::string spaces[2];  // \s, \S
  std::string words[2];   // \w, \W
  std::string error;

  const std::string& word_ranges(bool negated) {
    std::string& r = words[negated];
    if (r.empty()) r = ranges_of([negated](uint32_t cp) { return is_word_char(cp) != negated; });
    return r;
  }

  const std::string& category_ranges(uint32_t set, bool negated) {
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
};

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
    const uint32_t set = category_set(p + name, name_len);
    if (set == 0) {
      out->append(p + i, end - i);  // a script or another property: PCRE2's
      return end;
    }
    if (t->native_categories) {
      const char* short_name = category_name(set);
      out->append(kind == 'P' ? "\\P{" : "\\p{");
      out->append(strcmp(short_name, "LC") == 0 ? "L&" : short_name);
      out->push_back('}');
      return end;
    }
    negated = kind == 'P';
    members = &t->category_ranges(set, in_class && negated);
  } else if (kind == 's' || kind == 'S') {
    negated = kind == 'S';
    members = &t->space_ranges(in_class && negated);
  } else if (kind == 'w' || kind == 'W') {
    negated = kind == 'W';
    if (t->native_categories && !(in_class && negated)) {
      if (!in_class) out->append(negated ? "[^" : "[");
      out->append(kNativeWordMembers);
      if (!in_class) out->push_back(']');
      return end;
    }
    members = &t->word_ranges(in_class && negated);
  } else if ((kind == 'b' || kind == 'B') && !in_class) {
    // Word boundaries by the \w above, as lookarounds.
    std::string word = "[";
    word.append(t->native_categories ? std::string(kNativeWordMembers) : t->word_ranges(false));
    word.push_back(']');
    if (kind == 'b') {
      out->append("(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))");
    } else {
      out->append("(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))");
    }
    return end;
  } else if ((kind == 'd' || kind == 'D') && t->native_categories) {
    out->append(kind == 'D' ? "\\P{Nd}" : "\\p{Nd}");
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

// The pattern in PCRE2's syntax; false with t->error on a fault.
bool translate(Translator* t, const char* p, uint64_t n, std::string* out) {
  for (uint64_t i = 0; i < n;) {
    if (p[i] == '\\') {
      i = translate_escape(t, p, n, i, false, out);
      if (i == 0) return false;
      continue;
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
        i = translate_escape(t, p, n, i, true, out);
        if (i == 0) return false;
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

// One thread's match data and JIT stack, made at its first match and freed
// when the thread ends.
struct ThreadMatch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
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
    if (m.context != nullptr && m.stack != nullptr) {
      pcre2_jit_stack_assign(m.context, nullptr, m.stack);
    }
    m.failed = m.data == nullptr;
  }
  return m.data == nullptr ? nullptr : &m;
}

// Byte length of the UTF-8 sequence at p (p < end), or 0 when it is none.
uint32_t utf8_length(const uint8_t* p, const uint8_t* end) {
  const uint8_t b = p[0];
  if (b < 0x80) return 1;
  const uint64_t left = static_cast<uint64_t>(end - p);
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

bool set_match(PieceMatch* match, uint64_t start, uint64_t end) {
  match->start = start;
  match->end = end;
  match->hold_back_last = false;
  return true;
}

// The first run of bytes that are not UTF-8 in [from, to), as a piece.
bool invalid_run(const uint8_t* t, uint64_t from, uint64_t to, PieceMatch* match) {
  for (uint64_t i = from; i < to;) {
    const uint32_t len = utf8_length(t + i, t + to);
    if (len != 0) {
      i += len;
      continue;
    }
    uint64_t j = i + 1;
    while (j < to && utf8_length(t + j, t + to) == 0) ++j;
    match->start = i;
    match->end = j;
    match->hold_back_last = false;
    return true;
  }
  return false;
}

bool regex_split_at(const pcre2_code* code, const uint8_t* t, uint64_t n, uint64_t pos,
                    PieceMatch* match) {
  if (pos >= n) return false;
  ThreadMatch* m = thread_match();
  if (m == nullptr) {
    // Without match data nothing can be matched: the rest is one piece.
    match->start = pos;
    match->end = n;
    match->hold_back_last = false;
    return true;
  }
  uint64_t from = pos;
  for (;;) {
    int rc = pcre2_match(code, t, n, from, 0, m->data, m->context);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
      // Past the JIT's stack or another limit: the interpreter, with its
      // heap frames, then one character as the piece.
      rc = pcre2_match(code, t, n, from, PCRE2_NO_JIT, m->data, m->context);
      if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        const uint32_t len = utf8_length(t + from, t + n);
        match->start = from;
        match->end = from + (len == 0 ? 1 : len);
        match->hold_back_last = false;
        return true;
      }
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(m->data);
    const uint64_t s = rc == PCRE2_ERROR_NOMATCH ? n : ovector[0];
    const uint64_t e = rc == PCRE2_ERROR_NOMATCH ? n : ovector[1];
    // Bytes that are not UTF-8 before the match are a piece of their own; the
    // next call searches again from behind them.
    if (invalid_run(t, pos, s, match)) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (e > s) return set_match(match, s, e);
    // An empty match: the search goes on behind the character at s.
    if (s >= n) return false;
    const uint32_t len = utf8_length(t + s, t + n);
    from = s + (len == 0 ? 1 : len);
    pos = s;
  }
}

struct RegexState {
  pcre2_code* code;
};

bool regex_piece(const void* state, const uint8_t* t, uint64_t n, uint64_t pos,
                 PieceMatch* match) {
  return regex_split_at(static_cast<const RegexState*>(state)->code, t, n, pos, match);
}

// Pieces and the gaps before them until the batch is full or the text ends.
uint32_t regex_batch(const void* state, const uint8_t* t, uint64_t n, uint64_t pos,
                     uint64_t* ends) {
  const pcre2_code* code = static_cast<const RegexState*>(state)->code;
  uint32_t k = 0;
  while (pos < n && k + 2 <= kBatchMax) {
    PieceMatch m;
    if (!regex_split_at(code, t, n, pos, &m)) {
      ends[k++] = n | kGapEnd;
      break;
    }
    if (m.start > pos) ends[k++] = m.start | kGapEnd;
    ends[k++] = m.end;
    pos = m.end;
  }
  return k;
}

// The compiled pattern, or null with a message.
pcre2_code* compile(const char* pattern, uint64_t length, char* message, size_t message_size) {
  pcre2_code* code = nullptr;
  int error = 0;
  for (const bool native : {false, true}) {
    std::string translated;
    Translator translator;
    translator.native_categories = native;
    if (!translate(&translator, pattern, length, &translated)) {
      snprintf(message, message_size, "%s", translator.error.c_str());
      return nullptr;
    }
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                         PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF,
                         &error, &offset, nullptr);
    if (code != nullptr || error != PCRE2_ERROR_PATTERN_TOO_LARGE) break;
  }
  if (code == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    snprintf(message, message_size, "%s", reinterpret_cast<const char*>(text));
    return nullptr;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT it is interpreted
  return code;
}

}  // namespace

Status regex_splitter_make(const char* pattern, uint64_t length, Splitter* out, char* message,
                          size_t message_size) {
  *out = Splitter{};
  auto* state = static_cast<RegexState*>(malloc(sizeof(RegexState)));
  if (state == nullptr) {
    snprintf(message, message_size, "out of memory compiling the pattern");
    return Status::kNoMemory;
  }
  pcre2_code* code = nullptr;
  Status status = Status::kBadInput;
  try {
    code = compile(pattern, length, message, message_size);
  } catch (const std::bad_alloc&) {
    snprintf(message, message_size, "out of memory compiling the pattern");
    status = Status::kNoMemory;
  }
  if (code == nullptr) {
    free(state);
    return status;
  }
  state->code = code;
  *out = Splitter{regex_piece, regex_batch, state};
  return Status::kOk;
}

void regex_splitter_free(Splitter* splitter) {
  auto* state = static_cast<RegexState*>(const_cast<void*>(splitter->state));
  if (state != nullptr) {
    pcre2_code_free(state->code);
    free(state);
  }
  *splitter = Splitter{};
}

}  // namespace quillon
