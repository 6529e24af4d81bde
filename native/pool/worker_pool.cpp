#include "pool/worker_pool.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tokenize/id_memory.h"
#include "tokenize/shared_pieces.h"
#include "tokenize/utf8_check.h"

namespace quillon {

// One chunk's ids, written by the one thread that claimed it. A cache line
// each, so that threads filling neighbouring chunks do not share one.
struct alignas(64) ChunkIds {
  uint32_t* ids;
  uint64_t count;
  uint64_t room;
  bool failed;              // memory ran out, or invalid_at or limit_at names a text
  uint64_t invalid_at;      // the text that is not UTF-8, when failed for that
  uint64_t limit_at;        // the text its pattern failed on, when failed for that
  uint64_t limit_offset;    // and the byte offset in it
  std::atomic<bool> done;   // set by the thread that encoded it, last
};

// A posted batch. Its chunks are claimed through next_chunk without a lock;
// the rest is under the pool's mutex.
struct BatchWork {
  const BatchInput* input;
  const uint64_t* chunk_starts;  // chunk_count + 1 text indices
  uint64_t chunk_count;
  ChunkIds* chunks;
  uint64_t* counts;
  std::atomic<uint64_t> next_chunk;
  // Set once input->poll asked to stop: nothing more is claimed or encoded.
  std::atomic<bool> stopped;
  // Bytes of text the submitter encoded since it last asked input->poll.
  uint64_t submitter_unpolled;
  int32_t workers;      // workers inside the batch now
  int32_t max_workers;  // workers it may have at once
  BatchWork* next;      // in pool->batches
  // Set while the submitter waits for a chunk to be done: each finished
  // chunk then wakes it through pool->work_left.
  std::atomic<bool> submitter_waits;
  // The lowest chunk that failed (UINT64_MAX: none): the chunks after it are
  // skipped, the ones before it still run, so the batch ends as the first
  // failure in text order says.
  std::atomic<uint64_t> first_failed;
  WorkerPool* pool;
  // What its texts tell the caches; the table of pieces its threads share
  // when more than one runs it (held from start_batch to end_batch).
  BatchCaches caches;
};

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
  g_fork_handler_registered = pthread_atfork(nullptr, nullptr, pool_forget_in_child) == 0;
}

// Stops the batch: no chunk is claimed after this, and the chunks being
// encoded end at their next piece.
void stop_batch(BatchWork* work) {
  work->stopped.store(true);
  work->next_chunk.store(work->chunk_count);
}

// How a thread of the batch asks whether to go on: the submitter asks the
// caller's poll (and stops the batch when it says no), a worker the flag.
struct ChunkPoll {
  BatchWork* work;
  bool submitter;
};

bool chunk_keep_going(void* context) {
  const auto* asked = static_cast<const ChunkPoll*>(context);
  BatchWork* work = asked->work;
  if (work->stopped.load(std::memory_order_relaxed)) return false;
  const Poll* poll = work->input->poll;
  if (!asked->submitter || poll == nullptr || poll->keep_going(poll->context)) return true;
  stop_batch(work);
  return false;
}

