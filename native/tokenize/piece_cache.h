// The caches of pieces: remember the ids of pieces already encoded, so that a
// word met again costs one probe of a table instead of an automaton walk and
// a backtracking run. A piece's ids depend on its bytes and the model alone,
// so a hit gives exactly the ids a new run would. A cache belongs to one
// thread and one model (see thread_caches.h) and lives across calls.
//
// PieceCache holds pieces of up to 16 bytes with up to three ids (most pieces
// of every text): two-way set-associative, the two slots of a set in one
// cache line, most recent first; a new piece replaces the less recent one.
// It starts small and doubles as pieces are stored, up to its bound; from
// there on old pieces make room. LongPieces holds the others (runs of blanks,
// rules of dashes, the words of many scripts, pieces of more ids): a
// direct-mapped table over an arena of their bytes, emptied whole when the
// arena is full. Neither ever fails a call: without memory it stays as it is.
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
  PieceCacheSlot* slots;  // null: none yet; sets of two slots
  uint32_t mask;          // sets - 1
  uint32_t shift;         // 32 - log2(sets): a set is the top bits of a hash
  uint32_t max_sets;      // the bound, a power of two
  uint64_t stored;        // pieces stored since the table last grew
};

inline constexpr uint64_t kPieceCacheFirstSets = 512;  // 32 KiB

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

// The top bits of a product depend on every bit of its factors, so sets are
// picked by the hash's top bits. The length is left out: keys that differ
// only in it differ in trailing zero bytes, which is rare and only shares a set.
inline uint32_t piece_key_hash(uint64_t head0, uint64_t head1) {
  return static_cast<uint32_t>(((head0 ^ (head1 * 0x94d049bb133111ebull)) *
                                0x9E3779B97F4A7C15ull) >> 32);
}

// The key of a piece of 1 to kCachedPieceBytes bytes at p, of which 16
// bytes may be read.
inline PieceKey piece_key_readable(const uint8_t* p, uint64_t n) {
  PieceKey key;
  key.head[0] = detail::load_word(p) & detail::kHeadMasks[n].word[0];
  key.head[1] = detail::load_word(p + 8) & detail::kHeadMasks[n].word[1];
  key.hash = piece_key_hash(key.head[0], key.head[1]);
  key.len = static_cast<uint32_t>(n);
  return key;
}

// The key of a piece of 1 to kCachedPieceBytes bytes at p; `readable_end`
// bounds the bytes that may be read (the end of the text): 16 bytes are read
// from p when they lie before it, else the piece is copied first.
inline PieceKey piece_key(const uint8_t* p, uint64_t n, const uint8_t* readable_end) {
  if (readable_end - p >= 16) return piece_key_readable(p, n);
  uint8_t copy[16] = {};
  memcpy(copy, p, n);
  return piece_key_readable(copy, n);
}

inline bool piece_cache_holds(const PieceCacheSlot* slot, const PieceKey& key) {
  const uint64_t differ = (detail::load_word(slot->bytes) ^ key.head[0]) |
                          (detail::load_word(slot->bytes + 8) ^ key.head[1]) |
                          (slot->len ^ key.len);
  return differ == 0;
}

// The two slots of the piece's set, most recent first; the cache has slots.
inline PieceCacheSlot* piece_cache_set(const PieceCache* cache, const PieceKey& key) {
  return &cache->slots[2 * (uint64_t{key.hash} >> cache->shift)];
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

// Puts the piece and its ids (count <= kCachedPieceIds) into its set as the
// most recent; the set's less recent piece leaves.
inline void piece_cache_put(PieceCacheSlot* set, const PieceKey& key, const uint32_t* ids,
                            uint64_t count) {
  set[1] = set[0];
  PieceCacheSlot* slot = &set[0];
  slot->len = static_cast<uint8_t>(key.len);
  slot->count = static_cast<uint8_t>(count);
  slot->unused[0] = slot->unused[1] = 0;
  memcpy(slot->bytes, key.head, 16);
  memcpy(slot->ids, ids, count * sizeof(uint32_t));
}

// Makes the table `sets` sets large (a power of two, at most max_sets),
// keeping what it holds (within a set, the most recent pieces); false when
// the memory cannot be had (the cache is then unchanged).
bool piece_cache_resize(PieceCache* cache, uint64_t sets);

// Grows the cache towards room for `pieces` more pieces, when its bound
// allows. Called before a text's pieces are met, so that a long text does
// not rehash the table step by step.
void piece_cache_reserve(PieceCache* cache, uint64_t pieces);

// Stores a missed piece in `set` (from piece_cache_set; null when the table
// has none yet) and doubles the table once it has stored as many pieces as
// it has slots since it last grew.
void piece_cache_store(PieceCache* cache, PieceCacheSlot* set, const PieceKey& key,
                       const uint32_t* ids, uint64_t count);

void piece_cache_free(PieceCache* cache);

// Pieces this table holds: more than 16 bytes, or more than three ids, up to
// kLongPieceIds ids and kLongPieceMaxBytes bytes.
inline constexpr uint32_t kLongPieceIds = 11;
inline constexpr uint64_t kLongPieceMaxBytes = 1024;

struct alignas(64) LongPieceSlot {
  uint64_t hash;    // 0: empty
  uint32_t offset;  // of the piece's bytes in the arena
  uint16_t len;
  uint16_t count;   // ids held
  uint32_t ids[kLongPieceIds];
  uint32_t unused;
};
static_assert(sizeof(LongPieceSlot) == 64);

struct LongPieces {
  LongPieceSlot* slots;  // null: none yet
  uint32_t mask;         // slots - 1
  uint32_t max_slots;    // bounds, powers of two
  uint8_t* arena;        // the bytes of the pieces held, one after another
  uint64_t arena_used;
  uint64_t arena_size;
  uint64_t max_arena;
  uint64_t stored;       // pieces stored since the table last grew
};

// A hash of a piece that is never 0.
inline uint64_t long_piece_hash(const uint8_t* p, uint64_t n) {
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  uint64_t word;
  if (n < 8) {
    for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0xbf58476d1ce4e5b9ull;
    return (h ^ (h >> 29)) | 1;
  }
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

// The slot of a piece with this hash, or null when the table has none yet.
inline LongPieceSlot* long_pieces_slot(const LongPieces* table, uint64_t hash) {
  return table->slots == nullptr ? nullptr : &table->slots[hash & table->mask];
}

inline bool long_pieces_holds(const LongPieces* table, const LongPieceSlot* slot,
                              uint64_t hash, const uint8_t* p, uint64_t n) {
  return slot->hash == hash && slot->len == n && memcmp(table->arena + slot->offset, p, n) == 0;
}

// Stores a piece of at most kLongPieceMaxBytes bytes and kLongPieceIds ids;
// makes or grows the table and arena as needed, and empties both when the
// arena is at its bound.
void long_pieces_store(LongPieces* table, uint64_t hash, const uint8_t* p, uint64_t n,
                       const uint32_t* ids, uint64_t count);

void long_pieces_free(LongPieces* table);

}  // namespace quillon
