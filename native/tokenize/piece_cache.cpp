#include "tokenize/piece_cache.h"

#include <sys/mman.h>

namespace quillon {

namespace {

// Tables from this size on are mapped from the system: their pages come
// zeroed, untouched ones cost nothing, and they go back to the system when
// freed (the heap would keep them and let the process grow with every table
// it ever freed).
constexpr uint64_t kMappedTable = 64 << 10;

// A zeroed block of `bytes` for a table, aligned to a cache line; null when
// it cannot be had.
void* table_alloc(uint64_t bytes) {
  if (bytes >= kMappedTable) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
  }
  void* block = aligned_alloc(64, bytes);
  if (block != nullptr) memset(block, 0, bytes);
  return block;
}

void table_free(void* block, uint64_t bytes) {
  if (block == nullptr) return;
  if (bytes >= kMappedTable) {
    munmap(block, bytes);
  } else {
    free(block);
  }
}

uint64_t piece_cache_bytes(const PieceCache* cache) {
  return (uint64_t{cache->mask} + 1) * 2 * sizeof(PieceCacheSlot);
}

}  // namespace

bool piece_cache_resize(PieceCache* cache, uint64_t sets) {
  const uint64_t bytes = sets * 2 * sizeof(PieceCacheSlot);
  // Aligned to a cache line, so that the two slots of a set share one.
  auto* slots = static_cast<PieceCacheSlot*>(table_alloc(bytes));
  if (slots == nullptr) return false;
  PieceCache grown = *cache;
  grown.slots = slots;
  grown.mask = static_cast<uint32_t>(sets - 1);
  grown.shift = static_cast<uint32_t>(32 - __builtin_ctzll(sets));
  grown.stored = 0;
  if (cache->slots != nullptr) {
    // The less recent slot of each set first, so that within a new set the
    // more recent piece ends up first.
    const uint64_t old_slots = (uint64_t{cache->mask} + 1) * 2;
    for (uint64_t way = 2; way-- > 0;) {
      for (uint64_t i = way; i < old_slots; i += 2) {
        const PieceCacheSlot& old = cache->slots[i];
        if (old.len == 0) continue;
        PieceKey key;
        memcpy(key.head, old.bytes, 16);
        key.len = old.len;
        key.hash = piece_key_hash(key.head[0], key.head[1]);
        piece_cache_put(piece_cache_set(&grown, key), key, old.ids, old.count);
      }
    }
  }
  if (cache->slots != nullptr) table_free(cache->slots, piece_cache_bytes(cache));
  *cache = grown;
  return true;
}

void piece_cache_reserve(PieceCache* cache, uint64_t pieces) {
  uint64_t sets = cache->slots == nullptr ? 0 : uint64_t{cache->mask} + 1;
  uint64_t want = sets == 0 ? kPieceCacheFirstSets : sets;
  while (want < cache->max_sets && want < pieces) want *= 2;
  if (want > cache->max_sets) want = cache->max_sets;
  if (want > sets) piece_cache_resize(cache, want);
}

void piece_cache_store(PieceCache* cache, PieceCacheSlot* set, const PieceKey& key,
                       const uint32_t* ids, uint64_t count) {
  if (set == nullptr) {
    piece_cache_reserve(cache, 0);
    if (cache->slots == nullptr) return;
    set = piece_cache_set(cache, key);
  }
  piece_cache_put(set, key, ids, count);
  const uint64_t sets = uint64_t{cache->mask} + 1;
  if (++cache->stored >= 2 * sets && sets < cache->max_sets) {
    piece_cache_resize(cache, sets * 2);
  }
}

void piece_cache_free(PieceCache* cache) {
  if (cache->slots != nullptr) table_free(cache->slots, piece_cache_bytes(cache));
  cache->slots = nullptr;
  cache->mask = 0;
  cache->shift = 0;
  cache->stored = 0;
}

namespace {

constexpr uint64_t kLongFirstSlots = 256;
constexpr uint64_t kLongFirstArena = 16 << 10;

bool long_pieces_resize(LongPieces* table, uint64_t count) {
  const size_t bytes = count * sizeof(LongPieceSlot);
  auto* slots = static_cast<LongPieceSlot*>(table_alloc(bytes));
  if (slots == nullptr) return false;
  if (table->slots != nullptr) {
    for (uint64_t i = 0; i <= table->mask; ++i) {
      const LongPieceSlot& old = table->slots[i];
      if (old.hash != 0) slots[old.hash & (count - 1)] = old;
    }
  }
  if (table->slots != nullptr) {
    table_free(table->slots, (uint64_t{table->mask} + 1) * sizeof(LongPieceSlot));
  }
  table->slots = slots;
  table->mask = static_cast<uint32_t>(count - 1);
  table->stored = 0;
  return true;
}

}  // namespace

void long_pieces_store(LongPieces* table, uint64_t hash, const uint8_t* p, uint64_t n,
                       const uint32_t* ids, uint64_t count) {
  if (n > kLongPieceMaxBytes || n > table->max_arena || count > kLongPieceIds ||
      table->max_slots == 0) {
    return;
  }
  if (table->slots == nullptr) {
    uint64_t first = kLongFirstSlots < table->max_slots ? kLongFirstSlots : table->max_slots;
    if (!long_pieces_resize(table, first)) return;
  }
  if (table->arena_used + n > table->arena_size) {
    if (table->arena_used + n > table->max_arena) {
      // Full: start over empty, keeping the memory.
      memset(table->slots, 0, (uint64_t{table->mask} + 1) * sizeof(LongPieceSlot));
      table->arena_used = 0;
      table->stored = 0;
    }
    if (table->arena_used + n > table->arena_size) {
      uint64_t size = table->arena_size == 0 ? kLongFirstArena : table->arena_size;
      while (size < table->arena_used + n) size *= 2;
      if (size > table->max_arena) size = table->max_arena;
      if (size < table->arena_used + n) return;
      auto* arena = static_cast<uint8_t*>(realloc(table->arena, size));
      if (arena == nullptr) return;
      table->arena = arena;
      table->arena_size = size;
    }
  }
  LongPieceSlot* slot = &table->slots[hash & table->mask];
  memcpy(table->arena + table->arena_used, p, n);
  slot->hash = hash;
  slot->offset = static_cast<uint32_t>(table->arena_used);
  slot->len = static_cast<uint16_t>(n);
  slot->count = static_cast<uint16_t>(count);
  memcpy(slot->ids, ids, count * sizeof(uint32_t));
  table->arena_used += n;
  const uint64_t slots = uint64_t{table->mask} + 1;
  if (++table->stored >= slots && slots < table->max_slots) {
    long_pieces_resize(table, slots * 2);
  }
}

void long_pieces_free(LongPieces* table) {
  if (table->slots != nullptr) {
    table_free(table->slots, (uint64_t{table->mask} + 1) * sizeof(LongPieceSlot));
  }
  free(table->arena);
  table->slots = nullptr;
  table->mask = 0;
  table->arena = nullptr;
  table->arena_used = table->arena_size = 0;
  table->stored = 0;
}

}  // namespace quillon
