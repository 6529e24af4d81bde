// IdColumn: the result of Tokenizer.encode_arrow and count_arrow, an Arrow
// array that any Arrow library takes without a copy through the Arrow
// PyCapsule interface (__arrow_c_array__):
//
//   column = tok.encode_arrow(pyarrow.array(["hello world", None]))
//   pyarrow.array(column)      # list<uint32>: [[24912, 2375], null]
//   polars.Series(column)
//
// Lists of ids are list<uint32>, or large_list<uint32> once the ids pass
// 2**31 - 1; counts are uint64. The buffers are shared by the IdColumn and
// every array exported from it, and freed when the last of them goes, from
// any thread, without the interpreter lock.
#pragma once

#include <cstdint>

#include "module/objects.h"

namespace quillon {

extern PyTypeObject IdColumnType;

// Readies the type and adds it to `module` as "IdColumn"; false with an
// exception set.
bool id_column_register(PyObject* module);

// The buffers of a column, each a malloc'd block that the column takes.
struct ColumnBuffers {
  int64_t length;      // rows
  int64_t null_count;
  uint8_t* validity;   // one bit a row (least significant first), or null: no nulls
  // Lists: length + 1 offsets into `values`, int32 or (large) int64; null for
  // counts.
  void* offsets;
  bool large;
  void* values;        // lists: value_count uint32 ids; counts: length uint64
  int64_t value_count;
};

// A new IdColumn that owns the buffers. On failure frees them and gives null
// with an exception set.
PyObject* id_column_adopt(const ColumnBuffers* buffers);

// Frees the buffers of a column that was never made.
void column_buffers_free(ColumnBuffers* buffers);

}  // namespace quillon
