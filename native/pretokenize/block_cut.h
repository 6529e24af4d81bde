// Piece ends of up to 64 bytes of text at once. The bytes from a piece start
// are classified into bit masks (bit i stands for byte i; characters of two
// and three bytes through a table by code point) and the pieces' starts are
// derived from the masks with shifts and carries, for the cl100k_base and
// o200k_base patterns (and GPT-2's: cut_gpt2). Only ends that no byte past
// the classified ones can change are given; numbers and whitespace beyond
// ASCII, four-byte and malformed sequences, and what follows them are left
// to the scalar splitters.
//
// Included only by the files that compile it for one instruction set, each
// with QUILLON_BLOCK_NS naming its own namespace, so that no inline function
// compiled for a wider instruction set can stand in for another's.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pretokenize/block_cutters.h"

namespace quillon::QUILLON_BLOCK_NS {

// One bit per byte; a letter of several bytes sets its class on each. For
// cl100k_base (no slash class) the ASCII letters are all in `upper`.
struct Classes {
  uint64_t upper, lower, digit, space, newline, blank, apostrophe, slash;
  uint64_t caseless;  // letters of neither case
  uint64_t mark;      // for o200k_base: marks, which take_wide_letters leaves out of the letters
  uint64_t follow;    // continuation bytes
};

// Bytes from 0x80 on, and among them (read only where there are such
// bytes) the continuation bytes and the lead bytes of two and three bytes.
struct WideBytes {
  uint64_t wide, follow, lead2, lead3;
};

#if defined(__AVX2__)
inline __m256i below(__m256i v, char lo, int span) {
  // v - lo as a signed byte from -128: below -128 + span when in [lo, lo + span).
  const __m256i x = _mm256_add_epi8(v, _mm256_set1_epi8(static_cast<char>(-128 - lo)));
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(-128 + span)), x);
}

inline uint64_t bits(__m256i lo, __m256i hi) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hi))) << 32);
}

inline uint64_t wide_mask(const uint8_t* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  return bits(a, b);
}

inline void take_lead_bytes(const uint8_t* p, WideBytes* w) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i cont = _mm256_set1_epi8(-64);
  w->follow = bits(_mm256_cmpgt_epi8(cont, a), _mm256_cmpgt_epi8(cont, b));
  w->lead2 = bits(below(a, static_cast<char>(0xC0), 32), below(b, static_cast<char>(0xC0), 32));
  w->lead3 = bits(below(a, static_cast<char>(0xE0), 16), below(b, static_cast<char>(0xE0), 16));
}

inline uint64_t letter_bytes(const uint8_t* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i x = _mm256_set1_epi8(0x20);
  return bits(below(_mm256_or_si256(a, x), 'a', 26), below(_mm256_or_si256(b, x), 'a', 26));
}

template <bool slash>
inline Classes classify(const uint8_t* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  auto eq = [](__m256i v, char c) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)); };
  Classes c;
  c.caseless = 0;
  c.mark = 0;
  if (slash) {
    c.upper = bits(below(a, 'A', 26), below(b, 'A', 26));
    c.lower = bits(below(a, 'a', 26), below(b, 'a', 26));
  } else {
    const __m256i x = _mm256_set1_epi8(0x20);
    c.upper = bits(below(_mm256_or_si256(a, x), 'a', 26), below(_mm256_or_si256(b, x), 'a', 26));
    c.lower = 0;
  }
  c.digit = bits(below(a, '0', 10), below(b, '0', 10));
  const __m256i sa = eq(a, ' '), sb = eq(b, ' ');
  c.blank = bits(sa, sb);
  c.space = bits(_mm256_or_si256(sa, below(a, '\t', 5)), _mm256_or_si256(sb, below(b, '\t', 5)));
  c.newline = bits(_mm256_or_si256(eq(a, '\n'), eq(a, '\r')),
                   _mm256_or_si256(eq(b, '\n'), eq(b, '\r')));
  c.apostrophe = bits(eq(a, '\''), eq(b, '\''));
  c.slash = slash ? bits(eq(a, '/'), eq(b, '/')) : 0;
  return c;
}
#elif defined(__SSE2__)
inline __m128i below(__m128i v, char lo, int span) {
  const __m128i x = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(-128 - lo)));
  return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + span)), x);
}

