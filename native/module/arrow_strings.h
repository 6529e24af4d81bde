// The strings of an Arrow array, read in place through the Arrow PyCapsule
// interface: any object with __arrow_c_array__ (pyarrow and nanoarrow arrays)
// or __arrow_c_stream__ (chunked arrays, polars Series, DuckDB results) whose
// type is string, large_string or string_view, or a table of one such column.
// Sliced arrays read their slice; the chunks of a stream follow one another.
//
//   ArrowStrings strings = {};
//   if (arrow_strings_import(object, "encode_arrow", &strings)) {
//     ... strings.texts[i], strings.lengths[i] for i < strings.n ...
//   }
//   arrow_strings_free(&strings);   // either way
#pragma once

#include <cstdint>

#include "module/arrow_abi.h"
#include "module/objects.h"

namespace quillon {

struct ArrowStrings {
  uint64_t n;                // rows
  const uint8_t** texts;     // n pointers into the arrays' buffers
  uint64_t* lengths;         // n byte lengths; 0 for a null
  uint8_t* validity;         // one bit a row, or null: no nulls (malloc'd)
  uint64_t null_count;
  // What the texts point into, kept until arrow_strings_free releases it.
  ArrowSchema schema;
  ArrowArray* arrays;
  uint64_t array_count;
};

// Reads the strings of `object`. False with an exception set: TypeError for an
// object without the interface or of another type (naming `method`),
// ValueError for a malformed array, MemoryError, or the producer's error.
// Needs the interpreter lock. Call arrow_strings_free either way.
bool arrow_strings_import(PyObject* object, const char* method, ArrowStrings* out);

// Releases the arrays and frees the texts; the validity is freed unless the
// caller took it (set it to null).
void arrow_strings_free(ArrowStrings* strings);

}  // namespace quillon
