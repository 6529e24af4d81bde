#include "tokenize/piece_driver.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "engine/backtracking_encoder.h"
#include "engine/merge_encoder.h"
#include "engine/pair_merges.h"
#include "tokenize/id_memory.h"
#include "tokenize/shared_pieces.h"
#include "tokenize/thread_caches.h"

namespace quillon {

namespace {

constexpr uint64_t kInitialIds = 256;

// The caches of one call: the thread's, or, for a call made while they are
// in use, the call's own, freed on every way out.
struct CallCaches {
  EncodingCaches* caches;
  EncodingCaches own;
  // text_len: the bytes the caches should expect.
  CallCaches(const BpeModel* model, uint64_t text_len, const BatchCaches* batch = nullptr) {
    caches = thread_caches_acquire(model);
    if (caches == nullptr) {
      encoding_caches_init(&own, model);
      caches = &own;
    }
    SharedPieces* shared = batch != nullptr ? batch->shared : nullptr;
    caches->shared = shared;
    // A long text gets its table of pieces at the size it will want at once
    // (about a slot per 64 bytes), not by doubling step by step. The texts of
    // a batch share most of their pieces: its table grows with the distinct
    // pieces met, from what the pool's threads share.
    const uint64_t pieces = text_len / 64;
    if (pieces > kPieceCacheFirstSlots / 2) piece_cache_reserve(&caches->pieces, pieces);
    if (shared != nullptr && caches->batch_serial != batch->serial) {
      caches->batch_serial = batch->serial;
      shared_pieces_warm(shared, &caches->pieces, &caches->long_pieces, &caches->shared_seen);
    }
  }
  ~CallCaches() {
    caches->shared = nullptr;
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
  uint32_t one[kSharedPieceIds] = {};  // room for what the shared table holds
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

// Encodes one piece; false on exhausted memory. A short piece is merged
// through the pair index, one probe per pair, where a backtracking run waits
// on a walk of the automaton byte by byte and on the pair tests' chains of
// probes: fewer loads that wait on each other, which is what counts for the
// new words of a text, whose tables are mostly out of the processor's
// caches. A longer one is run:
// its first candidate is the longest token at 0, and when that is the whole
// piece, the run would push it and end at once, so it is not stepped.
bool encode_piece(const BpeModel* model, const uint8_t* p, uint64_t n, EncodingCaches* caches,
                  PieceIds* out);

// encode_piece for a model of merges by pair priority: on its rank model where
// that gives the same ids (mapped to the vocabulary's), else merged here.
[[gnu::noinline]] bool encode_piece_merges(const PairMerges* merges, const uint8_t* p,
                                           uint64_t n, EncodingCaches* caches, PieceIds* out) {
  const uint32_t* rank_ids = nullptr;
  uint32_t whole = kNoToken;
  if (const BpeModel* ranks = pair_merges_ranks(merges, p, n, &rank_ids, &whole)) {
    if (!encode_piece(ranks, p, n, caches, out)) return false;
    if (rank_ids != nullptr) {
      // The ids lie in the scratch or in out->one, both the piece's own.
      auto* ids = const_cast<uint32_t*>(out->ids);
      for (uint64_t i = 0; i < out->count; ++i) ids[i] = rank_ids[ids[i]];
    }
    return true;
  }
  if (whole != kNoToken) {
    out->one[0] = whole;
    out->ids = out->one;
    out->count = 1;
    return true;
  }
  if (!pair_merges_encode(merges, p, n, &caches->scratch, &out->count)) return false;
  out->ids = caches->scratch.tokens;
  return true;
}

bool encode_piece(const BpeModel* model, const uint8_t* p, uint64_t n, EncodingCaches* caches,
                  PieceIds* out) {
  if (model->pair_merges != nullptr) {
    return encode_piece_merges(model->pair_merges, p, n, caches, out);
  }
  if (model->plain_merge || model->whole_tokens != nullptr) {
    bool done = false;
    if (!encode_piece_exact(model, p, n, &caches->scratch, out, &done)) return false;
    if (done) return true;
  }
  if (n <= kPairMergeBytes && model->whole_tokens == nullptr) {
    if (!merge_encode_by_pairs(model, p, n, &caches->scratch, &out->count)) {
      return false;
    }
    out->ids = caches->scratch.tokens;
    return true;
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
// through the table of long pieces when it may be there, or the table the
// pool's threads share when the call has one, then stored in the tables that
// take it; `key` is the piece's key when it is short enough for
// the table of short pieces (else null), `long_hash` its long_piece_hash when
// made already (else 0). Kept out of line:
// the callers' loops stay small and need no saved registers for the cache hits
// that answer most pieces.
[[gnu::noinline]] bool encode_piece_missed(const BpeModel* model, const uint8_t* p, uint64_t n,
                                           EncodingCaches* caches, const PieceKey* key,
                                           uint64_t long_hash, PieceIds* out) {
  SharedPieces* shared = caches->shared;
  // A piece with a key is only ever in the table of short pieces.
  const bool maybe_long = key == nullptr && n <= kLongPieceMaxBytes;
  uint64_t hash = 0;
  if (maybe_long) {
    hash = long_hash != 0 ? long_hash : long_piece_hash(p, n);
    if (const uint32_t* ids = long_pieces_find(&caches->long_pieces, hash, p, n, &out->count)) {
      out->ids = ids;
      return true;
    }
    if (shared != nullptr) {
      if (const uint32_t* ids = shared_pieces_find_long(shared, hash, p, n, &out->count)) {
        out->ids = ids;
        long_pieces_store(&caches->long_pieces, hash, p, n, ids, out->count);
        return true;
      }
    }
  }
  if (key != nullptr && shared != nullptr) {
    const SharedFind found = shared_pieces_find(shared, *key, out->one, &out->count);
    const uint32_t* ids = out->one;
    if (found == SharedFind::kLongList) {
      ids = shared_pieces_find_long(shared, long_piece_hash(p, n), p, n, &out->count);
    }
    if (found != SharedFind::kAbsent && ids != nullptr) {
      out->ids = ids;
      piece_cache_store(&caches->pieces, *key, out->ids, out->count);
      return true;
    }
  }
  if (!encode_piece(model, p, n, caches, out)) return false;
  if (key != nullptr) {
    piece_cache_store(&caches->pieces, *key, out->ids, out->count);
    if (shared != nullptr) shared_pieces_store(shared, *key, p, out->ids, out->count);
  } else if (maybe_long) {
    long_pieces_store(&caches->long_pieces, hash, p, n, out->ids, out->count);
    if (shared != nullptr) shared_pieces_store_long(shared, hash, p, n, out->ids, out->count);
  }
  return true;
}

// Asks `poll` about every kPollBytes of text, or at every batch for a
// splitter that backtracks; at piece starts only, so that a stopped call has
// handed on whole pieces. Also holds where the splitter's pattern passed its
// limits, when it did.
struct Poller {
  const Poll* poll;
  const uint8_t* next;
  uint64_t step;
  bool stopped = false;
  bool limited = false;
  uint64_t limit_at = 0;
  Poller(const Poll* p, const uint8_t* text, const Splitter& splitter)
      : poll(p), next(text), step(splitter.backtracks ? 0 : kPollBytes) {
    next += step;
  }
  bool keep_going(const uint8_t* piece) {
    if (poll == nullptr || piece < next) return true;
    next = piece + step;
    stopped = !poll->keep_going(poll->context);
    return !stopped;
  }
  bool pattern_limit(uint64_t at) {
    limited = true;
    limit_at = at;
    return false;
  }
  Status failure(uint64_t* fault_at) const {
    if (limited && fault_at != nullptr) *fault_at = limit_at;
    return stopped ? Status::kInterrupted : limited ? Status::kPatternLimit : Status::kNoMemory;
  }
};

// A piece of a batch as the loop looks it up: the bytes of its key, its
// length and, for a piece short enough for the table of short pieces, its
// first slot there (found and fetched when the piece was cut).
struct BatchPiece {
  uint64_t head[2];  // a longer piece: its long_piece_hash in head[0] (0: not made)
  uint64_t len;
  PieceCacheSlot* home;
};

// Longer pieces up to this many bytes are hashed when cut and their first slot
// in the table of long pieces fetched, as short pieces' slots are.
constexpr uint64_t kLongAheadBytes = 256;

// One call's worth of pieces of a batch splitter. Their slots point into
// `table`; a miss that moves the table has them found again.
struct PieceBatch {
  uint64_t start;
  uint32_t k;
  const PieceCacheSlot* table;
  uint64_t ends[kBatchRoom];
  BatchPiece pieces[kBatchMax];
};

// Stands for a table of short pieces not made yet: one set that holds
// nothing, so that lookups need no test for it. Never written: a miss there
// is stored through piece_cache_store, which makes the table.
PieceCacheSlot g_no_table[1] = {};

struct TableView {
  PieceCacheSlot* slots;
  uint32_t shift;
};

inline TableView table_view(const PieceCache* cache) {
  if (cache->slots == nullptr) return {g_no_table, 32};
  return {cache->slots, cache->shift};
}

inline PieceCacheSlot* view_set(TableView t, const uint64_t head[2]) {
  const uint64_t hash = piece_key_hash(head[0], head[1]);
  return &t.slots[hash >> t.shift];
}

// Finds the first slots of the batch's short pieces from `from` on again, in `table`.
[[gnu::noinline]] void batch_refind(PieceBatch* b, uint32_t from, TableView table) {
  b->table = table.slots;
  for (uint32_t i = from; i < b->k; ++i) {
    BatchPiece& q = b->pieces[i];
    if (q.len <= kCachedPieceBytes) q.home = view_set(table, q.head);
  }
}

// Stands for the length of a gap of the batch (bytes no alternative of the
// pattern matches): longer than any piece the table of short pieces holds,
// so that the loop's fast path never takes it.
constexpr uint64_t kGapLen = UINT64_MAX;

// Gaps the splitter left: each marked by kGapLen (a piece like any other
// when the handle keeps gaps), its end made plain.
[[gnu::noinline]] void batch_mark_gaps(PieceBatch* b, bool keep_gaps) {
  for (uint32_t i = 0; i < b->k; ++i) {
    if ((b->ends[i] & kGapEnd) == 0) continue;
    b->ends[i] &= ~kGapEnd;
    if (!keep_gaps) b->pieces[i].len = kGapLen;
  }
}

inline void batch_make(PieceBatch* b, const EncodingHandle* handle, const uint8_t* text,
                       uint64_t text_len, uint64_t pos, TableView table,
                       const LongPieces* longs) {
  const Splitter& splitter = handle->splitter;
  b->start = pos;
  b->table = table.slots;
  const uint32_t k = splitter.batch(splitter.state, text, text_len, pos, b->ends);
  assert(k <= kBatchMax);
  b->k = k;
  if (k == 0) return;  // the pattern passed its limits at ends[0]
  uint64_t marks = 0;
  const uint8_t* text_end = text + text_len;
  // Every piece starts before the last end: when 15 bytes follow that, 16
  // may be read from each.
  const bool readable = text_len - (b->ends[k - 1] & ~kGapEnd) >= 15;
  uint64_t s = pos;
  for (uint32_t i = 0; i < k; ++i) {
    marks |= b->ends[i];
    const uint64_t n = (b->ends[i] & ~kGapEnd) - s;
    BatchPiece& q = b->pieces[i];
    q.len = n;
    if (n <= kCachedPieceBytes) {
      if (readable) {
        piece_head_readable(text + s, n, q.head);
      } else {
        piece_head(text + s, n, text_end, q.head);
      }
      q.home = view_set(table, q.head);
      __builtin_prefetch(q.home);
    } else {
      q.head[0] = 0;
      if (n <= kLongAheadBytes && longs->slots != nullptr) {
        q.head[0] = long_piece_hash(text + s, n);
        __builtin_prefetch(&longs->slots[q.head[0] & longs->mask]);
      }
    }
    s = b->ends[i] & ~kGapEnd;
  }
  if ((marks & kGapEnd) != 0) batch_mark_gaps(b, handle->keep_gaps);
}

// The ids of a batch piece that the loop does not take from its first slot:
// from the table of short pieces (a list of more than kCachedPieceIds ids, or
// a slot after the first), the table of long pieces or a new run.
[[gnu::noinline]] bool batch_piece_ids(const BpeModel* model, const uint8_t* p,
                                       const BatchPiece& q, EncodingCaches* caches,
                                       PieceIds* out) {
  if (q.len > kCachedPieceBytes) {
    return encode_piece_missed(model, p, q.len, caches, nullptr, q.head[0], out);
  }
  if (caches->pieces.slots != nullptr) {
    if (const PieceCacheSlot* slot =
            piece_cache_find_raising(&caches->pieces, q.home, q.head, q.len)) {
      out->ids = piece_slot_ids(&caches->pieces, slot);
      out->count = slot->count;
      return true;
    }
  }
  const PieceKey key = piece_key_of_head(q.head, q.len);
  return encode_piece_missed(model, p, q.len, caches, &key, 0, out);
}

// The ids of a call as they are made: written to ids (room entries; lent:
// the thread's buffer, not the heap's) when the call wants them, else only
// counted. Kept in a local of the piece loop, so that it stays in registers.
struct IdSink {
  uint32_t* ids;
  uint64_t total;
  uint64_t room;
  bool lent;
  // For a count up to a limit: the limit, the longest token's bytes (0: no
  // piece is known to have any id), and whether the count has passed the limit.
  uint64_t limit = UINT64_MAX;
  uint64_t longest = 1;
  bool over = false;
};

// ids with room for at least `need` entries, the first `total` kept; null
// ids when the memory cannot be had (the old block is then unchanged).
struct GrownIds {
  uint32_t* ids;
  uint64_t room;
};
[[gnu::noinline]] GrownIds ids_grow(uint32_t* ids, uint64_t total, uint64_t room, bool lent,
                                    uint64_t need) {
  uint64_t grown = room;
  while (grown < need) grown *= 2;
  uint32_t* moved = lent ? ids_alloc(grown) : ids_realloc(ids, grown);
  if (moved != nullptr && lent) memcpy(moved, ids, total * sizeof(uint32_t));
  return {moved, grown};
}

inline bool sink_room(IdSink& sink, uint64_t need) {
  if (need <= sink.room) return true;
  const GrownIds g = ids_grow(sink.ids, sink.total, sink.room, sink.lent, need);
  if (g.ids == nullptr) return false;
  sink.ids = g.ids;
  sink.room = g.room;
  sink.lent = false;
  return true;
}

// Before each batch of k pieces, room for kIdsReadable per piece and
// kIdsReadable more: short lists are then copied whole-block, with no test
// of room or of their length. A longer list makes that room again past itself.
template <bool kWrite>
inline bool sink_batch(IdSink& sink, uint64_t k) {
  return !kWrite || sink_room(sink, sink.total + (k + 1) * kIdsReadable);
}

// A list of at most kIdsReadable ids (kIdsReadable readable at from).
template <bool kWrite>
inline void sink_short(IdSink& sink, const uint32_t* from, uint64_t count) {
  if (kWrite) memcpy(sink.ids + sink.total, from, kIdsReadable * sizeof(uint32_t));
  sink.total += count;
}

template <bool kWrite>
inline bool sink_put(IdSink& sink, const uint32_t* from, uint64_t count) {
  if (count <= kIdsReadable) {
    sink_short<kWrite>(sink, from, count);
    return true;
  }
  if (kWrite) {
    if (!sink_room(sink, sink.total + count + (kBatchMax + 1) * kIdsReadable)) return false;
    memcpy(sink.ids + sink.total, from, count * sizeof(uint32_t));
  }
  sink.total += count;
  return true;
}

// With a limit (kLimit): false, and over set, once the ids handed on pass it.
template <bool kLimit>
inline bool sink_within(IdSink& sink) {
  if (!kLimit || sink.total <= sink.limit) return true;
  sink.over = true;
  return false;
}

// With a limit: false, and over set, when a piece of n bytes must pass it. No
// token is longer than `longest` bytes, so such a piece has at least
// (n - 1) / longest + 1 ids: a piece that long is over without being encoded,
// and any other is encoded whole and its exact count decides, at a cost of at
// most `longest` bytes per id of what is left under the limit.
template <bool kLimit>
inline bool sink_may_take(IdSink& sink, uint64_t n) {
  if (!kLimit || sink.longest == 0 || (n - 1) / sink.longest < sink.limit - sink.total) {
    return true;
  }
  sink.over = true;
  return false;
}

// Puts the ids of each piece of the text, in order, into *out (written when
// kWrite, else counted; with kLimit only until they pass its limit); false
// when memory ran out, the poll hook asked to stop or the limit was passed
// (*out then holds the pieces handed on so far). The keys of a whole batch
// of pieces are made and their slots fetched before the pieces of the batch
// before are looked up.
template <bool kWrite, bool kLimit>
[[gnu::always_inline]] inline bool text_pieces_into(const EncodingHandle* handle,
                                                    const uint8_t* text, uint64_t text_len,
                                                    EncodingCaches* caches, Poller* poller,
                                                    IdSink& sink) {
  const BpeModel* model = handle->model;
  // Two batches in flight.
  if (text_len == 0) return true;
  PieceBatch batches[2];
  uint64_t pos = 0;
  uint32_t cur = 0;
  batch_make(&batches[cur], handle, text, text_len, pos, table_view(&caches->pieces),
             &caches->long_pieces);
  if (batches[cur].k == 0) return poller->pattern_limit(batches[cur].ends[0]);
  while (batches[cur].k > 0) {
    PieceBatch& now = batches[cur];
    PieceBatch& next = batches[cur ^ 1];
    const uint64_t after = now.ends[now.k - 1];
    if (!poller->keep_going(text + now.start) || !sink_batch<kWrite>(sink, now.k)) return false;
    next.k = 0;
    if (now.table != caches->pieces.slots && caches->pieces.slots != nullptr) {
      batch_refind(&now, 0, table_view(&caches->pieces));
    }
    if (after < text_len) {
      batch_make(&next, handle, text, text_len, after, table_view(&caches->pieces),
                 &caches->long_pieces);
      if (next.k == 0) return poller->pattern_limit(next.ends[0]);
    }
    uint64_t s = now.start;
    const uint32_t k = now.k;  // a local: writes of ids may alias it
    for (uint32_t i = 0; i < k; ++i) {
      const BatchPiece& q = now.pieces[i];
      if (q.len <= kCachedPieceBytes && piece_cache_holds(q.home, q.head, q.len) &&
          (!kWrite || q.home->count <= kCachedPieceIds)) {
        sink_short<kWrite>(sink, q.home->ids, q.home->count);
        if (!sink_within<kLimit>(sink)) return false;
      } else if (q.len != kGapLen) {
        PieceIds ids;
        if (!sink_may_take<kLimit>(sink, q.len) ||
            !batch_piece_ids(model, text + s, q, caches, &ids) ||
            !sink_put<kWrite>(sink, ids.ids, ids.count) || !sink_within<kLimit>(sink)) {
          return false;
        }
        if (now.table != caches->pieces.slots) {
          // The table grew: the slots found so far point into the old one.
          const TableView table = table_view(&caches->pieces);
          batch_refind(&now, i + 1, table);
          batch_refind(&next, 0, table);
        }
      }
      s = now.ends[i];
    }
    cur ^= 1;
  }
  return true;
}

template <bool kWrite, bool kLimit = false>
bool text_pieces(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                 EncodingCaches* caches, Poller* poller, IdSink* out) {
  IdSink sink = *out;
  const bool ok = text_pieces_into<kWrite, kLimit>(handle, text, text_len, caches, poller, sink);
  *out = sink;
  return ok;
}

}  // namespace

namespace {

// The ids of the text into a heap array, or into the thread's buffer while
// they fit when `lend` (the call then holds the thread's caches).
Status encode_ids(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                  bool lend, LentIds* out, const Poll* poll, uint64_t* fault_at) {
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
    ids = ids_alloc(room);
    if (ids == nullptr) return Status::kNoMemory;
  }
  Poller poller(poll, text, handle->splitter);
  IdSink sink{ids, 0, room, lent};
  const bool ok = text_pieces<true>(handle, text, text_len, call.caches, &poller, &sink);
  ids = sink.ids;
  lent = sink.lent;
  const uint64_t total = sink.total;
  if (!ok) {
    if (!lent) free(ids);
    return poller.failure(fault_at);
  }
  out->ids = ids;
  out->count = total;
  out->owned = lent ? nullptr : ids;
  return Status::kOk;
}

}  // namespace

Status text_encode(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                   TokenIds* out, const Poll* poll, uint64_t* fault_at) {
  *out = TokenIds{};
  LentIds ids;
  const Status status = encode_ids(handle, text, text_len, false, &ids, poll, fault_at);
  if (status == Status::kOk) *out = TokenIds{ids.owned, ids.count};
  return status;
}

Status text_encode_into_lent(const EncodingHandle* handle, const uint8_t* text,
                             uint64_t text_len, LentIds* out, const Poll* poll,
                             uint64_t* fault_at) {
  return encode_ids(handle, text, text_len, true, out, poll, fault_at);
}

Status text_encode_append(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                          IdBuffer* buffer, const Poll* poll, const BatchCaches* batch,
                          uint64_t* fault_at) {
  if (buffer->room == 0) {
    uint64_t room = kInitialIds;
    while (room < text_len / 4 && room < (uint64_t{1} << 40)) room *= 2;
    uint32_t* ids = ids_alloc(room);
    if (ids == nullptr) return Status::kNoMemory;
    free(buffer->ids);
    *buffer = IdBuffer{ids, 0, room};
  }
  CallCaches call(handle->model, text_len, batch);
  Poller poller(poll, text, handle->splitter);
  IdSink sink{buffer->ids, buffer->count, buffer->room, false};
  const bool ok = text_pieces<true>(handle, text, text_len, call.caches, &poller, &sink);
  buffer->ids = sink.ids;
  buffer->room = sink.room;
  if (!ok) return poller.failure(fault_at);
  buffer->count = sink.total;
  return Status::kOk;
}

Status text_count(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                  uint64_t* count, const Poll* poll, uint64_t* fault_at) {
  uint64_t total = 0;
  CallCaches call(handle->model, text_len);
  Poller poller(poll, text, handle->splitter);
  IdSink sink{nullptr, 0, 0, false};
  const bool ok = text_pieces<false>(handle, text, text_len, call.caches, &poller, &sink);
  total = sink.total;
  if (!ok) return poller.failure(fault_at);
  *count = total;
  return Status::kOk;
}

Status text_count_till_limit(const EncodingHandle* handle, const uint8_t* text,
                             uint64_t text_len, uint64_t limit, uint64_t* count,
                             const Poll* poll, uint64_t* fault_at) {
  // Sized for what the count is likely to read, not the whole text.
  const uint64_t likely = limit < text_len / 4 ? limit * 4 : text_len;
  CallCaches call(handle->model, likely);
  Poller poller(poll, text, handle->splitter);
  IdSink sink{nullptr, 0, 0, false};
  sink.limit = limit;
  // A model whose pieces may shrink to fewer ids (units dropped) has no bound.
  const PairMerges* merges = handle->model->pair_merges;
  sink.longest = merges != nullptr && pair_merges_may_shrink(merges)
                     ? 0
                     : longest_token_bytes(handle->model);
  const bool ok = text_pieces<false, true>(handle, text, text_len, call.caches, &poller, &sink);
  if (sink.over) return Status::kOverLimit;
  if (!ok) return poller.failure(fault_at);
  *count = sink.total;
  return Status::kOk;
}

Status text_split(const Splitter& splitter, const uint8_t* text, uint64_t text_len,
                  PieceCallback on_piece, void* context, bool keep_gaps, uint64_t* fault_at) {
  uint64_t ends[kBatchRoom];
  uint64_t pos = 0;
  while (pos < text_len) {
    const uint32_t k = splitter.batch(splitter.state, text, text_len, pos, ends);
    assert(k <= kBatchMax);
    if (k == 0) {
      if (fault_at != nullptr) *fault_at = ends[0];
      return Status::kPatternLimit;
    }
    for (uint32_t i = 0; i < k; ++i) {
      const uint64_t end = ends[i] & ~kGapEnd;
      const bool gap = (ends[i] & kGapEnd) != 0 && !keep_gaps;
      if (!gap && !on_piece(context, text + pos, end - pos)) {
        return Status::kInterrupted;
      }
      pos = end;
    }
  }
  return Status::kOk;
}

}  // namespace quillon
