// The block cutters of the cl100k_base splitters (up to three digits a
// number, or one), of o200k_base's and of GPT-2's, one set per instruction set (see
// block_cut.h). A cutter writes the ends of the pieces from pos (< text_len)
// that one block of up to 64 bytes settles, at most 63, and returns their
// number; `ends` has room for 64, and entries past the number may be
// written. When it returns 0, *state says how the scalar splitter goes on.
#pragma once

#include <cstdint>

namespace quillon {

// Characters of two and three bytes that the cutters take, by code point
// below U+10000: 1 capitals (Lu Lt), 2 small letters (Ll), 3 caseless
// letters (Lm Lo), 4 marks, 5 other punctuation and symbols, 0 numbers and
// whitespace. Filled by splitter_of and splitter_on before they give
// out a cutter.
enum WideClass : uint8_t { kWideNone, kWideUpper, kWideLower, kWideCaseless, kWideMark, kWideOther };
extern uint8_t wide_char_class[0x10000];

// The classes of the characters of two and three bytes that a block took,
// which the next block of the same batch takes over where the two overlap
// instead of decoding them again. `done` 0: nothing to take over.
struct WideCarry {
  uint64_t base;  // text position of bit 0
  uint32_t done;  // the characters whose lead byte is below base + done are in the masks
  uint64_t upper, lower, caseless, mark;
};

struct BlockState {
  WideCarry carry;        // in and out
  uint64_t scalar_to;     // out: how far the scalar splitter should go before the next block
  uint64_t letters_from;  // out: when not 0, the piece at pos is a word (after a prefix) of
                          // letters (for o200k_base caseless ones) at least to here
};

using BlockCutFn = uint32_t (*)(const uint8_t* text, uint64_t text_len, uint64_t pos,
                                uint64_t* ends, BlockState* state);

#if defined(__x86_64__) || defined(__i386__)
#define QUILLON_BLOCK_CUTTERS 1
namespace sse2 {
uint32_t cut_cl100k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                    BlockState* state);
uint32_t cut_cl100k_digits(const uint8_t* text, uint64_t text_len, uint64_t pos,
                           uint64_t* ends, BlockState* state);
uint32_t cut_gpt2(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                  BlockState* state);
uint32_t cut_gpt2_digits(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                         BlockState* state);
uint32_t cut_o200k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                   BlockState* state);
}  // namespace sse2
// Need AVX2 and BMI2 at run time.
namespace avx2 {
uint32_t cut_cl100k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                    BlockState* state);
uint32_t cut_cl100k_digits(const uint8_t* text, uint64_t text_len, uint64_t pos,
                           uint64_t* ends, BlockState* state);
uint32_t cut_gpt2(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                  BlockState* state);
uint32_t cut_gpt2_digits(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                         BlockState* state);
uint32_t cut_o200k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                   BlockState* state);
}  // namespace avx2
#endif

}  // namespace quillon
