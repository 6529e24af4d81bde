// Conversions between token id arrays and Python lists of ints.
#pragma once

#include "module/objects.h"

namespace quillon {

// A new list of n ints; null with an exception set on failure. The caller
// keeps the array.
PyObject* ids_to_list(const uint32_t* ids, uint64_t n);

// A new heap array of the list's ids (the caller frees it) with their number
// in *n_out. The list is converted from a snapshot, so conversions that run
// Python code cannot make it read past a list they shorten. Null with an
// exception set on failure: TypeError for a non-integer, OverflowError beyond
// the signed 32-bit range, ValueError for a negative id, MemoryError.
uint32_t* list_to_ids(PyObject* list, uint64_t* n_out);

// The concatenated bytes of a list of ids (list_to_ids, then model_decode) in
// *bytes, which the caller frees, and their number in *length. *bytes is null
// when an id names no token. False with an exception set when the list does
// not convert or memory runs out.
bool decode_id_list(const BpeModel* model, PyObject* list, uint8_t** bytes, uint64_t* length);

}  // namespace quillon
