/*
 * Turns a byte string into token ids with a stack that run_finish pushes to and pops from, and
 * offers wrappers that return the ids, their number, or their number up to a limit. A run is
 * prepared by run_init, with buffers of its own, or by run_init_scratch, with lent ones; both end
 * in start_run, which picks the first candidate. run_finish then works on local copies of the
 * run's state and writes them back when it stops, so a run that stopped early can be continued.
 * Failure to grow the stack ends a run like completion does, so callers must read out_of_memory
 * before they use the count.
 */
#include "engine/backtracking_encoder.h"

#include <cstdlib>
#include <cstring>

#include "engine/merge_tables.h"
#include "engine/prefix_automaton.h"

namespace quillon {
namespace {

// Tests before adding, so the sum never wraps: a limit of UINT64_MAX plus 10 stays UINT64_MAX, and
// no count can exceed that.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Words of the dead-end bitfield: bit len must exist, so len / 64 + 1.
inline uint64_t viable_words_for(uint64_t len) { return len / 64 + 1; }

inline uint32_t* alloc_tokens(uint64_t entries) {
  // A product that wrapped would yield a block shorter than the capacity recorded for it.
  if (entries > SIZE_MAX / sizeof(uint32_t)) return nullptr;
  return static_cast<uint32_t*>(malloc(entries * sizeof(uint32_t)));
}

// Leaves the buffers to the caller. Empty input gets kNoToken, on which run_finish returns at
// once.
inline void start_run(EncodeRun* run, const BpeModel* model,
                      const uint8_t* data, uint64_t len) {
  run->model = model;
  run->data = data;
  run->len = len;
  run->count = 0;
  run->pos = 0;
  run->out_of_memory = false;
  run->next_token = len == 0 ? kNoToken : longest_token_at(model, data, len);
}

// Doubles the stack; false when it cannot grow (the stack is then unchanged).
bool grow_stack(EncodeRun* run) {
  // Grows 16, 32, 64 and so on; the first comparison below catches a doubling that wrapped.
  const uint64_t capacity = run->capacity == 0 ? 16 : run->capacity * 2;
  if (capacity < run->capacity || capacity > SIZE_MAX / sizeof(uint32_t)) {
    return false;
  }
  uint32_t* tokens = static_cast<uint32_t*>(
      realloc(run->tokens, capacity * sizeof(uint32_t)));
  if (tokens == nullptr) return false;
  run->tokens = tokens;
  run->capacity = capacity;
  return true;
}

// Only for runs from run_init: after run_init_scratch the scratch still holds these pointers. The
// count and out_of_memory stay readable.
void free_run(EncodeRun* run) {
  free(run->tokens);
  free(run->viable);
  run->tokens = nullptr;
  run->viable = nullptr;
}

}  // namespace

bool run_init(EncodeRun* run, const BpeModel* model, const uint8_t* data,
              uint64_t len, uint64_t initial_capacity) {
  // Guesses one token per three bytes, so 300 bytes start with 116 entries; grow_stack covers
  // denser input.
  const uint64_t capacity = initial_capacity == 0 ? len / 3 + 16 : initial_capacity;
  const uint64_t words = viable_words_for(len);
  uint32_t* tokens = alloc_tokens(capacity);
  uint64_t* viable = static_cast<uint64_t*>(malloc(words * sizeof(uint64_t)));
  if (tokens == nullptr || viable == nullptr) {
    free(tokens);
    free(viable);
    return false;
  }
  // Every position starts as viable; run_finish only clears bits.
  memset(viable, 0xFF, words * sizeof(uint64_t));
  run->tokens = tokens;
  run->capacity = capacity;
  run->viable = viable;
  run->viable_words = words;
  start_run(run, model, data, len);
  return true;
}

bool run_init_scratch(EncodeRun* run, const BpeModel* model,
                      const uint8_t* data, uint64_t len,
                      EncodeScratch* scratch) {
  const uint64_t capacity = len / 3 + 16;
  if (scratch->capacity < capacity) {
    // The old contents need not survive: a fresh buffer avoids the copy.
    uint32_t* tokens = alloc_tokens(capacity);
    if (tokens == nullptr) return false;
    // The old buffer goes only once the new one exists. If the bitfield then cannot grow, the
    // scratch keeps the larger stack.
    free(scratch->tokens);
    scratch->tokens = tokens;
    scratch->capacity = capacity;
  }
  const uint64_t words = viable_words_for(len);
  if (scratch->viable_words < words) {
    uint64_t* viable = static_cast<uint64_t*>(malloc(words * sizeof(uint64_t)));
    if (viable == nullptr) return false;
    free(scratch->viable);
    scratch->viable = viable;
    scratch->viable_words = words;
  }
  // Only the words this run can reach are reset; most pieces need one.
  scratch->viable[0] = ~uint64_t{0};
  // Words beyond these may hold bits of earlier runs, which is harmless because no position
  // exceeds len.
  if (words > 1) memset(scratch->viable + 1, 0xFF, (words - 1) * sizeof(uint64_t));
  // From here grow_stack may move the stack and leave the scratch with a stale pointer, so
  // run_return_scratch must come before the scratch is lent again.
  run->tokens = scratch->tokens;
  run->capacity = scratch->capacity;
  run->viable = scratch->viable;
  // The full size of the lent buffer, not `words`, so that handing it back does not shrink the
  // recorded size.
  run->viable_words = scratch->viable_words;
  start_run(run, model, data, len);
  return true;
}

bool run_finish(EncodeRun* run, uint64_t give_up, PairMemo* memo) {
  uint32_t t = run->next_token;
  if (t == kNoToken) return true;
  const BpeModel* model = run->model;
  const uint32_t* starts = model->token_starts;
  const int32_t* shorter_prefix = model->shorter_prefix;
  const uint8_t* data = run->data;
  const uint64_t len = run->len;
  uint64_t* viable = run->viable;
  uint32_t* tokens = run->tokens;
  uint64_t count = run->count;
  uint64_t pos = run->pos;
  // A continued run already has tokens on its stack, so the top one is read back.
  uint32_t last = count == 0 ? kNoToken : tokens[count - 1];
  uint32_t t_len = starts[t + 1] - starts[t];
  bool over = true;
  // One step per turn, with t as next_token between steps (tests/native/support/
  // reference_step.h says a step plainly).
  for (;;) {
    const uint64_t end = pos + t_len;
    // The dead-end bit is tested first, which spares the pair test. End 70 is bit 6 of word 1.
    if (((viable[end >> 6] >> (end & 63)) & 1) != 0 &&
        (last == kNoToken || can_follow_memo(model, memo, last, t))) {
      if (count == run->capacity) {
        if (!grow_stack(run)) {
          run->out_of_memory = true;
          // kNoToken marks the run as over, so the result is true although the ids are incomplete.
          t = kNoToken;
          break;
        }
        // Growing may have moved the stack, so the local pointer is reloaded.
        tokens = run->tokens;
      }
      tokens[count++] = t;
      pos = end;
      last = t;
      if (end == len) {
        t = kNoToken;
        break;
      }
      t = longest_token_at(model, data + end, len - end);
      if (t == kNoToken) break;
      t_len = starts[t + 1] - starts[t];
      // Tested after the next candidate is known, so the state written back can be continued. A
      // push that reaches len never gets here, so a finished run may hold more than give_up
      // tokens.
      if (count > give_up) {
        over = false;
        break;
      }
      continue;
    }
    // The -1 of a token without a shorter prefix becomes 0xFFFFFFFF, which is kNoToken.
    t = static_cast<uint32_t>(shorter_prefix[t]);
    if (t != kNoToken) {
      t_len = starts[t + 1] - starts[t];
      continue;
    }
    // Nothing fits at pos: mark it and back up over the top token.
    viable[pos >> 6] &= ~(uint64_t{1} << (pos & 63));
    // Position 0 itself is dead: the run ends without ids.
    if (count == 0) break;
    // The popped token is the candidate again, but its end was just marked dead, so the next turn
    // moves on to its shorter prefix. With a 3-byte token popped at pos 5, pos returns to 2 and
    // end 5 is refused. A dead position is never pushed to again, so each is backed out of at most
    // once and the loop ends.
    t = tokens[--count];
    t_len = starts[t + 1] - starts[t];
    pos -= t_len;
    last = count == 0 ? kNoToken : tokens[count - 1];
    // A push beyond give_up has already stopped this call, so this holds only for a run that came
    // in with more tokens.
    if (count > give_up) {
      over = false;
      break;
    }
  }
  run->count = count;
  run->pos = pos;
  run->next_token = t;
  return over;
}

uint32_t* bytes_encode(const BpeModel* model, const uint8_t* data, uint64_t len,
                       uint64_t* count_out, bool* out_of_memory) {
  *count_out = 0;
  if (len == 0) return nullptr;
  EncodeRun run;
  if (!run_init(&run, model, data, len, len / 3 + 16)) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return nullptr;
  }
  run_finish(&run);
  if (run.out_of_memory) {
    free_run(&run);
    if (out_of_memory != nullptr) *out_of_memory = true;
    return nullptr;
  }
  // The stack itself becomes the result, so only the bitfield is freed here.
  free(run.viable);
  *count_out = run.count;
  if (run.count == 0) {
    free(run.tokens);
    return nullptr;
  }
  // Shrinking cannot lose the ids; when realloc declines, the block stays.
  uint32_t* shrunk = static_cast<uint32_t*>(
      realloc(run.tokens, run.count * sizeof(uint32_t)));
  return shrunk != nullptr ? shrunk : run.tokens;
}

