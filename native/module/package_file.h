// Reads a whole file that lies beside the package quillon (the optional
// precomputed tables files). Call with the interpreter lock held.
#pragma once

#include <cstdint>

namespace quillon {

// The content of `file_name` in the directory of the package quillon, in a new
// heap buffer that the caller frees, with its size stored through length_out.
// Null (and length 0) when the package or its location cannot be found, the
// path would exceed 4094 bytes, or the file cannot be opened, is empty, is
// 2 GiB or more, or cannot be read whole. Never leaves a Python exception set.
uint8_t* read_package_file(const char* file_name, uint64_t* length_out);

}  // namespace quillon
