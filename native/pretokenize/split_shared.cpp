// The alternatives that both splitters use, on their own.
#include "pretokenize/split_alternatives.h"
#include "pretokenize/split_scan.h"

namespace quillon {

namespace {

// Guards the whitespace matchers: from any other character the run would be empty, yet a piece
// must end past its start. The bounds test comes first because scan_flags needs pos < text_len.
bool space_at(const uint8_t* text, uint64_t text_len, uint64_t pos) {
  int32_t len;
  return pos < text_len && (scan_flags(text, text_len, pos, &len) & kFlagSpace);
}

}  // namespace

bool match_digits(const uint8_t* text, uint64_t text_len, uint64_t pos,
                  PieceMatch* match) {
  if (pos >= text_len) return false;
  // Of 12345 this takes 123; a call at the 4 then takes 45.
  const uint64_t end = scan_digits(text, text_len, pos);
  return end != 0 && set_piece(match, pos, end);
}

bool match_newline_space(const uint8_t* text, uint64_t text_len, uint64_t pos,
                         PieceMatch* match) {
  if (!space_at(text, text_len, pos)) return false;
  const SpaceRun run = scan_space_run(text, text_len, pos);
  // For two spaces, LF and one space from pos 0, newline_end is 3, so the last space is left out.
  return run.newline_end != 0 && set_piece(match, pos, run.newline_end);
}

bool match_space_to_end(const uint8_t* text, uint64_t text_len, uint64_t pos,
                        PieceMatch* match) {
  if (!space_at(text, text_len, pos)) return false;
  const SpaceRun run = scan_space_run(text, text_len, pos);
  return run.end == text_len && set_piece(match, pos, run.end);
}

bool match_space_but_last(const uint8_t* text, uint64_t text_len, uint64_t pos,
                          PieceMatch* match) {
  if (!space_at(text, text_len, pos)) return false;
  const SpaceRun run = scan_space_run(text, text_len, pos);
  if (!run.several) return false;
  set_piece(match, pos, run.end);
  // Set after set_piece, which clears the flag; end still covers the whole run, even one that
  // reaches the end of the text.
  match->hold_back_last = true;
  return true;
}

bool match_space(const uint8_t* text, uint64_t text_len, uint64_t pos,
                 PieceMatch* match) {
  if (!space_at(text, text_len, pos)) return false;
  return set_piece(match, pos, scan_space_run(text, text_len, pos).end);
}

}  // namespace quillon