inline uint64_t mask16(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

inline uint64_t wide_mask(const uint8_t* p) {
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k)
    m |= mask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k))) << (16 * k);
  return m;
}

inline void take_lead_bytes(const uint8_t* p, WideBytes* w) {
  w->follow = w->lead2 = w->lead3 = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    w->follow |= mask16(_mm_cmpgt_epi8(_mm_set1_epi8(-64), v)) << (16 * k);
    w->lead2 |= mask16(below(v, static_cast<char>(0xC0), 32)) << (16 * k);
    w->lead3 |= mask16(below(v, static_cast<char>(0xE0), 16)) << (16 * k);
  }
}

inline uint64_t letter_bytes(const uint8_t* p) {
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= mask16(below(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26)) << (16 * k);
  }
  return m;
}

template <bool slash>
inline Classes classify(const uint8_t* p) {
  Classes c{};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto eq = [&](char ch) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(ch)); };
    const int s = 16 * k;
    const __m128i blank = eq(' ');
    if (slash) {
      c.upper |= mask16(below(v, 'A', 26)) << s;
      c.lower |= mask16(below(v, 'a', 26)) << s;
    } else {
      c.upper |= mask16(below(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26)) << s;
    }
    c.digit |= mask16(below(v, '0', 10)) << s;
    c.blank |= mask16(blank) << s;
    c.space |= mask16(_mm_or_si128(blank, below(v, '\t', 5))) << s;
    c.newline |= mask16(_mm_or_si128(eq('\n'), eq('\r'))) << s;
    c.apostrophe |= mask16(eq('\'')) << s;
    if (slash) c.slash |= mask16(eq('/')) << s;
  }
  return c;
}
#endif

inline uint32_t low_bit(uint64_t x) { return static_cast<uint32_t>(__builtin_ctzll(x)); }
// The lowest set bit's index, for any x: with no bit set, 64 (BMI) or 63.
#if defined(__BMI__)
inline uint64_t low_bit_any(uint64_t x) { return _tzcnt_u64(x); }
#else
inline uint64_t low_bit_any(uint64_t x) {
  return static_cast<uint64_t>(__builtin_ctzll(x | uint64_t{1} << 63));
}
#endif
inline uint32_t high_bit(uint64_t x) { return 63u - static_cast<uint32_t>(__builtin_clzll(x)); }
inline uint64_t bit(uint32_t i) { return i < 64 ? uint64_t{1} << i : 0; }
inline uint64_t bits_below(uint32_t i) { return i >= 64 ? ~uint64_t{0} : (uint64_t{1} << i) - 1; }

// The bits of `mask` from which a run of `mask` bits reaches a bit of `seeds`
// (each seed the last bit of its run): fills each seeded run downwards.
inline uint64_t fill_down(uint64_t seeds, uint64_t mask) {
  uint64_t f = seeds, m = mask;
  f |= (f >> 1) & m;  m &= m >> 1;
  f |= (f >> 2) & m;  m &= m >> 2;
  f |= (f >> 4) & m;  m &= m >> 4;
  f |= (f >> 8) & m;  m &= m >> 8;
  f |= (f >> 16) & m; m &= m >> 16;
  f |= (f >> 32) & m;
  return f;
}

// The same, upwards.
inline uint64_t fill_up(uint64_t seeds, uint64_t mask) {
  uint64_t f = seeds, m = mask;
  f |= (f << 1) & m;  m &= m << 1;
  f |= (f << 2) & m;  m &= m << 2;
  f |= (f << 4) & m;  m &= m << 4;
  f |= (f << 8) & m;  m &= m << 8;
  f |= (f << 16) & m; m &= m << 16;
  f |= (f << 32) & m;
  return f;
}

inline bool folds_to(uint8_t b, char c) { return (b | 0x20) == c; }

