// The piece cache of one call of the driver: remembers the ids of recently
// encoded short pieces, so that a word met again costs one probe of a small
// table instead of an automaton walk and a backtracking run. A piece's ids
// depend on its bytes alone, so a hit gives exactly the ids a new run would.
//
// Two-way set-associative, the two slots of a set in one cache line, each
// holding a piece of up to 16 bytes and up to three ids (most pieces of every
// text, and the longer ones go to the table of long pieces below): the table
// stays small enough for the processor's cache (the engine's own tables are
// far larger, and a probe that went to memory would cost as much as the run
// it saves). The two slots of a set are kept most recent first, and a new
// piece replaces the less recent one: with one way, common words that shared
// a slot kept evicting each other. The cache never fails a call: when its
// memory cannot be had, it is simply not used.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillon {

inline constexpr uint32_t kCachedPieceBytes = 16;
inline constexpr uint32_t kCachedPieceIds = 3;
// Where a piece's ids are handed on, at least this many entries may be read,
// so that short lists are copied as one block.
inline constexpr uint32_t kIdsReadable = kCachedPieceIds;

struct alignas(32) PieceCacheSlot {
  uint8_t len;    // 0: empty
  uint8_t count;  // ids held
  uint8_t unused[2];
  uint32_t ids[kCachedPieceIds];
  uint8_t bytes[kCachedPieceBytes];  // zero past len
};
static_assert(sizeof(PieceCacheSlot) == 32);

struct PieceCache {
  PieceCacheSlot* slots;  // null: no cache for this call; sets of two slots
  uint32_t mask;          // sets - 1
};

// 1 MiB: most of a text's repeated pieces, beside the engine's hot tables in
// a second-level cache.
inline constexpr uint64_t kPieceCacheMaxSlots = 32768;

// Shorter texts repeat too few pieces to pay for a table.
inline constexpr uint64_t kPieceCacheMinText = 256;

// Slots for a text of text_len bytes: one per 32 bytes, from 64 up to
// kPieceCacheMaxSlots; 0 below kPieceCacheMinText.
inline uint64_t piece_cache_capacity_for(uint64_t text_len) {
  if (text_len < kPieceCacheMinText) return 0;
  uint64_t capacity = 64;
  while (capacity < kPieceCacheMaxSlots && capacity * 32 < text_len) capacity *= 2;
  return capacity;
}

// Slots of a made cache, 0 for none.
inline uint64_t piece_cache_capacity(const PieceCache* cache) {
  return cache->slots == nullptr ? 0 : (uint64_t{cache->mask} + 1) * 2;
}

// Empties every slot.
inline void piece_cache_clear(PieceCache* cache) {
  if (cache->slots == nullptr) return;
  memset(cache->slots, 0, piece_cache_capacity(cache) * sizeof(PieceCacheSlot));
}

inline void piece_cache_init(PieceCache* cache, uint64_t text_len) {
  *cache = PieceCache{};
  const uint64_t capacity = piece_cache_capacity_for(text_len);
  if (capacity == 0) return;
  // Aligned to a cache line, so that the two slots of a set share one.
  cache->slots =
      static_cast<PieceCacheSlot*>(aligned_alloc(64, capacity * sizeof(PieceCacheSlot)));
  if (cache->slots == nullptr) return;
  cache->mask = static_cast<uint32_t>(capacity / 2 - 1);
  piece_cache_clear(cache);
}

inline void piece_cache_free(PieceCache* cache) {
  free(cache->slots);
  *cache = PieceCache{};
}

// A piece of at most 16 bytes as the cache compares it: its bytes, zero past
// its end, its length and a hash of both. Making and comparing a key takes no
// branch that depends on the length (such branches would miss their
// prediction on every other piece).
struct PieceKey {
  uint64_t head[2];
  uint32_t hash;
  uint32_t len;
};

namespace detail {

// Mask of the first n bytes of 16, for n in [0, 16].
struct HeadMask {
  uint64_t word[2];
};
inline constexpr HeadMask kHeadMasks[17] = {
    {{0, 0}},
    {{0xFFull, 0}},
    {{0xFFFFull, 0}},
    {{0xFFFFFFull, 0}},
    {{0xFFFFFFFFull, 0}},
    {{0xFFFFFFFFFFull, 0}},
    {{0xFFFFFFFFFFFFull, 0}},
    {{0xFFFFFFFFFFFFFFull, 0}},
    {{~0ull, 0}},
    {{~0ull, 0xFFull}},
    {{~0ull, 0xFFFFull}},
    {{~0ull, 0xFFFFFFull}},
    {{~0ull, 0xFFFFFFFFull}},
    {{~0ull, 0xFFFFFFFFFFull}},
    {{~0ull, 0xFFFFFFFFFFFFull}},
    {{~0ull, 0xFFFFFFFFFFFFFFull}},
    {{~0ull, ~0ull}},
};

inline uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

}  // namespace detail

