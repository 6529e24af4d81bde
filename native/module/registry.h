// The process-wide encoding handles, made at the first request of each
// encoding and kept until the process ends. Call with the interpreter lock held.
#pragma once

#include "tokenize/encoding_handle.h"
#include "encodings/vocabulary.h"

namespace quillon {

// The encoding's handle, made on first use from its precomputed tables file
// or, when that is absent or rejected, from the compiled-in vocabulary.
// Null with a Python exception (MemoryError) set on failure.
const EncodingHandle* encoding_handle(Encoding encoding);

// True once the encoding's handle exists; never makes one.
bool encoding_is_cached(Encoding encoding);

}  // namespace quillon
