// The caches of pieces: remember the ids of pieces already encoded, so that a
// word met again costs one probe of a table instead of an automaton walk and
// a backtracking run. A piece's ids depend on its bytes and the model alone,
// so a hit gives exactly the ids a new run would. A cache belongs to one
// thread and one model (see thread_caches.h) and lives across calls.
//
// PieceCache holds pieces of up to 16 bytes (most pieces of every text),
// their ids in the slot when three or fewer, else in an array beside the
// table: open addressing with linear probing, at most half full, so
// that a piece once stored stays until the table reaches its bound and is
// emptied (a set-associative table kept losing pieces to others of their set,
// and each loss costs a new run). It starts small and doubles as pieces are
// stored. LongPieces holds the others (runs of blanks, rules of dashes, the
// words of many scripts) the same way, with slots that point into an arena of
// their ids and bytes; each table is emptied when it reaches its bound. Their
// memory comes from the caches' budget (cache_budget.h). Neither ever fails a
// call: without memory, or beyond the budget, a table stays as it is.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tokenize/cache_budget.h"

namespace quillon {

inline constexpr uint32_t kCachedPieceBytes = 16;
inline constexpr uint32_t kCachedPieceIds = 3;
// Where a piece's ids are handed on, at least this many entries may be read,
// so that short lists are copied as one block.
inline constexpr uint32_t kIdsReadable = kCachedPieceIds;

struct alignas(32) PieceCacheSlot {
  uint8_t len;    // 0: empty
  uint8_t count;  // the piece's ids
  uint8_t unused[2];
  // The ids when count <= kCachedPieceIds, else ids[0] is where they start in
  // the cache's spill.
  uint32_t ids[kCachedPieceIds];
  uint8_t bytes[kCachedPieceBytes];  // zero past len
};
static_assert(sizeof(PieceCacheSlot) == 32);

struct PieceCache {
  PieceCacheSlot* slots;  // null: none yet
  uint32_t mask;          // slots - 1
  uint32_t shift;         // 32 - log2(slots): a piece's first slot is the top bits of its hash
  uint32_t max_slots;     // the bound, a power of two
  uint64_t held;          // pieces held
  uint32_t* spill;        // the ids of pieces of more than kCachedPieceIds
  uint64_t spill_used;    // entries
  uint64_t spill_room;
  uint64_t max_spill;     // the bound, in entries
  uint32_t late_hits;     // pieces found past their first slot's line (see piece_cache_find_raising)
};

// The ids of the piece a slot holds (slot->count of them; kIdsReadable may be
// read when there are fewer).
inline const uint32_t* piece_slot_ids(const PieceCache* cache, const PieceCacheSlot* slot) {
  return slot->count <= kCachedPieceIds ? slot->ids : cache->spill + slot->ids[0];
}

inline constexpr uint64_t kPieceCacheFirstSlots = 1024;  // 32 KiB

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

// The bytes of the key of a piece of 1 to kCachedPieceBytes bytes at p, of
// which 16 bytes may be read.
inline void piece_head_readable(const uint8_t* p, uint64_t n, uint64_t head[2]) {
  head[0] = detail::load_word(p) & detail::kHeadMasks[n].word[0];
  head[1] = detail::load_word(p + 8) & detail::kHeadMasks[n].word[1];
}

// The same, where `readable_end` bounds the bytes that may be read (the end
// of the text): 16 bytes are read from p when they lie before it, else the
// piece is copied first.
inline void piece_head(const uint8_t* p, uint64_t n, const uint8_t* readable_end,
                       uint64_t head[2]) {
  if (readable_end - p >= 16) return piece_head_readable(p, n, head);
  uint8_t copy[16] = {};
  memcpy(copy, p, n);
  piece_head_readable(copy, n, head);
}

inline PieceKey piece_key_of_head(const uint64_t head[2], uint64_t n) {
  PieceKey key;
  key.head[0] = head[0];
  key.head[1] = head[1];
  key.hash = piece_key_hash(head[0], head[1]);
  key.len = static_cast<uint32_t>(n);
  return key;
}

// The key of a piece of 1 to kCachedPieceBytes bytes at p; `readable_end`
// bounds the bytes that may be read.
inline PieceKey piece_key(const uint8_t* p, uint64_t n, const uint8_t* readable_end) {
  uint64_t head[2];
  piece_head(p, n, readable_end, head);
  return piece_key_of_head(head, n);
}

inline bool piece_cache_holds(const PieceCacheSlot* slot, const uint64_t head[2], uint64_t n) {
  const uint64_t differ = (detail::load_word(slot->bytes) ^ head[0]) |
                          (detail::load_word(slot->bytes + 8) ^ head[1]) | (slot->len ^ n);
  return differ == 0;
}

inline bool piece_cache_holds(const PieceCacheSlot* slot, const PieceKey& key) {
  return piece_cache_holds(slot, key.head, key.len);
}

// The piece's first slot: where its probe starts; the cache has slots.
inline PieceCacheSlot* piece_cache_home(const PieceCache* cache, uint32_t hash) {
  return &cache->slots[hash >> cache->shift];
}

namespace detail {

// The slot that holds the piece among those after its first, or null.
[[gnu::noinline]] inline const PieceCacheSlot* piece_cache_probe(const PieceCache* cache,
                                                                 const PieceCacheSlot* home,
                                                                 const uint64_t head[2],
                                                                 uint64_t n) {
  uint64_t i = static_cast<uint64_t>(home - cache->slots);
  for (;;) {
    if (home->len == 0) return nullptr;
    i = (i + 1) & cache->mask;
    home = &cache->slots[i];
    if (piece_cache_holds(home, head, n)) return home;
  }
}

}  // namespace detail

// The slot that holds the piece (its key's bytes and length) whose first
// slot is `home`, or null; the cache has slots.
inline const PieceCacheSlot* piece_cache_find(const PieceCache* cache, const PieceCacheSlot* home,
                                              const uint64_t head[2], uint64_t n) {
  if (piece_cache_holds(home, head, n)) return home;
  return detail::piece_cache_probe(cache, home, head, n);
}

inline const PieceCacheSlot* piece_cache_find(const PieceCache* cache, const PieceKey& key) {
  return piece_cache_find(cache, piece_cache_home(cache, key.hash), key.head, key.len);
}

// piece_cache_find, where every eighth piece found in a later cache line than
// its first slot's trades places with what that slot holds: a piece met often
// then comes to lie in the line fetched ahead of use, where a later line is a
// wait on memory (pieces stored late, after the table filled with another
// text's, lie past their first slot's line more often). Only every eighth, so
// that two pieces met as often as each other and sharing a first slot do not
// trade places at every turn. Both pieces stay findable: every slot from
// either's first slot to the other's place is full.
inline const PieceCacheSlot* piece_cache_find_raising(PieceCache* cache, PieceCacheSlot* home,
                                                      const uint64_t head[2], uint64_t n) {
  auto* found = const_cast<PieceCacheSlot*>(piece_cache_find(cache, home, head, n));
  if (found == nullptr ||
      (reinterpret_cast<uintptr_t>(found) ^ reinterpret_cast<uintptr_t>(home)) < 64 ||
      ++cache->late_hits % 8 != 0) {
    return found;
  }
  const PieceCacheSlot displaced = *home;
  *home = *found;
  *found = displaced;
  return home;
}

inline const PieceCacheSlot* piece_cache_find_raising(PieceCache* cache, const PieceKey& key) {
  return piece_cache_find_raising(cache, piece_cache_home(cache, key.hash), key.head, key.len);
}

// Makes the table `slots` slots large (a power of two, at most max_slots,
// room for what it holds at half load), keeping what it holds; false when the
// memory cannot be had (the cache is then unchanged).
bool piece_cache_resize(PieceCache* cache, uint64_t slots);

// Grows the cache towards room for `pieces` pieces, when its bound allows.
// Called before a long text's pieces are met, so that a cold table does not
// rehash step by step; a table that holds many pieces already grows as it
// fills (most of a text's pieces are then found, not stored).
void piece_cache_reserve(PieceCache* cache, uint64_t pieces);

// Stores a piece that the cache does not hold, with its 1 to 255 ids, making
// the table or doubling it at half load; a table (or spill) at its bound is
// emptied first.
void piece_cache_store(PieceCache* cache, const PieceKey& key, const uint32_t* ids,
                       uint64_t count);

void piece_cache_free(PieceCache* cache);

// Pieces this table holds: more than 16 bytes, up to kLongPieceMaxBytes bytes
// and any number of ids.
inline constexpr uint64_t kLongPieceMaxBytes = UINT16_MAX;  // a slot's len

struct LongPieceSlot {
  uint64_t hash;    // 0: empty
  uint32_t offset;  // of the piece's entry in the arena: its ids, then its bytes
  uint16_t len;
  uint16_t count;   // ids
};
static_assert(sizeof(LongPieceSlot) == 16);

struct LongPieces {
  LongPieceSlot* slots;  // null: none yet
  uint32_t mask;         // slots - 1
  uint32_t max_slots;    // bounds, powers of two
  uint8_t* arena;        // the entries of the pieces held, one after another
  uint64_t arena_used;
  uint64_t arena_size;   // kIdsReadable ids more may be read past it
  uint64_t max_arena;
  uint64_t held;         // pieces held
};

// A hash of a piece that is never 0, every bit of it mixed from every byte
// (a piece's first slot is picked by its low bits).
inline uint64_t long_piece_hash(const uint8_t* p, uint64_t n) {
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  uint64_t word;
  if (n < 8) {
    for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0xbf58476d1ce4e5b9ull;
  } else {
    for (uint64_t i = 0; i + 8 < n; i += 8) {
      memcpy(&word, p + i, 8);
      h = (h ^ word) * 0xbf58476d1ce4e5b9ull;
      h ^= h >> 31;
    }
    memcpy(&word, p + n - 8, 8);
    h = (h ^ word) * 0x94d049bb133111ebull;
  }
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h | 1;
}

// The ids of the piece (at least kIdsReadable of them may be read) and their
// number in *count, or null when the table does not hold it.
inline const uint32_t* long_pieces_find(const LongPieces* table, uint64_t hash, const uint8_t* p,
                                        uint64_t n, uint64_t* count) {
  if (table->slots == nullptr) return nullptr;
  for (uint64_t i = hash & table->mask;; i = (i + 1) & table->mask) {
    const LongPieceSlot& slot = table->slots[i];
    if (slot.hash == 0) return nullptr;
    if (slot.hash != hash || slot.len != n) continue;
    const uint8_t* entry = table->arena + slot.offset;
    if (memcmp(entry + uint64_t{slot.count} * sizeof(uint32_t), p, n) != 0) continue;
    *count = slot.count;
    return reinterpret_cast<const uint32_t*>(entry);
  }
}

// Stores a piece of at most kLongPieceMaxBytes bytes that the table does not
// hold, and its ids; makes or grows the table and arena as needed, and
// empties both when either is at its bound.
void long_pieces_store(LongPieces* table, uint64_t hash, const uint8_t* p, uint64_t n,
                       const uint32_t* ids, uint64_t count);

void long_pieces_free(LongPieces* table);

}  // namespace quillon