// Takes the characters of two and three bytes among the first v bytes into
// the classes (punctuation, symbols and for cl100k_base marks are what is
// neither letter, digit nor space; for o200k_base marks have their own
// mask); returns where the first other byte from 0x80 on stands (v when
// none): a number, whitespace, a sequence of four bytes, one cut short or
// malformed, a stray continuation byte. The characters whose lead byte is
// below `from` are in the classes already, none of them such a byte.
template <bool o200k>
inline uint32_t take_wide_letters(const uint8_t* p, const WideBytes& w, uint32_t v,
                                  uint32_t from, Classes* c) {
  const uint64_t in = bits_below(v);
  const uint64_t follow = w.follow & in;
  const uint64_t two = w.lead2 & in & (follow >> 1);
  const uint64_t three = w.lead3 & in & (follow >> 1) & (follow >> 2);
  const uint64_t whole = two | (two << 1) | three | (three << 1) | (three << 2);
  const uint64_t bad = w.wide & in & ~whole;
  const uint32_t stop = bad == 0 ? v : low_bit(bad);
  const uint64_t fresh = bits_below(stop) & ~bits_below(from);
  // The bytes of the characters by class (see WideClass).
  uint64_t by_class[8] = {};
  for (uint64_t lead = (two | three) & fresh; lead != 0; lead &= lead - 1) {
    const uint32_t i = low_bit(lead);
    const uint32_t b = p[i];
    uint32_t cp;
    uint64_t span;
    if (b >= 0xE0) {
      cp = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      span = uint64_t{7} << i;
    } else {
      cp = ((b & 0x1F) << 6) | (p[i + 1] & 0x3Fu);
      span = uint64_t{3} << i;
    }
    by_class[wide_char_class[cp]] |= span;
  }
  const uint64_t none = by_class[kWideNone];
  const uint32_t end = none == 0 ? stop : low_bit(none);
  const uint64_t keep = bits_below(end);
  c->upper = (c->upper | by_class[kWideUpper]) & keep;
  c->lower = (c->lower | by_class[kWideLower]) & keep;
  c->caseless = (c->caseless | by_class[kWideCaseless]) & keep;
  c->mark = o200k ? (c->mark | by_class[kWideMark]) & keep : 0;
  return end;
}

// Length of the contraction suffix that an apostrophe at a opens, reading
// only bytes below v; 0 when none, -1 when bytes from v on would decide
// (none follow when `final`).
inline int contraction_at(const uint8_t* p, uint32_t a, uint32_t v, bool final) {
  if (a + 1 >= v) return final ? 0 : -1;
  if (p[a + 1] >= 0x80) return p[a + 1] == 0xC5 && p[a + 2] == 0xBF ? 3 : 0;  // long s
  const uint8_t c = p[a + 1] | 0x20;
  if (c == 's' || c == 't' || c == 'm' || c == 'd') return 2;
  if (c != 'r' && c != 'v' && c != 'l') return 0;
  if (a + 2 >= v) return final ? 0 : -1;
  return folds_to(p[a + 2], c == 'l' ? 'l' : 'e') ? 3 : 0;
}

struct Starts {
  uint64_t bits;     // piece starts, bit 0 among them
  uint32_t settled;  // the last bit up to which they hold whatever bytes follow v
  bool one_word;     // the piece at bit 0 is letters (after a prefix) up to v
};

