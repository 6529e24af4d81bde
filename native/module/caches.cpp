/*
 * Exposes the piece caches to Python: one function empties them, the others read and set the bytes
 * they may hold. The functions keep no state of their own but convert and check arguments, then
 * pass on to the tokenize code.
 */
#include "module/caches.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "tokenize/cache_budget.h"
#include "tokenize/thread_caches.h"

namespace quillon {

const char kClearCachesDoc[] =
    "clear_caches()\n--\n\n"
    "Free the caches of pieces that each thread keeps for each encoding across\n"
    "calls, those of idle threads and of the batch methods' worker threads at\n"
    "once (a call under way frees its own at its end), and the tables of pieces\n"
    "the worker threads share, and give back to the system the memory the heap\n"
    "holds unused. Ids never depend on the caches; the next calls start cold.\n\n"
    ">>> from quillon.bpe import clear_caches\n"
    ">>> clear_caches()";

PyObject* clear_caches(PyObject*, PyObject*) {
  // Comes before malloc_trim, so that heap memory this call frees can be given back too.
  piece_caches_clear();
#ifdef __GLIBC__
  // The caches are mapped apart from the heap; what the batches' buffers of
  // ids left free in it goes back too.
  malloc_trim(0);
#endif
  Py_RETURN_NONE;
}

const char kCacheBudgetDoc[] =
    "cache_budget()\n--\n\n"
    "The bytes the caches of pieces of all threads together may hold: 32 MiB\n"
    "for each processor this process may run on, at least 256 MiB, unless the\n"
    "environment variable QUILLON_CACHE_BUDGET (bytes, or a number with K, M\n"
    "or G) or set_cache_budget says otherwise.\n\n"
    ">>> from quillon.bpe import cache_budget\n"
    ">>> cache_budget() > 0\n"
    "True";

PyObject* cache_budget_get(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(cache_budget());
}

const char kSetCacheBudgetDoc[] =
    "set_cache_budget(nbytes, /)\n--\n\n"
    "Set the bytes the caches of pieces of all threads together may hold (0: no\n"
    "caches; ids are the same, calls slower). Caches beyond a smaller budget are\n"
    "freed: idle threads' at once, others' at their next call.\n\n"
    ">>> from quillon.bpe import cache_budget, set_cache_budget\n"
    ">>> before = cache_budget()\n"
    ">>> set_cache_budget(64 << 20)\n"
    ">>> cache_budget()\n"
    "67108864\n"
    ">>> set_cache_budget(before)";

// Takes the argument itself, not a tuple. A bool passes the check as an int, so True sets a budget
// of one byte.
PyObject* set_cache_budget(PyObject*, PyObject* bytes) {
  if (!PyLong_Check(bytes)) {
    PyErr_Format(PyExc_TypeError, "set_cache_budget() takes an int, not %s",
                 Py_TYPE(bytes)->tp_name);
    return nullptr;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(bytes);
  // The largest value is both the error result and a valid conversion of 2**64 - 1; only a pending
  // exception tells them apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative and too large ints both raise OverflowError, which becomes a ValueError naming the
    // range.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "set_cache_budget() takes bytes from 0 to 2**64 - 2");
    }
    return nullptr;
  }
  // 2**64 - 1 converts without error but lies outside the accepted range.
  if (value == UINT64_MAX) {
    PyErr_SetString(PyExc_ValueError, "set_cache_budget() takes bytes from 0 to 2**64 - 2");
    return nullptr;
  }
  cache_budget_set(value);
  Py_RETURN_NONE;
}

}  // namespace quillon
