// quillon.bpe.clear_caches: the Python face of piece_caches_clear.
#pragma once

#include "module/objects.h"

namespace quillon {

PyObject* clear_caches(PyObject* module, PyObject* unused);
extern const char kClearCachesDoc[];

}  // namespace quillon
