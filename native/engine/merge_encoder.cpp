#include "engine/merge_encoder.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "engine/merge_tables.h"
#include "engine/prefix_automaton.h"

namespace quillon {
namespace {

// Makes the scratch's token buffer hold at least `n` ids.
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

// A short piece: part boundaries and pair ranks in arrays, a scan of all
// pairs for each merge.
uint64_t merge_short(const BpeModel* model, const uint8_t* p, uint32_t n, uint32_t* out) {
  uint32_t starts[kMergeShortPiece + 1];
  uint32_t ranks[kMergeShortPiece];  // ranks[i]: the token parts i and i + 1 make
  uint32_t parts = n;
  for (uint32_t i = 0; i <= n; ++i) starts[i] = i;
  for (uint32_t i = 0; i + 1 < n; ++i) ranks[i] = token_lookup(model, p + i, 2);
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
    // Part at + 1 joins part at.
    memmove(starts + at + 1, starts + at + 2, (parts - at - 1) * sizeof(uint32_t));
    memmove(ranks + at + 1, ranks + at + 2, (parts >= at + 3 ? parts - at - 3 : 0) * sizeof(uint32_t));
    --parts;
    if (at + 1 < parts) {
      ranks[at] = token_lookup(model, p + starts[at], starts[at + 2] - starts[at]);
    }
    if (at > 0) {
      ranks[at - 1] = token_lookup(model, p + starts[at - 1], starts[at + 1] - starts[at - 1]);
    }
  }
  for (uint32_t i = 0; i < parts; ++i) {
    out[i] = token_lookup(model, p + starts[i], starts[i + 1] - starts[i]);
  }
  return parts;
}

// A long piece: parts as a linked list over their start positions, the pairs
// in a min-heap of rank << 32 | position (so the leftmost of equal ranks comes
// first). An entry is stale when the pair at its position now has another
// rank; a part merged into its left neighbour has no rank any more. Work
// space: 3 * n + 3 * n / 2 + 1 words.
bool merge_long(const BpeModel* model, const uint8_t* p, uint32_t n, EncodeScratch* scratch,
                uint64_t* count) {
  constexpr uint32_t kNone = 0xFFFFFFFFu;
  if (!reserve_words(scratch, 3 * uint64_t{n} + 3 * uint64_t{n} / 2 + 1)) return false;
  uint64_t* heap = scratch->viable;  // at most n - 1 entries, then two per merge
  auto* next = reinterpret_cast<uint32_t*>(heap + 3 * uint64_t{n});
  uint32_t* prev = next + n;
  uint32_t* rank_at = prev + n;  // rank of the pair that starts at a part
  uint64_t size = 0;
  const auto push = [&](uint32_t rank, uint32_t at) {
    heap[size++] = uint64_t{rank} << 32 | at;
    std::push_heap(heap, heap + size, std::greater<uint64_t>());
  };
  for (uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? kNone : i - 1;
    rank_at[i] = i + 1 < n ? token_lookup(model, p + i, 2) : kNoToken;
  }
  // The first entries need no order yet: one heapify.
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if (rank_at[i] != kNoToken) heap[size++] = uint64_t{rank_at[i]} << 32 | i;
  }
  std::make_heap(heap, heap + size, std::greater<uint64_t>());
  while (size > 0) {
    std::pop_heap(heap, heap + size, std::greater<uint64_t>());
    const uint64_t top = heap[--size];
    const uint32_t rank = static_cast<uint32_t>(top >> 32);
    const uint32_t i = static_cast<uint32_t>(top);
    if (rank_at[i] != rank) continue;
    const uint32_t j = next[i];
    const uint32_t k = next[j];
    next[i] = k;
    if (k < n) prev[k] = i;
    rank_at[j] = kNoToken;
    rank_at[i] = k < n ? token_lookup(model, p + i, next[k] - i) : kNoToken;
    if (rank_at[i] != kNoToken) push(rank_at[i], i);
    const uint32_t h = prev[i];
    if (h != kNone) {
      rank_at[h] = token_lookup(model, p + h, k - h);
      if (rank_at[h] != kNoToken) push(rank_at[h], h);
    }
  }
  uint64_t c = 0;
  for (uint32_t i = 0; i < n; i = next[i]) {
    scratch->tokens[c++] = token_lookup(model, p + i, next[i] - i);
  }
  *count = c;
  return true;
}

