// Backtracking encoder: the byte-pair encoding of one byte string without
// merging pairs step by step. A stack of tokens covers a prefix; at each
// position the longest token is tried first, then its shorter prefixes, and a
// candidate is pushed when can_follow accepts it after the top token and its
// end is not a known dead end. Where nothing fits, the position is marked dead
// and the top token is popped.
#pragma once

#include "engine/bpe_model.h"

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

// One step; gives the new next_token, kNoToken when the run is over.
uint32_t run_step(EncodeRun* run);

// Ids of the whole byte string in a new array (null for no ids); the caller
// frees it. On exhausted memory gives null and sets *out_of_memory.
uint32_t* bytes_encode(const BpeModel* model, const uint8_t* data, uint64_t len,
                       uint64_t* count_out, bool* out_of_memory = nullptr);

uint64_t bytes_count(const BpeModel* model, const uint8_t* data, uint64_t len,
                     bool* out_of_memory = nullptr);

// Number of ids when it is at most `limit`, else UINT64_MAX. Reserves nothing
// in proportion to the limit: the count never exceeds len.
uint64_t bytes_count_till_limit(const BpeModel* model, const uint8_t* data,
                                uint64_t len, uint64_t limit,
                                bool* out_of_memory = nullptr);

}  // namespace quillon