// The piece starts from the classes of the v valid bytes at p, the piece
// start at bit 0; `final` when the text ends at v.
// `full`: v is 64 and the text goes on (the common case, compiled apart).
// `single_digits`: a number is one digit (\p{N} for \p{N}{1,3}).
template <bool o200k, bool single_digits, bool full>
inline Starts piece_starts(const uint8_t* p, const Classes& c, uint32_t v, bool final) {
  if (full) {
    v = 64;
    final = false;
  }
  const uint64_t valid = full ? ~uint64_t{0} : bits_below(v);
  const uint64_t upper = c.upper & valid, lower = c.lower & valid;
  const uint64_t letter = upper | lower | (c.caseless & valid);
  const uint64_t digit = c.digit & valid;
  const uint64_t space = c.space & valid;
  const uint64_t newline = c.newline & valid;
  const uint64_t blank = c.blank & valid;
  const uint64_t other = valid & ~(letter | digit | space);
  const uint64_t inline_space = space & ~newline;
  uint32_t limit = v;  // starts from here on are not trusted

  // A punctuation run of one character that no space precedes starts a
  // piece and is the prefix of letters behind it; so is the last byte of a
  // run of blanks. after_prefix: the bits just past such prefixes.
  const uint64_t follow = c.follow & valid;
  const uint64_t punct_start = other & ~(other << 1) & ~(blank << 1);
  const uint64_t past_first = (follow + (punct_start << 1)) & ~follow;
  const uint64_t after_prefix = (past_first & ~other) | (inline_space << 1);
  const uint64_t lone = c.apostrophe & punct_start & ~(other >> 1);
  uint64_t starts = 1;
  starts |= letter & ~(letter << 1) & ~after_prefix;

  // Numbers: one to three digits, or one.
  if (single_digits) {
    starts |= digit;
  } else {
    const uint64_t digit_start = digit & ~(digit << 1);
    starts |= digit_start;
    const uint64_t three = digit & (digit << 1) & (digit << 2);
    for (uint64_t x = (digit_start << 3) & three; x != 0; x = (x << 3) & three) starts |= x;
  }

  // Punctuation runs, with a blank before them, and the line breaks (and
  // for o200k_base slashes) right behind them.
  starts |= other & ~(other << 1) & ~(blank << 1);
  const uint64_t run_end = (other << 1) & ~other & valid;
  const uint64_t tail = o200k ? newline | (c.slash & valid) : newline;
  const uint64_t taken = tail & ~(tail + (tail & run_end));
  if (o200k && (taken & c.slash)) {
    // A slash taken behind a run splits the run that follows it.
    limit = low_bit(taken & c.slash);
  }

  // Whitespace runs: up to the last line break, then all but the last byte,
  // which stands alone or is the prefix of what follows.
  const uint64_t ws = space & ~taken;
  starts |= ws & ~(ws << 1);
  // Without a test of whether any break is there: line breaks come every
  // few dozen bytes, where such a test would miss its guess block by block.
  const uint64_t after_break = inline_space & ((newline & ws) << 1);
  const uint64_t run_last = inline_space & ~(inline_space >> 1);
  const uint64_t before_break = run_last & (newline >> 1);
  // Blanks at a line's end are rare, unlike line breaks, so this test guesses
  // right on nearly every block and the fill is mostly skipped.
  if (__builtin_expect(before_break != 0, 0)) {
    starts |= after_break & ~fill_down(before_break, inline_space);
  } else {
    starts |= after_break;
  }
  uint64_t last_blank = inline_space & ~(space >> 1);
  if (final) last_blank &= ~bit(v - 1);
  starts |= last_blank;

  if (o200k) {
    // A small letter then a capital; a contraction suffix behind a word.
    starts |= upper & (lower << 1);
    uint64_t cand = c.apostrophe & (letter << 1) & valid;
    uint32_t suffix_end = 0;
    while (cand != 0) {
      const uint32_t a = low_bit(cand);
      cand &= cand - 1;
      if (a == suffix_end) continue;  // the word before ended in a suffix
      const int len = contraction_at(p, a, v, final);
      if (len < 0) {
        if (a < limit) limit = a;
        break;
      }
      if (len == 0) continue;
      starts &= ~(bit(a) | bit(a + 1) | bit(a + 2));
      suffix_end = a + static_cast<uint32_t>(len);
      starts |= bit(suffix_end);
    }
  } else {
    // A contraction at a lone apostrophe that opens a piece.
    uint64_t cand = lone & (letter >> 1);
    while (cand != 0) {
      const uint32_t a = low_bit(cand);
      cand &= cand - 1;
      const int len = contraction_at(p, a, v, final);
      if (len > 0) starts |= bit(a + static_cast<uint32_t>(len));
    }
  }
  starts &= valid;

  if (final) return Starts{starts, limit >= v ? v : limit - 1, false};
  // The run that reaches v may go on past it: starts inside runs of letters
  // or digits hold, those inside whitespace or punctuation do not, and the
  // run's own start holds. The classes part the valid bits, so the one that
  // holds the last byte is picked by masks, not by tests that would each miss
  // their guess often.
  const uint32_t last = v - 1;
  const uint64_t in_letter = 0 - ((letter >> last) & 1);
  const uint64_t in_digit = 0 - ((digit >> last) & 1);
  const uint64_t in_space = 0 - ((space >> last) & 1);
  const uint64_t kind = (letter & in_letter) | (digit & in_digit) | (space & in_space) |
                        (other & ~(in_letter | in_digit | in_space));
  const uint64_t before = ~kind & valid;
  const uint32_t run_start = before == 0 ? 0 : high_bit(before) + 1;
  uint32_t good = (in_letter | in_digit) != 0 ? last : run_start;
  if (limit <= good) good = limit == 0 ? 0 : limit - 1;
  // For o200k_base only a word of caseless letters, whose end the scalar
  // word scan finds from any point of it.
  const bool one_word = in_letter != 0 && run_start <= 1 && (starts & valid) == 1 &&
                        limit >= v && (!o200k || (upper | lower) == 0);
  return Starts{starts, good, one_word};
}

