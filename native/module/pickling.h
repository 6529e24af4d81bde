// __reduce__ of Tokenizer and BytePairEncoding: both pickle by the name of
// their encoding and unpickle to objects over the process's own model.
#pragma once

#include "module/objects.h"

namespace quillon {

PyObject* tokenizer_reduce(PyObject* self, PyObject* unused);
PyObject* bpe_reduce(PyObject* self, PyObject* unused);

}  // namespace quillon
