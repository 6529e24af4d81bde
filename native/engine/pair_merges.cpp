/*
 * Encodes a piece by a list of merges, where a pair's priority is its place in the list and not
 * the rank of its joined bytes. The build hashes the id names first, because each listed pair is
 * then resolved by joining its two names and looking the result up. Encoding turns the piece into
 * unit ids and joins the pair of lowest priority, leftmost first, in place in the scratch's token
 * buffer until no listed pair is left. A second path compares a rank model with the list and, once
 * that model is attached, hands it the pieces whose bytes all have tokens. Encoding does not
 * change the tables; its working state lives in the caller's EncodeScratch.
 */
#include "engine/pair_merges.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "engine/merge_encoder.h"
#include "engine/prefix_automaton.h"

namespace quillon {

namespace {

// No stored pair has this key, since the build accepts only ids below id_count.
constexpr uint64_t kNoPair = ~uint64_t{0};
// Greater than any stored priority, so a search for the minimum passes over absent pairs without a
// test of its own.
constexpr uint32_t kNoPriority = 0xFFFFFFFFu;

// An entry of the open-addressed pair table; priority is the pair's place in the merge list, and a
// lower one merges first.
struct PairSlot {
  uint64_t key;  // left << 32 | right; kNoPair: empty
  uint32_t priority;
  uint32_t merged;
};

// Order counts: (3, 5) gives 3 * 2^32 + 5, while (5, 3) gives another key.
inline uint64_t pair_key(uint32_t left, uint32_t right) {
  return static_cast<uint64_t>(left) << 32 | right;
}

// Slots come from the low bits, and a multiplication carries only upwards. Without the right
// shifts the left id, in the key's upper half, would not reach a slot number below 2^32, and pairs
// with the same right id would collide.
inline uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// FNV-1a with the length mixed in. Insertion and lookup must both use it, or stored names are no
// longer found.
uint64_t hash_bytes(const uint8_t* bytes, uint64_t length) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return mix(h ^ length);
}

// A power of two, so that capacity - 1 works as a mask, and at least twice the count, so that a
// probe for an absent key meets an empty slot and ends. A count of 8 gives 16 slots, 9 gives 32.
uint64_t capacity_for(uint64_t count) {
  uint64_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  return capacity;
}

}  // namespace

// The tables of one merge list. It owns pairs, vocab, names and starts; ranks and rank_ids are
// borrowed and must outlive their use here.
struct PairMerges {
  PairSlot* pairs;
  uint64_t pair_mask;
  uint32_t* vocab;  // ids keyed by their names; kNoToken: empty
  uint64_t vocab_mask;
  uint8_t* names;
  // id_count + 1 offsets into names: id t is named by the bytes from starts[t] up to starts[t +
  // 1], and equal offsets mean that it has no name.
  uint32_t* starts;
  uint32_t id_count;
  uint32_t byte_unit[256];  // the token of each byte, kNoToken where none
  uint32_t fallback[256];   // the token "<0xXX>" of each byte, kNoToken where none
  bool fallback_complete;   // every byte has its "<0xXX>"
  uint32_t unk;
  MergeUnit unit;
  // A run of unknown units gives one unk instead of one for each unit.
  bool fuse_unk;
  bool byte_fallback;
  // A piece whose bytes are exactly a token's name becomes that token before any merging.
  bool ignore_merges;
  // Set unless the vocabulary rules out that units are dropped, replaced by unk or fused.
  bool may_shrink;
  bool every_byte;          // every byte has a token
  const BpeModel* ranks;    // the rank model that encodes pieces of such bytes, or null
  // Maps a rank of that model to an id here; null when the two numberings are the same.
  const uint32_t* rank_ids;
};

// Linear probing from the hash, with length and bytes compared at each filled slot. When two ids
// share a name, the lower one is found, because the build inserts in id order. An empty piece
// finds nothing, as empty names are not stored.
uint32_t pair_merges_token(const PairMerges* m, const uint8_t* piece, uint64_t n) {
  for (uint64_t i = hash_bytes(piece, n) & m->vocab_mask;; i = (i + 1) & m->vocab_mask) {
    const uint32_t id = m->vocab[i];
    if (id == kNoToken) return kNoToken;
    const uint32_t start = m->starts[id];
    if (m->starts[id + 1] - start == n && memcmp(m->names + start, piece, n) == 0) return id;
  }
}

