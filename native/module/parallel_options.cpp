// ParallelOptions: three numbers the caller sets and reads back. Nothing in
// the module reads them; the pool sizes itself from the processor count.
#include <cstddef>

#include "module/objects.h"

namespace quillon {
namespace {

// Runs as tp_init on the memory PyType_GenericNew made, and again whenever Python code calls
// __init__ on the object. The three defaults go in first because PyArg_ParseTupleAndKeywords
// leaves the variable of an omitted argument untouched: ParallelOptions(chunk_size=7) ends with
// 20, 7 and 0.
int options_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* options = reinterpret_cast<ParallelOptionsObject*>(self);
  options->min_batch_size = 20;
  options->chunk_size = 100;
  options->max_threads = 0;
  static const char* keywords[] = {"min_batch_size", "chunk_size", "max_threads", nullptr};
  // Each n converts an integer to Py_ssize_t and raises OverflowError for one that does not fit.
  // Negative numbers pass, since no range is checked here.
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
  // The field is a template argument, so each attribute has a getter of its own and the closure
  // pointer goes unused.
  return PyLong_FromSize_t(
      static_cast<size_t>(reinterpret_cast<ParallelOptionsObject*>(self)->*field));
}

PyGetSetDef options_getset[] = {
    {"min_batch_size", options_get<&ParallelOptionsObject::min_batch_size>, nullptr,
     "The min_batch_size given (20 by default), read back as unsigned.", nullptr},
    {"chunk_size", options_get<&ParallelOptionsObject::chunk_size>, nullptr,
     "The chunk_size given (100 by default), read back as unsigned.", nullptr},
    {"max_threads", options_get<&ParallelOptionsObject::max_threads>, nullptr,
     "The max_threads given (0 by default), read back as unsigned.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject ParallelOptionsType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe.openai.ParallelOptions";
  type.tp_doc =
      "ParallelOptions(min_batch_size=20, chunk_size=100, max_threads=0)\n--\n\n"
      "Three numbers kept for callers that pass them to the parallel methods,\n"
      "which accept and ignore them. Read back as unsigned: -1 reads as\n"
      "2**64 - 1.\n\n"
      ">>> openai.ParallelOptions(chunk_size=7).chunk_size\n"
      "7\n";
  type.tp_basicsize = sizeof(ParallelOptionsObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  // The table has no setters, so assigning to an attribute from Python raises AttributeError; the
  // fields get their values in options_init.
  type.tp_getset = options_getset;
  type.tp_init = options_init;
  type.tp_new = PyType_GenericNew;
  return type;
}();

}  // namespace quillon
