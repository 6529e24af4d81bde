// cl100k_base as tiktoken now spells it:
// '(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+|
//  ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s
// The same pieces as the first spelling but one: a whitespace run that
// reaches the end of the text is one piece (\s++$), where the first spelling
// cuts it after its last line break.
#include "pretokenize/split_scan.h"
#include "pretokenize/splitters.h"

namespace quillon {

bool split_cl100k_end_run(const uint8_t* t, uint64_t n, uint64_t pos, PieceMatch* match) {
  if (!split_cl100k(t, n, pos, match)) return false;
  const uint64_t e = match->end;
  // Only a whitespace piece that ends at a line break (CR, LF or an over-long
  // form of one) before the end can differ.
  const uint8_t last = t[e - 1];
  if (e >= n || !(last == '\n' || last == '\r' || last >= 0x80)) return true;
  int32_t len;
  if (!(scan_flags(t, n, pos, &len) & kFlagSpace)) return true;
  if (scan_space_run(t, n, pos).end == n) set_piece(match, pos, n);
  return true;
}

}  // namespace quillon