// Writes *priority on both outcomes, kNoPriority for an absent pair, so the merge loops can point
// it straight at their arrays.
uint32_t pair_merges_find(const PairMerges* m, uint32_t left, uint32_t right,
                          uint32_t* priority) {
  const uint64_t key = pair_key(left, right);
  for (uint64_t i = mix(key) & m->pair_mask;; i = (i + 1) & m->pair_mask) {
    const PairSlot& slot = m->pairs[i];
    if (slot.key == key) {
      *priority = slot.priority;
      return slot.merged;
    }
    if (slot.key == kNoPair) {
      *priority = kNoPriority;
      return kNoToken;
    }
  }
}

bool pair_merges_may_shrink(const PairMerges* merges) { return merges->may_shrink; }

uint32_t pair_merges_byte_token(const PairMerges* merges, uint8_t byte) {
  return merges->byte_unit[byte];
}

namespace {

// Byte-pair merging by rank of the token's own bytes (the lowest-ranked pair
// that is a token first, leftmost on a tie): false when it does not end in
// the token, else true with the ranks of the two parts it joined last.
bool last_rank_merge(const BpeModel* model, uint32_t token, uint32_t* left, uint32_t* right) {
  const uint8_t* bytes = token_data(model, token);
  const uint32_t length = token_len(model, token);
  // One more entry than there are bytes: starts also holds the end, so part i spans starts[i] to
  // starts[i + 1].
  auto* starts = static_cast<uint32_t*>(malloc((uint64_t{length} + 1) * sizeof(uint32_t)));
  auto* ranks = static_cast<uint32_t*>(malloc((uint64_t{length} + 1) * sizeof(uint32_t)));
  if (starts == nullptr || ranks == nullptr) {
    free(starts);
    free(ranks);
    return false;
  }
  uint32_t parts = length;
  for (uint32_t i = 0; i <= length; ++i) starts[i] = i;
  // ranks[i] belongs to the bytes of parts i and i + 1 joined; in the rank model the token's id is
  // its rank.
  for (uint32_t i = 0; i + 1 < length; ++i) ranks[i] = token_lookup(model, bytes + i, 2);
  while (parts > 1) {
    uint32_t best = kNoToken;
    uint32_t at = 0;
    for (uint32_t i = 0; i + 1 < parts; ++i) {
      if (ranks[i] < best) {
        best = ranks[i];
        at = i;
      }
    }
    if (best == kNoToken) break;
    // With two parts left this merge is the last, and starts[1] is the split. It must be read
    // before the shift below removes it: for "ab" + "c" starts is 0, 2, 3, so the parts are 2
    // bytes and 1 byte long.
    if (parts == 2) {
      *left = token_lookup(model, bytes, starts[1]);
      *right = token_lookup(model, bytes + starts[1], length - starts[1]);
    }
    // Drops the boundary between the joined parts. With 4 parts and at = 1, the two entries
    // starts[3] and starts[4] move down by one.
    memmove(starts + at + 1, starts + at + 2, (parts - at - 1) * sizeof(uint32_t));
    // There are parts - 1 ranks, so parts - at - 3 of them follow the dropped one. The test keeps
    // the unsigned difference from wrapping when the last pair merges, as with parts = 2 and at =
    // 0.
    const uint32_t after = parts >= at + 3 ? parts - at - 3 : 0;
    memmove(ranks + at + 1, ranks + at + 2, after * sizeof(uint32_t));
    --parts;
    // Only the two pairs that touch the joined part change: the one it starts and the one it ends.
    if (at + 1 < parts) {
      ranks[at] = token_lookup(model, bytes + starts[at], starts[at + 2] - starts[at]);
    }
    if (at > 0) {
      ranks[at - 1] = token_lookup(model, bytes + starts[at - 1], starts[at + 1] - starts[at - 1]);
    }
  }
  free(starts);
  free(ranks);
  return parts == 1;
}

}  // namespace

