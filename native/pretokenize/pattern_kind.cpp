/*
 * Recognises split patterns that mean the same as a known one, by rewriting a pattern into one
 * normal spelling and comparing strings. builtin_splitter normalises the caller's pattern, then
 * each known pattern in turn, and gives the splitter of the first that comes out equal.
 * Normalising scans the text once, cutting it at top-level bars and rewriting property names and
 * classes, then simplifies the alternatives and replaces the contraction groups by markers.
 * Property names go through category_set to a bit set and through category_name back to one
 * spelling. No state is kept between calls.
 */
#include "pretokenize/pattern_kind.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pretokenize/char_classes.h"
#include "pretokenize/splitters.h"

namespace quillon {

namespace {

// The value of c must stay below 32, since a wider shift of a uint32_t is undefined.
constexpr uint32_t bit(GeneralCategory c) { return uint32_t{1} << c; }
constexpr uint32_t kLetter = bit(kLl) | bit(kLm) | bit(kLo) | bit(kLt) | bit(kLu);
constexpr uint32_t kMark = bit(kMc) | bit(kMe) | bit(kMn);
constexpr uint32_t kNumber = bit(kNd) | bit(kNl) | bit(kNo);
constexpr uint32_t kPunct =
    bit(kPc) | bit(kPd) | bit(kPe) | bit(kPf) | bit(kPi) | bit(kPo) | bit(kPs);
constexpr uint32_t kSymbol = bit(kSc) | bit(kSk) | bit(kSm) | bit(kSo);
constexpr uint32_t kSeparator = bit(kZl) | bit(kZp) | bit(kZs);
constexpr uint32_t kOther = bit(kCc) | bit(kCf) | bit(kCn) | bit(kCo) | bit(kCs);

// One accepted spelling of a category, read in both directions: category_set goes from loose to
// set, category_name from set to canonical. Uppercase_Letter is looked up as uppercaseletter,
// gives bit(kLu), and comes back as Lu.
struct CategoryName {
  const char* loose;  // lower case, without spaces, '_' or '-'
  const char* canonical;
  // One bit, or several for a group such as LC. It must not be 0, which category_set gives for an
  // unknown name.
  uint32_t set;
};

// The first entry of each set gives its canonical name.
constexpr CategoryName kNames[] = {
    {"l", "L", kLetter}, {"letter", "L", kLetter},
    {"lc", "LC", bit(kLu) | bit(kLl) | bit(kLt)}, {"l&", "LC", bit(kLu) | bit(kLl) | bit(kLt)},
    {"casedletter", "LC", bit(kLu) | bit(kLl) | bit(kLt)},
    {"lu", "Lu", bit(kLu)}, {"uppercaseletter", "Lu", bit(kLu)},
    {"ll", "Ll", bit(kLl)}, {"lowercaseletter", "Ll", bit(kLl)},
    {"lt", "Lt", bit(kLt)}, {"titlecaseletter", "Lt", bit(kLt)},
    {"lm", "Lm", bit(kLm)}, {"modifierletter", "Lm", bit(kLm)},
    {"lo", "Lo", bit(kLo)}, {"otherletter", "Lo", bit(kLo)},
    {"m", "M", kMark}, {"mark", "M", kMark}, {"combiningmark", "M", kMark},
    {"mn", "Mn", bit(kMn)}, {"nonspacingmark", "Mn", bit(kMn)},
    {"mc", "Mc", bit(kMc)}, {"spacingmark", "Mc", bit(kMc)},
    {"me", "Me", bit(kMe)}, {"enclosingmark", "Me", bit(kMe)},
    {"n", "N", kNumber}, {"number", "N", kNumber},
    {"nd", "Nd", bit(kNd)}, {"decimalnumber", "Nd", bit(kNd)}, {"digit", "Nd", bit(kNd)},
    {"nl", "Nl", bit(kNl)}, {"letternumber", "Nl", bit(kNl)},
    {"no", "No", bit(kNo)}, {"othernumber", "No", bit(kNo)},
    {"p", "P", kPunct}, {"punctuation", "P", kPunct}, {"punct", "P", kPunct},
    {"pc", "Pc", bit(kPc)}, {"connectorpunctuation", "Pc", bit(kPc)},
    {"pd", "Pd", bit(kPd)}, {"dashpunctuation", "Pd", bit(kPd)},
    {"ps", "Ps", bit(kPs)}, {"openpunctuation", "Ps", bit(kPs)},
    {"pe", "Pe", bit(kPe)}, {"closepunctuation", "Pe", bit(kPe)},
    {"pi", "Pi", bit(kPi)}, {"initialpunctuation", "Pi", bit(kPi)},
    {"pf", "Pf", bit(kPf)}, {"finalpunctuation", "Pf", bit(kPf)},
    {"po", "Po", bit(kPo)}, {"otherpunctuation", "Po", bit(kPo)},
    {"s", "S", kSymbol}, {"symbol", "S", kSymbol},
    {"sm", "Sm", bit(kSm)}, {"mathsymbol", "Sm", bit(kSm)},
    {"sc", "Sc", bit(kSc)}, {"currencysymbol", "Sc", bit(kSc)},
    {"sk", "Sk", bit(kSk)}, {"modifiersymbol", "Sk", bit(kSk)},
    {"so", "So", bit(kSo)}, {"othersymbol", "So", bit(kSo)},
    {"z", "Z", kSeparator}, {"separator", "Z", kSeparator},
    {"zs", "Zs", bit(kZs)}, {"spaceseparator", "Zs", bit(kZs)},
    {"zl", "Zl", bit(kZl)}, {"lineseparator", "Zl", bit(kZl)},
    {"zp", "Zp", bit(kZp)}, {"paragraphseparator", "Zp", bit(kZp)},
    {"c", "C", kOther}, {"other", "C", kOther},
    {"cc", "Cc", bit(kCc)}, {"control", "Cc", bit(kCc)}, {"cntrl", "Cc", bit(kCc)},
    {"cf", "Cf", bit(kCf)}, {"format", "Cf", bit(kCf)},
    {"cs", "Cs", bit(kCs)}, {"surrogate", "Cs", bit(kCs)},
    {"co", "Co", bit(kCo)}, {"privateuse", "Co", bit(kCo)},
    {"cn", "Cn", bit(kCn)}, {"unassigned", "Cn", bit(kCn)},
};

// The patterns of the hand-written splitters as tiktoken and the encodings'
// first releases write them; compared after normalising both sides.
struct KnownPattern {
  // Kept as published; both this text and the caller's must pass through normalise before they can
  // be compared.
  const char* text;
  SplitFn split;
};

const KnownPattern kKnown[] = {
    {R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", split_gpt2},
    {R"('(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s)",
     split_gpt2},
    {R"(\p{N}|'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?[^\s\p{L}\p{N}]+|\s+(?![^\s\p{N}])|\s+)",
     split_gpt2_digits},
    {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
     split_cl100k},
    {R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)",
     split_cl100k_end_run},
    {R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
     split_cl100k_digits},
    {R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
     split_o200k},
};

// Markers for the contraction groups; a control byte keeps them apart from
// any text a pattern would spell.
constexpr char kFoldedContractions[] = "\x01" "C";
// The literal is in two parts because a hex escape takes every hex digit that follows: written as
// one, \x01c would be the single byte 0x1C.
constexpr char kExactContractions[] = "\x01" "c";

// Copies the escape at p[i] (a backslash) to out, with a property escape in
// its canonical spelling; gives the index behind it.
uint64_t copy_escape(const char* p, uint64_t n, uint64_t i, std::string* out) {
  if (i + 1 >= n) {
    out->push_back('\\');
    return n;
  }
  const char kind = p[i + 1];
  // Both bytes are copied together, so the caller never takes an escaped bracket, parenthesis or
  // bar for syntax.
  if (kind != 'p' && kind != 'P') {
    out->append(p + i, 2);
    return i + 2;
  }
  // Assumes the short form, \pL, with a name of one byte; a brace replaces all three values.
  uint64_t name = i + 2;
  uint64_t name_len = 1;
  uint64_t end = i + 3;
  if (name < n && p[name] == '{') {
    const void* close = memchr(p + name, '}', n - name);
    if (close == nullptr) {
      // Without a closing brace the rest is copied as written, and returning n ends the scan.
      out->append(p + i, n - i);
      return n;
    }
    name += 1;
    name_len = static_cast<uint64_t>(static_cast<const char*>(close) - (p + name));
    end = name + name_len + 1;
  }
  // Only the short form gets here, when the pattern stops right after \p: then i + 2 == n and end
  // is n + 1, so the name must not be read.
  if (end > n) {
    out->append(p + i, n - i);
    return n;
  }
  // An unknown name gives set 0, which no table entry has, so canonical is null and the escape
  // stays as written.
  const char* canonical = category_name(category_set(p + name, name_len));
  if (canonical == nullptr) {
    out->append(p + i, end - i);
  } else {
    // \pL, \p{Letter} and \p{gc=L} all become \p{L}; kind keeps \P distinct from \p.
    out->push_back('\\');
    out->push_back(kind);
    out->push_back('{');
    out->append(canonical);
    out->push_back('}');
  }
  return end;
}

// Whether the '}' at s[at] closes a counted repetition such as {1,3}.
bool closes_repetition(const std::string& s, uint64_t at) {
  uint64_t open = at;
  while (open > 0 && s[open - 1] != '{') {
    const char c = s[open - 1];
    if (!((c >= '0' && c <= '9') || c == ',')) return false;
    --open;
  }
  // Either no opening brace was found, or the braces are empty.
  if (open == 0 || open == at) return false;
  // \p{..} and \x{..} braces are not repetitions; their contents are no
  // digit lists anyway, except \x{..}.
  return !(open >= 3 && s[open - 3] == '\\');
}

// An alternative without a possessive mark on its last quantifier, which
// nothing behind it could make give back; and \s++$ as \s+$.
std::string drop_trailing_possessive(std::string alt) {
  if (alt.size() >= 5 && alt.compare(alt.size() - 5, 5, "\\s++$") == 0) {
    // Takes out the second plus, which stands just before the dollar sign.
    alt.erase(alt.size() - 2, 1);
    return alt;
  }
  const uint64_t n = alt.size();
  if (n < 3 || alt[n - 1] != '+') return alt;
  const char q = alt[n - 2];
  bool quantifier = false;
  if (q == '+' || q == '*' || q == '?') {
    // An odd number of backslashes means q is itself escaped. In \++ the first plus is a literal
    // and the last an ordinary quantifier, so it stays; in \p{L}++ there are none and the last
    // plus goes.
    uint64_t slashes = 0;
    while (slashes + 2 < n && alt[n - 3 - slashes] == '\\') ++slashes;
    quantifier = slashes % 2 == 0;
  } else if (q == '}') {
    quantifier = closes_repetition(alt, n - 2);
  }
  // Only the final mark goes: in [^\r\n\p{L}\p{N}]?+\p{L}++ the inner ?+ stays and must match the
  // known text exactly.
  if (quantifier) alt.pop_back();
  return alt;
}

// Searching resumes behind each replacement, so inserted text is not scanned again. The string
// from must not be empty, or the loop would not end.
void replace_all(std::string* s, const char* from, const char* to) {
  const size_t from_len = strlen(from);
  for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at)) {
    s->replace(at, from_len, to);
    at += strlen(to);
  }
}

