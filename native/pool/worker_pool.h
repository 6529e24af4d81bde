// The process-wide pool of worker threads that encodes batches of texts.
//
// A batch is cut into chunks of consecutive texts; the submitter and the
// workers claim chunks with one atomic counter, so handing out work costs no
// lock, and each chunk writes its texts' ids one after another into a buffer
// of its own (memory follows the ids, not the number of texts). Chunks are
// larger at the start of a batch and smaller towards its end, so that the
// threads finish together. The pool is made at first use and never torn
// down; a forked child makes a pool of its own at its first use.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "engine/status.h"
#include "tokenize/encoding_handle.h"
#include "tokenize/piece_driver.h"

namespace quillon {

inline constexpr int32_t kMaxThreads = 256;

// The texts of one batch and the threads it may use.
struct BatchInput {
  const EncodingHandle* handle;
  const uint8_t* const* texts;
  const uint64_t* text_lens;
  uint64_t n;
  int32_t max_threads;  // 0: every thread of the pool; 1: the caller alone
  // When not null, each text is first checked to be UTF-8: a batch with a text
  // that is not ends in kBadInput, the index of the first such text here.
  uint64_t* first_invalid = nullptr;
  // Asked on the submitting thread only, about every kPollBytes of text it
  // encodes and every kPollWait it waits for workers (null: never). False
  // stops the batch: no chunk is claimed after it, the chunks being encoded
  // stop at their next piece, and the call gives kInterrupted.
  const Poll* poll = nullptr;
  // When not null: for a batch that ends in kPatternLimit, the text whose
  // pattern search passed the limits and the byte offset in it.
  uint64_t* pattern_fault = nullptr;
};

inline constexpr long kPollWaitNanoseconds = 20'000'000;

// The ids of a batch: every text's ids, text after text, in one heap array
// (`all.ids`, freed with free(); room for kIdsReadable more than its count),
// and counts[i] the number of text i.
struct BatchIds {
  TokenIds all;
  uint64_t* counts;  // n entries, freed with free()
};

struct BatchWork;

struct WorkerPool {
  pthread_t threads[kMaxThreads];
  int32_t worker_count;  // threads started; the submitter makes one more
  int32_t thread_count;  // worker_count + 1: the threads a batch may use
  pthread_mutex_t mutex;
  pthread_cond_t work_posted;   // a batch with chunks to claim was posted
  pthread_cond_t work_left;     // a batch lost one of its workers
  BatchWork* batches;           // under mutex: posted batches, oldest first
};

// The pool, made at the first call in the process (or in a forked child), or
// null when it could not be made. Needs no interpreter lock.
WorkerPool* pool_get();

// Encodes every text of `input` as text_encode does, on the pool (null: on
// the calling thread alone), into *out. Gives kOk, kNoMemory, kBadInput (see
// BatchInput::first_invalid) or kInterrupted (see BatchInput::poll); *out is
// empty unless kOk. Needs no interpreter lock; any number of threads may
// submit at once, and the pool serves the next batch after a stopped one.
Status pool_encode(WorkerPool* pool, const BatchInput* input, BatchIds* out);

// The threads a batch may use: the pool's, or 1 when there is none.
int32_t pool_thread_count();

// Threads for a process that may run on `processors` processors: that
// number, at most kMaxThreads, and 1 when it is not positive.
int32_t pool_thread_limit(long processors);

// The processors this process may run on: its affinity mask, bounded by a
// cgroup CPU quota where one is set (rounded up); QUILLON_NUM_THREADS, when
// set to a positive integer, takes its place.
long pool_processors();

// Hands on the ids of a batch chunk by chunk, in text order, on the thread
// that submitted it, while the workers go on with later chunks: texts
// [first, end) with counts[first .. end) ids, one text after another in `ids`.
// Returning false stops the hand-over, and no chunk is started after it.
struct ChunkSink {
  bool (*take)(void* context, uint64_t first, uint64_t end, const uint32_t* ids,
               const uint64_t* counts);
  void* context;
};

// pool_encode, handing each chunk to `sink` as soon as it and every chunk
// before it are done, so that the caller's work on the ids (building lists)
// runs beside the encoding. Gives kOk, kNoMemory, kBadInput or kInterrupted
// (the sink has then been given only the chunks before the first that failed
// or was stopped; the chunks not started by then are skipped). A chunk's ids
// are freed once the sink has had them.
Status pool_encode_each(WorkerPool* pool, const BatchInput* input, const ChunkSink* sink);

// Frees a BatchIds (null fields are fine).
void batch_ids_free(BatchIds* ids);

}  // namespace quillon