// Replays the merge list on the single bytes of the string and returns the priority of the last
// merge if one part remains. A string under two bytes, a byte without a token, a merge that stops
// early and exhausted memory all give kNoPriority.
uint32_t pair_merges_own_priority(const PairMerges* m, const uint8_t* bytes, uint64_t n) {
  if (n < 2 || n >= 0xFFFFFFFFu) return kNoPriority;
  auto* ids = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
  auto* priority = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
  auto* merged = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
  uint32_t last = kNoPriority;
  // Zero parts skip all the loops below, so a failed allocation leaves through the same frees and
  // returns kNoPriority.
  uint64_t parts = ids != nullptr && priority != nullptr && merged != nullptr ? n : 0;
  for (uint64_t i = 0; i < parts; ++i) {
    ids[i] = m->byte_unit[bytes[i]];
    if (ids[i] == kNoToken) parts = 0;
  }
  for (uint64_t i = 0; i + 1 < parts; ++i) {
    merged[i] = pair_merges_find(m, ids[i], ids[i + 1], &priority[i]);
  }
  while (parts > 1) {
    uint32_t best = kNoPriority;
    uint64_t at = 0;
    for (uint64_t i = 0; i + 1 < parts; ++i) {
      if (priority[i] < best) {
        best = priority[i];
        at = i;
      }
    }
    if (best == kNoPriority) break;
    // The last merge need not have the highest priority value. With "ab" + "c" at place 0 and "a"
    // + "b" at place 1, "abc" merges at 1 first and then at 0, and the result is 0.
    last = best;
    ids[at] = merged[at];
    // The three arrays shift together, so that index i keeps describing part i and its pair with
    // the next. Since at + 1 < parts, the count cannot wrap; the last pair entry moved may be
    // unset, but the scans stop before it.
    memmove(ids + at + 1, ids + at + 2, (parts - at - 2) * sizeof(uint32_t));
    memmove(priority + at + 1, priority + at + 2, (parts - at - 2) * sizeof(uint32_t));
    memmove(merged + at + 1, merged + at + 2, (parts - at - 2) * sizeof(uint32_t));
    --parts;
    if (at + 1 < parts) merged[at] = pair_merges_find(m, ids[at], ids[at + 1], &priority[at]);
    if (at > 0) merged[at - 1] = pair_merges_find(m, ids[at - 1], ids[at], &priority[at - 1]);
  }
  free(ids);
  free(priority);
  free(merged);
  return parts == 1 ? last : kNoPriority;
}

// Checks each token of two or more bytes that the rank model rebuilds from its own bytes: the two
// parts joined last must be a listed pair that makes the same id, and that pair's priority must
// equal own_priority of the id. own_priority is indexed by id, not by rank.
bool pair_merges_ranks_agree(const PairMerges* m, const BpeModel* ranks,
                             const uint32_t* rank_ids, const uint32_t* own_priority) {
  // Rank merging starts from single bytes, so a list that starts from characters cannot match it.
  if (m->unit != MergeUnit::kByte) return false;
  const auto id_of = [&](uint32_t rank) { return rank_ids != nullptr ? rank_ids[rank] : rank; };
  for (uint32_t t = 0; t < ranks->token_count; ++t) {
    const uint32_t length = token_len(ranks, t);
    // A token merging never makes is not in the trie: only a whole piece is it.
    if (length < 2 || token_lookup(ranks, token_data(ranks, t), length) != t) continue;
    uint32_t left = kNoToken;
    uint32_t right = kNoToken;
    if (!last_rank_merge(ranks, t, &left, &right)) continue;
    const uint32_t id = id_of(t);
    uint32_t priority;
    // The order of the two tests matters: the find writes priority, which the second test reads.
    if (pair_merges_find(m, id_of(left), id_of(right), &priority) != id ||
        own_priority[id] != priority) {
      return false;
    }
  }
  return true;
}

// Stores the pointers without copying, and pair_merges_free does not release them.
void pair_merges_use_ranks(PairMerges* merges, const BpeModel* ranks, const uint32_t* rank_ids) {
  merges->ranks = ranks;
  merges->rank_ids = rank_ids;
}

