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
    ends[k] = split == split_cl100k ? scan_letters(t, n, rest.letters_from)
                                    : o200k_caseless_word_end(t, n, rest.letters_from);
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
  if (split == split_o200k) return scalar_splitter<split_o200k>();
  if (split == split_gpt2) return scalar_splitter<split_gpt2>();
  if (split == split_whole) return scalar_splitter<split_whole>();
  assert(split == split_cl100k_end_run);
  return scalar_splitter<split_cl100k_end_run>();
}

}  // namespace

bool splitter_on(SplitFn split, const char* isa, Splitter* out) {
  const bool cl100k = split == split_cl100k;
  const bool blocks = cl100k || split == split_o200k;
  need_wide_letters();
  *out = scalar_splitter_of(split);
  if (std::strcmp(isa, "scalar") == 0) return true;
  if (!blocks) return false;
#if defined(QUILLON_BLOCK_CUTTERS)
  if (std::strcmp(isa, "sse2") == 0) {
    out->batch = cl100k ? batch_blocks<sse2::cut_cl100k, split_cl100k>
                        : batch_blocks<sse2::cut_o200k, split_o200k>;
    return true;
  }
  if (std::strcmp(isa, "avx2") == 0 && has_avx2()) {
    out->batch = cl100k ? batch_blocks<avx2::cut_cl100k, split_cl100k>
                        : batch_blocks<avx2::cut_o200k, split_o200k>;
    return true;
  }
#endif
  return false;
}

Splitter splitter_of(SplitFn split) {
  need_wide_letters();
  Splitter out = scalar_splitter_of(split);
#if defined(QUILLON_BLOCK_CUTTERS)
  if (split == split_cl100k || split == split_o200k) {
    const char* isa = has_avx2() ? "avx2" : "sse2";
    splitter_on(split, isa, &out);
  }
#endif
  return out;
}

}  // namespace quillon
