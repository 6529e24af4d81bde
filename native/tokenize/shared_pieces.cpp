#include "tokenize/shared_pieces.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tokenize/thread_caches.h"

namespace quillon {

namespace {

// state: 0 empty, kClaimed while one writer fills the slot, else the piece's
// length and id count (len | count << kLenBits; never 0, as len >= 1). A
// count of 0 marks a piece whose ids lie in the long part.
constexpr uint16_t kClaimed = UINT16_MAX;
constexpr uint32_t kLenBits = 5;
constexpr uint16_t kLenMask = (1u << kLenBits) - 1;

struct SharedSlot {
  std::atomic<uint16_t> state;
  uint8_t ids[14];  // packed: see pack_ids
  uint8_t bytes[kCachedPieceBytes];  // zero past the length
};
static_assert(sizeof(SharedSlot) == 32);
static_assert(kCachedPieceBytes <= kLenMask && kSharedPieceIds < (1u << (16 - kLenBits)),
              "state holds both");

// Ids lie below kMaxTokens: three to the first word of a slot's ids, two to
// the next six bytes.
static_assert(3 * kPairIdBits <= 64 && 2 * kPairIdBits <= 48 && kSharedPieceIds <= 5);

void pack_ids(const uint32_t* ids, uint64_t count, uint8_t packed[14]) {
  uint64_t words[2] = {0, 0};
  for (uint64_t i = 0; i < count; ++i) words[i / 3] |= uint64_t{ids[i]} << (kPairIdBits * (i % 3));
  memcpy(packed, &words[0], 8);
  memcpy(packed + 8, &words[1], 6);
}

// Reads the slot's ids and the two bytes after them, which the mask drops:
// two whole words, where a copy of six bytes into a word that is then read
// whole would wait on the store's forwarding.
void unpack_ids(const SharedSlot& slot, uint32_t ids[kSharedPieceIds]) {
  static_assert(offsetof(SharedSlot, ids) + 16 <= sizeof(SharedSlot), "16 bytes readable");
  uint64_t words[2];
  memcpy(&words[0], slot.ids, 8);
  memcpy(&words[1], slot.ids + 8, 8);
  words[1] &= (uint64_t{1} << 48) - 1;
  for (uint32_t i = 0; i < kSharedPieceIds; ++i) {
    ids[i] = static_cast<uint32_t>(words[i / 3] >> (kPairIdBits * (i % 3)) & kPairIdMask);
  }
}

// A piece is looked for, and stored, among this many slots from its first.
constexpr uint64_t kProbeSlots = 8;

// A long part's slot: 0 empty, else the top half of the piece's hash and the
// offset of its entry in the arena (never 0: the arena's first entry starts
// at 8). An entry: its length and id count, its ids, then its bytes, padded
// to 8 bytes.
struct LongEntry {
  uint32_t len;
  uint32_t count;
};
constexpr uint64_t kHashTag = ~uint64_t{0xFFFFFFFF};
constexpr uint64_t kMaxLongArena = uint64_t{1} << 31;  // offsets fit the slot's low half

uint64_t long_entry_bytes(uint64_t n, uint64_t count) {
  return (sizeof(LongEntry) + count * sizeof(uint32_t) + n + 7) & ~uint64_t{7};
}

// An entry as read: its head, ids and bytes.
struct LongEntryView {
  LongEntry head;
  const uint32_t* ids;
  const uint8_t* bytes;
};

}  // namespace

struct SharedPieces {
  std::atomic<int64_t> holders;  // the registry while it lists the table, and each batch
  uint64_t serial;               // of the model (piece_caches_model_serial)
  std::atomic<uint64_t> last_use;  // milliseconds, when a batch last let go of it
  SharedSlot* slots;
  uint64_t mask;                 // slots - 1
  uint32_t shift;                // 32 - log2(slots): a piece's first slot is its hash's top bits
  uint64_t max_held;
  std::atomic<uint64_t> held;
  // The long part.
  std::atomic<uint64_t>* long_slots;
  uint64_t long_mask;            // long slots - 1
  uint64_t long_max_held;
  std::atomic<uint64_t> long_held;
  uint8_t* arena;
  uint64_t arena_size;
  std::atomic<uint64_t> arena_used;  // may pass arena_size: then full
};

namespace {

constexpr int kTables = 2;

// The registry: the tables of the models that ran batches last, most recent
// first. Held across fork by the handlers below, so that a child never
// inherits it locked.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
SharedPieces* g_tables[kTables];
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

void lock_registry() { pthread_mutex_lock(&g_mutex); }
void unlock_registry() { pthread_mutex_unlock(&g_mutex); }
void register_fork_handlers() { pthread_atfork(lock_registry, unlock_registry, unlock_registry); }

uint64_t slot_count(const SharedPieces* table) { return table->mask + 1; }
uint64_t long_slot_count(const SharedPieces* table) { return table->long_mask + 1; }

std::atomic<uint64_t> g_bytes{0};

uint64_t table_bytes(const SharedPieces* table) {
  return slot_count(table) * sizeof(SharedSlot) + long_slot_count(table) * sizeof(uint64_t) +
         table->arena_size;
}

void table_free(SharedPieces* table) {
  piece_table_free(table->slots, slot_count(table) * sizeof(SharedSlot));
  piece_table_free(table->long_slots, long_slot_count(table) * sizeof(uint64_t));
  piece_table_free(table->arena, table->arena_size);
  g_bytes.fetch_sub(table_bytes(table), std::memory_order_relaxed);
  delete table;
}

SharedPieces* table_make(uint64_t serial) {
  static_assert(sizeof(SharedSlot) == sizeof(PieceCacheSlot), "as large as a thread's table");
  static_assert(sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));
  const uint64_t slots = piece_caches_short_slots();
  // An eighth of the bound for the long part: a slot (8 bytes) per 40 bytes
  // of it, the rest for entries (about 64 bytes each: 20 bytes and 6 ids).
  const uint64_t long_bytes = piece_caches_bound() / 8;
  uint64_t long_slots = 64;
  while (long_slots * 2 * 40 <= long_bytes) long_slots *= 2;
  uint64_t arena_size = long_bytes - long_slots * sizeof(uint64_t);
  if (arena_size > kMaxLongArena) arena_size = kMaxLongArena;
  auto* table = new (std::nothrow) SharedPieces;
  if (table == nullptr) return nullptr;
  table->mask = slots - 1;
  table->long_mask = long_slots - 1;
  table->arena_size = arena_size;
  g_bytes.fetch_add(table_bytes(table), std::memory_order_relaxed);
  table->slots = static_cast<SharedSlot*>(piece_table_alloc(slots * sizeof(SharedSlot)));
  table->long_slots =
      static_cast<std::atomic<uint64_t>*>(piece_table_alloc(long_slots * sizeof(uint64_t)));
  table->arena = static_cast<uint8_t*>(piece_table_alloc(arena_size));
  if (table->slots == nullptr || table->long_slots == nullptr || table->arena == nullptr) {
    table_free(table);
    return nullptr;
  }
  table->holders.store(1, std::memory_order_relaxed);
  table->serial = serial;
  table->last_use.store(piece_caches_now(), std::memory_order_relaxed);
  table->shift = static_cast<uint32_t>(32 - __builtin_ctzll(slots));
  table->max_held = slots / 4 * 3;
  table->held.store(0, std::memory_order_relaxed);
  table->long_max_held = long_slots / 4 * 3;
  table->long_held.store(0, std::memory_order_relaxed);
  table->arena_used.store(8, std::memory_order_relaxed);
  return table;
}

// Gives up one hold; the last frees the table.
void table_drop(SharedPieces* table) {
  if (table->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  table_free(table);
}

}  // namespace

SharedPieces* shared_pieces_acquire(const BpeModel* model) {
  pthread_once(&g_fork_once, register_fork_handlers);
  const uint64_t serial = piece_caches_model_serial(model);
  // Made outside the lock: its memory may have to be freed from idle
  // threads' caches first (thread_caches_reclaim), under their lock.
  SharedPieces* made = nullptr;
  for (;;) {
    lock_registry();
    int found = 0;
    while (found < kTables && !(g_tables[found] != nullptr && g_tables[found]->serial == serial)) {
      ++found;
    }
    if (found == kTables && made != nullptr) {
      found = kTables - 1;
      if (g_tables[found] != nullptr) table_drop(g_tables[found]);
      g_tables[found] = made;
      made = nullptr;
    }
    if (found < kTables) {
      SharedPieces* table = g_tables[found];
      for (int i = found; i > 0; --i) g_tables[i] = g_tables[i - 1];
      g_tables[0] = table;
      table->holders.fetch_add(1, std::memory_order_relaxed);
      unlock_registry();
      if (made != nullptr) table_drop(made);  // another thread made one meanwhile
      return table;
    }
    unlock_registry();
    made = table_make(serial);
    if (made == nullptr) return nullptr;
  }
}

void shared_pieces_release(SharedPieces* table) {
  if (table == nullptr) return;
  table->last_use.store(piece_caches_now(), std::memory_order_relaxed);
  table_drop(table);
}

void shared_pieces_drop_all() {
  lock_registry();
  for (SharedPieces*& table : g_tables) {
    if (table != nullptr) table_drop(table);
    table = nullptr;
  }
  unlock_registry();
}

void shared_pieces_forget(uint64_t serial) {
  lock_registry();
  int kept = 0;
  for (int i = 0; i < kTables; ++i) {
    SharedPieces* table = g_tables[i];
    g_tables[i] = nullptr;
    if (table != nullptr && table->serial == serial) {
      table_drop(table);
    } else {
      g_tables[kept++] = table;
    }
  }
  unlock_registry();
}

void shared_pieces_drop_idle(uint64_t now, uint64_t idle) {
  lock_registry();
  int kept = 0;
  for (int i = 0; i < kTables; ++i) {
    SharedPieces* table = g_tables[i];
    g_tables[i] = nullptr;
    if (table == nullptr) continue;
    const uint64_t last = table->last_use.load(std::memory_order_relaxed);
    if (table->holders.load(std::memory_order_acquire) == 1 && now >= last && now - last >= idle) {
      table_drop(table);
    } else {
      g_tables[kept++] = table;
    }
  }
  unlock_registry();
}

uint64_t shared_pieces_bytes() { return g_bytes.load(std::memory_order_relaxed); }

SharedFind shared_pieces_find(const SharedPieces* table, const PieceKey& key,
                              uint32_t ids[kSharedPieceIds], uint64_t* count) {
  uint64_t i = key.hash >> table->shift;
  for (uint64_t probe = 0; probe < kProbeSlots; ++probe, i = (i + 1) & table->mask) {
    const SharedSlot& slot = table->slots[i];
    const uint16_t state = slot.state.load(std::memory_order_acquire);
    if (state == 0) return SharedFind::kAbsent;
    if (state == kClaimed || (state & kLenMask) != key.len ||
        memcmp(slot.bytes, key.head, sizeof slot.bytes) != 0) {
      continue;
    }
    *count = state >> kLenBits;
    if (*count == 0) return SharedFind::kLongList;
    unpack_ids(slot, ids);
    return SharedFind::kIds;
  }
  return SharedFind::kAbsent;
}

namespace {

// shared_pieces_store_long; true when the long part holds the piece after it.
bool store_long(SharedPieces* table, uint64_t hash, const uint8_t* p, uint64_t n,
                const uint32_t* ids, uint64_t count) {
  assert(count >= 1 && n >= 1);
  const uint64_t entry_bytes = long_entry_bytes(n, count);
  if (n > kLongPieceMaxBytes ||
      table->long_held.load(std::memory_order_relaxed) >= table->long_max_held ||
      table->arena_used.load(std::memory_order_relaxed) + entry_bytes > table->arena_size) {
    return false;
  }
  uint64_t entry = 0;  // offset, once written
  uint64_t i = hash & table->long_mask;
  for (uint64_t probe = 0; probe < kProbeSlots; ++probe, i = (i + 1) & table->long_mask) {
    std::atomic<uint64_t>& slot = table->long_slots[i];
    uint64_t seen = slot.load(std::memory_order_acquire);
    if (seen == 0) {
      if (entry == 0) {
        entry = table->arena_used.fetch_add(entry_bytes, std::memory_order_relaxed);
        if (entry + entry_bytes > table->arena_size) return false;
        uint8_t* at = table->arena + entry;
        const LongEntry head{static_cast<uint32_t>(n), static_cast<uint32_t>(count)};
        memcpy(at, &head, sizeof head);
        memcpy(at + sizeof head, ids, count * sizeof(uint32_t));
        memcpy(at + sizeof head + count * sizeof(uint32_t), p, n);
      }
      if (slot.compare_exchange_strong(seen, (hash & kHashTag) | entry,
                                       std::memory_order_release, std::memory_order_acquire)) {
        table->long_held.fetch_add(1, std::memory_order_relaxed);
        return true;
      }
      // Taken meanwhile: seen is what another thread published there.
    }
    uint64_t found_count;
    if ((seen & kHashTag) == (hash & kHashTag) &&
        shared_pieces_find_long(table, hash, p, n, &found_count) != nullptr) {
      return true;  // stored already (an entry written here, if any, stays unused)
    }
  }
  return false;
}

}  // namespace

void shared_pieces_store(SharedPieces* table, const PieceKey& key, const uint8_t* p,
                         const uint32_t* ids, uint64_t count) {
  assert(count >= 1 && key.len >= 1 && key.len <= kCachedPieceBytes);
  if (table->held.load(std::memory_order_relaxed) >= table->max_held) return;
  if (count > kSharedPieceIds) {
    if (!store_long(table, long_piece_hash(p, key.len), p, key.len, ids, count)) return;
    count = 0;  // the mark
  }
  const auto full = static_cast<uint16_t>(key.len | count << kLenBits);
  uint64_t i = key.hash >> table->shift;
  for (uint64_t probe = 0; probe < kProbeSlots; ++probe, i = (i + 1) & table->mask) {
    SharedSlot& slot = table->slots[i];
    uint16_t state = slot.state.load(std::memory_order_acquire);
    if (state == 0 &&
        slot.state.compare_exchange_strong(state, kClaimed, std::memory_order_acquire)) {
      if (count != 0) pack_ids(ids, count, slot.ids);
      memcpy(slot.bytes, key.head, sizeof slot.bytes);
      slot.state.store(full, std::memory_order_release);
      table->held.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Another thread's piece, or this one stored (or being stored) already.
    if (state == full && memcmp(slot.bytes, key.head, sizeof slot.bytes) == 0) return;
  }
}

namespace {

// The entry a published long slot (`seen`, not 0) points at.
LongEntryView long_entry_at(const SharedPieces* table, uint64_t seen) {
  const uint8_t* at = table->arena + (seen & ~kHashTag);
  LongEntryView entry;
  memcpy(&entry.head, at, sizeof entry.head);
  entry.ids = reinterpret_cast<const uint32_t*>(at + sizeof entry.head);
  entry.bytes = at + sizeof entry.head + uint64_t{entry.head.count} * sizeof(uint32_t);
  return entry;
}

}  // namespace

const uint32_t* shared_pieces_find_long(const SharedPieces* table, uint64_t hash,
                                        const uint8_t* p, uint64_t n, uint64_t* count) {
  uint64_t i = hash & table->long_mask;
  for (uint64_t probe = 0; probe < kProbeSlots; ++probe, i = (i + 1) & table->long_mask) {
    const uint64_t seen = table->long_slots[i].load(std::memory_order_acquire);
    if (seen == 0) return nullptr;
    if ((seen & kHashTag) != (hash & kHashTag)) continue;
    const LongEntryView entry = long_entry_at(table, seen);
    if (entry.head.len != n || memcmp(entry.bytes, p, n) != 0) continue;
    *count = entry.head.count;
    return entry.ids;
  }
  return nullptr;
}

void shared_pieces_store_long(SharedPieces* table, uint64_t hash, const uint8_t* p, uint64_t n,
                              const uint32_t* ids, uint64_t count) {
  store_long(table, hash, p, n, ids, count);
}

namespace {

// Pieces held below which a table is not worth a copy.
constexpr uint64_t kWarmMinPieces = 4096;

// The short slots' pieces into `pieces`: keys made and their slots fetched
// kWarmAhead pieces before they are looked up.
void warm_short(const SharedPieces* table, PieceCache* pieces) {
  constexpr uint64_t kWarmAhead = 16;
  const uint64_t room = (uint64_t{pieces->mask} + 1) / 2;
  PieceKey ring[kWarmAhead];
  const SharedSlot* from[kWarmAhead];
  uint64_t queued = 0;
  const auto take = [&](const PieceKey& key, const SharedSlot& slot) {
    if (pieces->held >= room || piece_cache_find(pieces, key) != nullptr) return;
    uint32_t ids[kSharedPieceIds];
    unpack_ids(slot, ids);
    // Full, so its state no longer changes.
    piece_cache_store(pieces, key, ids, slot.state.load(std::memory_order_relaxed) >> kLenBits);
  };
  for (uint64_t i = 0; i <= table->mask && pieces->held < room; ++i) {
    const SharedSlot& slot = table->slots[i];
    const uint16_t state = slot.state.load(std::memory_order_acquire);
    // Empty, being filled, or a mark: the long part's copy takes those.
    if (state == 0 || state == kClaimed || state >> kLenBits == 0) continue;
    uint64_t head[2];
    memcpy(head, slot.bytes, sizeof head);
    const PieceKey key = piece_key_of_head(head, state & kLenMask);
    __builtin_prefetch(piece_cache_home(pieces, key.hash));
    const uint64_t at = queued++ % kWarmAhead;
    if (queued > kWarmAhead) take(ring[at], *from[at]);
    ring[at] = key;
    from[at] = &slot;
  }
  const uint64_t first = queued > kWarmAhead ? queued - kWarmAhead : 0;
  for (uint64_t q = first; q < queued; ++q) take(ring[q % kWarmAhead], *from[q % kWarmAhead]);
}

// The long part's pieces into `long_pieces`, or, for short pieces of many
// ids, into `pieces`.
void warm_long(const SharedPieces* table, PieceCache* pieces, LongPieces* long_pieces) {
  const uint64_t short_room = (uint64_t{pieces->mask} + 1) / 2;
  for (uint64_t i = 0; i <= table->long_mask; ++i) {
    const uint64_t seen = table->long_slots[i].load(std::memory_order_acquire);
    if (seen == 0) continue;
    const LongEntryView entry = long_entry_at(table, seen);
    const LongEntry& head = entry.head;
    const uint32_t* ids = entry.ids;
    const uint8_t* bytes = entry.bytes;
    if (head.len <= kCachedPieceBytes) {
      if (pieces->slots == nullptr || pieces->held >= short_room) continue;
      const PieceKey key = piece_key(bytes, head.len, bytes + head.len);
      if (piece_cache_find(pieces, key) == nullptr) piece_cache_store(pieces, key, ids, head.count);
      continue;
    }
    const uint64_t entry_bytes = long_entry_bytes(head.len, head.count);
    if (long_pieces->held >= long_pieces->max_slots / 4 ||
        long_pieces->arena_used + entry_bytes > long_pieces->max_arena / 2) {
      return;
    }
    const uint64_t hash = long_piece_hash(bytes, head.len);
    uint64_t count;
    if (long_pieces_find(long_pieces, hash, bytes, head.len, &count) == nullptr) {
      long_pieces_store(long_pieces, hash, bytes, head.len, ids, head.count);
    }
  }
}

}  // namespace

void shared_pieces_warm(const SharedPieces* table, PieceCache* pieces, LongPieces* long_pieces,
                        uint64_t* seen) {
  const uint64_t held = table->held.load(std::memory_order_relaxed) +
                        table->long_held.load(std::memory_order_relaxed);
  if (held < *seen) *seen = held;  // a table made anew
  if (held < 2 * *seen + kWarmMinPieces) return;
  *seen = held;
  piece_cache_reserve(pieces, table->held.load(std::memory_order_relaxed));
  if (pieces->slots != nullptr) warm_short(table, pieces);
  warm_long(table, pieces, long_pieces);
}

}  // namespace quillon