uint64_t bytes_count(const BpeModel* model, const uint8_t* data, uint64_t len,
                     bool* out_of_memory) {
  if (len == 0) return 0;
  EncodeRun run;
  if (!run_init(&run, model, data, len, len / 3 + 16)) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return 0;
  }
  run_finish(&run);
  // Frees the buffers only; the flag and count read below lie in the run itself.
  free_run(&run);
  if (run.out_of_memory) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return 0;
  }
  return run.count;
}

uint64_t bytes_count_till_limit(const BpeModel* model, const uint8_t* data,
                                uint64_t len, uint64_t limit,
                                bool* out_of_memory) {
  if (len == 0) return 0;
  // The count never exceeds len, so a stack of min(limit, len) + 16 entries
  // is all the early stop below can ever need.
  const uint64_t capacity = saturating_add(limit < len ? limit : len, 16);
  // The stop comes at limit + 11 tokens, within the capacity: limit 5 on 1000 bytes gives 21
  // entries and a stop at 16.
  const uint64_t give_up = saturating_add(limit, 10);
  EncodeRun run;
  if (!run_init(&run, model, data, len, capacity)) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return UINT64_MAX;
  }
  const bool over = run_finish(&run, give_up);
  free_run(&run);
  if (!over) return UINT64_MAX;
  if (run.out_of_memory) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    return UINT64_MAX;
  }
  // A run can finish slightly above the limit without being stopped: with limit 5, 8 tokens end
  // here as UINT64_MAX.
  return run.count <= limit ? run.count : UINT64_MAX;
}

}  // namespace quillon
