// The process-wide pool of worker threads that encodes batches of texts: a
// bounded ring of jobs under one mutex, and a latch per batch that its
// submitter waits on. Made at first use, never torn down; a forked child
// makes a pool of its own at its first use.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "tokenize/encoding_handle.h"

namespace quillon {

inline constexpr int kMaxWorkers = 256;
inline constexpr int kRingSlots = 4096;

// The submitter waits for `finished`, not for pending == 0: pending reaches 0
// before the last worker takes the mutex, and the latch (in the submitter's
// frame) must outlive that worker's signal.
struct BatchLatch {
  std::atomic<int32_t> pending;  // jobs of the batch not yet finished
  pthread_mutex_t mutex;
  pthread_cond_t done;  // signalled once, when pending reaches 0
  bool finished;        // under mutex; set by the worker that brought pending to 0
};

struct EncodeJob {
  const EncodingHandle* handle;
  const uint8_t* text;
  uint64_t text_len;
  uint32_t** tokens_out;
  uint64_t* count_out;
  BatchLatch* latch;
};

struct WorkerPool {
  pthread_t threads[kMaxWorkers];
  int32_t thread_count;
  EncodeJob ring[kRingSlots];
  int32_t head;
  int32_t tail;
  int32_t count;
  pthread_mutex_t mutex;
  pthread_cond_t not_empty;
  pthread_cond_t not_full;
};

// The pool, made at the first call in the process (or in a forked child), or
// null when it could not be made. Needs no interpreter lock.
WorkerPool* pool_get();

// Encodes texts[i] into tokens_out[i] / counts_out[i] as text_encode does,
// on the workers; returns when every job is done. n <= 0 posts nothing.
// Runs the batch on the calling thread when its latch cannot be set up.
void pool_encode_batch(WorkerPool* pool, const EncodingHandle* handle,
                       const uint8_t* const* texts, const uint64_t* text_lens,
                       int32_t n, uint32_t** tokens_out, uint64_t* counts_out);

// thread_count of the pool from pool_get(), or 1 when there is none.
int32_t pool_thread_count();

// Number of workers to start when the system reports `processors` logical
// processors: that number, at most kMaxWorkers, and 1 when it reports none.
int32_t pool_worker_limit(long processors);

}  // namespace quillon
