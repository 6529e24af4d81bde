#include "tokenize/piece_driver.h"

#include <cstdlib>
#include <cstring>

#include "engine/backtracking_encoder.h"
#include "engine/merge_encoder.h"
#include "tokenize/piece_cache.h"
#include "pretokenize/piece_loop.h"

namespace quillon {

namespace {

constexpr uint64_t kInitialIds = 256;

constexpr uint64_t kPairMemoMinText = 32 << 10;

// The buffers of one call: its own, freed on every way out, or those of a
// LentScratch, which outlive it.
struct ScratchHolder {
  EncodeScratch own_scratch{};
  PieceCache own_cache{};
  PairMemo own_memo{};
  EncodeScratch* scratch = &own_scratch;
  PieceCache* cache = &own_cache;
  PairMemo* memo = &own_memo;
  // The long pieces of this call's text (which `text` starts), made at the
  // first one; always the call's own, as it points into the text.
  LongPieceSlot* long_pieces = nullptr;
  uint32_t long_mask = 0;
  const uint8_t* text = nullptr;
  uint64_t text_len = 0;
  ~ScratchHolder() {
    free(own_scratch.tokens);
    free(own_scratch.viable);
    piece_cache_free(&own_cache);
    pair_memo_free(&own_memo);
    free(long_pieces);
  }
  // The piece cache pays from a few hundred bytes on (its table grows with
  // the text); the pair memo's fixed 128 KiB only over longer texts.
  void init(const BpeModel* model, const uint8_t* text_start, uint64_t length) {
    text = text_start;
    text_len = length;
    piece_cache_init(&own_cache, length);
    if (length >= kPairMemoMinText) pair_memo_init(&own_memo, model);
  }
  // As init, with the buffers of `lent` (when given) made ready for this
  // handle. Its tables are sized as for one text as long as all the texts it
  // has served: they pay over a series of texts however short each is, and a
  // few short texts cost no more than one.
  void init_lent(const EncodingHandle* handle, const uint8_t* text_start, uint64_t length,
                 LentScratch* lent) {
    if (lent == nullptr) {
      init(handle->model, text_start, length);
      return;
    }
    text = text_start;
    text_len = length;
    if (lent->handle != handle) {
      piece_cache_clear(&lent->cache);
      pair_memo_clear(&lent->memo);
      lent->handle = handle;
    }
    lent->bytes_seen += length < UINT64_MAX - lent->bytes_seen ? length : 0;
    if (piece_cache_capacity(&lent->cache) < piece_cache_capacity_for(lent->bytes_seen)) {
      // Starting over empty: this happens a few times in a long series.
      piece_cache_free(&lent->cache);
      piece_cache_init(&lent->cache, lent->bytes_seen);
    }
    if (lent->memo.slots == nullptr && lent->bytes_seen >= kPairMemoMinText) {
      pair_memo_init(&lent->memo, handle->model);
    }
    scratch = &lent->scratch;
    memo = &lent->memo;
    if (lent->cache.slots != nullptr) {
      cache = &lent->cache;
    } else {
      piece_cache_init(&own_cache, text_len);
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

// Sets up the run of one piece (n > 0) over the scratch. Its first candidate
// is the longest token at 0; when that is the whole piece, the run would push
// it and end at once, so *whole is set and the run need not be stepped. One
// walk of the automaton answers most pieces of prose and code this way.
inline bool start_piece(const BpeModel* model, const uint8_t* p, uint64_t n,
                        EncodeScratch* scratch, EncodeRun* run, bool* whole) {
  if (!run_init_scratch(run, model, p, n, scratch)) return false;
  *whole = token_len(model, run->next_token) == n;
  return true;
}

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

// Encodes one piece; false on exhausted memory. Kept out of line: the
// callers' loops stay small and need no saved registers for the cache hits
// that answer most pieces.
[[gnu::noinline]] bool encode_piece(const BpeModel* model, const uint8_t* p, uint64_t n,
                         EncodeScratch* scratch, PairMemo* memo, PieceIds* out) {
  if (model->plain_merge || model->whole_tokens != nullptr) {
    bool done = false;
    if (!encode_piece_exact(model, p, n, scratch, out, &done)) return false;
    if (done) return true;
  }
  EncodeRun run;
  bool whole;
  if (!start_piece(model, p, n, scratch, &run, &whole)) return false;
  if (whole) {
    out->one[0] = run.next_token;
    out->ids = out->one;
    out->count = 1;
    return true;
  }
  run_finish(&run, UINT64_MAX, memo);
  run_return_scratch(&run, scratch);
  if (run.out_of_memory) return false;
  out->ids = run.tokens;
  out->count = run.count;
  return true;
}

// The call's table of long pieces, made at its first use with one slot per
// 256 bytes of text (64 to 8192); null when it cannot be had.
LongPieceSlot* long_piece_table(ScratchHolder* holder) {
  if (holder->long_pieces == nullptr) {
    uint64_t slots = 64;
    while (slots < 8192 && slots * 256 < holder->text_len) slots *= 2;
    // Aligned as the slot type asks, each slot on a cache line of its own.
    const size_t bytes = slots * sizeof(LongPieceSlot);
    holder->long_pieces =
        static_cast<LongPieceSlot*>(aligned_alloc(alignof(LongPieceSlot), bytes));
    if (holder->long_pieces != nullptr) memset(holder->long_pieces, 0, bytes);
    holder->long_mask = static_cast<uint32_t>(slots - 1);
  }
  return holder->long_pieces;
}

// encode_piece of a piece that the piece cache does not hold: through the
// table of long pieces when it is long enough for it, then stored in the
// piece cache's `set` (null for a piece too long for it) when its ids fit
// there, else in the table of long pieces.
[[gnu::noinline]] bool encode_piece_missed(const BpeModel* model, const uint8_t* p,
                                           uint64_t n, ScratchHolder* holder,
                                           PieceCacheSlot* set, const PieceKey* key,
                                           PieceIds* out) {
  LongPieceSlot* table = n >= kLongPieceMinBytes && n <= UINT32_MAX ? long_piece_table(holder)
                                                                    : nullptr;
  LongPieceSlot* slot = nullptr;
  uint64_t hash = 0;
  if (table != nullptr) {
    hash = long_piece_hash(p, n);
    slot = &table[hash & holder->long_mask];
    if (slot->hash == hash && slot->len == n &&
        memcmp(holder->text + slot->offset, p, n) == 0) {
      out->ids = slot->ids;
      out->count = slot->count;
      return true;
    }
  }
  if (!encode_piece(model, p, n, holder->scratch, holder->memo, out)) return false;
  if (set != nullptr && out->count <= kCachedPieceIds) {
    piece_cache_store(set, *key, out->ids, out->count);
  } else if (slot != nullptr && out->count <= kLongPieceIds) {
    slot->hash = hash;
    slot->offset = static_cast<uint64_t>(p - holder->text);
    slot->len = static_cast<uint32_t>(n);
    slot->count = static_cast<uint32_t>(out->count);
    memcpy(slot->ids, out->ids, out->count * sizeof(uint32_t));
  }
  return true;
}

// encode_piece through the call's piece caches; the piece lies in a text that
// ends at text_end. Texts too short for a piece cache get no table of long
// pieces either.
inline bool encode_piece_cached(const BpeModel* model, const uint8_t* p, uint64_t n,
                                const uint8_t* text_end, ScratchHolder* holder,
                                PieceIds* out) {
  if (holder->cache->slots == nullptr) {
    return encode_piece(model, p, n, holder->scratch, holder->memo, out);
  }
  if (n > kCachedPieceBytes) return encode_piece_missed(model, p, n, holder, nullptr, nullptr, out);
  const PieceKey key = piece_key(p, n, text_end);
  PieceCacheSlot* set = piece_cache_set(holder->cache, key);
  if (const PieceCacheSlot* slot = piece_cache_find(set, key)) {
    out->ids = slot->ids;
    out->count = slot->count;
    return true;
  }
  return encode_piece_missed(model, p, n, holder, set, &key, out);
}

}  // namespace

void lent_scratch_free(LentScratch* lent) {
  free(lent->scratch.tokens);
  free(lent->scratch.viable);
  piece_cache_free(&lent->cache);
  pair_memo_free(&lent->memo);
  *lent = LentScratch{};
}

namespace {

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

}  // namespace

Status text_encode(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                   TokenIds* out, const Poll* poll) {
  return text_encode_lent(handle, text, text_len, out, nullptr, poll);
}

Status text_encode_lent(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                        TokenIds* out, LentScratch* lent, const Poll* poll) {
  *out = TokenIds{};
  // Text runs at about four bytes a token or more; reserving that much up front
  // saves the copies of growing a long text's array step by step (pages that
  // are never written cost nothing). Denser texts still grow by doubling.
  uint64_t room = kInitialIds;
  while (room < text_len / 4 && room < (uint64_t{1} << 40)) room *= 2;
  uint32_t* ids = static_cast<uint32_t*>(malloc(room * sizeof(uint32_t)));
  if (ids == nullptr) return Status::kNoMemory;
  uint64_t total = 0;
  const BpeModel* model = handle->model;
  ScratchHolder holder;
  holder.init_lent(handle, text, text_len, lent);
  Poller poller(poll, text);
  const bool ok = piece_loop(
      handle->split, text, text_len, [&](const uint8_t* p, uint64_t n) {
        if (!poller.keep_going(p)) return false;
        PieceIds piece;
        if (!encode_piece_cached(model, p, n, text + text_len, &holder, &piece)) return false;
        // Room for kIdsReadable more than the piece needs: short pieces
        // are copied whole-block, without a branch on their length.
        const uint64_t need = total + piece.count + kIdsReadable;
        if (need > room) {
          uint64_t grown = room;
          while (grown < need) grown *= 2;
          uint32_t* moved =
              static_cast<uint32_t*>(realloc(ids, grown * sizeof(uint32_t)));
          if (moved == nullptr) return false;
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
    free(ids);
    return poller.failure();
  }
  out->ids = ids;
  out->count = total;
  return Status::kOk;
}

Status text_count(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                  uint64_t* count, const Poll* poll) {
  uint64_t total = 0;
  const BpeModel* model = handle->model;
  ScratchHolder holder;
  holder.init(model, text, text_len);
  Poller poller(poll, text);
  const bool ok = piece_loop(
      handle->split, text, text_len, [&](const uint8_t* p, uint64_t n) {
        if (!poller.keep_going(p)) return false;
        PieceIds piece;
        if (!encode_piece_cached(model, p, n, text + text_len, &holder, &piece)) return false;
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
  bool oom = false;
  ScratchHolder holder;
  const BpeModel* model = handle->model;
  Poller poller(poll, text);
  piece_loop(handle->split, text, text_len, [&](const uint8_t* p, uint64_t n) {
    if (!poller.keep_going(p)) return false;
    // total <= limit here: a piece that passes the limit ends the loop.
    const uint64_t budget = limit - total;
    if (model->plain_merge || model->whole_tokens != nullptr) {
      PieceIds piece;
      oom = !encode_piece(model, p, n, holder.scratch, holder.memo, &piece);
      over = !oom && piece.count > budget;
      total += oom || over ? 0 : piece.count;
      return !oom && !over;
    }
    EncodeRun run;
    bool whole;
    if (!start_piece(model, p, n, holder.scratch, &run, &whole)) {
      oom = true;
      return false;
    }
    uint64_t c = 1;
    bool gave_up = false;
    if (!whole) {
      // Counts to the budget as bytes_count_till_limit does, over the
      // scratch: gives up once the stack holds more than budget + 10 tokens.
      gave_up = !run_finish(&run, budget > UINT64_MAX - 10 ? UINT64_MAX : budget + 10);
      run_return_scratch(&run, holder.scratch);
      if (run.out_of_memory) {
        oom = true;
        return false;
      }
      c = run.count;
    }
    if (gave_up || c > budget) {
      over = true;
      return false;
    }
    total += c;
    return true;
  });
  if (poller.stopped) return Status::kInterrupted;
  if (oom) return Status::kNoMemory;
  if (over) return Status::kOverLimit;
  *count = total;
  return Status::kOk;
}

}  // namespace quillon
