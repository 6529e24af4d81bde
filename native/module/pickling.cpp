#include "module/pickling.h"

#include "module/registry.h"

namespace quillon {
namespace {

// The name of the built-in encoding whose handle this is; TypeError and null
// for another handle, which a name cannot bring back.
const char* builtin_name(const EncodingHandle* handle) {
  for (int i = 0; i < kEncodingCount; ++i) {
    const auto encoding = static_cast<Encoding>(i);
    if (encoding_is_cached(encoding) && encoding_handle(encoding) == handle) {
      return encoding_info(encoding).name;
    }
  }
  PyErr_Format(PyExc_TypeError, "cannot pickle a tokenizer of the encoding '%s'", handle->name);
  return nullptr;
}

// A run-time encoding has no name it could be rebuilt from: TypeError.
bool refuse_run_time(PyObject* tokenizer, const char* type) {
  if (reinterpret_cast<TokenizerObject*>(tokenizer)->owner == nullptr) return false;
  PyErr_Format(PyExc_TypeError,
               "cannot pickle a %s made by quillon.bpe.from_ranks or from_merges: it has no "
               "name to be rebuilt from; pickle what made it (quillon.tiktoken.Encoding "
               "pickles by its constructor's arguments)",
               type);
  return true;
}

// (module.attribute, args): the reconstructor and its arguments.
PyObject* reduce_to(const char* module_name, const char* attribute, PyObject* args) {
  if (args == nullptr) return nullptr;
  PyObject* result = nullptr;
  PyObject* module = PyImport_ImportModule(module_name);
  if (module != nullptr) {
    PyObject* function = PyObject_GetAttrString(module, attribute);
    if (function != nullptr) result = Py_BuildValue("(NO)", function, args);
    Py_DECREF(module);
  }
  Py_DECREF(args);
  return result;
}

}  // namespace

PyObject* tokenizer_reduce(PyObject* self, PyObject*) {
  if (refuse_run_time(self, "Tokenizer")) return nullptr;
  const char* name = builtin_name(tokenizer_handle(self));
  if (name == nullptr) return nullptr;
  return reduce_to("quillon.bpe.openai", name, PyTuple_New(0));
}

PyObject* bpe_reduce(PyObject* self, PyObject*) {
  PyObject* tokenizer = reinterpret_cast<BytePairEncodingObject*>(self)->tokenizer;
  if (refuse_run_time(tokenizer, "BytePairEncoding")) return nullptr;
  const char* name = builtin_name(tokenizer_handle(tokenizer));
  if (name == nullptr) return nullptr;
  return reduce_to("quillon._pickle", "byte_pair_encoding", Py_BuildValue("(s)", name));
}

}  // namespace quillon
