// Files that lie beside the package quillon (the optional precomputed tables
// files): where they are, and a read-only mapping of one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/status.h"

namespace quillon {

inline constexpr size_t kPackagePathBytes = 4095;  // with the closing 0

// Writes the path of `file_name` in the directory of the package quillon
// into `path` (kPackagePathBytes bytes). kBadInput when the package, its
// __file__ or its UTF-8 form cannot be had, or the path would be longer than
// 4094 bytes. Call with the interpreter lock held; never leaves a Python exception set.
Status package_file_path(const char* file_name, char* path);

// Maps the file at `path` read-only: *image (page aligned) and *length on
// kOk. Only a regular file is mapped: the file is opened without blocking
// and judged by fstat on the opened descriptor, so a pipe, device or socket
// in its place is never waited on. kBadInput when the file cannot be opened,
// is not a regular file, is empty or 2 GiB or more, or cannot be mapped.
// Needs no interpreter lock.
Status map_regular_file(const char* path, const uint8_t** image, uint64_t* length);

// Ends a mapping that map_regular_file made.
void unmap_file(const uint8_t* image, uint64_t length);

}  // namespace quillon