// Picks the way to encode a piece. A model returned means rank merging, with *rank_ids to
// translate its results; null with *whole set means that one token; null with kNoToken leaves the
// piece to the merge list.
const BpeModel* pair_merges_ranks(const PairMerges* m, const uint8_t* piece, uint64_t n,
                                  const uint32_t** rank_ids, uint32_t* whole) {
  *rank_ids = m->rank_ids;
  *whole = kNoToken;
  if (m->ranks == nullptr) return nullptr;
  if (m->ignore_merges) {
    *whole = pair_merges_token(m, piece, n);
    if (*whole != kNoToken) return nullptr;
  }
  if (m->every_byte) return m->ranks;
  // A byte without a token needs the fallback or unk handling of piece_units, so one such byte
  // keeps the whole piece from the rank model.
  for (uint64_t i = 0; i < n; ++i) {
    if (m->byte_unit[piece[i]] == kNoToken) return nullptr;
  }
  return m->ranks;
}

// Takes null and also a half-built object, whose unset pointers are still null from calloc.
void pair_merges_free(PairMerges* merges) {
  if (merges == nullptr) return;
  free(merges->pairs);
  free(merges->vocab);
  free(merges->names);
  free(merges->starts);
  free(merges);
}

// Copies the names, fills the vocabulary and then resolves the merges against it. *out is set on
// success alone; when a merge cannot be resolved, *fault is its place in the list.
Status pair_merges_build(const PairMergesInput* input, PairMerges** out, uint64_t* fault) {
  *out = nullptr;
  *fault = 0;
  auto* m = static_cast<PairMerges*>(calloc(1, sizeof(PairMerges)));
  if (m == nullptr) return Status::kNoMemory;
  const uint32_t n = input->id_count;
  const uint64_t name_bytes = input->starts[n];
  const uint64_t vocab_slots = capacity_for(n);
  const uint64_t pair_slots = capacity_for(input->merge_count);
  // The extra byte keeps the request above zero, for which malloc may return null and look like a
  // failure.
  m->names = static_cast<uint8_t*>(malloc(name_bytes + 1));
  m->starts = static_cast<uint32_t*>(malloc((uint64_t{n} + 1) * sizeof(uint32_t)));
  m->vocab = static_cast<uint32_t*>(malloc(vocab_slots * sizeof(uint32_t)));
  m->pairs = static_cast<PairSlot*>(malloc(pair_slots * sizeof(PairSlot)));
  if (m->names == nullptr || m->starts == nullptr || m->vocab == nullptr || m->pairs == nullptr) {
    pair_merges_free(m);
    return Status::kNoMemory;
  }
  if (name_bytes != 0) memcpy(m->names, input->names, name_bytes);
  memcpy(m->starts, input->starts, (uint64_t{n} + 1) * sizeof(uint32_t));
  m->id_count = n;
  m->vocab_mask = vocab_slots - 1;
  memset(m->vocab, 0xFF, vocab_slots * sizeof(uint32_t));
  for (uint32_t id = 0; id < n; ++id) {
    const uint32_t length = m->starts[id + 1] - m->starts[id];
    // An id without a name stays out of the vocabulary, and a merge that uses one is refused
    // below.
    if (length == 0) continue;
    uint64_t i = hash_bytes(m->names + m->starts[id], length) & m->vocab_mask;
    while (m->vocab[i] != kNoToken) i = (i + 1) & m->vocab_mask;
    m->vocab[i] = id;
  }
  m->unit = input->unit;
  m->unk = input->unk;
  m->fuse_unk = input->fuse_unk;
  m->byte_fallback = input->byte_fallback;
  m->ignore_merges = input->ignore_merges;
  m->fallback_complete = true;
  bool every_byte = true;
  // Must run after the vocabulary is filled, since both tables are looked up in it.
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    m->byte_unit[b] = pair_merges_token(m, &byte, 1);
    every_byte = every_byte && m->byte_unit[b] != kNoToken;
    char name[8];
    // Two upper-case hex digits: byte 10 gives "<0x0A>", six characters and the terminator.
    snprintf(name, sizeof name, "<0x%02X>", b);
    m->fallback[b] = pair_merges_token(m, reinterpret_cast<const uint8_t*>(name), 6);
    m->fallback_complete = m->fallback_complete && m->fallback[b] != kNoToken;
  }
  // Characters of several bytes may lack a token in any vocabulary.
  m->every_byte = every_byte;
  // Byte units all give an id when each byte has a token. For characters that cannot be relied on,
  // and only a full set of byte fallbacks keeps an unlisted character from being dropped or turned
  // into unk.
  m->may_shrink = m->unit == MergeUnit::kChar ? !(input->byte_fallback && m->fallback_complete)
                                              : !every_byte;
  if (input->unk != kNoToken && input->fuse_unk) m->may_shrink = true;

  m->pair_mask = pair_slots - 1;
  for (uint64_t i = 0; i < pair_slots; ++i) m->pairs[i] = PairSlot{kNoPair, 0, 0};
  uint8_t* joined = nullptr;
  uint64_t joined_room = 0;
  Status status = Status::kOk;
  // The list is flat, with left at 2 * p and right at 2 * p + 1; p itself becomes the priority.
  for (uint64_t p = 0; p < input->merge_count; ++p) {
    const uint32_t left = input->merges[2 * p];
    const uint32_t right = input->merges[2 * p + 1];
    // The range tests come first because they guard the reads of starts.
    const bool named = left < n && right < n && m->starts[left + 1] > m->starts[left] &&
                       m->starts[right + 1] > m->starts[right];
    uint32_t merged = kNoToken;
    if (named) {
      const uint32_t left_length = m->starts[left + 1] - m->starts[left];
      const uint32_t right_length = m->starts[right + 1] - m->starts[right];
      const uint64_t length = uint64_t{left_length} + right_length;
      // The buffer is refilled for each merge, so growing it needs no copy; doubling keeps later
      // reallocations rare.
      if (length > joined_room) {
        free(joined);
        joined_room = 2 * length;
        joined = static_cast<uint8_t*>(malloc(joined_room));
        if (joined == nullptr) {
          status = Status::kNoMemory;
          break;
        }
      }
      memcpy(joined, m->names + m->starts[left], left_length);
      memcpy(joined + left_length, m->names + m->starts[right], right_length);
      // The result must be named by the plain concatenation: "lo" and "w" need a token named
      // "low".
      merged = pair_merges_token(m, joined, length);
    }
    if (merged == kNoToken) {
      *fault = p;
      status = Status::kBadInput;
      break;
    }
    // A pair listed again takes the priority of its later place.
    const uint64_t key = pair_key(left, right);
    uint64_t i = mix(key) & m->pair_mask;
    while (m->pairs[i].key != kNoPair && m->pairs[i].key != key) i = (i + 1) & m->pair_mask;
    // A repeated pair joins the same names, so overwriting its slot changes the priority and
    // nothing else.
    m->pairs[i] = PairSlot{key, static_cast<uint32_t>(p), merged};
  }
  free(joined);
  // Priorities are 32-bit and must stay below kNoPriority, so a list this long is refused as a
  // whole, with *fault left at 0.
  if (status == Status::kOk && input->merge_count >= kNoPriority) status = Status::kBadInput;
  if (status != Status::kOk) {
    pair_merges_free(m);
    return status;
  }
  *out = m;
  return Status::kOk;
}