// From `from`, inside a word: skips whole blocks of its letters (for o200k_base
// caseless letters and marks only, the marks all behind letters of the word);
// gives a point of the word from which the scalar scan goes on.
template <bool o200k>
[[gnu::noinline]] uint64_t skip_word_blocks(const uint8_t* text, uint64_t text_len, uint64_t from) {
  while (from + 64 <= text_len) {
    const uint8_t* p = text + from;
    WideBytes w{wide_mask(p), 0, 0, 0};
    Classes wl{};
    uint32_t stop = 64;
    if (w.wide != 0) {
      take_lead_bytes(p, &w);
      stop = take_wide_letters<o200k>(p, w, 64, 0, &wl);
    }
    const uint64_t letters =
        (o200k ? wl.mark : letter_bytes(p) | wl.upper | wl.lower) | wl.caseless;
    const uint64_t others = ~letters & bits_below(stop);
    if (others != 0) return from + low_bit(others);
    if (stop < 60) return from + stop;
    from += stop;  // a character that the block's end cuts is read again
  }
  return from;
}

// Fills ends (room for 64) with the piece ends from pos that one block
// settles; returns their number, or 0 with *state telling how the scalar
// splitter goes on.
// Takes over the classes in state->carry where they overlap the block, and
// leaves the block's own there.
template <bool o200k, bool single_digits = false>
[[gnu::always_inline]] inline uint32_t cut_block(const uint8_t* text, uint64_t text_len,
                                                 uint64_t pos, uint64_t* ends,
                                                 BlockState* state) {
  BlockState* const rest = state;
  WideCarry* const carry = &state->carry;
  alignas(64) uint8_t pad[64];
  const uint8_t* p = text + pos;
  const uint64_t left = text_len - pos;
  uint32_t v = 64;
  if (left < 64) {
    std::memset(pad, 0, sizeof pad);
    std::memcpy(pad, p, left);
    p = pad;
    v = static_cast<uint32_t>(left);
  }
  WideBytes w{wide_mask(p), 0, 0, 0};
  const uint64_t wide = w.wide & bits_below(v);
  bool final = left <= 64;
  Classes wl{};  // the characters of several bytes
  if (wide != 0) {
    take_lead_bytes(p, &w);
    uint32_t from = 0;
    if (pos >= carry->base && pos - carry->base < carry->done) {
      const uint32_t d = static_cast<uint32_t>(pos - carry->base);
      wl.upper = carry->upper >> d;
      wl.lower = carry->lower >> d;
      wl.caseless = carry->caseless >> d;
      wl.mark = carry->mark >> d;
      from = carry->done - d;
    }
    const uint32_t stop = take_wide_letters<o200k>(p, w, v, from, &wl);
    *carry = WideCarry{pos, stop, wl.upper, wl.lower, wl.caseless, wl.mark};
    if (stop < 8) {
      // Text with many multi-byte characters goes to the scalar splitter for
      // a few blocks' length; else past the run of them.
      rest->letters_from = 0;
      if (__builtin_popcountll(wide) >= 16) {
        rest->scalar_to = pos + 192;
      } else {
        const uint64_t others = ~(wide >> stop);
        rest->scalar_to = pos + stop + (others == 0 ? 64 - stop : low_bit(others));
      }
      return 0;
    }
    if (stop < v) {
      v = stop;
      final = false;
    }
  }
  Classes c = classify<o200k>(p);
  c.upper |= wl.upper;
  c.lower |= wl.lower;
  c.caseless = wl.caseless;
  c.follow = w.follow;
  if (o200k && (wl.caseless | wl.mark) != 0) {
    if (wl.mark != 0) {
      // Marks and caseless letters differ only as a prefix and in punctuation
      // runs. A mark behind a letter, digit, whitespace or such a mark is never
      // tried as either, and one at the piece start ends the same piece as a
      // caseless letter would (its prefix try succeeds only where the word
      // does): those split as caseless letters. Behind other characters a mark
      // may join their run; the block ends there.
      const uint64_t before = c.upper | c.lower | wl.caseless | c.digit | c.space;
      const uint64_t like = fill_up(wl.mark & ((before << 1) | 1), wl.mark);
      c.caseless |= like;
      const uint64_t unlike = wl.mark & ~like;
      if (unlike != 0 && low_bit(unlike) < v) {
        v = low_bit(unlike);
        final = false;
      }
    }
    if ((c.apostrophe & bits_below(v)) == 0) {
      // Caseless letters behind a small letter are in the W run that the small
      // letter is in, as small letters would be; without an apostrophe no
      // contraction suffix can end a piece in between.
      const uint64_t small = fill_up(c.caseless & (c.lower << 1), c.caseless);
      c.lower |= small;
      c.caseless &= ~small;
    }
    const uint64_t letter = (c.upper | c.lower | c.caseless) & bits_below(v);
    const uint64_t cased = (c.upper | c.lower) & letter;
    if (c.caseless != 0 && cased != 0) {
      // A caseless letter in a word with capitals or small letters may take
      // the pattern's backtracking; such words are left to the scalar splitter.
      const uint64_t mixed = c.caseless & (fill_up(cased, letter) | fill_down(cased, letter));
      if (mixed != 0 && low_bit(mixed) < v) {
        v = low_bit(mixed);
        final = false;
        if (v == 0) {
          rest->scalar_to = pos + 1;
          rest->letters_from = 0;
          return 0;
        }
      }
    }
  }
  const Starts st = v == 64 && !final
                        ? piece_starts<o200k, single_digits, true>(p, c, v, final)
                        : piece_starts<o200k, single_digits, false>(p, c, v, final);
  const uint32_t settled = st.settled;
  uint64_t cut = st.bits & ~uint64_t{1} & bits_below(settled + 1);
  // Sixteen ends at once, then eight per step, past the last one too (what
  // is written there is never read): most blocks of text hold ten to twenty
  // pieces, and a loop that stepped per end, or per eight from the first,
  // would miss its exit on most blocks. At most 63 bits are set, so the
  // writes stay within the 64 entries.
  uint32_t k = static_cast<uint32_t>(__builtin_popcountll(cut));
  for (uint32_t j = 0; j < 16; ++j) {
    ends[j] = pos + low_bit_any(cut);
    cut &= cut - 1;
  }
  for (uint32_t i = 16; i < k; i += 8) {
    for (uint32_t j = 0; j < 8; ++j) {
      ends[i + j] = pos + low_bit_any(cut);
      cut &= cut - 1;
    }
  }
  if (final && settled == v) ends[k++] = pos + v;
  rest->scalar_to = pos + 1;
  rest->letters_from = k == 0 && st.one_word ? skip_word_blocks<o200k>(text, text_len, pos + v) : 0;
  return k;
}

