// One step of the backtracking encoder at a time, for tests: what run_finish
// does in one loop, said plainly, so that the two can be compared step by step.
#pragma once

#include <cstdint>

#include "engine/backtracking_encoder.h"

namespace quillon::test {

// One step of a run set up by run_init: the longest token at pos, or the
// longest of its shorter prefixes, that can follow the top token and does not
// end at a dead end is pushed; if none fits, pos is marked dead and the top
// token is popped. Gives the new next_token, kNoToken when the run is over
// (out_of_memory set when the stack could not grow).
uint32_t reference_step(EncodeRun* run);

}  // namespace quillon::test
