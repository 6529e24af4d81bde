// Strict UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing
// past U+10FFFF), for texts that arrive as bytes that must be UTF-8, such as
// the strings of an Arrow array. Long texts take an AVX2
// kernel where the processor has one.
//
//   utf8_valid_prefix(p, n) == n   // p[0 .. n) is UTF-8
#pragma once

#include <cstdint>

namespace quillon {

// The length of the longest prefix of text[0 .. length) that is complete,
// valid UTF-8: `length` when the whole text is, else the offset of the first
// byte of the first sequence that is not.
uint64_t utf8_valid_prefix(const uint8_t* text, uint64_t length);

// The kernels it chooses between once per process: the scalar check, and
// where the processor has AVX2 one that tells only whether the whole text is
// valid, 32 bytes a step.
uint64_t utf8_valid_prefix_scalar(const uint8_t* text, uint64_t length);
#if defined(__x86_64__) || defined(__i386__)
#define QUILLON_UTF8_AVX2 1
bool utf8_valid_avx2(const uint8_t* text, uint64_t length);
#endif

}  // namespace quillon