void encode_chunk(BatchWork* work, uint64_t c, bool submitter) {
  const BatchInput* input = work->input;
  ChunkIds* chunk = &work->chunks[c];
  if (c > work->first_failed.load(std::memory_order_relaxed)) {
    chunk->failed = true;
    return;
  }
  IdBuffer buffer{chunk->ids, chunk->count, chunk->room};
  if (buffer.room == 0) {
    // A third of an id per byte holds most texts (English takes a quarter),
    // so the buffer seldom has to move as it fills; without the memory,
    // text_encode_append starts small.
    uint64_t bytes = 0;
    for (uint64_t i = work->chunk_starts[c]; i < work->chunk_starts[c + 1]; ++i) {
      bytes += input->text_lens[i];
    }
    const uint64_t room = bytes / 3 + 2 * kIdsReadable;
    if (uint32_t* ids = ids_alloc(room)) {
      buffer = IdBuffer{ids, 0, room};
    }
  }
  ChunkPoll asked{work, submitter};
  const Poll poll{chunk_keep_going, &asked};
  const bool polled = !submitter || input->poll != nullptr;
  for (uint64_t i = work->chunk_starts[c]; i < work->chunk_starts[c + 1]; ++i) {
    // A worker reads the flag at every text; the submitter asks the caller
    // about every kPollBytes, counted from chunk to chunk.
    bool ask = !submitter;
    if (submitter && polled) {
      work->submitter_unpolled += input->text_lens[i] + 64;
      ask = work->submitter_unpolled >= kPollBytes;
      if (ask) work->submitter_unpolled = 0;
    }
    if (ask && !chunk_keep_going(&asked)) {
      chunk->failed = true;
      break;
    }
    const uint64_t before = buffer.count;
    if (input->first_invalid != nullptr &&
        utf8_valid_prefix(input->texts[i], input->text_lens[i]) != input->text_lens[i]) {
      chunk->invalid_at = i;
      chunk->failed = true;
      break;
    }
    uint64_t fault_at = 0;
    const Status status = text_encode_append(input->handle, input->texts[i], input->text_lens[i],
                                             &buffer, polled ? &poll : nullptr, &work->caches,
                                             &fault_at);
    if (status != Status::kOk) {
      if (status == Status::kPatternLimit) {
        chunk->limit_at = i;
        chunk->limit_offset = fault_at;
      }
      chunk->failed = true;
      break;
    }
    work->counts[i] = buffer.count - before;
  }
  chunk->ids = buffer.ids;
  chunk->count = buffer.count;
  chunk->room = buffer.room;
  if (chunk->failed) {
    uint64_t lowest = work->first_failed.load(std::memory_order_relaxed);
    while (c < lowest && !work->first_failed.compare_exchange_weak(lowest, c,
                                                                   std::memory_order_relaxed)) {
    }
  }
}

// Claims one chunk and encodes it; false when none was left.
bool run_one_chunk(BatchWork* work, bool submitter) {
  const uint64_t c = work->next_chunk.fetch_add(1, std::memory_order_relaxed);
  if (c >= work->chunk_count) return false;
  encode_chunk(work, c, submitter);
  // Sequentially consistent with submitter_waits: either the submitter sees
  // the chunk done before it sleeps, or this thread sees it waiting and
  // wakes it (under the mutex it sleeps with, so the wake-up is not lost).
  work->chunks[c].done.store(true);
  if (work->submitter_waits.load() && work->pool != nullptr) {
    pthread_mutex_lock(&work->pool->mutex);
    pthread_cond_broadcast(&work->pool->work_left);
    pthread_mutex_unlock(&work->pool->mutex);
  }
  return true;
}

void claim_chunks(BatchWork* work) {
  while (run_one_chunk(work, false)) {
  }
}

// A posted batch that has chunks left and room for one more worker, or null.
BatchWork* batch_to_join(WorkerPool* pool) {
  for (BatchWork* work = pool->batches; work != nullptr; work = work->next) {
    if (work->workers < work->max_workers &&
        work->next_chunk.load(std::memory_order_relaxed) < work->chunk_count) {
      return work;
    }
  }
  return nullptr;
}

void* pool_worker(void* arg) {
  WorkerPool* pool = static_cast<WorkerPool*>(arg);
  pthread_mutex_lock(&pool->mutex);
  for (;;) {
    BatchWork* work = batch_to_join(pool);
    if (work == nullptr) {
      pthread_cond_wait(&pool->work_posted, &pool->mutex);
      continue;
    }
    work->workers += 1;
    pthread_mutex_unlock(&pool->mutex);
    claim_chunks(work);
    pthread_mutex_lock(&pool->mutex);
    // The submitter frees the batch once no worker is inside it; this
    // unlock is the worker's last touch of it.
    if (--work->workers == 0) pthread_cond_broadcast(&pool->work_left);
  }
  return nullptr;
}

void pool_create() {
  // Without the fork handler a child would inherit a pool without workers.
  if (!g_fork_handler_registered) return;
  const int32_t limit = pool_thread_limit(pool_processors());
  auto* pool = static_cast<WorkerPool*>(calloc(1, sizeof(WorkerPool)));
  if (pool == nullptr) return;
  if (pthread_mutex_init(&pool->mutex, nullptr) != 0) {
    free(pool);
    return;
  }
  if (pthread_cond_init(&pool->work_posted, nullptr) != 0) {
    pthread_mutex_destroy(&pool->mutex);
    free(pool);
    return;
  }
  if (pthread_cond_init(&pool->work_left, nullptr) != 0) {
    pthread_cond_destroy(&pool->work_posted);
    pthread_mutex_destroy(&pool->mutex);
    free(pool);
    return;
  }
  // The submitter works too, so one thread fewer is started.
  while (pool->worker_count < limit - 1) {
    if (pthread_create(&pool->threads[pool->worker_count], nullptr, pool_worker, pool) != 0) {
      break;
    }
    pool->worker_count += 1;
  }
  pool->thread_count = pool->worker_count + 1;
  g_pool = pool;
}

