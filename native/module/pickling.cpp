#include "module/pickling.h"

#include "encodings/vocabulary.h"

namespace quillon {
namespace {

// Name of the served encoding a model belongs to, told by its token count.
const char* encoding_name(const BpeModel* model) {
  for (int i = 0; i < kEncodingCount; ++i) {
    const EncodingInfo& info = encoding_info(static_cast<Encoding>(i));
    if (info.token_count == model->token_count) return info.name;
  }
  PyErr_SetString(PyExc_TypeError, "cannot pickle a model of an unknown encoding");
  return nullptr;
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

// A run-time encoding has no name it could be rebuilt from.
bool refuse_run_time(PyObject* owner, const char* type) {
  if (owner == nullptr) return false;
  PyErr_Format(PyExc_TypeError,
               "cannot pickle a %s made by quillon.bpe.from_ranks: it has no name to be "
               "rebuilt from; pickle what made it (quillon.tiktoken.Encoding pickles by its "
               "constructor's arguments)",
               type);
  return true;
}

}  // namespace

PyObject* tokenizer_reduce(PyObject* self, PyObject*) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (handle == nullptr) return nullptr;
  if (refuse_run_time(reinterpret_cast<TokenizerObject*>(self)->owner, "Tokenizer")) return nullptr;
  const char* name = encoding_name(handle->model);
  if (name == nullptr) return nullptr;
  return reduce_to("quillon.bpe.openai", name, PyTuple_New(0));
}

PyObject* bpe_reduce(PyObject* self, PyObject*) {
  const BpeModel* model = bpe_model_of(self);
  if (model == nullptr) return nullptr;
  if (refuse_run_time(reinterpret_cast<BytePairEncodingObject*>(self)->owner,
                      "BytePairEncoding")) {
    return nullptr;
  }
  const char* name = encoding_name(model);
  if (name == nullptr) return nullptr;
  return reduce_to("quillon._pickle", "byte_pair_encoding", Py_BuildValue("(s)", name));
}

}  // namespace quillon
