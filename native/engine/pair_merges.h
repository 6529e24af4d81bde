// Merging by pair priority, as Hugging Face's BPE model encodes a word: a
// piece starts as its units (its bytes, or its UTF-8 characters), each the
// token of its bytes; then, again and again, the adjacent pair listed in the
// merges with the lowest priority (its index in the list) is merged, leftmost
// first on a tie, until no adjacent pair is listed. A pair that is not listed
// never merges, whatever token its bytes make.
//
// A unit with no token becomes, with byte_fallback, the tokens "<0xXX>" of its
// bytes; else the unknown token (a run of them one unknown token when
// fuse_unk), or nothing when there is none. With ignore_merges a piece whose
// bytes are a token is that token.
//
//   PairMergesInput input{...};
//   PairMerges* merges;  uint64_t fault;
//   if (pair_merges_build(&input, &merges, &fault) == Status::kOk) {
//     pair_merges_encode(merges, piece, n, &scratch, &count);  // ids in scratch.tokens
//   }
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/backtracking_encoder.h"
#include "engine/bpe_model.h"

namespace quillon {

enum class MergeUnit : uint8_t { kByte, kChar };

// What a model of merges is built from; read only during the build.
struct PairMergesInput {
  // The vocabulary: token `id` is names[starts[id], starts[id + 1]), empty
  // where no token has the id (as RankLayout lays it out).
  const uint8_t* names;
  const uint32_t* starts;
  uint32_t id_count;
  // merges[2 i], merges[2 i + 1]: the ids of the pair of priority i.
  const uint32_t* merges;
  uint64_t merge_count;
  MergeUnit unit;
  uint32_t unk;  // kNoToken: none
  bool fuse_unk;
  bool byte_fallback;
  bool ignore_merges;
};

struct PairMerges;

// Builds the tables of the merges. kBadInput, with *fault the index of the
// first merge whose pair names an id that is no token or whose two tokens'
// bytes together are no token; kNoMemory. A pair listed twice has the
// priority of its last place.
Status pair_merges_build(const PairMergesInput* input, PairMerges** out, uint64_t* fault);

void pair_merges_free(PairMerges* merges);

// The ids of the piece (n > 0) into scratch->tokens (grown as needed, with
// kMergeReadable more entries readable); *count gets their number, which may
// be 0. False when memory runs out or the piece has 2^32 - 1 bytes or more.
bool pair_merges_encode(const PairMerges* merges, const uint8_t* piece, uint64_t n,
                        EncodeScratch* scratch, uint64_t* count);

// pair_merges_encode of a whole byte string (len may be 0) into a new array
// (null for no ids), which the caller frees; on exhausted memory null with
// *out_of_memory set.
uint32_t* bytes_pair_merges_encode(const PairMerges* merges, const uint8_t* data, uint64_t len,
                                   uint64_t* count_out, bool* out_of_memory);

// The token whose bytes are exactly the piece's, or kNoToken.
uint32_t pair_merges_token(const PairMerges* merges, const uint8_t* piece, uint64_t n);

// The pair (left, right) of merge priority *priority and the token it makes,
// or kNoToken when the pair is not listed.
uint32_t pair_merges_find(const PairMerges* merges, uint32_t left, uint32_t right,
                          uint32_t* priority);

// Whether some unit may have no token, so that a piece may encode to fewer
// ids than its bytes divided by the longest token's (units dropped, or a run
// of them one unknown token).
bool pair_merges_may_shrink(const PairMerges* merges);

// --- The fast engine where it provably gives the same ids.
//
// Whenever merging by priority makes a token, it makes it from the pair that
// merging the token's own bytes alone joins last (no merge outside the
// token's bytes touched them before), and the same holds for merging by rank.
// Rank each token by the priority of that pair (single bytes first): at every
// step both ways of merging then pick the same pair exactly when every token
// that merging by rank makes is made there from a pair listed at the token's
// own rank. A rank model (engine/bpe_model.h) over those ranks then encodes
// every piece whose bytes all have a token, its ids mapped to the vocabulary's
// (with ignore_merges, every such piece that is not a token).

// The priority of the merge that joins the bytes last when merged by
// priority (byte units), or 0xFFFFFFFF when they do not end as one token.
uint32_t pair_merges_own_priority(const PairMerges* merges, const uint8_t* bytes, uint64_t n);

// Whether `ranks`, a model of tokens with byte units ranked as above, gives
// the ids of the merges for every piece whose bytes all have a token:
// rank_ids[r] is the vocabulary's id of rank r (null: the same) and
// own_priority[id] pair_merges_own_priority of the token id. Tokens that the
// rank model makes only of a whole piece are not looked at: it must not make
// them (BpeModel::whole_tokens null).
bool pair_merges_ranks_agree(const PairMerges* merges, const BpeModel* ranks,
                             const uint32_t* rank_ids, const uint32_t* own_priority);

// Encodes pieces with the rank model from here on where pair_merges_ranks
// tells: both arrays must outlive the merges (they are not owned).
void pair_merges_use_ranks(PairMerges* merges, const BpeModel* ranks, const uint32_t* rank_ids);

// The rank model that encodes this piece, or null where the merges must:
// none is in use, some byte of the piece has no token, or (ignore_merges) the
// piece is a token, *whole then. *rank_ids gets the map from its ids to the
// vocabulary's (null: the same).
const BpeModel* pair_merges_ranks(const PairMerges* merges, const uint8_t* piece, uint64_t n,
                                  const uint32_t** rank_ids, uint32_t* whole);

// The token of each byte with byte units, kNoToken where it has none.
uint32_t pair_merges_byte_token(const PairMerges* merges, uint8_t byte);

// A model (bpe_model.h) that encodes with the merges of `input` and decodes id
// i to decode_bytes[decode_starts[i], decode_starts[i + 1]) (input->id_count
// ids; an empty one names no token). Gives what pair_merges_build gives; on
// kOk *out holds the new model, which model_release frees.
Status merges_model_build(const PairMergesInput* input, const uint8_t* decode_bytes,
                          const uint32_t* decode_starts, BpeModel** out, uint64_t* fault);

}  // namespace quillon
