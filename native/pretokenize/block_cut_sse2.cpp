// The block cutters for SSE2, the x86-64 baseline.
#include "pretokenize/block_cutters.h"

#if defined(QUILLON_BLOCK_CUTTERS)
// Must be defined before the include, since block_cut.h puts its templates in the namespace named
// here. The AVX2 build uses another name, so the linker cannot merge instantiations compiled for
// different instruction sets and run AVX2 code on a processor without it.
#define QUILLON_BLOCK_NS sse2_impl
#include "pretokenize/block_cut.h"

namespace quillon::sse2 {

uint32_t cut_cl100k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                    BlockState* state) {
  return sse2_impl::cut_block<false>(text, text_len, pos, ends, state);
}

uint32_t cut_cl100k_digits(const uint8_t* text, uint64_t text_len, uint64_t pos,
                           uint64_t* ends, BlockState* state) {
  // Differs from cut_cl100k only in the second template argument, which that one leaves at its
  // default.
  return sse2_impl::cut_block<false, true>(text, text_len, pos, ends, state);
}

uint32_t cut_gpt2(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                  BlockState* state) {
  return sse2_impl::cut_gpt2<false>(text, text_len, pos, ends, state);
}

uint32_t cut_gpt2_digits(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                         BlockState* state) {
  return sse2_impl::cut_gpt2<true>(text, text_len, pos, ends, state);
}

uint32_t cut_o200k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                   BlockState* state) {
  // Shares cut_block with cl100k; the first argument alone separates the two.
  return sse2_impl::cut_block<true>(text, text_len, pos, ends, state);
}

}  // namespace quillon::sse2
#endif