// The pattern's top-level alternatives, each normalised, joined by '|'.
std::string normalise(const char* p, uint64_t n) {
  std::vector<std::string> alts(1);
  int depth = 0;
  for (uint64_t i = 0; i < n;) {
    // Taken anew each round, because emplace_back below may move the strings and leave an older
    // reference dangling.
    std::string& out = alts.back();
    const char c = p[i];
    if (c == '\\') {
      i = copy_escape(p, n, i, &out);
    } else if (c == '[') {
      // A class: up to its closing ']' (a ']' first in it is a member).
      const uint64_t start = out.size();
      out.push_back('[');
      ++i;
      if (i < n && p[i] == '^') out.push_back(p[i++]);
      if (i < n && p[i] == ']') out.push_back(p[i++]);
      while (i < n && p[i] != ']') {
        // Escapes are copied whole here too, so \] does not end the class.
        if (p[i] == '\\') {
          i = copy_escape(p, n, i, &out);
        } else {
          out.push_back(p[i++]);
        }
      }
      if (i < n) out.push_back(p[i++]);
      // [\p{X}] is \p{X}.
      const std::string cls = out.substr(start);
      // The first closing brace must stand right before the final bracket, so [\p{L}\p{N}] is left
      // alone. [\pL] qualifies as well, since copy_escape has already given it braces.
      if (cls.size() > 6 && cls.compare(0, 3, "[\\p") == 0 && cls.find('}') == cls.size() - 2 &&
          cls.find('\\', 1) == 1) {
        out.erase(start);
        out.append(cls, 1, cls.size() - 2);
      }
    } else if (c == '|' && depth == 0) {
      alts.emplace_back();
      ++i;
    } else {
      if (c == '(') ++depth;
      if (c == ')') --depth;
      out.push_back(c);
      ++i;
    }
  }
  // Seven alternatives of one contraction each, in any order, are one group.
  static const char* const kSeven[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
  std::string joined;
  for (size_t a = 0; a < alts.size(); ++a) {
    // One bit for each entry of kSeven met in the run that starts at a. Order may be ignored
    // because no contraction is a prefix of another, so at most one can match at a position.
    uint32_t seen = 0;
    size_t b = a;
    for (; b < alts.size() && b < a + 7; ++b) {
      uint32_t which = 0;
      for (uint32_t k = 0; k < 7; ++k) {
        if (alts[b] == kSeven[k]) which = uint32_t{1} << k;
      }
      // Another alternative or a repeated contraction ends the run; an incomplete run is written
      // out one alternative at a time.
      if (which == 0 || (seen & which)) break;
      seen |= which;
    }
    if (a > 0) joined.push_back('|');
    if (seen == 0x7F) {
      joined.append(kExactContractions);
      // The loop's ++a then moves on to b. With \p{N} in front, the run has a = 1 and b = 8, so a
      // becomes 7 and the next round starts at 8.
      a = b - 1;
      continue;
    }
    joined.append(drop_trailing_possessive(alts[a]));
  }
  // Done on the joined text because a group may sit inside an alternative, as in the o200k
  // pattern. These are literal matches, so here the order inside the group does count. Folded and
  // exact groups get different markers and never compare equal.
  replace_all(&joined, "(?i:'s|'t|'re|'ve|'m|'ll|'d)", kFoldedContractions);
  replace_all(&joined, "'(?i:[sdmt]|ll|ve|re)", kFoldedContractions);
  replace_all(&joined, "(?:'s|'t|'re|'ve|'m|'ll|'d)", kExactContractions);
  replace_all(&joined, "'(?:[sdmt]|ll|ve|re)", kExactContractions);
  return joined;
}

}  // namespace

