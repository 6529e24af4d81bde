// Heap arrays of ids that may be large: allocated with malloc and freed with
// free() like any other, but an array of many megabytes is asked to be
// backed by huge pages. Its pages are new to the process at nearly every
// call (the allocator maps a block this large afresh and unmaps it when
// freed), and filling 18 MB of ids one small page at a time takes 4,600
// page faults: on a virtual machine that is as long as encoding the text on
// eight threads. Where the system gives no huge pages the advice is ignored.
#pragma once

#include <cstdint>

namespace quillon {

// Room for `room` ids, or null.
uint32_t* ids_alloc(uint64_t room);

// realloc() of an array from ids_alloc (or null) to `room` ids; null, and
// the array unchanged, when the memory cannot be had.
uint32_t* ids_realloc(uint32_t* ids, uint64_t room);

}  // namespace quillon