// Wraps a merge list in a BpeModel. Pieces are matched against the names in input, while the
// model's token bytes come from decode_bytes, which may differ. On success the model holds both
// the merges and the block; on failure all of it is freed.
Status merges_model_build(const PairMergesInput* input, const uint8_t* decode_bytes,
                          const uint32_t* decode_starts, BpeModel** out, uint64_t* fault) {
  *out = nullptr;
  PairMerges* merges = nullptr;
  const Status status = pair_merges_build(input, &merges, fault);
  if (status != Status::kOk) return status;
  const uint64_t n = input->id_count;
  const uint64_t starts_bytes = (n + 1) * sizeof(uint32_t);
  const uint64_t blob_bytes = decode_starts[n];
  auto* model = static_cast<BpeModel*>(calloc(1, sizeof(BpeModel)));
  // One block holds the offsets and then the bytes; the offsets come first so that they stay
  // aligned.
  auto* block = static_cast<uint8_t*>(malloc(starts_bytes + blob_bytes + 1));
  if (model == nullptr || block == nullptr) {
    free(model);
    free(block);
    pair_merges_free(merges);
    return Status::kNoMemory;
  }
  memcpy(block, decode_starts, starts_bytes);
  if (blob_bytes != 0) memcpy(block + starts_bytes, decode_bytes, blob_bytes);
  // Measured over the names, not the decoded bytes, because longest_token_bytes uses depth to
  // bound how much of a piece one id can cover.
  uint32_t depth = 1;
  for (uint64_t id = 0; id < n; ++id) {
    const uint32_t length = input->starts[id + 1] - input->starts[id];
    if (length > depth) depth = length;
  }
  model->token_starts = reinterpret_cast<const uint32_t*>(block);
  model->token_bytes = block + starts_bytes;
  model->token_count = static_cast<uint32_t>(n);
  model->match_walk.depth = depth;
  model->pair_merges = merges;
  model->owned = block;
  *out = model;
  return Status::kOk;
}

