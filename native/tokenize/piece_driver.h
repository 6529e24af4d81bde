// The piece driver: how a text becomes ids.
//
// A text becomes pieces, and pieces become ids:
//
//   1. The encoding's Splitter (pretokenize/splitter.h) cuts the text into
//      pieces, a batch of up to kBatchMax at a time: "Hello world!" becomes
//      "Hello", " world", "!" for cl100k_base. The built-in encodings use
//      hand-written scanners (on SIMD block cutters where the processor has
//      them); run-time patterns a regular-expression engine. Text that no
//      alternative of a pattern matches is a gap and gives no ids.
//   2. Each piece is looked up in the calling thread's caches of pieces
//      (tokenize/thread_caches.h), which outlive the call; a piece seen
//      before gives its ids at once.
//   3. A piece not found is a token itself, or is encoded on its own by the
//      engine (engine/backtracking_encoder.h, or pair by pair for a short
//      piece) and stored in the caches.
//   4. The ids of the pieces, in order, are the ids of the text.
//
// Example, with a handle from encodings/handles.h:
//
//   const EncodingHandle* h = nullptr;
//   if (builtin_handle(Encoding::kCl100kBase, nullptr, &h) != Status::kOk) return;
//   const char text[] = "Hello world!";
//   TokenIds ids;
//   if (text_encode(h, reinterpret_cast<const uint8_t*>(text), 12, &ids) == Status::kOk) {
//     // ids.ids[0..ids.count) == {9906, 1917, 0}
//     free(ids.ids);
//   }
//
// Every call is safe from any number of threads at once; none touches Python.
// A call on an encoding whose pattern runs on the backtracking engine ends in
// kPatternLimit, with no ids, when a search passes the engine's limits; the
// byte offset where it started goes to *fault_at (when not null).
#pragma once

#include <cstdint>

#include "engine/status.h"
#include "tokenize/encoding_handle.h"
#include "tokenize/piece_cache.h"

namespace quillon {

// Asked between pieces about every kPollBytes of text, so that a long call
// can be stopped (a signal arrived): returning false ends the call with
// Status::kInterrupted. At 15-50 MiB/s, 1 MiB answers Ctrl-C within 0.1 s.
struct Poll {
  bool (*keep_going)(void* context);
  void* context;
};
inline constexpr uint64_t kPollBytes = uint64_t{1} << 20;

// Ids in a heap array that the caller frees with free(); the array has room
// for at least kIdsReadable more than `count`.
struct TokenIds {
  uint32_t* ids;
  uint64_t count;
};

// Calls on_piece(context, bytes, length) for each piece of the text, in
// order, gaps left out unless `keep_gaps` (as EncodingHandle::keep_gaps);
// kOk, or kInterrupted once on_piece gives false.
using PieceCallback = bool (*)(void* context, const uint8_t* piece, uint64_t length);
Status text_split(const Splitter& splitter, const uint8_t* text, uint64_t text_len,
                  PieceCallback on_piece, void* context, bool keep_gaps = false,
                  uint64_t* fault_at = nullptr);

// The ids of the whole text into *out (left empty unless kOk). Gives kOk,
// kNoMemory or kInterrupted. `poll` may be null.
Status text_encode(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                   TokenIds* out, const Poll* poll = nullptr, uint64_t* fault_at = nullptr);

// Ids that may lie in a buffer of the calling thread's: `ids` stays valid
// until the thread's next call of the driver; `owned` is null or a heap
// array (holding the ids) that the caller frees with free().
struct LentIds {
  const uint32_t* ids;
  uint64_t count;
  uint32_t* owned;
};

// text_encode without an allocation for a short text: its ids in the
// thread's buffer, for a caller that copies them out at once. Long texts, and
// calls made from within a call, get a heap array.
Status text_encode_into_lent(const EncodingHandle* handle, const uint8_t* text,
                             uint64_t text_len, LentIds* out, const Poll* poll = nullptr,
                             uint64_t* fault_at = nullptr);

// A growing heap array of ids: `count` of `room` entries in use (ids null
// when room is 0); the owner frees ids with free().
struct IdBuffer {
  uint32_t* ids;
  uint64_t count;
  uint64_t room;
};

struct SharedPieces;

// What a text of a batch tells the caches about its batch: the table of
// pieces the pool's threads share (null when one thread runs the batch), and
// the bytes of all its texts.
struct BatchCaches {
  SharedPieces* shared;
  uint64_t text_bytes;
  // Never the same for two batches of the process: a thread copies what the
  // shared table holds (shared_pieces_warm) at its first text of a batch.
  uint64_t serial;
};

// Appends the ids of the text to *buffer, which grows as needed (kIdsReadable
// entries past count may be read). Gives kOk, kNoMemory or kInterrupted; on
// failure the buffer keeps the ids it had (it may have moved). `batch`: for a
// text of a batch (or null).
Status text_encode_append(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                          IdBuffer* buffer, const Poll* poll = nullptr,
                          const BatchCaches* batch = nullptr, uint64_t* fault_at = nullptr);

// The number of tokens of the text into *count. Gives kOk, kNoMemory or
// kInterrupted.
Status text_count(const EncodingHandle* handle, const uint8_t* text, uint64_t text_len,
                  uint64_t* count, const Poll* poll = nullptr, uint64_t* fault_at = nullptr);

// The number of tokens into *count when it is at most `limit`; kOverLimit
// (and *count untouched) exactly when it is more: the count stops early, at
// the first piece that takes it past the limit. Also kNoMemory or
// kInterrupted.
Status text_count_till_limit(const EncodingHandle* handle, const uint8_t* text,
                             uint64_t text_len, uint64_t limit, uint64_t* count,
                             const Poll* poll = nullptr, uint64_t* fault_at = nullptr);

}  // namespace quillon
