// Plain byte-pair merging of one piece: start from single bytes and merge,
// again and again, the adjacent pair whose joined bytes form the token of the
// lowest rank (the leftmost such pair on a tie), until no pair forms a token.
// This serves the tables the backtracking encoder cannot follow (a token made
// only by a merge through a token of a higher rank), where the model's trie
// tells the rank of a byte string; and the short pieces of every other
// table, where the pair index tells what two tokens make.
//
// Also here: the tokens that merging never makes, which a piece made of
// exactly their bytes encodes to.
#pragma once

#include <cstdint>

#include "engine/backtracking_encoder.h"
#include "engine/bpe_model.h"

namespace quillon {

// Pieces up to this many bytes are merged over arrays on the stack (a scan of
// all pairs per merge); longer ones through a heap of pairs.
inline constexpr uint64_t kMergeShortPiece = 128;

// Entries of scratch->tokens that may be read past the ids merge_encode
// writes there.
inline constexpr uint64_t kMergeReadable = 4;

// Ids of the piece (n > 0) merged pair by pair, written to scratch->tokens
// (grown as needed); *count gets their number. False when memory runs out,
// or for a piece of 2^32 - 1 bytes or more (positions are 32-bit); the scratch
// keeps valid buffers. The scratch's `viable` buffer serves as
// work space for long pieces.
bool merge_encode(const BpeModel* model, const uint8_t* piece, uint64_t n,
                  EncodeScratch* scratch, uint64_t* count);

// Pieces up to this many bytes may be merged through the pair index
// (merge_encode_by_pairs). Each merge scans every position, so the work
// grows with the square of the length; past this, the backtracking encoder
// is as fast or faster.
inline constexpr uint64_t kPairMergeBytes = 32;

// Plain merging of a piece of 1 to kPairMergeBytes bytes, with the tokens two
// adjacent parts make found in the pair index instead of the trie: for a
// model that is not plain_merge and has no whole tokens, where every token
// of two bytes or more was made by merging its split. The ids go to
// scratch->tokens (grown as needed, kMergeReadable more readable); *count
// gets their number. False when memory runs out.
bool merge_encode_by_pairs(const BpeModel* model, const uint8_t* piece, uint64_t n,
                           EncodeScratch* scratch, uint64_t* count);

// merge_encode of a whole byte string (len may be 0) into a new array (null
// for no ids), which the caller frees; on exhausted memory null with
// *out_of_memory set.
uint32_t* bytes_merge_encode(const BpeModel* model, const uint8_t* data, uint64_t len,
                             uint64_t* count_out, bool* out_of_memory);

// The token that merging never makes and whose bytes are exactly the piece's,
// or kNoToken; always kNoToken for a model without such tokens.
uint32_t whole_piece_token(const BpeModel* model, const uint8_t* piece, uint64_t n);

// Bytes of the longest token a piece may encode to (at least 1): no piece of
// n bytes has fewer than n / longest_token_bytes ids (rounded up).
inline uint64_t longest_token_bytes(const BpeModel* model) {
  const uint64_t walk = model->match_walk.depth > 0 ? model->match_walk.depth : 1;
  return walk > model->whole_longest ? walk : model->whole_longest;
}

// Builds the set whole_piece_token reads: `ids` (count of them, each a token
// of the model whose bytes token_data gives) into a new heap block of
// *slot_count slots, which the caller frees; *longest gets the bytes of the
// longest. Null when memory runs out.
uint32_t* whole_piece_set_build(const BpeModel* model, const uint32_t* ids, uint32_t count,
                                uint32_t* slot_count, uint32_t* longest);

}  // namespace quillon
