// Strict UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing
// past U+10FFFF), for texts that arrive as bytes that must be UTF-8, such as
// the strings of an Arrow array. ASCII is checked sixteen bytes at a time.
//
//   utf8_valid_prefix(p, n) == n   // p[0 .. n) is UTF-8
#pragma once

#include <cstdint>

namespace quillon {

// The length of the longest prefix of text[0 .. length) that is complete,
// valid UTF-8: `length` when the whole text is, else the offset of the first
// byte of the first sequence that is not.
uint64_t utf8_valid_prefix(const uint8_t* text, uint64_t length);

}  // namespace quillon
