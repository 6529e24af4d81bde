// Files that lie beside the package quillon (the optional precomputed tables
// files): where they are. encodings/file_copy.h reads one.
#pragma once

#include <cstddef>

#include "engine/status.h"

namespace quillon {

inline constexpr size_t kPackagePathBytes = 4095;  // with the closing 0

// Writes the path of `file_name` in the directory of the package quillon
// into `path` (kPackagePathBytes bytes). kBadInput when the package, its
// __file__ or its UTF-8 form cannot be had, or the path would be longer than
// 4094 bytes. Call with the interpreter lock held; never leaves a Python exception set.
Status package_file_path(const char* file_name, char* path);

}  // namespace quillon