// GPT-2's contraction (lower case only) at an apostrophe at a, as
// contraction_at reads bytes: its length, 0, or -1 when bytes from v decide.
inline int gpt2_contraction_at(const uint8_t* p, uint32_t a, uint32_t v, bool final) {
  if (a + 1 >= v) return final ? 0 : -1;
  const uint8_t c = p[a + 1];
  if (c == 's' || c == 't' || c == 'm' || c == 'd') return 2;
  if (c != 'r' && c != 'v' && c != 'l') return 0;
  if (a + 2 >= v) return final ? 0 : -1;
  return p[a + 2] == (c == 'l' ? 'l' : 'e') ? 3 : 0;
}

// The piece ends from pos that one block settles for GPT-2's pattern
// (split_gpt2), with the characters of two and three bytes classified as
// cut_block does: the block ends before the first number, whitespace or
// malformed sequence beyond ASCII or a four-byte one, and one that starts
// with such bytes is left to the scalar splitter. Runs of letters, digits,
// other characters and whitespace each start a piece; a space U+0020 before
// a run of the first three is its first character; a whitespace run of
// several characters that a non-space follows gives its last character to
// the next piece; a lone apostrophe that opens a piece may open a
// contraction. With `single_digits`
// (split_gpt2_digits) every digit is a piece, no space joins it, and a
// whitespace run before one keeps its last character.
template <bool single_digits>
[[gnu::always_inline]] inline uint32_t cut_gpt2(const uint8_t* text, uint64_t text_len,
                                                uint64_t pos, uint64_t* ends,
                                                BlockState* state) {
  alignas(64) uint8_t pad[64];
  const uint8_t* p = text + pos;
  const uint64_t left = text_len - pos;
  uint32_t v = 64;
  if (left < 64) {
    std::memset(pad, 0, sizeof pad);
    std::memcpy(pad, p, left);
    p = pad;
    v = static_cast<uint32_t>(left);
  }
  bool final = left <= 64;
  WideCarry* const carry = &state->carry;
  state->letters_from = 0;
  WideBytes w{wide_mask(p), 0, 0, 0};
  const uint64_t wide = w.wide & bits_below(v);
  Classes wl{};  // the letters of several bytes
  if (wide != 0) {
    take_lead_bytes(p, &w);
    uint32_t from = 0;
    if (pos >= carry->base && pos - carry->base < carry->done) {
      const uint32_t d = static_cast<uint32_t>(pos - carry->base);
      wl.upper = carry->upper >> d;
      wl.lower = carry->lower >> d;
      wl.caseless = carry->caseless >> d;
      from = carry->done - d;
    }
    const uint32_t stop = take_wide_letters<false>(p, w, v, from, &wl);
    *carry = WideCarry{pos, stop, wl.upper, wl.lower, wl.caseless, 0};
    if (stop < 8) {
      // As cut_block: many such bytes, a few blocks' length; else past them.
      if (__builtin_popcountll(wide) >= 16) {
        state->scalar_to = pos + 192;
      } else {
        const uint64_t others = ~(wide >> stop);
        state->scalar_to = pos + stop + (others == 0 ? 64 - stop : low_bit(others));
      }
      return 0;
    }
    if (stop < v) {
      v = stop;
      final = false;
    }
  } else {
    carry->done = 0;
  }
  const Classes c = classify<false>(p);
  const uint64_t valid = bits_below(v);
  const uint64_t letter = (c.upper | wl.upper | wl.lower | wl.caseless) & valid;
  const uint64_t digit = c.digit & valid, space = c.space & valid;
  const uint64_t other = valid & ~(letter | digit | space);
  const uint64_t blank = c.blank & valid;
  const uint64_t digit_starts = single_digits ? digit : digit & ~(digit << 1);
  const uint64_t joined_starts = (letter & ~(letter << 1)) | (other & ~(other << 1)) |
                                 (single_digits ? 0 : digit_starts);
  const uint64_t word_starts = joined_starts | digit_starts;
  uint64_t starts = 1 | word_starts | (space & ~(space << 1));
  // The last of several whitespace characters, unless the run reaches v.
  uint64_t space_last = space & ~(space >> 1) & (space << 1) & bits_below(v - 1);
  if (single_digits) space_last &= ~(digit >> 1);
  starts |= space_last;
  starts &= ~(joined_starts & (blank << 1));
  uint32_t limit = v;  // starts past here are not trusted
  for (uint64_t cand = c.apostrophe & word_starts & ~(blank << 1); cand != 0; cand &= cand - 1) {
    const uint32_t a = low_bit(cand);
    const int len = gpt2_contraction_at(p, a, v, final);
    if (len == 0) continue;
    if (len < 0 || (a + static_cast<uint32_t>(len) >= v && !final)) {
      limit = a;
      break;
    }
    const uint32_t e = a + static_cast<uint32_t>(len);
    starts = (starts & ~(bits_below(e) & ~bits_below(a + 1))) | bit(e);
  }
  starts &= valid & bits_below(limit + 1);
  uint64_t cut;
  uint32_t k = 0;
  if (final && limit == v) {
    cut = starts & ~uint64_t{1};
  } else {
    // The last start opens a piece that bytes from v on may extend.
    cut = starts & ~uint64_t{1} & bits_below(high_bit(starts) + 1);
  }
  for (; cut != 0; cut &= cut - 1) ends[k++] = pos + low_bit(cut);
  if (final && limit == v) ends[k++] = pos + v;
  state->scalar_to = pos + 1;
  return k;
}

}  // namespace quillon::QUILLON_BLOCK_NS
