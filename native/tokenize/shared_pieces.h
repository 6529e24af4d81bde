// A table of short pieces and their ids that the threads of the worker pool
// share, across batches: a thread that meets a piece its own caches do not
// hold looks here before it encodes the piece, and stores what it encoded.
// Without it each worker learns every piece of a stream on its own, and eight
// workers meet about as many new pieces each as one thread does alone.
//
// Lock-free for lookups and stores: a slot goes from empty to claimed (by one
// writer, with a compare-and-swap) to full (published by a release store once
// its bytes and ids are written) and never changes again; a reader takes a
// slot's contents only after an acquire load has seen it full. A table has a
// fixed size and takes no more pieces at three quarters full. There is one
// table per model for the last two models that ran a batch on the pool;
// piece_caches_clear drops them (each is freed once no batch holds it).
//
// Bound: per table, as many slots as a thread's table of short pieces has at
// its bound (piece_caches_short_slots(): 16 MiB unless the bound is set).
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

// Drops every table from the registry; each is freed at once, or when the
// last batch that holds it releases it.
void shared_pieces_drop_all();

// The most ids a piece in the table has: a slot packs them in 21 bits each
// beside the piece's bytes. Pieces new to a text are mostly rare words of
// several tokens (of a stream's new pieces of up to 16 bytes, 39% / 24% have
// four or more for cl100k / o200k, 11% / 3% more than five).
inline constexpr uint32_t kSharedPieceIds = 5;
static_assert(kSharedPieceIds >= kIdsReadable);

// The ids of the piece into ids (kSharedPieceIds entries written, zero past
// the piece's) and their number into *count; false when the table does not
// hold it.
bool shared_pieces_find(const SharedPieces* table, const PieceKey& key,
                        uint32_t ids[kSharedPieceIds], uint64_t* count);

// Stores a piece and its 1 to kSharedPieceIds ids, unless the table is three
// quarters full, holds the piece, or finds no empty slot near its first one.
void shared_pieces_store(SharedPieces* table, const PieceKey& key, const uint32_t* ids,
                         uint64_t count);

}  // namespace quillon
