#include "pool/worker_pool.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tokenize/piece_driver.h"

namespace quillon {
namespace {

// The pool and the run-once that guards its creation. A forked child resets
// both (pool_forget_in_child), so each process has its own pool.
WorkerPool* g_pool = nullptr;
pthread_once_t g_pool_once = PTHREAD_ONCE_INIT;
const pthread_once_t kFreshOnce = PTHREAD_ONCE_INIT;

// The fork handler is registered before creation starts, so a fork at any
// moment of creation already resets the child's run-once.
pthread_once_t g_fork_handler_once = PTHREAD_ONCE_INIT;
bool g_fork_handler_registered = false;

// Runs in the child of fork(), which is single-threaded here. The inherited
// record has no workers, and its mutex may have been held by one of them at
// the fork, so it is left alone (leaked, like every pool) and the next
// pool_get() makes a new one.
void pool_forget_in_child() {
  g_pool = nullptr;
  g_pool_once = kFreshOnce;
}

void register_fork_handler() {
  g_fork_handler_registered =
      pthread_atfork(nullptr, nullptr, pool_forget_in_child) == 0;
}

// How long an idle worker keeps its lent buffers: 2 ms.
constexpr long kIdleReleaseNs = 2000000;

void* pool_worker(void* arg) {
  WorkerPool* pool = static_cast<WorkerPool*>(arg);
  // Lent to the jobs this worker runs one after another, so that the many
  // short texts of a batch share their pieces. Kept while the ring runs dry
  // for a moment (the submitter refills it in steps), freed once the worker
  // has waited kIdleReleaseNs without a job, so that an idle worker holds no
  // memory for it.
  LentScratch pieces{};
  for (;;) {
    pthread_mutex_lock(&pool->mutex);
    while (pool->count == 0) {
      if (pieces.handle == nullptr) {
        pthread_cond_wait(&pool->not_empty, &pool->mutex);
        continue;
      }
      timespec deadline;
      clock_gettime(CLOCK_REALTIME, &deadline);  // the condition's clock
      deadline.tv_nsec += kIdleReleaseNs;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      if (pthread_cond_timedwait(&pool->not_empty, &pool->mutex, &deadline) == ETIMEDOUT &&
          pool->count == 0) {
        pthread_mutex_unlock(&pool->mutex);
        lent_scratch_free(&pieces);
        pthread_mutex_lock(&pool->mutex);
      }
    }
    const EncodeJob job = pool->ring[pool->head];
    pool->head = (pool->head + 1) % kRingSlots;
    pool->count -= 1;
    // Submitters wait for a quarter of the ring to be free (see
    // pool_encode_batch); waking them for less would only put them back to
    // sleep.
    if (pool->count <= kRingSlots - kRingSlots / 4) pthread_cond_signal(&pool->not_full);
    pthread_mutex_unlock(&pool->mutex);

    TokenIds ids;
    text_encode_lent(job.handle, job.text, job.text_len, &ids, &pieces);
    *job.tokens_out = ids.ids;
    *job.count_out = ids.count;

    // Only the last job's worker touches the latch's mutex; its unlock is the
    // last touch of the latch by any worker.
    if (job.latch->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      pthread_mutex_lock(&job.latch->mutex);
      job.latch->finished = true;
      pthread_cond_signal(&job.latch->done);
      pthread_mutex_unlock(&job.latch->mutex);
    }
  }
  return nullptr;
}

void pool_create() {
  // Without the fork handler a child would inherit a pool without workers.
  if (!g_fork_handler_registered) return;
  const int32_t limit = pool_worker_limit(sysconf(_SC_NPROCESSORS_ONLN));
  WorkerPool* pool = static_cast<WorkerPool*>(calloc(1, sizeof(WorkerPool)));
  if (pool == nullptr) return;
  pool->head = 0;
  pool->tail = 0;
  pool->count = 0;
  if (pthread_mutex_init(&pool->mutex, nullptr) != 0) {
    free(pool);
    return;
  }
  if (pthread_cond_init(&pool->not_empty, nullptr) != 0) {
    pthread_mutex_destroy(&pool->mutex);
    free(pool);
    return;
  }
  if (pthread_cond_init(&pool->not_full, nullptr) != 0) {
    pthread_cond_destroy(&pool->not_empty);
    pthread_mutex_destroy(&pool->mutex);
    free(pool);
    return;
  }
  pool->thread_count = 0;
  while (pool->thread_count < limit) {
    if (pthread_create(&pool->threads[pool->thread_count], nullptr, pool_worker, pool) != 0) break;
    pool->thread_count += 1;
  }
  if (pool->thread_count == 0) {
    pthread_cond_destroy(&pool->not_full);
    pthread_cond_destroy(&pool->not_empty);
    pthread_mutex_destroy(&pool->mutex);
    free(pool);
    return;
  }
  g_pool = pool;
}

void encode_on_this_thread(const EncodingHandle* handle, const uint8_t* const* texts,
                           const uint64_t* text_lens, int32_t n, uint32_t** tokens_out,
                           uint64_t* counts_out) {
  LentScratch pieces{};
  for (int32_t i = 0; i < n; ++i) {
    TokenIds ids;
    text_encode_lent(handle, texts[i], text_lens[i], &ids, &pieces);
    tokens_out[i] = ids.ids;
    counts_out[i] = ids.count;
  }
  lent_scratch_free(&pieces);
}

}  // namespace

int32_t pool_worker_limit(long processors) {
  if (processors < 1) return 1;
  return processors < kMaxWorkers ? static_cast<int32_t>(processors) : kMaxWorkers;
}

WorkerPool* pool_get() {
  pthread_once(&g_fork_handler_once, register_fork_handler);
  pthread_once(&g_pool_once, pool_create);
  return g_pool;
}

int32_t pool_thread_count() {
  const WorkerPool* pool = pool_get();
  return pool != nullptr ? pool->thread_count : 1;
}

void pool_encode_batch(WorkerPool* pool, const EncodingHandle* handle,
                       const uint8_t* const* texts, const uint64_t* text_lens,
                       int32_t n, uint32_t** tokens_out, uint64_t* counts_out) {
  if (n <= 0) return;
  BatchLatch latch;
  latch.pending.store(n, std::memory_order_relaxed);
  latch.finished = false;
  if (pthread_mutex_init(&latch.mutex, nullptr) != 0) {
    encode_on_this_thread(handle, texts, text_lens, n, tokens_out, counts_out);
    return;
  }
  if (pthread_cond_init(&latch.done, nullptr) != 0) {
    pthread_mutex_destroy(&latch.mutex);
    encode_on_this_thread(handle, texts, text_lens, n, tokens_out, counts_out);
    return;
  }

  // Jobs go into the ring a quarter of it at a time (or what is left of the
  // batch), with one wake-up for them all: posting one job per lock and
  // signal, into each slot as it came free, made the submitter and the
  // workers wake each other for every job, and where they share few
  // processors each wake-up switched threads.
  for (int32_t i = 0; i < n;) {
    const int32_t want = n - i < kRingSlots / 4 ? n - i : kRingSlots / 4;
    pthread_mutex_lock(&pool->mutex);
    while (kRingSlots - pool->count < want) pthread_cond_wait(&pool->not_full, &pool->mutex);
    const int32_t posted = i;
    for (; i < n && pool->count < kRingSlots; ++i) {
      pool->ring[pool->tail] =
          EncodeJob{handle, texts[i], text_lens[i], &tokens_out[i], &counts_out[i], &latch};
      pool->tail = (pool->tail + 1) % kRingSlots;
      pool->count += 1;
    }
    // A worker for each new job, all of them only when there are jobs enough.
    if (i - posted >= pool->thread_count) {
      pthread_cond_broadcast(&pool->not_empty);
    } else {
      for (int32_t k = posted; k < i; ++k) pthread_cond_signal(&pool->not_empty);
    }
    pthread_mutex_unlock(&pool->mutex);
  }

  // Seeing pending at 0 is not enough: the last worker may not yet have taken
  // the mutex to signal, and destroying the latch under it would leave it
  // locking a dead frame. `finished` is set under the mutex, so once it is
  // seen that worker has let go of the latch for good.
  pthread_mutex_lock(&latch.mutex);
  while (!latch.finished) pthread_cond_wait(&latch.done, &latch.mutex);
  pthread_mutex_unlock(&latch.mutex);
  pthread_cond_destroy(&latch.done);
  pthread_mutex_destroy(&latch.mutex);
}

}  // namespace quillon
