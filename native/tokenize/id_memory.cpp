#include "tokenize/id_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace quillon {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// Smaller arrays mostly lie in memory the allocator has used before.
constexpr uint64_t kAdvisedBytes = uint64_t{4} << 20;

// Advises the huge pages that lie wholly within the block: the advice covers
// whole pages of the mapping, and the block's first and last bytes may share
// a page with other blocks.
uint32_t* advise_huge_pages(uint32_t* block, uint64_t bytes) {
  if (block == nullptr || bytes < kAdvisedBytes) return block;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  return block;
}

}  // namespace

uint32_t* ids_alloc(uint64_t room) {
  const uint64_t bytes = room * sizeof(uint32_t);
  return advise_huge_pages(static_cast<uint32_t*>(malloc(bytes)), bytes);
}

uint32_t* ids_realloc(uint32_t* ids, uint64_t room) {
  const uint64_t bytes = room * sizeof(uint32_t);
  return advise_huge_pages(static_cast<uint32_t*>(realloc(ids, bytes)), bytes);
}

}  // namespace quillon
