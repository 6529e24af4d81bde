#include "tokenize/piece_driver.h"

#include <cstdlib>
#include <cstring>

#include "engine/backtracking_encoder.h"
#include "engine/merge_encoder.h"
#include "pretokenize/piece_loop.h"
#include "tokenize/thread_caches.h"

namespace quillon {

namespace {

constexpr uint64_t kInitialIds = 256;

// The caches of one call: the thread's, or, for a call made while they are
// in use, the call's own, freed on every way out.
struct CallCaches {
  EncodingCaches* caches;
  EncodingCaches own;
  CallCaches(const BpeModel* model, uint64_t text_len) {
    caches = thread_caches_acquire(model);
    if (caches == nullptr) {
      encoding_caches_init(&own, model);
      caches = &own;
    }
    // A long text gets its table of pieces at the size it will want at once
    // (about a slot per 64 bytes), not by doubling step by step.
    if (text_len / 128 > kPieceCacheFirstSets) {
      piece_cache_reserve(&caches->pieces, text_len / 128);
    }
  }
  ~CallCaches() {
    if (caches == &own) {
      encoding_caches_free(&own);
    } else {
      thread_caches_release(caches);
    }
  }
};

// The ids of one piece: `ids` points at `one`, into the scratch or into a
// piece cache; at least kIdsReadable entries may be read there.
struct PieceIds {
  const uint32_t* ids;
  uint64_t count;
  uint32_t one[kIdsReadable] = {};
};

// encode_piece for a model with tokens only a whole piece makes, or whose
// pieces are merged pair by pair: sets *done when either applies.
[[gnu::noinline]] bool encode_piece_exact(const BpeModel* model, const uint8_t* p, uint64_t n,
                                          EncodeScratch* scratch, PieceIds* out, bool* done) {
  out->one[0] = whole_piece_token(model, p, n);
  out->ids = out->one;
  out->count = 1;
  *done = out->one[0] != kNoToken || model->plain_merge;
  if (out->one[0] != kNoToken || !model->plain_merge) return true;
  if (!merge_encode(model, p, n, scratch, &out->count)) return false;
  out->ids = scratch->tokens;
  return true;
}

// Encodes one piece; false on exhausted memory. Its first candidate is the
// longest token at 0; when that is the whole piece, the run would push it and
// end at once, so it is not stepped: one walk of the automaton answers most
// new pieces of prose and code this way.
bool encode_piece(const BpeModel* model, const uint8_t* p, uint64_t n, EncodingCaches* caches,
                  PieceIds* out) {
  if (model->plain_merge || model->whole_tokens != nullptr) {
    bool done = false;
    if (!encode_piece_exact(model, p, n, &caches->scratch, out, &done)) return false;
    if (done) return true;
  }
  EncodeRun run;
  if (!run_init_scratch(&run, model, p, n, &caches->scratch)) return false;
  if (token_len(model, run.next_token) == n) {
    out->one[0] = run.next_token;
    out->ids = out->one;
    out->count = 1;
    return true;
  }
  run_finish(&run, UINT64_MAX, &caches->memo);
  run_return_scratch(&run, &caches->scratch);
  if (run.out_of_memory) return false;
  out->ids = run.tokens;
  out->count = run.count;
  return true;
}

// encode_piece of a piece that the table of short pieces does not hold:
// through the table of long pieces when it may be there, then stored in the
// table that takes it. `set` is the piece's set in the short table (null when
// it is longer than a slot holds or the table has none yet). Kept out of line:
// the callers' loops stay small and need no saved registers for the cache hits
// that answer most pieces.
[[gnu::noinline]] bool encode_piece_missed(const BpeModel* model, const uint8_t* p, uint64_t n,
                                           EncodingCaches* caches, PieceCacheSlot* set,
                                           const PieceKey* key, PieceIds* out) {
  // Pieces of up to kCachedPieceIds bytes have at most as many ids.
  const bool maybe_long = n > kCachedPieceIds && n <= kLongPieceMaxBytes;
  uint64_t hash = 0;
  if (maybe_long) {
    hash = long_piece_hash(p, n);
    LongPieceSlot* slot = long_pieces_slot(&caches->long_pieces, hash);
    if (slot != nullptr && long_pieces_holds(&caches->long_pieces, slot, hash, p, n)) {
      out->ids = slot->ids;
      out->count = slot->count;
      return true;
    }
  }
  if (!encode_piece(model, p, n, caches, out)) return false;
  if (n <= kCachedPieceBytes && out->count <= kCachedPieceIds) {
    piece_cache_store(&caches->pieces, set, *key, out->ids, out->count);
  } else if (maybe_long) {
    long_pieces_store(&caches->long_pieces, hash, p, n, out->ids, out->count);
  }
  return true;
}

// A piece cut but not yet looked up: the lookup of its set in the table of
// short pieces (which lies mostly beyond the processor's near caches) is
// started when it is cut and made kAhead pieces later, so that the loads of
// many pieces are under way at once.
struct PendingPiece {
  const uint8_t* p;
  uint64_t n;
  PieceKey key;  // for pieces of at most kCachedPieceBytes
};
constexpr uint32_t kAhead = 16;

inline void pending_make(PendingPiece* q, const uint8_t* p, uint64_t n, const uint8_t* text_end,
                         const PieceCache* cache) {
  q->p = p;
  q->n = n;
  if (n > kCachedPieceBytes) return;
  q->key = piece_key(p, n, text_end);
  if (cache->slots != nullptr) __builtin_prefetch(piece_cache_set(cache, q->key));
}

// The ids of a pending piece, through the caches.
inline bool piece_ids(const BpeModel* model, const PendingPiece& q, EncodingCaches* caches,
                      PieceIds* out) {
  if (q.n > kCachedPieceBytes) {
    return encode_piece_missed(model, q.p, q.n, caches, nullptr, nullptr, out);
  }
  PieceCacheSlot* set = nullptr;
  if (caches->pieces.slots != nullptr) {
    // Found again: the table may have grown since the piece was cut.
    set = piece_cache_set(&caches->pieces, q.key);
    if (const PieceCacheSlot* slot = piece_cache_find(set, q.key)) {
      out->ids = slot->ids;
      out->count = slot->count;
      return true;
    }
  }
  return encode_piece_missed(model, q.p, q.n, caches, set, &q.key, out);
}

// Asks `poll` about every kPollBytes of text; at piece starts only, so that a
// stopped call has handed on whole pieces.
struct Poller {
  const Poll* poll;
  const uint8_t* next;
  bool stopped = false;
  Poller(const Poll* p, const uint8_t* text) : poll(p), next(text + kPollBytes) {}
  bool keep_going(const uint8_t* piece) {
    if (poll == nullptr || piece < next) return true;
    next = piece + kPollBytes;
    stopped = !poll->keep_going(poll->context);
    return !stopped;
  }
  Status failure() const { return stopped ? Status::kInterrupted : Status::kNoMemory; }
};

// Hands the ids of each piece of the text, in order, to on_ids(PieceIds&),
// which gives false to stop; false when it stopped, memory ran out or the
// poll hook asked to stop.
template <class OnIds>
bool text_pieces(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                 EncodingCaches* caches, Poller* poller, OnIds&& on_ids) {
  const BpeModel* model = handle->model;
  const uint8_t* text_end = text + text_len;
  PendingPiece ring[kAhead];
  uint64_t cut = 0;   // pieces cut
  uint64_t done = 0;  // pieces handed on
  const auto hand_on = [&](const PendingPiece& q) {
    PieceIds ids;
    return piece_ids(model, q, caches, &ids) && on_ids(ids);
  };
  const bool ok = piece_loop(handle->split, text, text_len, [&](const uint8_t* p, uint64_t n) {
    if (!poller->keep_going(p)) return false;
    PendingPiece& q = ring[cut % kAhead];
    if (cut - done == kAhead) {
      if (!hand_on(q)) return false;
      ++done;
    }
    pending_make(&q, p, n, text_end, &caches->pieces);
    ++cut;
    return true;
  });
  if (!ok) return false;
  for (; done < cut; ++done) {
    if (!hand_on(ring[done % kAhead])) return false;
  }
  return true;
}

}  // namespace

namespace {

// The ids of the text into a heap array, or into the thread's buffer while
// they fit when `lend` (the call then holds the thread's caches).
Status encode_ids(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                  bool lend, LentIds* out, const Poll* poll) {
  *out = LentIds{};
  CallCaches call(handle->model, text_len);
  // Text runs at about four bytes a token or more; reserving that much up front
  // saves the copies of growing a long text's array step by step (pages that
  // are never written cost nothing). Denser texts still grow by doubling.
  uint64_t room = kInitialIds;
  while (room < text_len / 4 && room < (uint64_t{1} << 40)) room *= 2;
  uint32_t* ids = nullptr;
  bool lent = false;
  if (lend && call.caches != &call.own && room <= kThreadIdsRoom) {
    ids = thread_ids_buffer(&room);
    lent = ids != nullptr;
  }
  if (!lent) {
    ids = static_cast<uint32_t*>(malloc(room * sizeof(uint32_t)));
    if (ids == nullptr) return Status::kNoMemory;
  }
  uint64_t total = 0;
  Poller poller(poll, text);
  const bool ok = text_pieces(
      handle, text, text_len, call.caches, &poller, [&](const PieceIds& piece) {
        // Room for kIdsReadable more than the piece needs: short pieces
        // are copied whole-block, without a branch on their length.
        const uint64_t need = total + piece.count + kIdsReadable;
        if (need > room) {
          uint64_t grown = room;
          while (grown < need) grown *= 2;
          uint32_t* moved = static_cast<uint32_t*>(
              lent ? malloc(grown * sizeof(uint32_t)) : realloc(ids, grown * sizeof(uint32_t)));
          if (moved == nullptr) return false;
          if (lent) memcpy(moved, ids, total * sizeof(uint32_t));
          lent = false;
          ids = moved;
          room = grown;
        }
        if (piece.count <= kIdsReadable) {
          for (uint32_t i = 0; i < kIdsReadable; ++i) ids[total + i] = piece.ids[i];
        } else {
          memcpy(ids + total, piece.ids, piece.count * sizeof(uint32_t));
        }
        total += piece.count;
        return true;
      });
  if (!ok) {
    if (!lent) free(ids);
    return poller.failure();
  }
  out->ids = ids;
  out->count = total;
  out->owned = lent ? nullptr : ids;
  return Status::kOk;
}

}  // namespace

Status text_encode(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                   TokenIds* out, const Poll* poll) {
  *out = TokenIds{};
  LentIds ids;
  const Status status = encode_ids(handle, text, text_len, false, &ids, poll);
  if (status == Status::kOk) *out = TokenIds{ids.owned, ids.count};
  return status;
}

Status text_encode_into_lent(const EncodingHandle* handle, const uint8_t* text,
                             uint64_t text_len, LentIds* out, const Poll* poll) {
  return encode_ids(handle, text, text_len, true, out, poll);
}

Status text_count(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                  uint64_t* count, const Poll* poll) {
  uint64_t total = 0;
  CallCaches call(handle->model, text_len);
  Poller poller(poll, text);
  const bool ok = text_pieces(handle, text, text_len, call.caches, &poller,
                              [&](const PieceIds& piece) {
                                total += piece.count;
                                return true;
                              });
  if (!ok) return poller.failure();
  *count = total;
  return Status::kOk;
}

Status text_count_till_limit(const EncodingHandle* handle, const uint8_t* text,
                             uint64_t text_len, uint64_t limit, uint64_t* count,
                             const Poll* poll) {
  uint64_t total = 0;
  bool over = false;
  const BpeModel* model = handle->model;
  const uint64_t longest = longest_token_bytes(model);
  // Sized for what the count is likely to read, not the whole text.
  const uint64_t likely = limit < text_len / 4 ? limit * 4 : text_len;
  CallCaches call(model, likely);
  EncodingCaches* caches = call.caches;
  Poller poller(poll, text);
  const bool ok = piece_loop(handle->split, text, text_len, [&](const uint8_t* p, uint64_t n) {
    if (!poller.keep_going(p)) return false;
    // total <= limit here: a piece that passes the limit ends the loop.
    const uint64_t budget = limit - total;
    // No token is longer than `longest` bytes, so a piece has at least
    // n / longest ids (rounded up): a piece that long passes the budget
    // without being encoded. Any other piece is encoded whole and its exact
    // count decides, at a cost of at most `longest` bytes per token of the
    // budget.
    if ((n - 1) / longest >= budget) {
      over = true;
      return false;
    }
    PendingPiece q;
    pending_make(&q, p, n, text + text_len, &caches->pieces);
    PieceIds piece;
    if (!piece_ids(model, q, caches, &piece)) return false;
    if (piece.count > budget) {
      over = true;
      return false;
    }
    total += piece.count;
    return true;
  });
  if (over) return Status::kOverLimit;
  if (!ok) return poller.failure();
  *count = total;
  return Status::kOk;
}

}  // namespace quillon
