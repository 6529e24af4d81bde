#include "pretokenize/split_batch.h"

#include <cassert>
#include <cstring>

#include "pretokenize/block_cutters.h"
#include "pretokenize/char_classes.h"
#include "pretokenize/split_alternatives.h"
#include "pretokenize/split_scan.h"
#include "pretokenize/splitters.h"

namespace quillon {

uint8_t wide_char_class[0x10000];

namespace {

bool fill_wide_letters() {
  for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
    const GeneralCategory k = char_category(cp);
    const CharClass c = char_class(cp);
    uint8_t w = kWideOther;
    if (k == kLu || k == kLt) w = kWideUpper;
    else if (k == kLl) w = kWideLower;
    else if (k == kLm || k == kLo) w = kWideCaseless;
    else if (c == kClassM) w = kWideMark;
    else if (c == kClassN || is_space_char(cp)) w = kWideNone;
    wide_char_class[cp] = w;
  }
  return true;
}

void need_wide_letters() {
  static const bool filled = fill_wide_letters();
  (void)filled;
}

// Pieces of the scalar splitter from pos until one ends at or past `to`.
[[gnu::noinline]] uint32_t scalar_pieces(SplitFn split, const uint8_t* t, uint64_t n, uint64_t pos,
                                         uint64_t to, uint64_t* ends, uint32_t k) {
  do {
    PieceMatch m;
    split(t, n, pos, &m);
    uint64_t e = m.end;
    if (m.hold_back_last && e > m.start) e = last_char_start(t, m.start, e);
    assert(e > pos);
    ends[k++] = e;
    pos = e;
  } while (pos < to && pos < n && k < kBatchMax);
  return k;
}

template <SplitFn split>
uint32_t batch_scalar(const void*, const uint8_t* t, uint64_t n, uint64_t pos, uint64_t* ends) {
  return scalar_pieces(split, t, n, pos, n, ends, 0);
}



#if defined(QUILLON_BLOCK_CUTTERS)
// The pieces from pos on that the scalar splitter settles after a block
// gave none, into ends from k on.
template <SplitFn split>
uint32_t after_block(const uint8_t* t, uint64_t n, uint64_t pos, const BlockState& rest,
                     uint64_t* ends, uint32_t k) {
  if (rest.letters_from != 0) {
    ends[k] = split == split_o200k ? o200k_caseless_word_end(t, n, rest.letters_from)
                                   : scan_letters(t, n, rest.letters_from);
    return k + 1;
  }
  return scalar_pieces(split, t, n, pos, rest.scalar_to, ends, k);
}

// A batch takes blocks until it holds this many pieces, so that its fixed
// cost (and the caller's per batch) is shared by enough of them.
constexpr uint32_t kBatchFill = 64;

// Block after block while the batch holds fewer than kBatchFill pieces, or the
// last block decoded characters of several bytes (which the next takes over
// where the two overlap), until the batch is full or the text ends.
template <BlockCutFn cut, SplitFn split>
[[gnu::noinline]] uint32_t more_blocks(const uint8_t* t, uint64_t n, uint64_t* ends, uint32_t k,
                                       BlockState* state) {
  uint64_t pos = ends[k - 1];
  while ((state->carry.done != 0 || k < kBatchFill) && k < kBatchMax && pos < n) {
    // Straight behind the batch's ends (their room has a block's more).
    const uint32_t got = cut(t, n, pos, ends + k, state);
    if (got != 0) {
      // As many as the batch holds: any first ones of a block's ends are settled.
      k += got < kBatchMax - k ? got : kBatchMax - k;
    } else {
      k = after_block<split>(t, n, pos, *state, ends, k);
    }
    pos = ends[k - 1];
  }
  return k;
}

template <BlockCutFn cut, SplitFn split>
uint32_t batch_blocks(const void*, const uint8_t* t, uint64_t n, uint64_t pos, uint64_t* ends) {
  BlockState state;
  state.carry.base = 0;
  state.carry.done = 0;
  const uint32_t k = cut(t, n, pos, ends, &state);
  if (k == 0) return after_block<split>(t, n, pos, state, ends, 0);
  if (state.carry.done == 0 && (k >= kBatchFill || ends[k - 1] >= n)) return k;
  return more_blocks<cut, split>(t, n, ends, k, &state);
}

// cl100k_base as tiktoken spells it, on the batches of the first spelling:
// the one piece that differs (see split_cl100k_end_run) is found among the
// batch's ends by the same test, and the batch ends with it.
template <SplitBatchFn base>
uint32_t batch_end_run(const void* state, const uint8_t* t, uint64_t n, uint64_t pos,
                       uint64_t* ends) {
  const uint32_t k = base(state, t, n, pos, ends);
  // The piece reaches the end through whitespace: a text whose last byte is
  // ASCII and no whitespace has none.
  if (t[n - 1] < 0x80 && !ascii::Space::test(t[n - 1])) return k;
  uint64_t start = pos;
  for (uint32_t i = 0; i < k; ++i) {
    const uint64_t e = ends[i];
    const uint8_t last = t[e - 1];
    if (e < n && (last == '\n' || last == '\r' || last >= 0x80)) {
      int32_t len;
      if ((scan_flags(t, n, start, &len) & kFlagSpace) && scan_space_run(t, n, start).end == n) {
        ends[i] = n;
        return i + 1;
      }
    }
    start = e;
  }
  return k;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  return yes;
}
#endif

// The scalar form of each hand-written scanner.
template <SplitFn split>
Splitter scalar_splitter() {
  return Splitter{batch_scalar<split>, nullptr, false};
}

Splitter scalar_splitter_of(SplitFn split) {
  if (split == split_cl100k) return scalar_splitter<split_cl100k>();
  if (split == split_cl100k_digits) return scalar_splitter<split_cl100k_digits>();
  if (split == split_o200k) return scalar_splitter<split_o200k>();
  if (split == split_gpt2) return scalar_splitter<split_gpt2>();
  if (split == split_gpt2_digits) return scalar_splitter<split_gpt2_digits>();
  if (split == split_whole) return scalar_splitter<split_whole>();
  assert(split == split_cl100k_end_run);
  return scalar_splitter<split_cl100k_end_run>();
}

}  // namespace

