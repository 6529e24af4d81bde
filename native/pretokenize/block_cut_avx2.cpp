// The block cutters for AVX2 and BMI2; the build compiles this file alone
// with those instruction sets, and split_batch.cpp calls it only where the
// processor has them.
#include "pretokenize/block_cutters.h"

#if defined(QUILLON_BLOCK_CUTTERS)
#if !defined(__AVX2__) || !defined(__BMI2__)
#error "block_cut_avx2.cpp must be compiled with -mavx2 -mbmi -mbmi2"
#endif
#define QUILLON_BLOCK_NS avx2_impl
#include "pretokenize/block_cut.h"

namespace quillon::avx2 {

uint32_t cut_cl100k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                    BlockState* state) {
  return avx2_impl::cut_block<false>(text, text_len, pos, ends, state);
}

uint32_t cut_cl100k_digits(const uint8_t* text, uint64_t text_len, uint64_t pos,
                           uint64_t* ends, BlockState* state) {
  return avx2_impl::cut_block<false, true>(text, text_len, pos, ends, state);
}

uint32_t cut_gpt2(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                  BlockState* state) {
  return avx2_impl::cut_gpt2<false>(text, text_len, pos, ends, state);
}

uint32_t cut_gpt2_digits(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                         BlockState* state) {
  return avx2_impl::cut_gpt2<true>(text, text_len, pos, ends, state);
}

uint32_t cut_o200k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                   BlockState* state) {
  return avx2_impl::cut_block<true>(text, text_len, pos, ends, state);
}

}  // namespace quillon::avx2
#endif
