// The process-wide handles of the compiled-in encodings, as the module asks
// for them (encodings/handles.h makes them). Safe from any number of
// threads, with or without an interpreter lock.
#pragma once

#include "encodings/vocabulary.h"
#include "tokenize/encoding_handle.h"

namespace quillon {

// The encoding's handle, made on first use from its precomputed tables file
// beside the package or from the compiled-in vocabulary. Null with a Python
// exception set on failure. Call with the interpreter lock held (it is let
// go while waiting or building).
const EncodingHandle* encoding_handle(Encoding encoding);

// True once the encoding's handle exists; never makes one.
bool encoding_is_cached(Encoding encoding);

// True once the encoding's handle exists and its model came from the tables
// file (rather than being built from the vocabulary).
bool encoding_from_tables_file(Encoding encoding);

}  // namespace quillon
