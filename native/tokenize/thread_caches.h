// The caches one thread keeps for one model across calls: its caches of
// pieces (piece_cache.h), its memo of pair tests, and the encoder's stack.
// Each thread has its own for each of the last four models it encoded with;
// while a call runs, no other thread touches the ones it uses, and no lock is
// taken for them.
//
// Memory: every table comes from the process's budget (cache_budget.h), and
// each thread's share of it is the budget less the tables the pool's threads
// share, divided among the threads that hold caches (and a thread's share
// among its models), at most piece_caches_bound() bytes per model (32 MiB
// unless set). A table starts at 32 KiB, or at the size a long text wants,
// and doubles as pieces are stored, up to the share; when more threads come,
// one that holds more than its share while the budget is full starts anew
// within it at its next call. The caches of a thread are given back to the
// system when the thread ends, when it has made no call for kIdleMillis
// (checked at the next call of any thread), when the budget is full and
// another thread wants room, when piece_caches_clear is called, and, for one
// model, when that model is dropped (piece_caches_forget). Other threads free
// a thread's caches between its calls (those of the model a call uses, at its
// end). Each thread also keeps 16 KiB for the ids of short texts, and the
// encoder's stack, until it ends. A forked child keeps the caches of the
// thread that forked and frees the others'.
#pragma once

#include <cstdint>

#include "engine/backtracking_encoder.h"
#include "engine/bpe_model.h"
#include "engine/pair_memo.h"
#include "tokenize/piece_cache.h"

namespace quillon {

struct SharedPieces;

struct EncodingCaches {
  const BpeModel* model;  // null: unused
  uint64_t serial;        // the model's (BpeModel::serial)
  uint64_t bound;         // the bytes its tables may take
  PieceCache pieces;
  LongPieces long_pieces;
  PairMemo memo;
  EncodeScratch scratch;
  // While a call of a batch on the pool holds the caches: the table the
  // pool's threads share (tokenize/shared_pieces.h); else null.
  SharedPieces* shared;
  uint64_t shared_seen;  // pieces it held when these caches last copied them
  uint64_t batch_serial;  // of the batch these caches last ran a text of
};

inline constexpr uint64_t kPieceCachesDefaultBound = uint64_t{32} << 20;

// A thread that has made no call for this long has its caches freed, and so
// does a table the pool's threads share that no batch used for this long.
inline constexpr uint64_t kIdleMillis = 1000;

// Milliseconds of a coarse monotonic clock.
uint64_t piece_caches_now();

// Empty caches for `model` whose tables may take `bound` bytes (0: the bound
// per model, piece_caches_bound()). Nothing is allocated until used but the
// pair memo, which stays empty when the budget has no room for it.
void encoding_caches_init(EncodingCaches* caches, const BpeModel* model, uint64_t bound = 0);
void encoding_caches_free(EncodingCaches* caches);

// The bytes the caches' tables take.
uint64_t encoding_caches_bytes(const EncodingCaches* caches);

// This thread's caches for `model`, marked in use until thread_caches_release;
// null when they are in use already (a call made from within a call, through
// its poll hook), and the caller then makes caches of its own. Caches emptied
// by piece_caches_clear since the thread's last call are emptied first.
EncodingCaches* thread_caches_acquire(const BpeModel* model);
void thread_caches_release(EncodingCaches* caches);

// A buffer of this thread's for the ids of the call that holds its caches
// (from thread_caches_acquire, not a call's own): *room entries, kept from
// call to call; null when it cannot be had.
inline constexpr uint64_t kThreadIdsRoom = 4096;
uint32_t* thread_ids_buffer(uint64_t* room);

// The model's number among the models the caches have met: given at its
// first use, never the same for two models of the process (one at another's
// freed address included).
uint64_t piece_caches_model_serial(const BpeModel* model);

// Frees the caches of every thread at once (those a call uses at its end,
// those of idle threads and pool workers now) and drops the tables the
// pool's threads share. Never needed for exact ids; it frees memory and
// starts the caches cold.
void piece_caches_clear();

// Frees every cache kept for `model` (every thread's, at once or at the end
// of its call, and the table the pool's threads share), before the model is
// freed; no call may use the model meanwhile or after.
void piece_caches_forget(const BpeModel* model);

// Frees the caches of idle threads, those idle longest first (but only
// those idle for kIdleMillis, unless the budget is smaller than the caches
// hold), and the unused caches of others, until the budget has room for
// `bytes` more or there is nothing left to free. Called by the budget when a
// table does not fit.
void thread_caches_reclaim(uint64_t bytes);

// After the budget changed: caches beyond a smaller one are given back.
void piece_caches_budget_changed();

// The slots of a thread's table of short pieces at the current bound (half
// its bytes); the table the pool's threads share has as many.
uint64_t piece_caches_short_slots();

// Sets the bound per model and thread for caches made from now on (and
// clears them all, so that it applies everywhere); 0 restores the default.
// Small bounds are for tests.
void piece_caches_set_bound(uint64_t bytes);
uint64_t piece_caches_bound();

}  // namespace quillon
