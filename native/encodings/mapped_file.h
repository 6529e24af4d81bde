// A read-only mapping of a file (the precomputed tables files), judged
// before it is mapped so that no pipe or device is ever waited on.
#pragma once

#include <cstdint>

#include "engine/status.h"

namespace quillon {

// Maps the file at `path` read-only: *image (page aligned) and *length on
// kOk. Only a regular file is mapped: the file is opened without blocking
// and judged by fstat on the opened descriptor, so a pipe, device or socket
// in its place is never waited on. kBadInput when the file cannot be opened,
// is not a regular file, is empty or 2 GiB or more, or cannot be mapped.
Status map_regular_file(const char* path, const uint8_t** image, uint64_t* length);

// Ends a mapping that map_regular_file made.
void unmap_file(const uint8_t* image, uint64_t length);

}  // namespace quillon
