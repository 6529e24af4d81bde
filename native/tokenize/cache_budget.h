// The process-wide budget of the caches of pieces. Every table those caches
// hold (each thread's tables for each model, their pair memos, and the tables
// the pool's threads share) is mapped from the system, taken from the budget
// when made or grown, and given back to both when freed: the caches of all
// threads together never hold more than the budget, however many threads
// call, and memory they free goes back to the system, not to a heap that
// keeps it.
//
// A table that does not fit is not made: first the caches of idle threads
// are given back to make room (thread_caches.h), and when that is not enough
// the cache stays as it is (a cache without a table encodes every piece
// anew; ids never depend on the caches).
//
//   void* table = piece_table_alloc(bytes);   // null: over the budget
//   ...
//   piece_table_free(table, bytes);
#pragma once

#include <cstdint>

namespace quillon {

// The default budget: 32 MiB for each processor this process may run on (its
// affinity mask), and at least 256 MiB. A batch on every processor then keeps
// each worker's whole cache of an encoding (a thread's share is at most
// 32 MiB an encoding); under a smaller share the workers of a large batch
// refill their tables over and over (a batch on 15 threads within 256 MiB
// runs at about one thread's speed).
inline constexpr uint64_t kCacheBudgetLeast = uint64_t{256} << 20;
inline constexpr uint64_t kCacheBudgetPerProcessor = uint64_t{32} << 20;
uint64_t cache_budget_default();

// The budget in bytes: at the first use, QUILLON_CACHE_BUDGET when it holds a
// number of bytes (with an optional K, M or G: KiB, MiB, GiB), else
// cache_budget_default(); then whatever cache_budget_set set.
uint64_t cache_budget();

// Sets the budget (0: the default, or QUILLON_CACHE_BUDGET). Caches beyond a
// smaller one are given back as their threads' calls end (those of idle
// threads at once).
void cache_budget_set(uint64_t bytes);

// The bytes the caches hold now.
uint64_t cache_budget_used();

// Parses a budget as QUILLON_CACHE_BUDGET spells it ("268435456", "256M",
// "1G"); false when it is none.
bool cache_budget_parse(const char* text, uint64_t* bytes);

// A zeroed block of `bytes` (rounded up to whole pages) for a table, mapped
// from the system and aligned to a page (from 2 MiB to a huge page, and asked
// to be backed by huge pages), taken from the budget; null when the budget or
// the system refuses it. With `populate`, its pages are mapped before use
// from 64 KiB on (see cache_budget.cpp). Freed with piece_table_free and the
// same size.
void* piece_table_alloc(uint64_t bytes, bool populate = true);
void piece_table_free(void* block, uint64_t bytes);

// Makes a block from piece_table_alloc (or null, with bytes 0) `grown` bytes
// large, keeping its contents (the rest zeroed); it may move. Null, and the
// block unchanged, when the budget or the system refuses.
void* piece_table_grow(void* block, uint64_t bytes, uint64_t grown);

}  // namespace quillon