// Texts below this many bytes in all are not worth a second thread.
constexpr uint64_t kMinChunkBytes = 32 << 10;

// Cuts the batch into chunks for `threads` threads: each chunk takes texts
// until it holds a share of what is left (a quarter of an even share of it
// per thread) and at least kMinChunkBytes, so chunks shrink towards the end;
// with `whole` (one thread), a single chunk. Each text also counts 64 bytes,
// for its fixed cost. Writes the chunk starts (and the end) into `starts`
// when given; gives the number of chunks.
uint64_t plan_chunks(const BatchInput* input, uint64_t total_bytes, int32_t threads, bool whole,
                     uint64_t* starts) {
  uint64_t chunks = 0;
  uint64_t left = total_bytes;
  uint64_t i = 0;
  while (i < input->n) {
    uint64_t want = whole ? UINT64_MAX : left / (4 * static_cast<uint64_t>(threads));
    if (want < kMinChunkBytes) want = kMinChunkBytes;
    if (starts != nullptr) starts[chunks] = i;
    uint64_t taken = 0;
    do {
      taken += input->text_lens[i] + 64;
      i += 1;
    } while (i < input->n && taken < want);
    left -= taken < left ? taken : left;
    chunks += 1;
  }
  if (starts != nullptr) starts[chunks] = input->n;
  return chunks;
}

// Appends a done chunk's ids to *all and frees its buffer: into the array
// made for the batch, or, without one, the first chunk with ids lends its
// buffer; the array doubles when the ids outgrow it. False when memory runs
// out (the chunk's buffer is freed either way).
bool join_chunk(IdBuffer* all, ChunkIds* chunk) {
  if (all->ids == nullptr) {
    *all = IdBuffer{chunk->ids, chunk->count, chunk->room};
    chunk->ids = nullptr;
    return true;
  }
  const uint64_t need = all->count + chunk->count + kIdsReadable;
  bool ok = true;
  if (need > all->room) {
    const uint64_t room = need > 2 * all->room ? need : 2 * all->room;
    uint32_t* grown = ids_realloc(all->ids, room);
    ok = grown != nullptr;
    if (ok) *all = IdBuffer{grown, all->count, room};
  }
  if (ok && chunk->count > 0) {
    memcpy(all->ids + all->count, chunk->ids, chunk->count * sizeof(uint32_t));
    all->count += chunk->count;
  }
  free(chunk->ids);
  chunk->ids = nullptr;
  return ok;
}

// Reads the one line of a small file into buf; false when it cannot be read.
bool read_line(const char* path, char* buf, size_t size) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  const bool ok = fgets(buf, static_cast<int>(size), file) != nullptr;
  fclose(file);
  return ok;
}

// The CPU quota of this process's cgroup in processors (rounded up), or 0
// when none is set or it cannot be read. cgroup v2 ("QUOTA PERIOD" in
// cpu.max, "max" for none) at the process's own group and at the root, as a
// container sees it; cgroup v1 (cfs_quota_us, -1 for none) at the root.
long cgroup_cpu_quota() {
  char line[512];
  char path[600];
  long quota = 0;
  long period = 0;
  if (read_line("/proc/self/cgroup", line, sizeof line) && strncmp(line, "0::", 3) == 0) {
    line[strcspn(line, "\n")] = '\0';
    snprintf(path, sizeof path, "/sys/fs/cgroup%s/cpu.max", line + 3);
    char max[128];
    if ((read_line(path, max, sizeof max) || read_line("/sys/fs/cgroup/cpu.max", max, sizeof max)) &&
        sscanf(max, "%ld %ld", &quota, &period) == 2 && quota > 0 && period > 0) {
      return (quota + period - 1) / period;
    }
    return 0;
  }
  if (read_line("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", line, sizeof line) &&
      sscanf(line, "%ld", &quota) == 1 && quota > 0 &&
      read_line("/sys/fs/cgroup/cpu/cpu.cfs_period_us", line, sizeof line) &&
      sscanf(line, "%ld", &period) == 1 && period > 0) {
    return (quota + period - 1) / period;
  }
  return 0;
}

}  // namespace