// The key of a piece of 1 to kCachedPieceBytes bytes at p; `readable_end`
// bounds the bytes that may be read (the end of the text): 16 bytes are read
// from p when they lie before it, else the piece is copied first.
inline PieceKey piece_key(const uint8_t* p, uint64_t n, const uint8_t* readable_end) {
  PieceKey key;
  if (readable_end - p >= 16) {
    key.head[0] = detail::load_word(p);
    key.head[1] = detail::load_word(p + 8);
  } else {
    uint8_t copy[16] = {};
    memcpy(copy, p, n);
    key.head[0] = detail::load_word(copy);
    key.head[1] = detail::load_word(copy + 8);
  }
  key.head[0] &= detail::kHeadMasks[n].word[0];
  key.head[1] &= detail::kHeadMasks[n].word[1];
  uint64_t h = (key.head[0] ^ (n * 0xbf58476d1ce4e5b9ull)) * 0x94d049bb133111ebull;
  h ^= (h >> 29) ^ key.head[1];
  h *= 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  key.hash = static_cast<uint32_t>(h);
  key.len = static_cast<uint32_t>(n);
  return key;
}

inline bool piece_cache_holds(const PieceCacheSlot* slot, const PieceKey& key) {
  const uint64_t differ = (detail::load_word(slot->bytes) ^ key.head[0]) |
                          (detail::load_word(slot->bytes + 8) ^ key.head[1]) |
                          (slot->len ^ key.len);
  return differ == 0;
}

// The two slots of the piece's set, most recent first.
inline PieceCacheSlot* piece_cache_set(const PieceCache* cache, const PieceKey& key) {
  return &cache->slots[2 * (key.hash & cache->mask)];
}

// The slot that holds the piece, now the set's most recent, or null.
inline const PieceCacheSlot* piece_cache_find(PieceCacheSlot* set, const PieceKey& key) {
  if (piece_cache_holds(&set[0], key)) return &set[0];
  if (!piece_cache_holds(&set[1], key)) return nullptr;
  const PieceCacheSlot hit = set[1];
  set[1] = set[0];
  set[0] = hit;
  return &set[0];
}

// Puts the piece and its ids into its set as the most recent, when they fit;
// the set's less recent piece leaves.
inline void piece_cache_store(PieceCacheSlot* set, const PieceKey& key,
                              const uint32_t* ids, uint64_t count) {
  if (count > kCachedPieceIds) return;
  set[1] = set[0];
  PieceCacheSlot* slot = &set[0];
  slot->len = static_cast<uint8_t>(key.len);
  slot->count = static_cast<uint8_t>(count);
  memcpy(slot->bytes, key.head, 16);
  memcpy(slot->ids, ids, count * sizeof(uint32_t));
}

// Pieces longer than a slot holds, such as runs of blanks, the rules of
// dashes that draw tables and the words of many scripts, repeat too, and so
// do pieces with more ids than a slot holds. A call remembers them in a
// direct-mapped table by where it met them before in the same text, which
// stays readable for the whole call: a hit costs a hash of the piece and one
// comparison with that place.
inline constexpr uint32_t kLongPieceIds = 10;
inline constexpr uint64_t kLongPieceMinBytes = 9;

struct alignas(64) LongPieceSlot {
  uint64_t hash;    // 0: empty
  uint64_t offset;  // where in the text the piece was met
  uint32_t len;
  uint32_t count;   // ids held
  uint32_t ids[kLongPieceIds];
};
static_assert(sizeof(LongPieceSlot) == 64);

// A hash of a piece of more than 8 bytes that is never 0.
inline uint64_t long_piece_hash(const uint8_t* p, uint64_t n) {
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  uint64_t word;
  for (uint64_t i = 0; i + 8 < n; i += 8) {
    memcpy(&word, p + i, 8);
    h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  memcpy(&word, p + n - 8, 8);
  h = (h ^ word) * 0x94d049bb133111ebull;
  h ^= h >> 29;
  return h | 1;
}

}  // namespace quillon
