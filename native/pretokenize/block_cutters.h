// The block cutters of the two splitters, one set per instruction set (see
// block_cut.h). A cutter writes the ends of the pieces from pos (< text_len)
// that one block of up to 64 bytes settles, at most 64, and returns their
// number; when it returns 0, *scalar_to says how far the scalar splitter
// should go before a block is tried again.
#pragma once

#include <cstdint>

namespace quillon {

using BlockCutFn = uint32_t (*)(const uint8_t* text, uint64_t text_len, uint64_t pos,
                                uint64_t* ends, uint64_t* scalar_to);

#if defined(__x86_64__) || defined(__i386__)
#define QUILLON_BLOCK_CUTTERS 1
namespace sse2 {
uint32_t cut_cl100k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                    uint64_t* scalar_to);
uint32_t cut_o200k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                   uint64_t* scalar_to);
}  // namespace sse2
// Need AVX2 and BMI2 at run time.
namespace avx2 {
uint32_t cut_cl100k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                    uint64_t* scalar_to);
uint32_t cut_o200k(const uint8_t* text, uint64_t text_len, uint64_t pos, uint64_t* ends,
                   uint64_t* scalar_to);
}  // namespace avx2
#endif

}  // namespace quillon
