// quillon.bpe._bpe: the extension behind the package quillon.bpe, made by
// multi-phase initialisation. Its exec slot readies the types and fills the
// module and its namespace `openai` (re-exported by quillon/bpe/openai.py);
// nothing else is made then: no model, no handle, no thread.
//
// The module keeps no Python state of its own: the encodings' handles and the
// worker pool are process-wide native state, and the types are static. Static
// types are shared by every interpreter that loads the module, so it declares
// that it runs in the main interpreter only; it declares that it needs no
// interpreter lock, since its native state is safe without one.
#include "module/caches.h"
#include "module/encoding_core.h"
#include "module/registry.h"
#include "module/id_array.h"
#include "module/id_column.h"
#include "module/objects.h"
#include "pool/worker_pool.h"

namespace quillon {
namespace {

template <Encoding encoding>
PyObject* factory(PyObject*, PyObject*) {
  const EncodingHandle* handle = encoding_handle(encoding);
  if (handle == nullptr) return nullptr;
  return tokenizer_new(handle);
}

template <Encoding encoding>
PyObject* is_cached(PyObject*, PyObject*) {
  return PyBool_FromLong(encoding_is_cached(encoding));
}

template <Encoding encoding>
PyObject* from_tables_file(PyObject*, PyObject*) {
  return PyBool_FromLong(encoding_from_tables_file(encoding));
}

PyObject* get_num_threads(PyObject*, PyObject*) {
  return PyLong_FromLong(pool_thread_count());
}

PyMethodDef openai_functions[] = {
    {"cl100k_base", factory<Encoding::kCl100kBase>, METH_NOARGS,
     "cl100k_base($module, /)\n--\n\n"
     "The Tokenizer of the cl100k_base encoding (GPT-4, GPT-3.5-turbo).\n\n"
     "Every call gives a new Tokenizer over the one model of the process, made\n"
     "at the first call.\n\n"
     ">>> from quillon.bpe import openai\n"
     ">>> openai.cl100k_base().encode(\"hello world\")\n"
     "[15339, 1917]\n"},
    {"o200k_base", factory<Encoding::kO200kBase>, METH_NOARGS,
     "o200k_base($module, /)\n--\n\n"
     "The Tokenizer of the o200k_base encoding (GPT-4o and later).\n\n"
     "Every call gives a new Tokenizer over the one model of the process, made\n"
     "at the first call.\n\n"
     ">>> from quillon.bpe import openai\n"
     ">>> openai.o200k_base().encode(\"hello world\")\n"
     "[24912, 2375]\n"},
    {"is_cached_cl100k", is_cached<Encoding::kCl100kBase>, METH_NOARGS,
     "is_cached_cl100k($module, /)\n--\n\n"
     "True once this process has made the cl100k_base model; never makes it.\n\n"
     ">>> openai.cl100k_base().name, openai.is_cached_cl100k()\n"
     "('cl100k_base', True)\n"},
    {"is_cached_o200k", is_cached<Encoding::kO200kBase>, METH_NOARGS,
     "is_cached_o200k($module, /)\n--\n\n"
     "True once this process has made the o200k_base model; never makes it.\n\n"
     ">>> openai.o200k_base().name, openai.is_cached_o200k()\n"
     "('o200k_base', True)\n"},
    {"_from_tables_file_cl100k", from_tables_file<Encoding::kCl100kBase>, METH_NOARGS,
     "True once the cl100k_base model is made from its tables file."},
    {"_from_tables_file_o200k", from_tables_file<Encoding::kO200kBase>, METH_NOARGS,
     "True once the o200k_base model is made from its tables file."},
    {"get_num_threads", get_num_threads, METH_NOARGS,
     "get_num_threads($module, /)\n--\n\n"
     "The number of worker threads that encode_batch_parallel runs on.\n\n"
     ">>> openai.get_num_threads() >= 1\n"
     "True\n"},
    {nullptr, nullptr, 0, nullptr},
};

// PyModule_AddObjectRef takes a reference of its own and leaves the caller's
// alone, success or not.
bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

int bpe_exec(PyObject* bpe) {
  if (PyType_Ready(&BytePairEncodingType) < 0 || PyType_Ready(&TokenizerType) < 0 ||
      PyType_Ready(&ParallelOptionsType) < 0) {
    return -1;
  }
  PyObject* openai = PyModule_New("quillon.bpe.openai");
  if (openai == nullptr) return -1;
  const bool ok = PyModule_AddFunctions(openai, openai_functions) == 0 &&
                  add_type(openai, "Tokenizer", &TokenizerType) &&
                  add_type(openai, "ParallelOptions", &ParallelOptionsType) &&
                  add_type(bpe, "BytePairEncoding", &BytePairEncodingType) &&
                  id_array_register(bpe) && id_column_register(bpe) &&
                  encoding_core_register(bpe) &&
                  PyModule_AddObjectRef(bpe, "openai", openai) == 0;
  Py_DECREF(openai);
  return ok ? 0 : -1;
}

PyModuleDef_Slot bpe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(bpe_exec)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyMethodDef bpe_functions[] = {
    {"from_ranks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_ranks)),
     METH_VARARGS | METH_KEYWORDS, kFromRanksDoc},
    {"from_merges", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_merges)),
     METH_VARARGS | METH_KEYWORDS, kFromMergesDoc},
    {"clear_caches", clear_caches, METH_NOARGS, kClearCachesDoc},
    {"cache_budget", cache_budget_get, METH_NOARGS, kCacheBudgetDoc},
    {"set_cache_budget", set_cache_budget, METH_O, kSetCacheBudgetDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef bpe_definition = {
    PyModuleDef_HEAD_INIT,
    "quillon.bpe._bpe",
    "The extension behind quillon.bpe; import quillon.bpe instead.",
    0,
    bpe_functions,
    bpe_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quillon

PyMODINIT_FUNC PyInit__bpe() { return PyModuleDef_Init(&quillon::bpe_definition); }
