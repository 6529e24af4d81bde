#include "reference_step.h"

#include <cstdlib>

#include "engine/merge_tables.h"
#include "engine/prefix_automaton.h"

namespace quillon::test {
namespace {

// Doubles the stack, as the encoder does; false when it cannot grow.
bool grow(EncodeRun* run) {
  const uint64_t capacity = run->capacity == 0 ? 16 : run->capacity * 2;
  if (capacity < run->capacity || capacity > SIZE_MAX / sizeof(uint32_t)) return false;
  auto* tokens = static_cast<uint32_t*>(realloc(run->tokens, capacity * sizeof(uint32_t)));
  if (tokens == nullptr) return false;
  run->tokens = tokens;
  run->capacity = capacity;
  return true;
}

}  // namespace

uint32_t reference_step(EncodeRun* run) {
  uint32_t t = run->next_token;
  if (t == kNoToken) return kNoToken;
  const BpeModel* model = run->model;
  const uint32_t* starts = model->token_starts;
  const int32_t* shorter_prefix = model->shorter_prefix;
  uint64_t* viable = run->viable;
  const uint64_t count = run->count;
  const uint64_t pos = run->pos;
  const uint32_t last = count == 0 ? kNoToken : run->tokens[count - 1];

  // Candidates at pos: the longest token, then each shorter prefix token.
  do {
    const uint64_t end = pos + (starts[t + 1] - starts[t]);
    if (((viable[end >> 6] >> (end & 63)) & 1) != 0 &&
        (last == kNoToken || can_follow(model, last, t))) {
      if (count == run->capacity && !grow(run)) {
        run->out_of_memory = true;
        run->next_token = kNoToken;
        return kNoToken;
      }
      run->tokens[count] = t;
      run->count = count + 1;
      run->pos = end;
      const uint32_t next =
          end == run->len ? kNoToken : longest_token_at(model, run->data + end, run->len - end);
      run->next_token = next;
      return next;
    }
    t = static_cast<uint32_t>(shorter_prefix[t]);
  } while (t != kNoToken);

  // Nothing fits: pos is a dead end; back up over the top token.
  viable[pos >> 6] &= ~(uint64_t{1} << (pos & 63));
  if (count == 0) {
    run->next_token = kNoToken;
    return kNoToken;
  }
  const uint32_t top = run->tokens[count - 1];
  run->count = count - 1;
  run->pos = pos - (starts[top + 1] - starts[top]);
  run->next_token = top;
  return top;
}

}  // namespace quillon::test
