#include "tokenize/thread_caches.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cassert>
#include <cstdlib>

#include "tokenize/cache_budget.h"
#include "tokenize/shared_pieces.h"

namespace quillon {

namespace {

// Bumped by piece_caches_clear; each thread compares it with the value it
// last saw when a call starts and when it ends.
std::atomic<uint64_t> g_generation{1};
std::atomic<uint64_t> g_bound{kPieceCachesDefaultBound};

// Models one thread keeps caches for; the least recent gives way.
constexpr int kModelsPerThread = 4;

// The least share of the budget a model's caches on a thread are bounded by.
constexpr uint64_t kLeastShare = 64 << 10;

// Who may touch a thread's caches. The thread itself: all of them while it
// starts or ends a call (kOwned), the first (the call's) while a call runs
// (kBusy). Another thread, under g_threads_mutex, to free them: all of them
// between calls (kHeld), all but the first during a call (kHeldBusy). A
// thread in kOwned never waits for the mutex, so that a holder may wait for
// it to leave kOwned.
enum State : uint32_t { kIdle, kOwned, kBusy, kHeld, kHeldBusy };

struct ThreadCaches {
  EncodingCaches entries[kModelsPerThread];  // most recent first
  uint32_t* ids;  // kThreadIdsRoom entries once made
  uint64_t generation;
  uint64_t share_epoch;  // g_share_epoch when the entries' bounds were set
  std::atomic<uint32_t> state;
  std::atomic<uint64_t> last_call;  // milliseconds, when its last call ended
  // Linked in g_threads while it holds caches (under g_threads_mutex; the
  // thread reads `listed` while busy, when no other thread changes it).
  ThreadCaches* prev;
  ThreadCaches* next;
  bool listed;
  ~ThreadCaches();
};

thread_local ThreadCaches t_caches;

// The threads that hold caches. Held across fork by the handlers below, so
// that a child never inherits it locked.
pthread_mutex_t g_threads_mutex = PTHREAD_MUTEX_INITIALIZER;
ThreadCaches* g_threads = nullptr;
uint64_t g_listed = 0;  // under the mutex
std::atomic<uint64_t> g_listed_now{0};
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

// Bumped whenever the threads' shares change: a thread listed or unlisted,
// the budget set.
std::atomic<uint64_t> g_share_epoch{1};
std::atomic<uint64_t> g_next_sweep{0};

std::atomic<uint64_t> g_next_serial{1};

void free_entries(ThreadCaches* t, int from) {
  for (int i = from; i < kModelsPerThread; ++i) {
    if (t->entries[i].model != nullptr) encoding_caches_free(&t->entries[i]);
  }
}

void unlist_locked(ThreadCaches* t) {
  if (!t->listed) return;
  if (t->prev != nullptr) t->prev->next = t->next;
  if (t->next != nullptr) t->next->prev = t->prev;
  if (g_threads == t) g_threads = t->next;
  t->prev = t->next = nullptr;
  t->listed = false;
  g_listed_now.store(--g_listed, std::memory_order_relaxed);
  g_share_epoch.fetch_add(1, std::memory_order_relaxed);
}

void lock_threads() { pthread_mutex_lock(&g_threads_mutex); }
void unlock_threads() { pthread_mutex_unlock(&g_threads_mutex); }

// In a forked child only the thread that forked runs: the caches of the
// others belong to no thread, and are freed.
void forget_other_threads_in_child() {
  unlock_threads();
  for (ThreadCaches* t = g_threads; t != nullptr;) {
    ThreadCaches* next = t->next;
    if (t != &t_caches) {
      free_entries(t, 0);
      unlist_locked(t);
      t->state.store(kIdle, std::memory_order_relaxed);
    }
    t = next;
  }
}

void register_fork_handlers() {
  pthread_atfork(lock_threads, unlock_threads, forget_other_threads_in_child);
}

void lock_threads_registered() {
  pthread_once(&g_fork_once, register_fork_handlers);
  lock_threads();
}

void list(ThreadCaches* t) {
  lock_threads_registered();
  t->prev = nullptr;
  t->next = g_threads;
  if (g_threads != nullptr) g_threads->prev = t;
  g_threads = t;
  t->listed = true;
  g_listed_now.store(++g_listed, std::memory_order_relaxed);
  g_share_epoch.fetch_add(1, std::memory_order_relaxed);
  unlock_threads();
}

enum class Hold { kNone, kAll, kUnused };

// Under the mutex: takes all of a thread's caches from it between its calls.
bool hold_idle(ThreadCaches* t) {
  uint32_t state = kIdle;
  return t->state.compare_exchange_strong(state, kHeld, std::memory_order_acquire);
}

// Under the mutex: takes a thread's caches from it, all of them between its
// calls, all but the call's during one; kNone while it starts or ends a call.
Hold hold(ThreadCaches* t) {
  uint32_t state = kIdle;
  if (t->state.compare_exchange_strong(state, kHeld, std::memory_order_acquire)) return Hold::kAll;
  if (state == kBusy &&
      t->state.compare_exchange_strong(state, kHeldBusy, std::memory_order_acquire)) {
    return Hold::kUnused;
  }
  return Hold::kNone;
}

// hold, waiting while the thread starts or ends a call (which never waits
// for the mutex).
Hold hold_waiting(ThreadCaches* t) {
  for (;;) {
    const Hold held = hold(t);
    if (held != Hold::kNone) return held;
    sched_yield();
  }
}

void unhold(ThreadCaches* t, Hold held) {
  t->state.store(held == Hold::kAll ? kIdle : kBusy, std::memory_order_release);
}

// Under the mutex: frees every cache of an idle thread and unlists it.
void free_held_thread(ThreadCaches* t) {
  free_entries(t, 0);
  unlist_locked(t);
}

// Frees the caches of threads idle for kIdleMillis.
void sweep_idle(uint64_t now) {
  uint64_t due = g_next_sweep.load(std::memory_order_relaxed);
  if (now < due ||
      !g_next_sweep.compare_exchange_strong(due, now + kIdleMillis / 4,
                                            std::memory_order_relaxed)) {
    return;
  }
  lock_threads_registered();
  for (ThreadCaches* t = g_threads; t != nullptr;) {
    ThreadCaches* next = t->next;
    const uint64_t call = t->last_call.load(std::memory_order_relaxed);
    if (now >= call && now - call >= kIdleMillis && hold_idle(t)) {
      free_held_thread(t);
      unhold(t, Hold::kAll);
    }
    t = next;
  }
  unlock_threads();
  shared_pieces_drop_idle(now, kIdleMillis);
}

// The largest power of two at most x, and at least 1.
uint64_t floor_pow2(uint64_t x) {
  uint64_t p = 1;
  while (p * 2 <= x) p *= 2;
  return p;
}

// The slots of a table of short pieces at the bound: half the bound's bytes,
// or up to three quarters where half would leave a bound a little short of a
// power of two with a table of half the size.
uint64_t short_slots_within(uint64_t bound) {
  const uint64_t half = floor_pow2(bound / 2 / sizeof(PieceCacheSlot) | 2);
  return 2 * half * sizeof(PieceCacheSlot) <= bound / 4 * 3 ? 2 * half : half;
}

// Bounds the caches' tables by `bound` bytes: half for the short pieces'
// slots and an eighth for their longer lists of ids; a quarter for the long
// pieces' ids and bytes and an eighth for their slots. With `shrink`, tables
// larger than that are freed (to start anew within it).
void encoding_caches_bound(EncodingCaches* caches, uint64_t bound, bool shrink) {
  caches->bound = bound;
  caches->pieces.max_slots = static_cast<uint32_t>(short_slots_within(bound));
  caches->pieces.max_spill = bound / 8 / sizeof(uint32_t);
  caches->long_pieces.max_slots =
      static_cast<uint32_t>(floor_pow2(bound / 8 / sizeof(LongPieceSlot) | 2));
  caches->long_pieces.max_arena = bound / 4;
  if (!shrink) return;
  const PieceCache& pieces = caches->pieces;
  if ((pieces.slots != nullptr && uint64_t{pieces.mask} + 1 > pieces.max_slots) ||
      pieces.spill_room > pieces.max_spill) {
    piece_cache_free(&caches->pieces);
  }
  const LongPieces& longs = caches->long_pieces;
  if ((longs.slots != nullptr && uint64_t{longs.mask} + 1 > longs.max_slots) ||
      longs.arena_size > longs.max_arena) {
    long_pieces_free(&caches->long_pieces);
  }
}

// The bytes the tables of one model's caches on one thread may take now:
// the budget less the shared tables, divided among the threads that hold
// caches and this thread's models.
uint64_t share_of(int models) {
  const uint64_t budget = cache_budget();
  const uint64_t shared = shared_pieces_bytes();
  const uint64_t threads = g_listed_now.load(std::memory_order_relaxed);
  uint64_t share = budget > shared ? budget - shared : 0;
  share /= (threads > 0 ? threads : 1) * static_cast<uint64_t>(models > 0 ? models : 1);
  const uint64_t bound = g_bound.load(std::memory_order_relaxed);
  if (share > bound) share = bound;
  return share > kLeastShare ? share : kLeastShare;
}

// Sets the bounds of entries [from, to) of the thread's caches from its
// share (among `models` models); those that hold more than it while the
// budget has no room for another share start anew within it.
void fit_to_share(ThreadCaches* t, int from, int to, int models) {
  const uint64_t share = share_of(models);
  const uint64_t budget = cache_budget();
  const bool full = cache_budget_used() + share > budget;
  for (int i = from; i < to; ++i) {
    EncodingCaches* entry = &t->entries[i];
    if (entry->model == nullptr) continue;
    encoding_caches_bound(entry, share, full && encoding_caches_bytes(entry) > share);
  }
}

}  // namespace

ThreadCaches::~ThreadCaches() {
  lock_threads_registered();
  unlist_locked(this);
  unlock_threads();
  free_entries(this, 0);
  free(ids);
}

uint64_t piece_caches_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint64_t piece_caches_model_serial(const BpeModel* model) {
  std::atomic_ref<uint64_t> serial(model->serial);
  uint64_t now = serial.load(std::memory_order_acquire);
  if (now != 0) return now;
  const uint64_t fresh = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  return serial.compare_exchange_strong(now, fresh, std::memory_order_acq_rel) ? fresh : now;
}

uint64_t piece_caches_short_slots() {
  return short_slots_within(g_bound.load(std::memory_order_relaxed));
}

void encoding_caches_init(EncodingCaches* caches, const BpeModel* model, uint64_t bound) {
  *caches = EncodingCaches{};
  caches->model = model;
  caches->serial = piece_caches_model_serial(model);
  encoding_caches_bound(caches, bound != 0 ? bound : g_bound.load(std::memory_order_relaxed),
                        false);
  // Its pages fault in as met: most calls test few pairs.
  caches->memo.slots =
      static_cast<uint64_t*>(piece_table_alloc(kMemoSlots * sizeof(uint64_t), false));
  caches->memo.mask = caches->memo.slots != nullptr ? kMemoSlots - 1 : 0;
}

void encoding_caches_free(EncodingCaches* caches) {
  piece_cache_free(&caches->pieces);
  long_pieces_free(&caches->long_pieces);
  piece_table_free(caches->memo.slots, kMemoSlots * sizeof(uint64_t));
  free(caches->scratch.tokens);
  free(caches->scratch.viable);
  *caches = EncodingCaches{};
}

uint64_t encoding_caches_bytes(const EncodingCaches* caches) {
  const PieceCache& pieces = caches->pieces;
  const LongPieces& longs = caches->long_pieces;
  uint64_t bytes = pieces.spill_room * sizeof(uint32_t) + longs.arena_size;
  if (pieces.slots != nullptr) bytes += (uint64_t{pieces.mask} + 1) * sizeof(PieceCacheSlot);
  if (longs.slots != nullptr) bytes += (uint64_t{longs.mask} + 1) * sizeof(LongPieceSlot);
  return bytes;
}

EncodingCaches* thread_caches_acquire(const BpeModel* model) {
  ThreadCaches& t = t_caches;
  for (uint32_t state = kIdle;
       !t.state.compare_exchange_weak(state, kOwned, std::memory_order_acquire);
       state = kIdle) {
    // In use by a call of this thread's: the call within it makes its own.
    if (state == kBusy || state == kHeldBusy) return nullptr;
    if (state == kHeld) sched_yield();
  }
  const uint64_t serial = piece_caches_model_serial(model);
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (t.generation != generation) {
    free_entries(&t, 0);
    t.generation = generation;
  }
  int found = 0;
  while (found < kModelsPerThread &&
         !(t.entries[found].model == model && t.entries[found].serial == serial)) {
    ++found;
  }
  const bool fresh = found == kModelsPerThread;
  if (fresh) {
    found = kModelsPerThread - 1;
    encoding_caches_free(&t.entries[found]);
  }
  if (found != 0) {
    const EncodingCaches entry = t.entries[found];
    for (int i = found; i > 0; --i) t.entries[i] = t.entries[i - 1];
    t.entries[0] = entry;
  }
  const uint64_t epoch = g_share_epoch.load(std::memory_order_relaxed);
  const bool refit = t.share_epoch != epoch;
  int models = 0;
  if (refit || fresh) {
    models = fresh ? 1 : 0;
    for (const EncodingCaches& entry : t.entries) models += entry.model != nullptr;
  }
  if (refit) {
    t.share_epoch = epoch;
    fit_to_share(&t, 1, kModelsPerThread, models);
  }
  // From here other threads may free the caches this call does not use, and
  // this thread may wait for the mutex (to list itself, or for room in the
  // budget).
  t.state.store(kBusy, std::memory_order_release);
  if (!t.listed) list(&t);
  if (fresh) encoding_caches_init(&t.entries[0], model, g_bound.load(std::memory_order_relaxed));
  if (fresh || refit) fit_to_share(&t, 0, 1, models);
  return &t.entries[0];
}

void thread_caches_release(EncodingCaches* caches) {
  ThreadCaches& t = t_caches;
  assert(caches == &t.entries[0]);
  (void)caches;
  const uint64_t now = piece_caches_now();
  t.last_call.store(now, std::memory_order_relaxed);
  // Emptied by piece_caches_clear during the call: freed now, as the thread's
  // own; else given back in one step.
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  const uint32_t next = t.generation != generation ? kOwned : kIdle;
  for (uint32_t state = kBusy;
       !t.state.compare_exchange_weak(state, next, std::memory_order_acq_rel);
       state = kBusy) {
    sched_yield();  // another thread frees the caches no call uses
  }
  if (next == kOwned) {
    free_entries(&t, 0);
    t.generation = generation;
    t.state.store(kIdle, std::memory_order_release);
  } else if (g_generation.load(std::memory_order_acquire) != generation) {
    // Cleared since: freed now unless another thread frees them meanwhile
    // (the next call frees what is left).
    uint32_t state = kIdle;
    if (t.state.compare_exchange_strong(state, kOwned, std::memory_order_acquire)) {
      free_entries(&t, 0);
      t.generation = g_generation.load(std::memory_order_acquire);
      t.state.store(kIdle, std::memory_order_release);
    }
  }
  sweep_idle(now);
}

uint32_t* thread_ids_buffer(uint64_t* room) {
  ThreadCaches& t = t_caches;
  if (t.ids == nullptr) t.ids = static_cast<uint32_t*>(malloc(kThreadIdsRoom * sizeof(uint32_t)));
  *room = t.ids == nullptr ? 0 : kThreadIdsRoom;
  return t.ids;
}

void piece_caches_clear() {
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  lock_threads_registered();
  for (ThreadCaches* t = g_threads; t != nullptr;) {
    ThreadCaches* next = t->next;
    const Hold held = hold_waiting(t);
    if (held == Hold::kAll) {
      free_held_thread(t);
    } else {
      free_entries(t, 1);  // the call's own are freed at its end
    }
    unhold(t, held);
    t = next;
  }
  unlock_threads();
  shared_pieces_drop_all();
}

void piece_caches_forget(const BpeModel* model) {
  if (model == nullptr) return;
  const uint64_t serial = std::atomic_ref<uint64_t>(model->serial).load(std::memory_order_acquire);
  if (serial == 0) return;  // never met by the caches
  lock_threads_registered();
  for (ThreadCaches* t = g_threads; t != nullptr; t = t->next) {
    const Hold held = hold_waiting(t);
    for (int i = held == Hold::kAll ? 0 : 1; i < kModelsPerThread; ++i) {
      EncodingCaches& entry = t->entries[i];
      if (entry.model == model && entry.serial == serial) encoding_caches_free(&entry);
    }
    // No call runs on a model that is dropped.
    assert(held == Hold::kAll || t->entries[0].serial != serial);
    unhold(t, held);
  }
  unlock_threads();
  shared_pieces_forget(serial);
}

void thread_caches_reclaim(uint64_t bytes) {
  const uint64_t budget = cache_budget();
  const auto fits = [&] {
    const uint64_t used = cache_budget_used();
    return bytes <= budget && used <= budget - bytes;
  };
  lock_threads_registered();
  const uint64_t now = piece_caches_now();
  // A budget made smaller than the caches hold takes every idle thread's.
  const bool over = cache_budget_used() > budget;
  for (uint64_t tries = g_listed; tries > 0 && !fits(); --tries) {
    ThreadCaches* oldest = nullptr;
    uint64_t oldest_call = UINT64_MAX;
    for (ThreadCaches* t = g_threads; t != nullptr; t = t->next) {
      const uint64_t call = t->last_call.load(std::memory_order_relaxed);
      if (t->state.load(std::memory_order_relaxed) == kIdle && call < oldest_call &&
          (over || (now >= call && now - call >= kIdleMillis))) {
        oldest = t;
        oldest_call = call;
      }
    }
    if (oldest == nullptr) break;
    if (hold_idle(oldest)) {
      free_held_thread(oldest);
      unhold(oldest, Hold::kAll);
    }
  }
  unlock_threads();
}

void piece_caches_budget_changed() {
  g_share_epoch.fetch_add(1, std::memory_order_relaxed);
  if (cache_budget_used() > cache_budget()) thread_caches_reclaim(0);
}

void piece_caches_set_bound(uint64_t bytes) {
  g_bound.store(bytes == 0 ? kPieceCachesDefaultBound : bytes, std::memory_order_relaxed);
  piece_caches_clear();
}

uint64_t piece_caches_bound() { return g_bound.load(std::memory_order_relaxed); }

}  // namespace quillon