long pool_processors() {
  if (const char* set = getenv("QUILLON_NUM_THREADS")) {
    char* end = nullptr;
    errno = 0;
    const long value = strtol(set, &end, 10);
    if (errno == 0 && end != set && *end == '\0' && value > 0) return value;
  }
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) processors = CPU_COUNT(&mask);
  const long quota = cgroup_cpu_quota();
  if (quota > 0 && quota < processors) processors = quota;
  return processors;
}

int32_t pool_thread_limit(long processors) {
  if (processors < 1) return 1;
  return processors < kMaxThreads ? static_cast<int32_t>(processors) : kMaxThreads;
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

void batch_ids_free(BatchIds* ids) {
  free(ids->all.ids);
  free(ids->counts);
  *ids = BatchIds{};
}

namespace {

// The chunks of a batch and what the threads share of it; start_batch
// makes them, end_batch frees them.
struct BatchRun {
  BatchWork work;
  uint64_t* starts;
  bool shared;  // posted to the pool
};

// With `whole_when_alone`, a batch that one thread encodes is one chunk (its
// ids need no joining); else chunks hand on their ids as they are done.
Status start_batch(WorkerPool* pool, const BatchInput* input, uint64_t* counts,
                   bool whole_when_alone, BatchRun* run) {
  int32_t threads = pool != nullptr ? pool->thread_count : 1;
  if (input->max_threads > 0 && input->max_threads < threads) threads = input->max_threads;
  uint64_t total_bytes = 0;
  for (uint64_t i = 0; i < input->n; ++i) total_bytes += input->text_lens[i] + 64;
  if (total_bytes < 2 * kMinChunkBytes) threads = 1;
  const bool whole = whole_when_alone && threads == 1;
  const uint64_t chunk_count = plan_chunks(input, total_bytes, threads, whole, nullptr);
  run->starts = static_cast<uint64_t*>(malloc((chunk_count + 1) * sizeof(uint64_t)));
  auto* chunks = static_cast<ChunkIds*>(
      aligned_alloc(alignof(ChunkIds), (chunk_count > 0 ? chunk_count : 1) * sizeof(ChunkIds)));
  if (run->starts == nullptr || chunks == nullptr) {
    free(run->starts);
    free(chunks);
    return Status::kNoMemory;
  }
  plan_chunks(input, total_bytes, threads, whole, run->starts);
  for (uint64_t c = 0; c < chunk_count; ++c) {
    chunks[c].ids = nullptr;
    chunks[c].count = 0;
    chunks[c].room = 0;
    chunks[c].failed = false;
    chunks[c].invalid_at = UINT64_MAX;
    chunks[c].limit_at = UINT64_MAX;
    chunks[c].done.store(false, std::memory_order_relaxed);
  }
  BatchWork& work = run->work;
  work.input = input;
  work.chunk_starts = run->starts;
  work.chunk_count = chunk_count;
  work.chunks = chunks;
  work.counts = counts;
  work.next_chunk.store(0, std::memory_order_relaxed);
  work.stopped.store(false, std::memory_order_relaxed);
  work.submitter_unpolled = 0;
  work.workers = 0;
  work.max_workers = threads - 1;
  work.next = nullptr;
  work.submitter_waits.store(false, std::memory_order_relaxed);
  work.first_failed.store(UINT64_MAX, std::memory_order_relaxed);
  work.pool = pool;
  run->shared = threads > 1 && chunk_count > 1;
  work.caches.shared = run->shared ? shared_pieces_acquire(input->handle->model) : nullptr;
  work.caches.text_bytes = total_bytes;
  static std::atomic<uint64_t> batches{0};
  work.caches.serial = batches.fetch_add(1, std::memory_order_relaxed) + 1;
  // A large batch asks first, so that a signal that came just before the
  // call stops it before any work.
  if (input->poll != nullptr && total_bytes >= kPollBytes &&
      !input->poll->keep_going(input->poll->context)) {
    stop_batch(&work);
  }
  if (run->shared) {
    pthread_mutex_lock(&pool->mutex);
    BatchWork** tail = &pool->batches;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = &work;
    // A worker for each chunk beyond the submitter's first, up to the limit.
    const uint64_t helpers = chunk_count - 1;
    if (helpers >= static_cast<uint64_t>(work.max_workers)) {
      pthread_cond_broadcast(&pool->work_posted);
    } else {
      for (uint64_t k = 0; k < helpers; ++k) pthread_cond_signal(&pool->work_posted);
    }
    pthread_mutex_unlock(&pool->mutex);
  }
  return Status::kOk;
}

// Waits until chunk c is done, encoding unclaimed chunks meanwhile; false
// when the batch was stopped first. The caller's poll is asked every
// kPollWait of waiting, without the pool's mutex.
bool await_chunk(BatchRun* run, uint64_t c) {
  BatchWork* work = &run->work;
  const Poll* poll = work->input->poll;
  while (!work->chunks[c].done.load(std::memory_order_acquire)) {
    if (work->stopped.load()) return false;
    if (run_one_chunk(work, true)) continue;
    // Only a worker can hold an unfinished chunk that nobody may claim.
    assert(run->shared);
    pthread_mutex_lock(&work->pool->mutex);
    work->submitter_waits.store(true);
    bool waited = false;
    while (!work->chunks[c].done.load() && !(poll != nullptr && waited)) {
      if (poll == nullptr) {
        pthread_cond_wait(&work->pool->work_left, &work->pool->mutex);
        continue;
      }
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += kPollWaitNanoseconds;
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
      }
      waited = pthread_cond_timedwait(&work->pool->work_left, &work->pool->mutex, &until) != 0;
    }
    work->submitter_waits.store(false);
    pthread_mutex_unlock(&work->pool->mutex);
    if (waited && !work->chunks[c].done.load() && !poll->keep_going(poll->context)) {
      stop_batch(work);
      return false;
    }
  }
  return !work->stopped.load();
}

// Takes the batch off the pool once every chunk is claimed and waits for the
// workers still inside it: every chunk is then done.
void leave_pool(BatchRun* run) {
  if (!run->shared) return;
  BatchWork* work = &run->work;
  WorkerPool* pool = work->pool;
  pthread_mutex_lock(&pool->mutex);
  BatchWork** link = &pool->batches;
  while (*link != work) link = &(*link)->next;
  *link = work->next;
  while (work->workers > 0) pthread_cond_wait(&pool->work_left, &pool->mutex);
  pthread_mutex_unlock(&pool->mutex);
  run->shared = false;
}

// How a batch whose first failed chunk is `chunk` ends: kBadInput, with the
// text that is not UTF-8 noted, kPatternLimit with the text and offset
// noted, or kNoMemory.
Status failed_chunk_status(const BatchInput* input, const ChunkIds* chunk) {
  if (chunk->limit_at != UINT64_MAX) {
    if (input->pattern_fault != nullptr) {
      input->pattern_fault[0] = chunk->limit_at;
      input->pattern_fault[1] = chunk->limit_offset;
    }
    return Status::kPatternLimit;
  }
  if (chunk->invalid_at == UINT64_MAX) return Status::kNoMemory;
  *input->first_invalid = chunk->invalid_at;
  return Status::kBadInput;
}

// Frees the ids the chunks still hold (a stopped batch leaves some).
void free_chunk_ids(BatchWork* work) {
  for (uint64_t c = 0; c < work->chunk_count; ++c) {
    free(work->chunks[c].ids);
    work->chunks[c].ids = nullptr;
  }
}

// Frees the chunk records (not their ids).
void end_batch(BatchRun* run) {
  assert(!run->shared);
  shared_pieces_release(run->work.caches.shared);
  free(run->starts);
  free(run->work.chunks);
}

}  // namespace

