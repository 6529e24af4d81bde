#include "tokenize/piece_cache.h"

#include <sys/mman.h>

#include <cstdint>

namespace quillon {

namespace {

// Tables from this size on are mapped from the system: their pages come
// zeroed, untouched ones cost nothing, and they go back to the system when
// freed (the heap would keep them and let the process grow with every table
// it ever freed).
constexpr uint64_t kMappedTable = 64 << 10;

// Tables of whole huge pages are mapped at a huge page's boundary and asked
// to be backed by huge pages: lookups land anywhere in them, and with small
// pages nearly every one would also miss the TLB. Where the system gives no
// huge pages the advice is ignored.
constexpr uint64_t kHugePage = uint64_t{2} << 20;

void* huge_table_alloc(uint64_t bytes) {
  const uint64_t mapped = bytes + kHugePage;
  void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(block, aligned - start);
  const uintptr_t tail = aligned + bytes;
  if (start + mapped > tail) munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  void* table = reinterpret_cast<void*>(aligned);
  madvise(table, bytes, MADV_HUGEPAGE);
  return table;
}

// A zeroed block of `bytes` for a table, aligned to a cache line; null when
// it cannot be had.
void* table_alloc(uint64_t bytes) {
  if (bytes >= kHugePage) return huge_table_alloc(bytes);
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
  return (uint64_t{cache->mask} + 1) * kPieceCacheWays * sizeof(PieceCacheSlot);
}

}  // namespace

bool piece_cache_resize(PieceCache* cache, uint64_t sets) {
  const uint64_t bytes = sets * kPieceCacheWays * sizeof(PieceCacheSlot);
  // Aligned to a cache line, so that a set's slots fill whole lines.
  auto* slots = static_cast<PieceCacheSlot*>(table_alloc(bytes));
  if (slots == nullptr) return false;
  PieceCache grown = *cache;
  grown.slots = slots;
  grown.mask = static_cast<uint32_t>(sets - 1);
  grown.shift = static_cast<uint32_t>(32 - __builtin_ctzll(sets));
  grown.stored = 0;
  if (cache->slots != nullptr) {
    // The least recent slot of each set first, so that within a new set the
    // more recent pieces end up first.
    const uint64_t old_slots = (uint64_t{cache->mask} + 1) * kPieceCacheWays;
    for (uint64_t way = kPieceCacheWays; way-- > 0;) {
      for (uint64_t i = way; i < old_slots; i += kPieceCacheWays) {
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
  if (++cache->stored >= sets && sets < cache->max_sets) {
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

constexpr uint64_t kLongFirstSets = 64;
constexpr uint64_t kLongFirstArena = 16 << 10;
// Read past the arena's last entry: a short list of ids is copied as a block.
constexpr uint64_t kArenaSlack = kIdsReadable * sizeof(uint32_t);

uint64_t long_pieces_bytes(uint64_t sets) { return sets * kLongPieceWays * sizeof(LongPieceSlot); }

// A free slot of the set, or the one whose piece leaves for a new one.
LongPieceSlot* long_pieces_room(LongPieceSlot* set, uint64_t hash) {
  for (uint32_t way = 0; way < kLongPieceWays; ++way) {
    if (set[way].hash == 0) return &set[way];
  }
  return &set[(hash >> 60) % kLongPieceWays];
}

bool long_pieces_resize(LongPieces* table, uint64_t sets) {
  auto* slots = static_cast<LongPieceSlot*>(table_alloc(long_pieces_bytes(sets)));
  if (slots == nullptr) return false;
  if (table->slots != nullptr) {
    const uint64_t old_slots = (uint64_t{table->mask} + 1) * kLongPieceWays;
    for (uint64_t i = 0; i < old_slots; ++i) {
      const LongPieceSlot& old = table->slots[i];
      if (old.hash == 0) continue;
      *long_pieces_room(&slots[(old.hash & (sets - 1)) * kLongPieceWays], old.hash) = old;
    }
    table_free(table->slots, long_pieces_bytes(uint64_t{table->mask} + 1));
  }
  table->slots = slots;
  table->mask = static_cast<uint32_t>(sets - 1);
  table->stored = 0;
  return true;
}

}  // namespace

void long_pieces_store(LongPieces* table, uint64_t hash, const uint8_t* p, uint64_t n,
                       const uint32_t* ids, uint64_t count) {
  const uint64_t entry = count * sizeof(uint32_t) + ((n + 3) & ~uint64_t{3});
  if (n > kLongPieceMaxBytes || count > UINT16_MAX || entry > table->max_arena ||
      table->max_sets == 0) {
    return;
  }
  if (table->slots == nullptr) {
    const uint64_t first = kLongFirstSets < table->max_sets ? kLongFirstSets : table->max_sets;
    if (!long_pieces_resize(table, first)) return;
  }
  if (table->arena_used + entry > table->arena_size) {
    if (table->arena_used + entry > table->max_arena) {
      // Full: start over empty, keeping the memory.
      memset(table->slots, 0, long_pieces_bytes(uint64_t{table->mask} + 1));
      table->arena_used = 0;
      table->stored = 0;
    }
    if (table->arena_used + entry > table->arena_size) {
      uint64_t size = table->arena_size == 0 ? kLongFirstArena : table->arena_size;
      while (size < table->arena_used + entry) size *= 2;
      if (size > table->max_arena) size = table->max_arena;
      auto* arena = static_cast<uint8_t*>(realloc(table->arena, size + kArenaSlack));
      if (arena == nullptr) return;
      table->arena = arena;
      table->arena_size = size;
    }
  }
  uint8_t* at = table->arena + table->arena_used;
  memcpy(at, ids, count * sizeof(uint32_t));
  memcpy(at + count * sizeof(uint32_t), p, n);
  LongPieceSlot* slot = long_pieces_room(&table->slots[(hash & table->mask) * kLongPieceWays], hash);
  slot->hash = hash;
  slot->offset = static_cast<uint32_t>(table->arena_used);
  slot->len = static_cast<uint16_t>(n);
  slot->count = static_cast<uint16_t>(count);
  table->arena_used += entry;
  const uint64_t sets = uint64_t{table->mask} + 1;
  if (++table->stored * 2 >= sets * kLongPieceWays && sets < table->max_sets) {
    long_pieces_resize(table, sets * 2);
  }
}

void long_pieces_free(LongPieces* table) {
  if (table->slots != nullptr) table_free(table->slots, long_pieces_bytes(uint64_t{table->mask} + 1));
  free(table->arena);
  table->slots = nullptr;
  table->mask = 0;
  table->arena = nullptr;
  table->arena_used = table->arena_size = 0;
  table->stored = 0;
}

}  // namespace quillon
