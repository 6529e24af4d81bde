// A copy in memory of a file (the precomputed tables files), judged before
// it is read so that no pipe or device is ever waited on.
#pragma once

#include <cstdint>

#include "engine/status.h"

namespace quillon {

// Reads the file at `path` into a new heap block of its own: *image (64-byte
// aligned; the caller frees it with free()) and *length on kOk. A copy, not a
// mapping: a file rewritten or cut short in place while the process runs
// changes nothing the process reads (a mapped one would give other bytes, or
// SIGBUS past its new end). Only a regular file is read: the file is opened
// without blocking and judged by fstat on the opened descriptor, so a pipe,
// device or socket in its place is never waited on. kBadInput when the file
// cannot be opened, is not a regular file, is empty or 2 GiB or more, or ends
// before the size fstat gave; kNoMemory when the block cannot be had.
Status read_regular_file(const char* path, uint8_t** image, uint64_t* length);

}  // namespace quillon
