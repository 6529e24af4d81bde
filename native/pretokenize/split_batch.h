// Splitters in batches: the ends of several consecutive pieces per call, so
// that the piece loop makes one call per block of text instead of one per
// piece. Built on the block cutters where the processor has them and on the
// scalar scanner for everything they leave; the instruction set is chosen
// once, when the Splitter is made.
#pragma once

#include <cstdint>

#include "pretokenize/char_scan.h"
#include "pretokenize/splitter.h"

namespace quillon {

// The Splitter of a hand-written scanner (split_cl100k and the others of
// pretokenize/splitters.h), on the best block cutters of this processor.
Splitter splitter_of(SplitFn split);

// The same on the block cutters of one instruction set, for tests and
// benchmarks: "sse2", "avx2" or "scalar" (no blocks). False when the
// processor lacks it or `split` has no block form.
bool splitter_on(SplitFn split, const char* isa, Splitter* out);

// Start of the last character of the piece [s, e), as decode_char cut it
// while the scanner walked forward from s. A piece of one character keeps
// it, so the loop always moves on.
inline uint64_t last_char_start(const uint8_t* text, uint64_t s, uint64_t e) {
  if (text[e - 1] < 0x80) return e - 1 > s ? e - 1 : e;
  // Stepping back over continuation bytes could misjudge malformed UTF-8
  // (a stray 0x85 or 0xA0 is a character of its own), so decode forward.
  uint64_t p = s;
  for (;;) {
    int32_t len;
    decode_char_inline(text + p, text + e, &len);
    if (p + static_cast<uint64_t>(len) >= e) break;
    p += static_cast<uint64_t>(len);
  }
  return p > s ? p : e;
}

}  // namespace quillon
