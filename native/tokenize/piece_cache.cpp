/*
 * Stores the ids of encoded pieces in two open-addressing tables: one keeps short pieces in the
 * slots themselves, the other keeps long ones in an arena its slots point into. A store first
 * secures a free slot, by doubling the table or clearing it whole, then room for the ids, and only
 * then fills the slot. Pieces are never removed singly, so probes can stop at the first empty
 * slot. That makes the load limits here essential: without an empty slot, a search for an absent
 * piece would not end.
 */
#include "tokenize/piece_cache.h"

#include <cstdint>

namespace quillon {

namespace {

uint64_t piece_cache_bytes(const PieceCache* cache) {
  return (uint64_t{cache->mask} + 1) * sizeof(PieceCacheSlot);
}

// Puts a piece into the first free slot from its own on; `ids` holds its ids
// (count <= kCachedPieceIds) or where they start in the spill.
void piece_cache_put(PieceCache* cache, const PieceKey& key, const uint32_t* ids, uint64_t count) {
  uint64_t i = key.hash >> cache->shift;
  while (cache->slots[i].len != 0) i = (i + 1) & cache->mask;
  PieceCacheSlot* slot = &cache->slots[i];
  slot->len = static_cast<uint8_t>(key.len);
  slot->count = static_cast<uint8_t>(count);
  memcpy(slot->bytes, key.head, 16);
  // For a spilled piece `ids` points at a single entry, its start in the spill, so reading `count`
  // entries there would run past it.
  memcpy(slot->ids, ids, (count <= kCachedPieceIds ? count : 1) * sizeof(uint32_t));
  ++cache->held;
}

// Slots and spill are cleared together, since a slot left behind would point at spill entries
// about to be overwritten. Both blocks stay allocated for reuse.
void piece_cache_empty(PieceCache* cache) {
  memset(cache->slots, 0, piece_cache_bytes(cache));
  cache->held = 0;
  cache->spill_used = 0;
}

// Room in the spill for `count` more ids; false when its bound (or the
// memory) does not allow it even empty.
bool spill_room_for(PieceCache* cache, uint64_t count) {
  if (cache->spill_used + count <= cache->spill_room) return true;
  if (cache->spill_used + count > cache->max_spill) {
    // Checked before emptying, so that a list that can never fit does not cost the cache its
    // contents.
    if (count > cache->max_spill) return false;
    piece_cache_empty(cache);
    if (count <= cache->spill_room) return true;
  }
  uint64_t room = cache->spill_room == 0 ? 1024 : cache->spill_room * 2;
  while (room < cache->spill_used + count) room *= 2;
  // The cap still leaves enough room: by now spill_used + count is at most max_spill.
  if (room > cache->max_spill) room = cache->max_spill;
  auto* spill = static_cast<uint32_t*>(piece_table_grow(
      cache->spill, cache->spill_room * sizeof(uint32_t), room * sizeof(uint32_t)));
  if (spill == nullptr) return false;
  cache->spill = spill;
  cache->spill_room = room;
  return true;
}

}  // namespace

// Old and new tables are both charged to the budget until the copy is done, so doubling 1024 slots
// (32 KiB) needs 64 KiB more, not 32.
bool piece_cache_resize(PieceCache* cache, uint64_t slots) {
  // Aligned to a cache line, so that no slot straddles two.
  auto* table = static_cast<PieceCacheSlot*>(piece_table_alloc(slots * sizeof(PieceCacheSlot)));
  if (table == nullptr) return false;
  PieceCache grown = *cache;
  grown.slots = table;
  grown.mask = static_cast<uint32_t>(slots - 1);
  // For 1024 slots the shift is 32 - 10 = 22, which leaves the hash's top 10 bits as an index from
  // 0 to 1023.
  grown.shift = static_cast<uint32_t>(32 - __builtin_ctzll(slots));
  // piece_cache_put counts each piece again as it is moved.
  grown.held = 0;
  if (cache->slots != nullptr) {
    for (uint64_t i = 0; i <= cache->mask; ++i) {
      const PieceCacheSlot& old = cache->slots[i];
      if (old.len == 0) continue;
      PieceKey key;
      memcpy(key.head, old.bytes, 16);
      key.len = old.len;
      // Slots do not keep the hash, but it depends on the 16 zero-padded bytes alone and can be
      // made again from them.
      key.hash = piece_key_hash(key.head[0], key.head[1]);
      piece_cache_put(&grown, key, old.ids, old.count);  // spilled ids stay where they are
    }
    piece_table_free(cache->slots, piece_cache_bytes(cache));
  }
  *cache = grown;
  return true;
}

void piece_cache_reserve(PieceCache* cache, uint64_t pieces) {
  const uint64_t slots = cache->slots == nullptr ? 0 : uint64_t{cache->mask} + 1;
  // Doubles until the pieces fit at half load: 5000 pieces take 1024 slots to 16384, as 8192 is
  // below 10000. If the resize fails, the present table stays in use.
  uint64_t want = slots == 0 ? kPieceCacheFirstSlots : slots;
  while (want < cache->max_slots && want < 2 * pieces) want *= 2;
  if (want > cache->max_slots) want = cache->max_slots;
  if (want > slots) piece_cache_resize(cache, want);
}

void piece_cache_store(PieceCache* cache, const PieceKey& key, const uint32_t* ids,
                       uint64_t count) {
  if (cache->slots == nullptr) {
    piece_cache_reserve(cache, 0);
    if (cache->slots == nullptr) return;
  }
  const uint64_t slots = uint64_t{cache->mask} + 1;
  // With 1024 slots, the 513th piece asks for a doubling. If that is refused or the table is at
  // its bound, pieces keep going in up to 768, three quarters full, and the 769th empties the
  // table first.
  if (2 * (cache->held + 1) > slots &&
      !(slots < cache->max_slots && piece_cache_resize(cache, slots * 2)) &&
      4 * (cache->held + 1) > 3 * slots) {
    piece_cache_empty(cache);  // at the bound, or out of memory
  }
  if (count <= kCachedPieceIds) {
    piece_cache_put(cache, key, ids, count);
    return;
  }
  // A slot's count is one byte, so longer lists are not cached. Room must be made before
  // spill_used is read below, because making it may empty the cache and move the start to 0.
  if (count > UINT8_MAX || !spill_room_for(cache, count)) return;
  const auto at = static_cast<uint32_t>(cache->spill_used);
  memcpy(cache->spill + at, ids, count * sizeof(uint32_t));
  cache->spill_used += count;
  piece_cache_put(cache, key, &at, count);
}

// The bounds max_slots and max_spill are kept, so a later store can build the cache anew.
void piece_cache_free(PieceCache* cache) {
  if (cache->slots != nullptr) piece_table_free(cache->slots, piece_cache_bytes(cache));
  piece_table_free(cache->spill, cache->spill_room * sizeof(uint32_t));
  cache->spill = nullptr;
  cache->spill_used = cache->spill_room = 0;
  cache->slots = nullptr;
  cache->mask = 0;
  cache->shift = 0;
  cache->held = 0;
}

namespace {

constexpr uint64_t kLongFirstSlots = 256;
constexpr uint64_t kLongFirstArena = 16 << 10;
// Read past the arena's last entry: a short list of ids is copied as a block.
constexpr uint64_t kArenaSlack = kIdsReadable * sizeof(uint32_t);

uint64_t long_pieces_bytes(uint64_t slots) { return slots * sizeof(LongPieceSlot); }
// The slack is part of the block's size, so growing and freeing must both count it.
uint64_t long_arena_bytes(uint64_t size) { return size + kArenaSlack; }

// The first free slot from the hash's own on.
LongPieceSlot* long_pieces_room(LongPieceSlot* slots, uint64_t mask, uint64_t hash) {
  uint64_t i = hash & mask;
  while (slots[i].hash != 0) i = (i + 1) & mask;
  return &slots[i];
}

bool long_pieces_resize(LongPieces* table, uint64_t count) {
  auto* slots = static_cast<LongPieceSlot*>(piece_table_alloc(long_pieces_bytes(count)));
  if (slots == nullptr) return false;
  if (table->slots != nullptr) {
    for (uint64_t i = 0; i <= table->mask; ++i) {
      const LongPieceSlot& old = table->slots[i];
      // The slot is copied as it is: it carries its full hash, and its offset stays valid because
      // the arena does not move here.
      if (old.hash != 0) *long_pieces_room(slots, count - 1, old.hash) = old;
    }
    piece_table_free(table->slots, long_pieces_bytes(uint64_t{table->mask} + 1));
  }
  table->slots = slots;
  table->mask = static_cast<uint32_t>(count - 1);
  return true;
}

void long_pieces_empty(LongPieces* table) {
  memset(table->slots, 0, long_pieces_bytes(uint64_t{table->mask} + 1));
  table->arena_used = 0;
  table->held = 0;
}

}  // namespace

void long_pieces_store(LongPieces* table, uint64_t hash, const uint8_t* p, uint64_t n,
                       const uint32_t* ids, uint64_t count) {
  // The bytes are padded to a multiple of 4 so that the next entry's ids stay aligned: 5 ids and
  // 17 bytes take 20 + 20 = 40 bytes.
  const uint64_t entry = count * sizeof(uint32_t) + ((n + 3) & ~uint64_t{3});
  if (n > kLongPieceMaxBytes || count > UINT16_MAX || entry > table->max_arena ||
      table->max_slots == 0) {
    return;
  }
  if (table->slots == nullptr) {
    const uint64_t first = kLongFirstSlots < table->max_slots ? kLongFirstSlots : table->max_slots;
    if (!long_pieces_resize(table, first)) return;
  }
  const uint64_t slots = uint64_t{table->mask} + 1;
  // The same load limits as in piece_cache_store: double past half full, and empty past three
  // quarters when doubling is not possible.
  if (2 * (table->held + 1) > slots &&
      !(slots < table->max_slots && long_pieces_resize(table, slots * 2)) &&
      4 * (table->held + 1) > 3 * slots) {
    long_pieces_empty(table);  // at the bound
  }
  if (table->arena_used + entry > table->arena_size) {
    // Emptying resets arena_used but keeps the arena's size, so the second test grows it only if
    // the entry still does not fit. An entry is at most max_arena, so the capped size suffices.
    if (table->arena_used + entry > table->max_arena) long_pieces_empty(table);
    if (table->arena_used + entry > table->arena_size) {
      uint64_t size = table->arena_size == 0 ? kLongFirstArena : table->arena_size;
      while (size < table->arena_used + entry) size *= 2;
      if (size > table->max_arena) size = table->max_arena;
      // Growing may move the arena. Slots hold offsets and stay valid, but ids that
      // long_pieces_find returned earlier point into the old block and must not be used after a
      // store.
      auto* arena = static_cast<uint8_t*>(piece_table_grow(
          table->arena, long_arena_bytes(table->arena_size), long_arena_bytes(size)));
      if (arena == nullptr) return;
      table->arena = arena;
      table->arena_size = size;
    }
  }
  uint8_t* at = table->arena + table->arena_used;
  memcpy(at, ids, count * sizeof(uint32_t));
  memcpy(at + count * sizeof(uint32_t), p, n);
  // Looked up only now, since the steps above may have replaced or cleared the slots.
  LongPieceSlot* slot = long_pieces_room(table->slots, table->mask, hash);
  slot->hash = hash;
  slot->offset = static_cast<uint32_t>(table->arena_used);
  slot->len = static_cast<uint16_t>(n);
  slot->count = static_cast<uint16_t>(count);
  table->arena_used += entry;
  ++table->held;
}

void long_pieces_free(LongPieces* table) {
  if (table->slots != nullptr) {
    piece_table_free(table->slots, long_pieces_bytes(uint64_t{table->mask} + 1));
  }
  if (table->arena != nullptr) {
    // The size must match the one allocated, slack included, for the unmapping and the budget to
    // come out even.
    piece_table_free(table->arena, long_arena_bytes(table->arena_size));
  }
  table->slots = nullptr;
  table->mask = 0;
  table->arena = nullptr;
  table->arena_used = table->arena_size = 0;
  table->held = 0;
}

}  // namespace quillon
