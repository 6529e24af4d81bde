// The one way the core reports how a call ended. Results go through out
// parameters; a call that does not end in kOk leaves them as its header says
// (usually untouched or empty).
#pragma once

#include <cstdint>

namespace quillon {

enum class Status : uint8_t {
  kOk = 0,
  kNoMemory,     // an allocation failed; nothing is leaked
  kOverLimit,    // a count passed the caller's limit
  kBadId,        // an id names no token
  kBadInput,     // input the call does not accept (a damaged file, a refused table)
  kInterrupted,  // the caller's poll hook asked to stop
  kPatternLimit, // a splitter's pattern passed its backtracking limits
};

}  // namespace quillon
