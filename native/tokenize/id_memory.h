// Heap arrays of ids that may be large: allocated with malloc and freed with
// free() like any other, but an array of many megabytes is asked to be
// backed by huge pages. The allocator often maps a block this large afresh
// and unmaps it when it is freed, and filling 18 MB of new pages one small
// page at a time takes 4,600 page faults: on a virtual machine that took as
// long as encoding the batch on eight threads. Where the system gives no
// huge pages the advice is ignored.
#pragma once

#include <cstdint>

namespace quillon {

// Room for `room` ids, or null.
uint32_t* ids_alloc(uint64_t room);

// realloc() of an array from ids_alloc (or null) to `room` ids; null, and
// the array unchanged, when the memory cannot be had.
uint32_t* ids_realloc(uint32_t* ids, uint64_t room);

}  // namespace quillon
