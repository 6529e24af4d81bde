// The native parts of quillon.tiktoken.Encoding (see encoding_core.cpp).
#pragma once

#include "module/objects.h"

namespace quillon {

extern PyTypeObject EncodingCoreType;
extern PyTypeObject EncodeMethodType;

// Readies both types and adds them to `module` as "_EncodingCore" and
// "_EncodeMethod"; false with an exception set.
bool encoding_core_register(PyObject* module);

}  // namespace quillon
