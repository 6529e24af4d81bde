// A table of pieces and their ids that the threads of the worker pool share,
// across batches: a thread that meets a piece its own caches do not hold
// looks here before it encodes the piece, and stores what it encoded.
// Without it each worker learns every piece of a stream on its own, and eight
// workers meet about as many new pieces each as one thread does alone.
//
// Two parts. Pieces of up to 16 bytes and kSharedPieceIds ids lie in slots
// of their own; the others (longer pieces, or more ids: the words of many
// scripts, runs of blanks, rare long words) lie in an arena that only grows,
// found through slots that point into it. A short piece of more ids leaves a
// mark in the short slots, so that a short piece new to the table costs one
// lookup, not two.
//
// Lock-free for lookups and stores: a short slot goes from empty to claimed
// (by one writer, with a compare-and-swap) to full (published by a release
// store once its bytes and ids are written) and never changes again; a long
// piece's entry is written in full before a compare-and-swap publishes it in
// an empty slot. A reader takes what it finds only after an acquire load has
// seen it published. Each part has a fixed size and takes no more pieces at
// three quarters full (the arena: once full). There is one table per model
// for the last two models that ran a batch on the pool, made when the
// caches' budget has room for it; piece_caches_clear drops them, and so does
// the caches' sweep of idle threads once no batch used one for kIdleMillis
// (each is freed once no batch holds it).
//
// Bound: per table, as many short slots as a thread's table of short pieces
// has at its bound (piece_caches_short_slots(): 16 MiB unless the bound is
// set), and an eighth of the bound for the long part (4 MiB: its slots and
// entries).
#pragma once

#include <cstdint>

#include "engine/bpe_model.h"
#include "tokenize/piece_cache.h"

namespace quillon {

struct SharedPieces;

// The table for batches of `model`, made at first use and held until
// shared_pieces_release; null when it cannot be had (batches then run without).
SharedPieces* shared_pieces_acquire(const BpeModel* model);
void shared_pieces_release(SharedPieces* table);

// Drops the tables no batch holds that no batch has let go of for `idle`
// milliseconds, as of `now` (both of piece_caches_now()).
void shared_pieces_drop_idle(uint64_t now, uint64_t idle);

// Drops every table from the registry; each is freed at once, or when the
// last batch that holds it releases it.
void shared_pieces_drop_all();

// Drops the table of the model with this serial (piece_caches_model_serial)
// from the registry, as shared_pieces_drop_all does.
void shared_pieces_forget(uint64_t serial);

// The bytes the tables take that are not freed yet (taken from the caches'
// budget).
uint64_t shared_pieces_bytes();

// The most ids a piece in the table has: a slot packs them in 21 bits each
// beside the piece's bytes. Pieces new to a text are mostly rare words of
// several tokens (of a stream's new pieces of up to 16 bytes, 39% / 24% have
// four or more for cl100k / o200k, 11% / 3% more than five).
inline constexpr uint32_t kSharedPieceIds = 5;
static_assert(kSharedPieceIds >= kIdsReadable);

enum class SharedFind {
  kAbsent,
  kIds,       // the ids were written
  kLongList,  // the piece has more than kSharedPieceIds ids: see shared_pieces_find_long
};

// The ids of a short piece into ids (kSharedPieceIds entries written, zero
// past the piece's) and their number into *count, when the table holds them
// in a short slot.
SharedFind shared_pieces_find(const SharedPieces* table, const PieceKey& key,
                              uint32_t ids[kSharedPieceIds], uint64_t* count);

// Stores a short piece and its ids: 1 to kSharedPieceIds of them in a short
// slot, more in the long part and a mark in a short slot. Nothing is stored
// when the part is full, holds the piece, or has no empty slot near its first.
void shared_pieces_store(SharedPieces* table, const PieceKey& key, const uint8_t* p,
                         const uint32_t* ids, uint64_t count);

// The long part, for pieces of more than 16 bytes (up to kLongPieceMaxBytes;
// longer ones are not stored) and short pieces of more than kSharedPieceIds
// ids; `hash` is the piece's long_piece_hash. The ids found stay valid while
// the table is held (at least kIdsReadable may be read); null when the table
// does not hold them.
const uint32_t* shared_pieces_find_long(const SharedPieces* table, uint64_t hash,
                                        const uint8_t* p, uint64_t n, uint64_t* count);
void shared_pieces_store_long(SharedPieces* table, uint64_t hash, const uint8_t* p, uint64_t n,
                              const uint32_t* ids, uint64_t count);

// Copies into a thread's tables of pieces what the table holds and they do
// not, once the table has come to hold at least twice as many pieces as at
// the thread's last copy (*seen: that count, 0 at first). A worker of a pool
// meets only its share of each batch, and would learn piece by piece, over
// many batches, what the others met: each a lookup here that waits on
// memory (about a third of the time of eight threads' first batches). A copy
// reads the table in order and fetches the thread's slots ahead. It grows the
// thread's table of short pieces to hold what it copies (within its bound)
// and fills it only up to half its slots, and the table of long pieces up to
// a quarter of its bound, so that a copy never empties them.
void shared_pieces_warm(const SharedPieces* table, PieceCache* pieces, LongPieces* long_pieces,
                        uint64_t* seen);

}  // namespace quillon
