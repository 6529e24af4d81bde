#include "tokenize/shared_pieces.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "tokenize/thread_caches.h"

namespace quillon {

namespace {

// state: 0 empty, kClaimed while one writer fills the slot, else the piece's
// length and id count (len | count << kLenBits; never 0, as len >= 1).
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

void unpack_ids(const uint8_t packed[14], uint32_t ids[kSharedPieceIds]) {
  uint64_t words[2] = {0, 0};
  memcpy(&words[0], packed, 8);
  memcpy(&words[1], packed + 8, 6);
  for (uint32_t i = 0; i < kSharedPieceIds; ++i) {
    ids[i] = static_cast<uint32_t>(words[i / 3] >> (kPairIdBits * (i % 3)) & kPairIdMask);
  }
}

// A piece is looked for, and stored, among this many slots from its first.
constexpr uint64_t kProbeSlots = 8;

}  // namespace

struct SharedPieces {
  std::atomic<int64_t> holders;  // the registry while it lists the table, and each batch
  uint64_t serial;               // of the model (piece_caches_model_serial)
  SharedSlot* slots;
  uint64_t mask;                 // slots - 1
  uint32_t shift;                // 32 - log2(slots): a piece's first slot is its hash's top bits
  uint64_t max_held;
  std::atomic<uint64_t> held;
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

SharedPieces* table_make(uint64_t serial) {
  static_assert(sizeof(SharedSlot) == sizeof(PieceCacheSlot), "as large as a thread's table");
  const uint64_t slots = piece_caches_short_slots();
  auto* table = new (std::nothrow) SharedPieces;
  if (table == nullptr) return nullptr;
  table->slots = static_cast<SharedSlot*>(piece_table_alloc(slots * sizeof(SharedSlot)));
  if (table->slots == nullptr) {
    delete table;
    return nullptr;
  }
  table->holders.store(1, std::memory_order_relaxed);
  table->serial = serial;
  table->mask = slots - 1;
  table->shift = static_cast<uint32_t>(32 - __builtin_ctzll(slots));
  table->max_held = slots / 4 * 3;
  table->held.store(0, std::memory_order_relaxed);
  return table;
}

// Gives up one hold; the last frees the table.
void table_drop(SharedPieces* table) {
  if (table->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  piece_table_free(table->slots, slot_count(table) * sizeof(SharedSlot));
  delete table;
}

}  // namespace

SharedPieces* shared_pieces_acquire(const BpeModel* model) {
  pthread_once(&g_fork_once, register_fork_handlers);
  const uint64_t serial = piece_caches_model_serial(model);
  lock_registry();
  int found = 0;
  while (found < kTables && !(g_tables[found] != nullptr && g_tables[found]->serial == serial)) {
    ++found;
  }
  SharedPieces* table;
  if (found < kTables) {
    table = g_tables[found];
  } else {
    table = table_make(serial);
    found = kTables - 1;
    if (table != nullptr && g_tables[found] != nullptr) table_drop(g_tables[found]);
    if (table == nullptr) {
      unlock_registry();
      return nullptr;
    }
  }
  for (int i = found; i > 0; --i) g_tables[i] = g_tables[i - 1];
  g_tables[0] = table;
  table->holders.fetch_add(1, std::memory_order_relaxed);
  unlock_registry();
  return table;
}

void shared_pieces_release(SharedPieces* table) {
  if (table != nullptr) table_drop(table);
}

void shared_pieces_drop_all() {
  lock_registry();
  for (SharedPieces*& table : g_tables) {
    if (table != nullptr) table_drop(table);
    table = nullptr;
  }
  unlock_registry();
}

bool shared_pieces_find(const SharedPieces* table, const PieceKey& key,
                        uint32_t ids[kSharedPieceIds], uint64_t* count) {
  uint64_t i = key.hash >> table->shift;
  for (uint64_t probe = 0; probe < kProbeSlots; ++probe, i = (i + 1) & table->mask) {
    const SharedSlot& slot = table->slots[i];
    const uint16_t state = slot.state.load(std::memory_order_acquire);
    if (state == 0) return false;
    if (state == kClaimed || (state & kLenMask) != key.len ||
        memcmp(slot.bytes, key.head, sizeof slot.bytes) != 0) {
      continue;
    }
    unpack_ids(slot.ids, ids);
    *count = state >> kLenBits;
    return true;
  }
  return false;
}

void shared_pieces_store(SharedPieces* table, const PieceKey& key, const uint32_t* ids,
                         uint64_t count) {
  assert(count >= 1 && count <= kSharedPieceIds && key.len >= 1 && key.len <= kCachedPieceBytes);
  if (table->held.load(std::memory_order_relaxed) >= table->max_held) return;
  const auto full = static_cast<uint16_t>(key.len | count << kLenBits);
  uint64_t i = key.hash >> table->shift;
  for (uint64_t probe = 0; probe < kProbeSlots; ++probe, i = (i + 1) & table->mask) {
    SharedSlot& slot = table->slots[i];
    uint16_t state = slot.state.load(std::memory_order_acquire);
    if (state == 0 &&
        slot.state.compare_exchange_strong(state, kClaimed, std::memory_order_acquire)) {
      pack_ids(ids, count, slot.ids);
      memcpy(slot.bytes, key.head, sizeof slot.bytes);
      slot.state.store(full, std::memory_order_release);
      table->held.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Another thread's piece, or this one stored (or being stored) already.
    if (state == full && memcmp(slot.bytes, key.head, sizeof slot.bytes) == 0) return;
  }
}

}  // namespace quillon
