// The caches one thread keeps for one model across calls: its caches of
// pieces (piece_cache.h), its memo of pair tests, and the encoder's stack.
// Each thread has its own for each of the last four models it encoded with,
// so no lock is taken and no other thread ever sees them; a forked child
// keeps those of the thread that forked, which was not amid a change of them
// (at most between two pieces, when it forked from a poll hook).
//
// Bound: the tables of pieces of one model on one thread take at most
// piece_caches_bound() bytes (32 MiB unless set; they start at 32 KiB, or at
// the size a long text or a batch wants, and grow as pieces are stored), plus
// 128 KiB of pair memo and the encoder's stack; and each thread 16 KiB for
// the ids of short texts. Batches on the pool add one table that their threads
// share (shared_pieces.h).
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

// Empty caches for `model` within the current bound (nothing is allocated
// until used).
void encoding_caches_init(EncodingCaches* caches, const BpeModel* model);
void encoding_caches_free(EncodingCaches* caches);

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

// Empties the caches of every thread (each thread drops its own at its next
// call; one that never calls again keeps its memory until it ends) and drops
// the tables the pool's threads share.
// Never needed for exact ids; it frees memory and starts the caches cold.
void piece_caches_clear();

// The slots of a thread's table of short pieces at the current bound (half
// its bytes); the table the pool's threads share has as many.
uint64_t piece_caches_short_slots();

// Sets the bound for caches made from now on (and clears them all, so that
// it applies everywhere); 0 restores the default. Small bounds are for tests.
void piece_caches_set_bound(uint64_t bytes);
uint64_t piece_caches_bound();

}  // namespace quillon
