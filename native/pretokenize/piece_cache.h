// The piece cache of one call of the driver: remembers the ids of recently
// encoded short pieces, so that a word met again costs one probe of a small
// table instead of an automaton walk and a backtracking run. A piece's ids
// depend on its bytes alone, so a hit gives exactly the ids a new run would.
//
// Two-way set-associative, one cache line per slot holding the bytes and the
// ids, small enough to stay in the processor's cache (the engine's own tables
// are far larger, and a probe that went to memory would cost as much as the
// run it saves). The two slots of a set are kept most recent first, and a new
// piece replaces the less recent one: with one way, common words that shared
// a slot kept evicting each other. The cache never fails a call: when its
// memory cannot be had, it is simply not used.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillon {

inline constexpr uint32_t kCachedPieceBytes = 26;
inline constexpr uint32_t kCachedPieceIds = 8;

struct alignas(64) PieceCacheSlot {
  uint32_t hash;
  uint8_t len;    // 0: empty
  uint8_t count;  // ids held
  uint8_t bytes[kCachedPieceBytes];
  uint32_t ids[kCachedPieceIds];
};
static_assert(sizeof(PieceCacheSlot) == 64);

struct PieceCache {
  PieceCacheSlot* slots;  // null: no cache for this call; sets of two slots
  uint32_t mask;          // sets - 1
};

// 1 MiB: most of a text's repeated pieces, beside the engine's hot tables in
// a second-level cache.
inline constexpr uint64_t kPieceCacheMaxSlots = 16384;

// Shorter texts repeat too few pieces to pay for a table.
inline constexpr uint64_t kPieceCacheMinText = 256;

inline void piece_cache_init(PieceCache* cache, uint64_t text_len) {
  *cache = PieceCache{};
  if (text_len < kPieceCacheMinText) return;
  // One slot per 64 bytes of text, up to kPieceCacheMaxSlots.
  uint64_t capacity = 32;
  while (capacity < kPieceCacheMaxSlots && capacity * 64 < text_len) capacity *= 2;
  cache->slots = static_cast<PieceCacheSlot*>(calloc(capacity, sizeof(PieceCacheSlot)));
  if (cache->slots != nullptr) cache->mask = static_cast<uint32_t>(capacity / 2 - 1);
}

inline void piece_cache_free(PieceCache* cache) {
  free(cache->slots);
  *cache = PieceCache{};
}

inline bool piece_cacheable(const PieceCache* cache, uint64_t n) {
  return cache->slots != nullptr && n <= kCachedPieceBytes;
}

// A fast mix of a short piece's bytes (1 <= n <= kCachedPieceBytes). Reads
// only inside the piece; overlapping loads take the tail without a byte loop.
inline uint32_t piece_hash(const uint8_t* p, uint64_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xbf58476d1ce4e5b9ull);
  uint64_t word;
  if (n >= 8) {
    for (uint64_t i = 0; i + 8 < n; i += 8) {
      memcpy(&word, p + i, 8);
      h = (h ^ word) * 0x94d049bb133111ebull;
      h ^= h >> 29;
    }
    memcpy(&word, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    memcpy(&head, p, 4);
    memcpy(&tail, p + n - 4, 4);
    word = head | (static_cast<uint64_t>(tail) << 32);
  } else {
    word = p[0] | (static_cast<uint64_t>(p[n >> 1]) << 8) | (static_cast<uint64_t>(p[n - 1]) << 16);
  }
  h = (h ^ word) * 0x94d049bb133111ebull;
  h ^= h >> 32;
  h *= 0xbf58476d1ce4e5b9ull;
  return static_cast<uint32_t>(h >> 32);
}

// a[0, n) == b[0, n) for a short n, inline: a call of memcmp would cost more
// than the whole probe. Overlapping loads cover the tail.
inline bool short_bytes_equal(const uint8_t* a, const uint8_t* b, uint64_t n) {
  if (n >= 8) {
    uint64_t x, y;
    for (uint64_t i = 0; i + 8 <= n; i += 8) {
      memcpy(&x, a + i, 8);
      memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    memcpy(&x, a + n - 8, 8);
    memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x, y, u, v;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    memcpy(&u, a + n - 4, 4);
    memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool piece_cache_holds(const PieceCacheSlot* slot, const uint8_t* p, uint64_t n,
                              uint32_t hash) {
  return slot->hash == hash && slot->len == n && short_bytes_equal(slot->bytes, p, n);
}

// The two slots of the piece's set, most recent first.
inline PieceCacheSlot* piece_cache_set(const PieceCache* cache, uint32_t hash) {
  return &cache->slots[2 * (hash & cache->mask)];
}

// The slot that holds the piece, now the set's most recent, or null.
inline const PieceCacheSlot* piece_cache_find(PieceCacheSlot* set, const uint8_t* p,
                                              uint64_t n, uint32_t hash) {
  if (piece_cache_holds(&set[0], p, n, hash)) return &set[0];
  if (!piece_cache_holds(&set[1], p, n, hash)) return nullptr;
  const PieceCacheSlot hit = set[1];
  set[1] = set[0];
  set[0] = hit;
  return &set[0];
}

// Puts the piece and its ids into its set as the most recent, when they fit;
// the set's less recent piece leaves.
inline void piece_cache_store(PieceCacheSlot* set, const uint8_t* p, uint64_t n,
                              uint32_t hash, const uint32_t* ids, uint64_t count) {
  if (count > kCachedPieceIds) return;
  set[1] = set[0];
  PieceCacheSlot* slot = &set[0];
  slot->hash = hash;
  slot->len = static_cast<uint8_t>(n);
  slot->count = static_cast<uint8_t>(count);
  memcpy(slot->bytes, p, n);
  memcpy(slot->ids, ids, count * sizeof(uint32_t));
}

}  // namespace quillon