namespace {

// Grows without keeping the old ids, so it must run before any are written. The old buffer is
// freed only after the new one exists, which leaves the scratch valid on failure.
bool reserve_tokens(EncodeScratch* scratch, uint64_t n) {
  if (scratch->capacity >= n) return true;
  auto* tokens = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
  if (tokens == nullptr) return false;
  free(scratch->tokens);
  scratch->tokens = tokens;
  scratch->capacity = n;
  return true;
}

bool reserve_words(EncodeScratch* scratch, uint64_t words) {
  if (scratch->viable_words >= words) return true;
  auto* buffer = static_cast<uint64_t*>(malloc(words * sizeof(uint64_t)));
  if (buffer == nullptr) return false;
  free(scratch->viable);
  scratch->viable = buffer;
  scratch->viable_words = words;
  return true;
}

// Bytes of the UTF-8 character at p (at most `left` bytes there); a byte that
// starts no well-formed character is a unit of its own.
inline uint32_t char_length(const uint8_t* p, uint64_t left) {
  const uint8_t b = p[0];
  // 0x80 to 0xC1 cannot start a character (continuation bytes and overlong two-byte forms), nor
  // can 0xF5 and above, which lie past U+10FFFF.
  uint32_t length = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
  // A character cut off by the end also counts as single bytes: 0xE2 with two bytes left wants
  // three and gives 1.
  if (length <= 1 || length > left) return 1;
  for (uint32_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 1;
  }
  // Refuses overlong three-byte forms after 0xE0 and the surrogates U+D800 to U+DFFF after 0xED.
  if (length == 3 && ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] >= 0xA0))) return 1;
  // Refuses overlong four-byte forms after 0xF0 and values above U+10FFFF after 0xF4.
  if (length == 4 && ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] >= 0x90))) return 1;
  return length;
}

