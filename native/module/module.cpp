// quillon.bpe: the module tree, made at import. Nothing else is made then:
// no model, no handle, no thread.
#include "module/caches.h"
#include "module/registry.h"
#include "module/id_array.h"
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

PyObject* get_num_threads(PyObject*, PyObject*) {
  return PyLong_FromLong(pool_thread_count());
}

PyMethodDef openai_functions[] = {
    {"cl100k_base", factory<Encoding::kCl100kBase>, METH_NOARGS, nullptr},
    {"o200k_base", factory<Encoding::kO200kBase>, METH_NOARGS, nullptr},
    {"is_cached_cl100k", is_cached<Encoding::kCl100kBase>, METH_NOARGS, nullptr},
    {"is_cached_o200k", is_cached<Encoding::kO200kBase>, METH_NOARGS, nullptr},
    {"get_num_threads", get_num_threads, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef openai_definition = {
    PyModuleDef_HEAD_INIT, "quillon.bpe.openai", nullptr, -1, openai_functions,
    nullptr, nullptr, nullptr, nullptr,
};

PyMethodDef bpe_functions[] = {
    {"clear_caches", clear_caches, METH_NOARGS, kClearCachesDoc},
    {"from_ranks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_ranks)),
     METH_VARARGS | METH_KEYWORDS, kFromRanksDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef bpe_definition = {
    PyModuleDef_HEAD_INIT, "bpe", nullptr, -1, bpe_functions,
    nullptr, nullptr, nullptr, nullptr,
};

// PyModule_AddObjectRef takes a reference of its own and leaves the caller's
// alone, success or not.
bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace
}  // namespace quillon

PyMODINIT_FUNC PyInit_bpe() {
  using namespace quillon;
  if (PyType_Ready(&BytePairEncodingType) < 0 || PyType_Ready(&TokenizerType) < 0 ||
      PyType_Ready(&ParallelOptionsType) < 0) {
    return nullptr;
  }
  PyObject* openai = PyModule_Create(&openai_definition);
  if (openai == nullptr) return nullptr;
  PyObject* bpe = nullptr;
  if (!add_type(openai, "Tokenizer", &TokenizerType) ||
      !add_type(openai, "ParallelOptions", &ParallelOptionsType)) {
    goto fail;
  }
  bpe = PyModule_Create(&bpe_definition);
  if (bpe == nullptr || !add_type(bpe, "BytePairEncoding", &BytePairEncodingType) ||
      !id_array_register(bpe) ||
      PyModule_AddObjectRef(bpe, "openai", openai) < 0 ||
      // Importing quillon.bpe.openai by its full name finds this module.
      PyDict_SetItemString(PyImport_GetModuleDict(), "quillon.bpe.openai", openai) < 0) {
    goto fail;
  }
  Py_DECREF(openai);
  return bpe;

fail:
  Py_XDECREF(bpe);
  Py_DECREF(openai);
  return nullptr;
}
