// The process-wide encoding handles: one per encoding, made at its first
// request and kept until the process ends. Safe from any number of threads,
// with or without an interpreter lock.
#pragma once

#include "tokenize/encoding_handle.h"
#include "encodings/vocabulary.h"

namespace quillon {

// The encoding's handle, made on first use from its precomputed tables file
// (mapped and used in place) or, when that is absent or rejected, built from
// the compiled-in vocabulary. Threads that ask at once wait for the one that
// makes it, without holding the interpreter lock, and all get the same
// handle. Null with a Python exception set on failure. Call with the
// interpreter lock held (it is let go while waiting or building).
const EncodingHandle* encoding_handle(Encoding encoding);

// True once the encoding's handle exists; never makes one.
bool encoding_is_cached(Encoding encoding);

}  // namespace quillon
