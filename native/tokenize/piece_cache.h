// The caches of pieces: remember the ids of pieces already encoded, so that a
// word met again costs one probe of a table instead of an automaton walk and
// a backtracking run. A piece's ids depend on its bytes and the model alone,
// so a hit gives exactly the ids a new run would. A cache belongs to one
// thread and one model (see thread_caches.h) and lives across calls.
//
// PieceCache holds pieces of up to 16 bytes with up to three ids (most pieces
// of every text): four-way set-associative, the four slots of a set in two
// cache lines, most recent first; a new piece replaces the least recent one.
// (With two ways, a table at a third of its load still lost one piece in
// twenty to pieces that share its set.)
// It starts small and doubles as pieces are stored, up to its bound; from
// there on old pieces make room. LongPieces holds the others (runs of blanks,
// rules of dashes, the words of many scripts, pieces of more ids): sets of
// four slots, one cache line each, over an arena of their ids and bytes,
// emptied whole when the arena is full. Neither ever fails a call: without memory it stays as it is.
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

inline constexpr uint32_t kPieceCacheWays = 4;

struct PieceCache {
  PieceCacheSlot* slots;  // null: none yet; sets of kPieceCacheWays slots
  uint32_t mask;          // sets - 1
  uint32_t shift;         // 32 - log2(sets): a set is the top bits of a hash
  uint32_t max_sets;      // the bound, a power of two
  uint64_t stored;        // pieces stored since the table last grew
};

inline constexpr uint64_t kPieceCacheFirstSets = 256;  // 32 KiB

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

// The slots of the piece's set, most recent first; the cache has slots.
inline PieceCacheSlot* piece_cache_set(const PieceCache* cache, const PieceKey& key) {
  return &cache->slots[kPieceCacheWays * (uint64_t{key.hash} >> cache->shift)];
}

namespace detail {

// The slot of the set's other ways that holds the piece, moved to the front,
// or null.
[[gnu::noinline]] inline const PieceCacheSlot* piece_cache_find_rest(PieceCacheSlot* set,
                                                                      const PieceKey& key) {
  for (uint32_t way = 1; way < kPieceCacheWays; ++way) {
    if (!piece_cache_holds(&set[way], key)) continue;
    const PieceCacheSlot hit = set[way];
    memmove(&set[1], &set[0], way * sizeof(PieceCacheSlot));
    set[0] = hit;
    return &set[0];
  }
  return nullptr;
}

}  // namespace detail

// The slot that holds the piece, now the set's most recent, or null.
inline const PieceCacheSlot* piece_cache_find(PieceCacheSlot* set, const PieceKey& key) {
  if (piece_cache_holds(&set[0], key)) return &set[0];
  return detail::piece_cache_find_rest(set, key);
}

// Puts the piece and its ids (count <= kCachedPieceIds) into its set as the
// most recent; the set's least recent piece leaves.
inline void piece_cache_put(PieceCacheSlot* set, const PieceKey& key, const uint32_t* ids,
                            uint64_t count) {
  memmove(&set[1], &set[0], (kPieceCacheWays - 1) * sizeof(PieceCacheSlot));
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
// kLongPieceMaxBytes bytes and any number of ids.
inline constexpr uint64_t kLongPieceMaxBytes = 1024;
inline constexpr uint32_t kLongPieceWays = 4;  // slots of a set, one cache line

struct LongPieceSlot {
  uint64_t hash;    // 0: empty
  uint32_t offset;  // of the piece's entry in the arena: its ids, then its bytes
  uint16_t len;
  uint16_t count;   // ids
};
static_assert(sizeof(LongPieceSlot) * kLongPieceWays == 64);

struct LongPieces {
  LongPieceSlot* slots;  // null: none yet; sets of kLongPieceWays slots
  uint32_t mask;         // sets - 1
  uint32_t max_sets;     // bounds, powers of two
  uint8_t* arena;        // the entries of the pieces held, one after another
  uint64_t arena_used;
  uint64_t arena_size;   // kIdsReadable ids more may be read past it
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

// The ids of the piece (at least kIdsReadable of them may be read) and their
// number in *count, or null when the table does not hold it.
inline const uint32_t* long_pieces_find(const LongPieces* table, uint64_t hash, const uint8_t* p,
                                        uint64_t n, uint64_t* count) {
  if (table->slots == nullptr) return nullptr;
  const LongPieceSlot* set = &table->slots[(hash & table->mask) * kLongPieceWays];
  for (uint32_t way = 0; way < kLongPieceWays; ++way) {
    const LongPieceSlot& slot = set[way];
    if (slot.hash != hash || slot.len != n) continue;
    const uint8_t* entry = table->arena + slot.offset;
    if (memcmp(entry + uint64_t{slot.count} * sizeof(uint32_t), p, n) != 0) continue;
    *count = slot.count;
    return reinterpret_cast<const uint32_t*>(entry);
  }
  return nullptr;
}

// Stores a piece of at most kLongPieceMaxBytes bytes and its ids; makes or
// grows the table and arena as needed, and empties both when the arena is at
// its bound.
void long_pieces_store(LongPieces* table, uint64_t hash, const uint8_t* p, uint64_t n,
                       const uint32_t* ids, uint64_t count);

void long_pieces_free(LongPieces* table);

}  // namespace quillon
