// Backtracking encoder: the byte-pair encoding of one byte string without
// merging pairs step by step. A stack of tokens covers a prefix; at each
// position the longest token is tried first, then its shorter prefixes, and a
// candidate is pushed when can_follow accepts it after the top token and its
// end is not a known dead end. Where nothing fits, the position is marked dead
// and the top token is popped.
#pragma once

#include "engine/bpe_model.h"
#include "engine/pair_memo.h"

namespace quillon {

struct EncodeRun {
  const BpeModel* model;
  const uint8_t* data;
  uint64_t len;
  uint32_t* tokens;  // the stack; entries [0, count) in use
  uint64_t capacity;
  uint64_t count;
  uint32_t next_token;  // candidate for the next step; kNoToken when over
  uint64_t pos;         // bytes covered by the stack
  uint64_t* viable;     // bit p set: position p is not known to be a dead end
  uint64_t viable_words;
  bool out_of_memory;  // the stack could not grow; the run then ends
};

// Buffers lent from run to run. Create zeroed; free both buffers when done.
struct EncodeScratch {
  uint32_t* tokens;
  uint64_t capacity;
  uint64_t* viable;
  uint64_t viable_words;
};

// Sets up a run with buffers of its own (initial_capacity 0 = len / 3 + 16).
// False when memory runs out (nothing is then left allocated).
bool run_init(EncodeRun* run, const BpeModel* model, const uint8_t* data,
              uint64_t len, uint64_t initial_capacity);

// Sets up a run over buffers lent by `scratch`, growing them as needed.
// False when memory runs out (the scratch keeps what it had).
bool run_init_scratch(EncodeRun* run, const BpeModel* model,
                      const uint8_t* data, uint64_t len,
                      EncodeScratch* scratch);

// Stores the run's (possibly moved) buffers back into the scratch.
inline void run_return_scratch(const EncodeRun* run, EncodeScratch* scratch) {
  scratch->tokens = run->tokens;
  scratch->capacity = run->capacity;
  scratch->viable = run->viable;
  scratch->viable_words = run->viable_words;
}

// Steps the run until it is over (each step as the class comment says;
// tests/native/support/reference_step.h takes one at a time), with the state
// in registers. With `give_up`, stops early and gives false as soon as
// a step that leaves the run going leaves more than `give_up` tokens on the
// stack (the test of bytes_count_till_limit, with limit + 10); the run can
// then be stepped on. True when the run is over; see out_of_memory. With a
// `memo`, the pair tests go through it (same answers, fewer table probes).
bool run_finish(EncodeRun* run, uint64_t give_up = UINT64_MAX,
                PairMemo* memo = nullptr);

// The out_of_memory flags below are only ever set to true: start them false.

// Ids of the whole byte string in a new array (null for no ids); the caller
// frees it. On exhausted memory gives null and sets *out_of_memory.
uint32_t* bytes_encode(const BpeModel* model, const uint8_t* data, uint64_t len,
                       uint64_t* count_out, bool* out_of_memory = nullptr);

// Number of ids of the whole byte string; 0 on exhausted memory.
uint64_t bytes_count(const BpeModel* model, const uint8_t* data, uint64_t len,
                     bool* out_of_memory = nullptr);

// Number of ids when it is at most `limit`, else UINT64_MAX (also on
// exhausted memory). Reserves nothing in proportion to the limit: the count
// never exceeds len, so the stack starts at min(limit, len) + 16 entries, and
// limit + 10 saturates.
uint64_t bytes_count_till_limit(const BpeModel* model, const uint8_t* data,
                                uint64_t len, uint64_t limit,
                                bool* out_of_memory = nullptr);

}  // namespace quillon