bool splitter_on(SplitFn split, const char* isa, Splitter* out) {
  need_wide_letters();
  *out = scalar_splitter_of(split);
  if (std::strcmp(isa, "scalar") == 0) return true;
#if defined(QUILLON_BLOCK_CUTTERS)
  const bool sse2 = std::strcmp(isa, "sse2") == 0;
  const bool avx2 = std::strcmp(isa, "avx2") == 0 && has_avx2();
  if (!sse2 && !avx2) return false;
  if (split == split_cl100k) {
    out->batch = sse2 ? batch_blocks<sse2::cut_cl100k, split_cl100k>
                      : batch_blocks<avx2::cut_cl100k, split_cl100k>;
    return true;
  }
  if (split == split_cl100k_end_run) {
    out->batch = sse2 ? batch_end_run<batch_blocks<sse2::cut_cl100k, split_cl100k>>
                      : batch_end_run<batch_blocks<avx2::cut_cl100k, split_cl100k>>;
    return true;
  }
  if (split == split_cl100k_digits) {
    out->batch = sse2 ? batch_blocks<sse2::cut_cl100k_digits, split_cl100k_digits>
                      : batch_blocks<avx2::cut_cl100k_digits, split_cl100k_digits>;
    return true;
  }
  if (split == split_gpt2) {
    out->batch = sse2 ? batch_blocks<sse2::cut_gpt2, split_gpt2>
                      : batch_blocks<avx2::cut_gpt2, split_gpt2>;
    return true;
  }
  if (split == split_gpt2_digits) {
    out->batch = sse2 ? batch_blocks<sse2::cut_gpt2_digits, split_gpt2_digits>
                      : batch_blocks<avx2::cut_gpt2_digits, split_gpt2_digits>;
    return true;
  }
  if (split == split_o200k) {
    out->batch = sse2 ? batch_blocks<sse2::cut_o200k, split_o200k>
                      : batch_blocks<avx2::cut_o200k, split_o200k>;
    return true;
  }
#endif
  return false;
}

Splitter splitter_of(SplitFn split) {
  Splitter out;
#if defined(QUILLON_BLOCK_CUTTERS)
  if (splitter_on(split, has_avx2() ? "avx2" : "sse2", &out)) return out;
#endif
  splitter_on(split, "scalar", &out);
  return out;
}

}  // namespace quillon
