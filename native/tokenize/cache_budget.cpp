#include "tokenize/cache_budget.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tokenize/thread_caches.h"

namespace quillon {

namespace {

constexpr uint64_t kUnset = UINT64_MAX;
std::atomic<uint64_t> g_budget{kUnset};
std::atomic<uint64_t> g_used{0};

// Tables from this size on are mapped at a huge page's boundary and asked to
// be backed by huge pages: lookups land anywhere in them, and with small
// pages nearly every one would also miss the TLB. Where the system gives no
// huge pages the advice is ignored.
constexpr uint64_t kHugePage = uint64_t{2} << 20;

// Tables from this size on have their pages mapped before use.
constexpr uint64_t kPopulated = 64 << 10;

uint64_t page_bytes() {
  static const uint64_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : uint64_t{4096};
  }();
  return page;
}

uint64_t whole_pages(uint64_t bytes) {
  const uint64_t page = page_bytes();
  return (bytes + page - 1) / page * page;
}

uint64_t budget_at_start() {
  uint64_t bytes;
  const char* set = getenv("QUILLON_CACHE_BUDGET");
  return set != nullptr && cache_budget_parse(set, &bytes) ? bytes : cache_budget_default();
}

bool charge(uint64_t bytes) {
  const uint64_t budget = cache_budget();
  uint64_t used = g_used.load(std::memory_order_relaxed);
  do {
    if (bytes > budget || used > budget - bytes) return false;
  } while (!g_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

// Charges the budget, giving back idle threads' caches when it is full.
bool take(uint64_t bytes) {
  if (charge(bytes)) return true;
  thread_caches_reclaim(bytes);
  return charge(bytes);
}

void give(uint64_t bytes) { g_used.fetch_sub(bytes, std::memory_order_relaxed); }

// Maps the pages of a table before use, writable. Left to fault in as they
// are met, the pages a lookup reads before any store map the zero page, and
// the first store to each must then take the zero page out of every thread's
// TLB: an interrupt to each processor the process runs on, a wait on all of
// them (a tenth of the time of a batch on eight threads, while the tables of
// its workers fill). Where the system cannot, pages still fault in as met.
void populate(void* block, uint64_t bytes) {
#ifdef MADV_POPULATE_WRITE
  madvise(block, bytes, MADV_POPULATE_WRITE);
#else
  (void)block;
  (void)bytes;
#endif
}

void* map_pages(uint64_t bytes) {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void* map_huge(uint64_t bytes) {
  const uint64_t mapped = bytes + kHugePage;
  void* block = map_pages(mapped);
  if (block == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(block, aligned - start);
  const uintptr_t tail = aligned + bytes;
  if (start + mapped > tail) munmap(reinterpret_cast<void*>(tail), start + mapped - tail);
  void* table = reinterpret_cast<void*>(aligned);
  madvise(table, bytes, MADV_HUGEPAGE);
  return table;
}

}  // namespace

uint64_t cache_budget_default() {
  cpu_set_t processors;
  const uint64_t count =
      sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
  const uint64_t scaled = count * kCacheBudgetPerProcessor;
  return scaled > kCacheBudgetLeast ? scaled : kCacheBudgetLeast;
}

bool cache_budget_parse(const char* text, uint64_t* bytes) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *text == '-' || *text == '+') return false;
  unsigned shift = 0;
  switch (*end) {
    case 'K': case 'k': shift = 10; ++end; break;
    case 'M': case 'm': shift = 20; ++end; break;
    case 'G': case 'g': shift = 30; ++end; break;
    default: break;
  }
  if (*end != '\0' || value > (UINT64_MAX >> 1 >> shift)) return false;
  *bytes = static_cast<uint64_t>(value) << shift;
  return true;
}

uint64_t cache_budget() {
  const uint64_t budget = g_budget.load(std::memory_order_relaxed);
  if (budget != kUnset) return budget;
  uint64_t unset = kUnset;
  const uint64_t first = budget_at_start();
  return g_budget.compare_exchange_strong(unset, first, std::memory_order_relaxed) ? first : unset;
}

void cache_budget_set(uint64_t bytes) {
  g_budget.store(bytes, std::memory_order_relaxed);
  piece_caches_budget_changed();
}

uint64_t cache_budget_used() { return g_used.load(std::memory_order_relaxed); }

void* piece_table_alloc(uint64_t bytes, bool populate_pages) {
  bytes = whole_pages(bytes);
  if (!take(bytes)) return nullptr;
  void* table = bytes >= kHugePage ? map_huge(bytes) : map_pages(bytes);
  if (table == nullptr) {
    give(bytes);
    return nullptr;
  }
  if (populate_pages && bytes >= kPopulated) populate(table, bytes);
  return table;
}

void piece_table_free(void* block, uint64_t bytes) {
  if (block == nullptr) return;
  bytes = whole_pages(bytes);
  munmap(block, bytes);
  give(bytes);
}

void* piece_table_grow(void* block, uint64_t bytes, uint64_t grown) {
  if (block == nullptr) return piece_table_alloc(grown);
  if (whole_pages(grown) <= whole_pages(bytes)) return block;
  // A new block and a copy (not mremap, whose move of the pages the
  // sanitizers do not see): the blocks that grow are a table's lists of ids,
  // doubled at a time.
  void* moved = piece_table_alloc(grown);
  if (moved == nullptr) return nullptr;
  memcpy(moved, block, bytes);
  piece_table_free(block, bytes);
  return moved;
}

}  // namespace quillon