// An empty name, or one that is not in the table, gives 0.
uint32_t category_set(const char* name, uint64_t length) {
  std::string loose;
  for (uint64_t i = 0; i < length; ++i) {
    const char c = name[i];
    if (c == ' ' || c == '_' || c == '-') continue;
    loose.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // Compared after loosening, so the prefixes are spelled in lower case without the underscore. At
  // most one is removed: General_Category=Lu becomes generalcategory=lu, then lu.
  for (const char* prefix : {"generalcategory=", "generalcategory:", "gc=", "gc:"}) {
    const size_t k = strlen(prefix);
    if (loose.compare(0, k, prefix) == 0) {
      loose.erase(0, k);
      break;
    }
  }
  for (const CategoryName& n : kNames) {
    if (loose == n.loose) return n.set;
  }
  return 0;
}

// The whole set must be equal: the union of Lu and Ll alone has no entry and gives null, as does
// 0.
const char* category_name(uint32_t set) {
  for (const CategoryName& n : kNames) {
    if (n.set == set) return n.canonical;
  }
  return nullptr;
}

SplitFn builtin_splitter(const char* pattern, uint64_t length) {
  // Out of memory, the engine serves the pattern (or fails in turn).
  try {
    const std::string normal = normalise(pattern, length);
    for (const KnownPattern& known : kKnown) {
      if (normalise(known.text, strlen(known.text)) == normal) return known.split;
    }
  } catch (const std::bad_alloc&) {
  }
  // Reached both when no known pattern is equal and when memory ran out; the caller cannot tell
  // the two apart.
  return nullptr;
}

}  // namespace quillon
