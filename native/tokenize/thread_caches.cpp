#include "tokenize/thread_caches.h"

#include <atomic>
#include <cstdlib>

#include "tokenize/shared_pieces.h"

namespace quillon {

namespace {

// Bumped by piece_caches_clear; each thread compares it with the value it
// last saw when a call starts.
std::atomic<uint64_t> g_generation{1};
std::atomic<uint64_t> g_bound{kPieceCachesDefaultBound};

// Models one thread keeps caches for; the least recent gives way.
constexpr int kModelsPerThread = 4;

struct ThreadCaches {
  EncodingCaches entries[kModelsPerThread];  // most recent first
  uint32_t* ids;  // kThreadIdsRoom entries once made
  uint64_t generation;
  bool busy;
  ~ThreadCaches() {
    for (EncodingCaches& entry : entries) encoding_caches_free(&entry);
    free(ids);
  }
};

thread_local ThreadCaches t_caches;

std::atomic<uint64_t> g_next_serial{1};

}  // namespace

uint64_t piece_caches_model_serial(const BpeModel* model) {
  std::atomic_ref<uint64_t> serial(model->serial);
  uint64_t now = serial.load(std::memory_order_acquire);
  if (now != 0) return now;
  const uint64_t fresh = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  return serial.compare_exchange_strong(now, fresh, std::memory_order_acq_rel) ? fresh : now;
}

namespace {

// The largest power of two at most x, and at least 1.
uint64_t floor_pow2(uint64_t x) {
  uint64_t p = 1;
  while (p * 2 <= x) p *= 2;
  return p;
}

// The slots of a table of short pieces at the bound: half the bound's bytes.
uint64_t short_slots_within(uint64_t bound) {
  return floor_pow2(bound / 2 / sizeof(PieceCacheSlot) | 2);
}

}  // namespace

uint64_t piece_caches_short_slots() {
  return short_slots_within(g_bound.load(std::memory_order_relaxed));
}

void encoding_caches_init(EncodingCaches* caches, const BpeModel* model) {
  *caches = EncodingCaches{};
  caches->model = model;
  caches->serial = piece_caches_model_serial(model);
  const uint64_t bound = g_bound.load(std::memory_order_relaxed);
  // Half for the short pieces' slots and an eighth for their longer lists of
  // ids; a quarter for the long pieces' ids and bytes and an eighth for their
  // slots.
  caches->pieces.max_slots = static_cast<uint32_t>(short_slots_within(bound));
  caches->long_pieces.max_slots =
      static_cast<uint32_t>(floor_pow2(bound / 8 / sizeof(LongPieceSlot) | 2));
  caches->long_pieces.max_arena = bound / 4;
  caches->pieces.max_spill = bound / 8 / sizeof(uint32_t);
  pair_memo_init(&caches->memo);
}

void encoding_caches_free(EncodingCaches* caches) {
  piece_cache_free(&caches->pieces);
  long_pieces_free(&caches->long_pieces);
  pair_memo_free(&caches->memo);
  free(caches->scratch.tokens);
  free(caches->scratch.viable);
  *caches = EncodingCaches{};
}

EncodingCaches* thread_caches_acquire(const BpeModel* model) {
  ThreadCaches& t = t_caches;
  if (t.busy) return nullptr;
  const uint64_t serial = piece_caches_model_serial(model);
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (t.generation != generation) {
    for (EncodingCaches& entry : t.entries) encoding_caches_free(&entry);
    t.generation = generation;
  }
  int found = 0;
  while (found < kModelsPerThread &&
         !(t.entries[found].model == model && t.entries[found].serial == serial)) {
    ++found;
  }
  if (found == kModelsPerThread) {
    found = kModelsPerThread - 1;
    encoding_caches_free(&t.entries[found]);
    encoding_caches_init(&t.entries[found], model);
  }
  if (found != 0) {
    const EncodingCaches entry = t.entries[found];
    for (int i = found; i > 0; --i) t.entries[i] = t.entries[i - 1];
    t.entries[0] = entry;
  }
  t.busy = true;
  return &t.entries[0];
}

void thread_caches_release(EncodingCaches* caches) {
  (void)caches;
  t_caches.busy = false;
}

uint32_t* thread_ids_buffer(uint64_t* room) {
  ThreadCaches& t = t_caches;
  if (t.ids == nullptr) t.ids = static_cast<uint32_t*>(malloc(kThreadIdsRoom * sizeof(uint32_t)));
  *room = t.ids == nullptr ? 0 : kThreadIdsRoom;
  return t.ids;
}

void piece_caches_clear() {
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  shared_pieces_drop_all();
}

void piece_caches_set_bound(uint64_t bytes) {
  g_bound.store(bytes == 0 ? kPieceCachesDefaultBound : bytes, std::memory_order_relaxed);
  piece_caches_clear();
}

uint64_t piece_caches_bound() { return g_bound.load(std::memory_order_relaxed); }

}  // namespace quillon
