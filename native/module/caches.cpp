#include "module/caches.h"

#include "tokenize/thread_caches.h"

namespace quillon {

const char kClearCachesDoc[] =
    "clear_caches()\n--\n\n"
    "Empty the caches of pieces that each thread keeps for each encoding across\n"
    "calls (a thread empties its own at its next call). Ids never depend on them;\n"
    "this releases their memory, at most 32 MiB per encoding per thread, and makes\n"
    "the next calls start cold.";

PyObject* clear_caches(PyObject*, PyObject*) {
  piece_caches_clear();
  Py_RETURN_NONE;
}

}  // namespace quillon