// merge_short with parts as tokens, joined through the pair index (the
// first pairs, of single bytes, through the model's byte tables). That
// finds what the byte strings would: two adjacent parts that form a token
// always form it from its split, since the merges within its bytes are those
// of its own encoding, whose last step joins the split. Parts stay at their
// first byte's position (a position merged away has no rank), so each merge
// moves nothing and the scan for the lowest rank, which takes the leftmost
// of equal ranks, runs over the positions as they are.
uint64_t merge_by_pairs(const BpeModel* model, const uint8_t* p, uint32_t n,
                        uint32_t* out) {
  static_assert(kPairMergeBytes <= 255, "positions are bytes");
  uint32_t token[kPairMergeBytes];
  uint32_t rank[kPairMergeBytes];  // rank[i]: what the part at i makes with the next one
  uint8_t next[kPairMergeBytes];
  uint8_t prev[kPairMergeBytes];
  for (uint32_t i = 0; i < n; ++i) {
    token[i] = model->byte_tokens[p[i]];
    next[i] = static_cast<uint8_t>(i + 1);
    prev[i] = static_cast<uint8_t>(i - 1);
  }
  for (uint32_t i = 0; i + 1 < n; ++i) rank[i] = byte_pair_token(model, p[i], p[i + 1]);
  rank[n - 1] = kNoToken;
  for (;;) {
    uint32_t best = kNoToken;
    uint32_t at = 0;
    for (uint32_t i = 0; i + 1 < n; ++i) {
      const bool lower = rank[i] < best;
      best = lower ? rank[i] : best;
      at = lower ? i : at;
    }
    if (best == kNoToken) break;
    const uint32_t gone = next[at];
    const uint32_t after = next[gone];
    token[at] = best;
    rank[gone] = kNoToken;
    next[at] = static_cast<uint8_t>(after);
    if (after < n) {
      prev[after] = static_cast<uint8_t>(at);
      rank[at] = pair_find(model, best, token[after]);
    } else {
      rank[at] = kNoToken;
    }
    if (at > 0) rank[prev[at]] = pair_find(model, token[prev[at]], best);
  }
  uint64_t c = 0;
  for (uint32_t i = 0; i < n; i = next[i]) out[c++] = token[i];
  return c;
}

uint64_t hash_piece(const uint8_t* bytes, uint64_t length) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

}  // namespace

bool merge_encode(const BpeModel* model, const uint8_t* piece, uint64_t n,
                  EncodeScratch* scratch, uint64_t* count) {
  assert(n > 0);
  // Positions are 32-bit.
  if (n >= 0xFFFFFFFFu || !reserve_tokens(scratch, n + kMergeReadable)) return false;
  if (n <= kMergeShortPiece) {
    *count = merge_short(model, piece, static_cast<uint32_t>(n), scratch->tokens);
    return true;
  }
  return merge_long(model, piece, static_cast<uint32_t>(n), scratch, count);
}

bool merge_encode_by_pairs(const BpeModel* model, const uint8_t* piece, uint64_t n,
                           EncodeScratch* scratch, uint64_t* count) {
  assert(n > 0 && n <= kPairMergeBytes && !model->plain_merge && model->whole_tokens == nullptr);
  if (!reserve_tokens(scratch, n + kMergeReadable)) return false;
  *count = merge_by_pairs(model, piece, static_cast<uint32_t>(n), scratch->tokens);
  return true;
}

uint32_t* bytes_merge_encode(const BpeModel* model, const uint8_t* data, uint64_t len,
                             uint64_t* count_out, bool* out_of_memory) {
  *count_out = 0;
  if (len == 0) return nullptr;
  EncodeScratch scratch{};
  uint64_t count = 0;
  const bool ok = merge_encode(model, data, len, &scratch, &count);
  free(scratch.viable);
  if (!ok) {
    free(scratch.tokens);
    *out_of_memory = true;
    return nullptr;
  }
  *count_out = count;
  return scratch.tokens;
}

uint32_t whole_piece_token(const BpeModel* model, const uint8_t* piece, uint64_t n) {
  const uint32_t* slots = model->whole_tokens;
  if (slots == nullptr) return kNoToken;
  const uint32_t mask = model->whole_mask;
  for (uint64_t i = hash_piece(piece, n) & mask;; i = (i + 1) & mask) {
    const uint32_t id = slots[i];
    if (id == kNoToken) return kNoToken;
    if (token_len(model, id) == n && memcmp(token_data(model, id), piece, n) == 0) return id;
  }
}

uint32_t* whole_piece_set_build(const BpeModel* model, const uint32_t* ids, uint32_t count,
                                uint32_t* slot_count, uint32_t* longest) {
  uint64_t capacity = 16;
  while (capacity < 2 * uint64_t{count}) capacity *= 2;
  auto* slots = static_cast<uint32_t*>(malloc(capacity * sizeof(uint32_t)));
  if (slots == nullptr) return nullptr;
  memset(slots, 0xFF, capacity * sizeof(uint32_t));
  *longest = 0;
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t id = ids[c];
    if (token_len(model, id) > *longest) *longest = token_len(model, id);
    uint64_t i = hash_piece(token_data(model, id), token_len(model, id)) & (capacity - 1);
    while (slots[i] != kNoToken) i = (i + 1) & (capacity - 1);
    slots[i] = id;
  }
  *slot_count = static_cast<uint32_t>(capacity);
  return slots;
}

}  // namespace quillon