Status pool_encode(WorkerPool* pool, const BatchInput* input, BatchIds* out) {
  *out = BatchIds{};
  out->counts = static_cast<uint64_t*>(calloc(input->n > 0 ? input->n : 1, sizeof(uint64_t)));
  if (out->counts == nullptr) return Status::kNoMemory;
  BatchRun run;
  if (start_batch(pool, input, out->counts, true, &run) != Status::kOk) {
    batch_ids_free(out);
    return Status::kNoMemory;
  }
  // The chunks are joined in order as they are done, while the workers go on
  // with later ones: only the last chunks' copies are left at the end.
  BatchWork* work = &run.work;
  IdBuffer all{};
  if (work->chunk_count > 1) {
    // One array for the batch, with the room each chunk starts with, and
    // not one that doubles, copy after copy, as the chunks join.
    const uint64_t room = work->caches.text_bytes / 3 + 2 * kIdsReadable;
    if (uint32_t* ids = ids_alloc(room)) all = IdBuffer{ids, 0, room};
  }
  bool ok = true;
  Status failure = Status::kNoMemory;
  bool stopped = false;
  for (uint64_t c = 0; c < work->chunk_count && !stopped; ++c) {
    stopped = !await_chunk(&run, c);
    ChunkIds* chunk = &work->chunks[c];
    if (ok && !stopped && chunk->failed) failure = failed_chunk_status(input, chunk);
    ok = ok && !stopped && !chunk->failed && join_chunk(&all, chunk);
    // Joining takes the submitter's time too: the poll is asked as often.
    if (ok && input->poll != nullptr) {
      for (uint64_t i = run.starts[c]; i < run.starts[c + 1]; ++i) {
        work->submitter_unpolled += input->text_lens[i] / 8;
      }
      if (work->submitter_unpolled >= kPollBytes) {
        work->submitter_unpolled = 0;
        ChunkPoll asked{work, true};
        stopped = !chunk_keep_going(&asked);
      }
    }
  }
  leave_pool(&run);
  stopped = stopped || work->stopped.load();
  free_chunk_ids(work);
  end_batch(&run);
  if (ok && all.ids == nullptr) {
    // No text had ids: an empty array all the same.
    all.ids = static_cast<uint32_t*>(malloc(kIdsReadable * sizeof(uint32_t)));
    ok = all.ids != nullptr;
  }
  if (!ok || stopped) {
    free(all.ids);
    batch_ids_free(out);
    return stopped ? Status::kInterrupted : failure;
  }
  if (all.room - all.count > all.count / 8 + kIdsReadable) {
    // Doubling left much room unused: give it back (a large block shrinks in
    // place). A refusal leaves the block as it was.
    if (auto* fitted = static_cast<uint32_t*>(
            realloc(all.ids, (all.count + kIdsReadable) * sizeof(uint32_t)))) {
      all.ids = fitted;
    }
  }
  out->all = TokenIds{all.ids, all.count};
  return Status::kOk;
}