// The units of the piece as ids into `ids` (room for n); their number.
uint64_t piece_units(const PairMerges* m, const uint8_t* p, uint64_t n, uint32_t* ids) {
  // Stays within n, because a unit adds at most one id for each of its bytes, a delayed unk
  // included.
  uint64_t k = 0;
  // An unknown unit waits until a unit with a token (or the end) comes, so
  // that a run of them can be fused; byte fallback tokens do not end the wait.
  bool unk_waiting = false;
  for (uint64_t at = 0; at < n;) {
    const uint32_t length = m->unit == MergeUnit::kByte ? 1 : char_length(p + at, n - at);
    const uint32_t id =
        length == 1 ? m->byte_unit[p[at]] : pair_merges_token(m, p + at, length);
    if (id != kNoToken) {
      if (unk_waiting) ids[k++] = m->unk;
      unk_waiting = false;
      ids[k++] = id;
    } else {
      bool fell_back = false;
      if (m->byte_fallback) {
        fell_back = true;
        // A unit falls back as a whole or not at all: the two bytes C3 A9 need both "<0xC3>" and
        // "<0xA9>", and then give two ids.
        for (uint32_t i = 0; i < length; ++i) {
          fell_back = fell_back && m->fallback[p[at + i]] != kNoToken;
        }
        if (fell_back) {
          for (uint32_t i = 0; i < length; ++i) ids[k++] = m->fallback[p[at + i]];
        }
      }
      // With neither a fallback nor an unk token the unit leaves no id, so a piece can end with
      // none.
      if (!fell_back && m->unk != kNoToken) {
        // Writes the unk of the previous unknown unit, while this one waits in turn. Three unknown
        // units before a known one give two here and the third at the known unit; fused, they give
        // one in all.
        if (unk_waiting && !m->fuse_unk) ids[k++] = m->unk;
        unk_waiting = true;
      }
    }
    at += length;
  }
  if (unk_waiting) ids[k++] = m->unk;
  return k;
}

// Must not exceed 255: next and prev hold positions as bytes, and next can equal the number of
// units.
constexpr uint64_t kShortUnits = 64;

// Few units: a scan of every position for each merge. Positions stay where
// their first unit was; a position merged away has no priority.
uint64_t merge_short(const PairMerges* m, uint32_t* ids, uint32_t k) {
  uint32_t priority[kShortUnits];
  uint32_t merged[kShortUnits];
  uint8_t next[kShortUnits];
  uint8_t prev[kShortUnits];
  for (uint32_t i = 0; i < k; ++i) {
    next[i] = static_cast<uint8_t>(i + 1);
    prev[i] = static_cast<uint8_t>(i - 1);
  }
  for (uint32_t i = 0; i + 1 < k; ++i) {
    merged[i] = pair_merges_find(m, ids[i], ids[i + 1], &priority[i]);
  }
  // The last position has no right neighbour, yet the scan below reads it. This also requires at
  // least one unit.
  priority[k - 1] = kNoPriority;
  for (;;) {
    uint32_t best = kNoPriority;
    uint32_t at = 0;
    for (uint32_t i = 0; i < k; ++i) {
      const bool lower = priority[i] < best;
      best = lower ? priority[i] : best;
      at = lower ? i : at;
    }
    if (best == kNoPriority) break;
    // With three units and at = 0, gone is 1 and after is 2: position 0 takes the merged id,
    // position 1 loses its priority, and next[0] becomes 2.
    const uint32_t gone = next[at];
    const uint32_t after = next[gone];
    ids[at] = merged[at];
    priority[gone] = kNoPriority;
    next[at] = static_cast<uint8_t>(after);
    if (after < k) {
      prev[after] = static_cast<uint8_t>(at);
      merged[at] = pair_merges_find(m, ids[at], ids[after], &priority[at]);
    } else {
      priority[at] = kNoPriority;
    }
    // Position 0 is never merged away, so any other has a live neighbour before it.
    if (at > 0) merged[prev[at]] = pair_merges_find(m, ids[prev[at]], ids[at], &priority[prev[at]]);
  }
  uint64_t c = 0;
  // Compacts in place: c does not pass i, so no id is overwritten before it is read.
  for (uint32_t i = 0; i < k; i = next[i]) ids[c++] = ids[i];
  return c;
}

