// ParallelOptions: three numbers the caller sets and reads back. Nothing in
// the module reads them; the pool sizes itself from the processor count.
#include <cstddef>

#include "module/objects.h"

namespace quillon {
namespace {

int options_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* options = reinterpret_cast<ParallelOptionsObject*>(self);
  options->min_batch_size = 20;
  options->chunk_size = 100;
  options->max_threads = 0;
  static const char* keywords[] = {"min_batch_size", "chunk_size", "max_threads", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|nnn", const_cast<char**>(keywords),
                                   &options->min_batch_size, &options->chunk_size,
                                   &options->max_threads)) {
    return -1;
  }
  return 0;
}

// Read back as unsigned: -1 reads as 2**64 - 1.
template <Py_ssize_t ParallelOptionsObject::*field>
PyObject* options_get(PyObject* self, void*) {
  return PyLong_FromSize_t(
      static_cast<size_t>(reinterpret_cast<ParallelOptionsObject*>(self)->*field));
}

PyGetSetDef options_getset[] = {
    {"min_batch_size", options_get<&ParallelOptionsObject::min_batch_size>, nullptr, nullptr,
     nullptr},
    {"chunk_size", options_get<&ParallelOptionsObject::chunk_size>, nullptr, nullptr, nullptr},
    {"max_threads", options_get<&ParallelOptionsObject::max_threads>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject ParallelOptionsType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe.openai.ParallelOptions";
  type.tp_basicsize = sizeof(ParallelOptionsObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_getset = options_getset;
  type.tp_init = options_init;
  type.tp_new = PyType_GenericNew;
  return type;
}();

}  // namespace quillon
