// IdArray: an immutable array of token ids (or offsets) that Python reads
// through the buffer protocol, so numpy and memoryview see it without a copy:
//
//   ids = tok.encode_to_array("hello world")
//   numpy.frombuffer(ids, dtype=numpy.uint32)   # array([24912, 2375], dtype=uint32)
#pragma once

#include "module/objects.h"

namespace quillon {

extern PyTypeObject IdArrayType;

// Readies the type and adds it to `module` as "IdArray"; false with an
// exception set.
bool id_array_register(PyObject* module);

// A new IdArray that owns `data` (a malloc'd array of `length` items of
// uint32, format 'I', or uint64, format 'Q') and frees it when it goes. On
// failure frees `data` and gives null with an exception set.
PyObject* id_array_adopt(void* data, uint64_t length, char format);

}  // namespace quillon
