/*
 * Numbers models from one process-wide atomic counter.
 */
#include "engine/model_extras.h"

#include <atomic>

namespace quillon {

namespace {
std::atomic<uint64_t> g_next_serial{1};
}  // namespace

void model_derive_extras(BpeModel* model) {
  // Relaxed order suffices, since fetch_add alone keeps the numbers distinct.
  model->serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quillon
