/*
 * Lets Python code empty the piece caches, pairing the function with its docstring.
 */
#include "module/caches.h"

#include "tokenize/thread_caches.h"

namespace quillon {

// A const array at namespace scope is local to its file by default; the extern declaration in
// caches.h gives this one external linkage.
const char kClearCachesDoc[] =
    "clear_caches()\n--\n\n"
    "Empty the caches of pieces that each thread keeps for each encoding across\n"
    "calls (a thread empties its own at its next call), and the table of pieces\n"
    "the batch methods' threads share (freed once no batch uses it). Ids never\n"
    "depend on them; this releases their memory, at most 32 MiB per encoding per\n"
    "thread and 20 MiB per shared table, and makes the next calls start cold.\n\n"
    ">>> from quillon.bpe import clear_caches\n"
    ">>> clear_caches()";

PyObject* clear_caches(PyObject*, PyObject*) {
  piece_caches_clear();
  Py_RETURN_NONE;
}

}  // namespace quillon