Status pool_encode_each(WorkerPool* pool, const BatchInput* input, const ChunkSink* sink) {
  auto* counts = static_cast<uint64_t*>(calloc(input->n > 0 ? input->n : 1, sizeof(uint64_t)));
  if (counts == nullptr) return Status::kNoMemory;
  BatchRun run;
  if (start_batch(pool, input, counts, false, &run) != Status::kOk) {
    free(counts);
    return Status::kNoMemory;
  }
  BatchWork* work = &run.work;
  bool failed = false;
  bool stopped = false;
  bool declined = false;  // the sink stopped the batch
  bool taking = true;
  Status failure = Status::kNoMemory;
  for (uint64_t c = 0; c < work->chunk_count && !stopped && !declined; ++c) {
    // A chunk is read only once done: after a stop a worker may still be
    // writing it, until leave_pool has waited for every worker.
    stopped = !await_chunk(&run, c);
    if (stopped) break;
    ChunkIds* chunk = &work->chunks[c];
    if (!failed && chunk->failed) failure = failed_chunk_status(input, chunk);
    failed = failed || chunk->failed;
    if (!failed && taking) {
      taking = sink->take(sink->context, run.starts[c], run.starts[c + 1], chunk->ids, counts);
      if (!taking) {
        stop_batch(work);  // nothing after this chunk is wanted
        declined = true;
      }
    }
    free(chunk->ids);
    chunk->ids = nullptr;
  }
  leave_pool(&run);
  stopped = !declined && (stopped || work->stopped.load());
  free_chunk_ids(work);
  end_batch(&run);
  free(counts);
  if (stopped) return Status::kInterrupted;
  return failed ? failure : Status::kOk;
}

}  // namespace quillon