// Many units: the pairs in a min-heap of priority << 32 | position, so that
// the leftmost of equal priorities comes first; an entry is stale when the
// pair at its position has another priority now.
bool merge_long(const PairMerges* m, uint32_t* ids, uint32_t k, EncodeScratch* scratch,
                uint64_t* count) {
  // The heap holds at most k - 1 entries, then two more per merge.
  if (!reserve_words(scratch, 3 * uint64_t{k} + 2 * uint64_t{k} + 1)) return false;
  uint64_t* heap = scratch->viable;
  // The four 32-bit arrays of k entries fill the last 2 * k words. The first 3 * k are enough for
  // the heap, since k - 1 merges push at most two entries each.
  auto* next = reinterpret_cast<uint32_t*>(heap + 3 * uint64_t{k});
  uint32_t* prev = next + k;
  uint32_t* priority = prev + k;
  uint32_t* merged = priority + k;
  uint64_t size = 0;
  for (uint32_t i = 0; i < k; ++i) {
    next[i] = i + 1;
    // prev[0] wraps around, but it is not read, as the loop looks left only from positions above
    // 0.
    prev[i] = i - 1;
    priority[i] = kNoPriority;
  }
  for (uint32_t i = 0; i + 1 < k; ++i) {
    merged[i] = pair_merges_find(m, ids[i], ids[i + 1], &priority[i]);
    if (priority[i] != kNoPriority) heap[size++] = uint64_t{priority[i]} << 32 | i;
  }
  std::make_heap(heap, heap + size, std::greater<uint64_t>());
  const auto push = [&](uint32_t at) {
    if (priority[at] == kNoPriority) return;
    heap[size++] = uint64_t{priority[at]} << 32 | at;
    std::push_heap(heap, heap + size, std::greater<uint64_t>());
  };
  while (size > 0) {
    std::pop_heap(heap, heap + size, std::greater<uint64_t>());
    const uint64_t top = heap[--size];
    const uint32_t at = static_cast<uint32_t>(top);
    // Comparing the priority is enough, since each belongs to one pair: an entry that still
    // matches describes the pair now at that position.
    if (priority[at] != static_cast<uint32_t>(top >> 32)) continue;
    const uint32_t gone = next[at];
    const uint32_t after = next[gone];
    ids[at] = merged[at];
    priority[gone] = kNoPriority;
    next[at] = after;
    if (after < k) {
      prev[after] = at;
      merged[at] = pair_merges_find(m, ids[at], ids[after], &priority[at]);
      push(at);
    } else {
      priority[at] = kNoPriority;
    }
    if (at > 0) {
      const uint32_t before = prev[at];
      merged[before] = pair_merges_find(m, ids[before], ids[at], &priority[before]);
      push(before);
    }
  }
  uint64_t c = 0;
  for (uint32_t i = 0; i < k; i = next[i]) ids[c++] = ids[i];
  *count = c;
  return true;
}

}  // namespace

// Ids go to scratch->tokens and *count gets their number, which is 0 when all units are dropped.
// False means exhausted memory or a piece too long for 32-bit positions.
bool pair_merges_encode(const PairMerges* m, const uint8_t* piece, uint64_t n,
                        EncodeScratch* scratch, uint64_t* count) {
  assert(n > 0);
  if (n >= 0xFFFFFFFFu || !reserve_tokens(scratch, n + kMergeReadable)) return false;
  // Read after the reserve, which may replace the buffer. It stays valid through merge_long, which
  // grows only the scratch's other buffer.
  uint32_t* ids = scratch->tokens;
  if (m->ignore_merges) {
    const uint32_t whole = pair_merges_token(m, piece, n);
    if (whole != kNoToken) {
      ids[0] = whole;
      *count = 1;
      return true;
    }
  }
  const uint64_t k = piece_units(m, piece, n, ids);
  if (k < 2) {
    *count = k;
    return true;
  }
  if (k <= kShortUnits) {
    *count = merge_short(m, ids, static_cast<uint32_t>(k));
    return true;
  }
  return merge_long(m, ids, static_cast<uint32_t>(k), scratch, count);
}

// Runs the encoder on a scratch of its own and passes its token buffer to the caller, who frees
// it. The work buffer is freed on both outcomes.
uint32_t* bytes_pair_merges_encode(const PairMerges* merges, const uint8_t* data, uint64_t len,
                                   uint64_t* count_out, bool* out_of_memory) {
  *count_out = 0;
  if (len == 0) return nullptr;
  EncodeScratch scratch{};
  uint64_t count = 0;
  const bool ok = pair_merges_encode(merges, data, len, &scratch, &count);
  free(scratch.viable);
  if (!ok) {
    free(scratch.tokens);
    *out_of_memory = true;
    return nullptr;
  }
  *count_out = count;
  return scratch.tokens;
}

}  // namespace quillon
