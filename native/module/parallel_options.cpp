// ParallelOptions: three numbers the caller sets and reads back. Nothing in
// the module reads them; the pool sizes itself from the processor count.
#include <cstddef>

#include "module/objects.h"

namespace quillon {
namespace {

// Keeps three signed sizes inside the instance: construction writes them here, and one getter
// template, instantiated for each field, reads them back through the getset table. The static type
// object ties the two together and must pass PyType_Ready, which bpe_exec calls, before it is
// used. Values are stored as given, negative ones included.
int options_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* options = reinterpret_cast<ParallelOptionsObject*>(self);
  // Defaults go in before parsing because "|nnn" makes every argument optional and the parser
  // leaves an omitted one's field untouched: ParallelOptions(chunk_size=5) ends as 20, 5, 0.
  options->min_batch_size = 20;
  options->chunk_size = 100;
  options->max_threads = 0;
  static const char* keywords[] = {"min_batch_size", "chunk_size", "max_threads", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|nnn", const_cast<char**>(keywords),
                                   &options->min_batch_size, &options->chunk_size,
                                   &options->max_threads)) {
    // The parser has already set the exception; fields converted before the bad argument keep
    // their new values.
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

// The null setters make the attributes read-only, and the all-null row ends the table.
PyGetSetDef options_getset[] = {
    {"min_batch_size", options_get<&ParallelOptionsObject::min_batch_size>, nullptr,
     "The min_batch_size given (20 by default), read back as unsigned; no method\n"
     "reads it.",
     nullptr},
    {"chunk_size", options_get<&ParallelOptionsObject::chunk_size>, nullptr,
     "The chunk_size given (100 by default), read back as unsigned; no method\n"
     "reads it.",
     nullptr},
    {"max_threads", options_get<&ParallelOptionsObject::max_threads>, nullptr,
     "The most worker threads encode_batch_parallel runs on (0, the default, or\n"
     "less: every thread of the pool), read back as unsigned.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject ParallelOptionsType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe.openai.ParallelOptions";
  type.tp_doc =
      "ParallelOptions(min_batch_size=20, chunk_size=100, max_threads=0)\n--\n\n"
      "Options of encode_batch_parallel: max_threads, when positive, bounds the\n"
      "worker threads it runs on (0, the default: every thread of the pool).\n"
      "min_batch_size and chunk_size are kept for callers that pass them, and\n"
      "read by no method; decode_batch_parallel reads none of the three. Each\n"
      "reads back as unsigned: -1 reads as 2**64 - 1.\n\n"
      ">>> lists, total, seconds, threads = tok.encode_batch_parallel(\n"
      "...     [\"hello\"] * 100, openai.ParallelOptions(max_threads=1))\n"
      ">>> threads\n"
      "1\n";
  type.tp_basicsize = sizeof(ParallelOptionsObject);
  // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_getset = options_getset;
  type.tp_init = options_init;
  // Set explicitly, since a static type directly under object does not inherit tp_new. It
  // zero-fills the record, so an object made by __new__ alone reads 0, 0, 0 until options_init
  // runs.
  type.tp_new = PyType_GenericNew;
  return type;
}();

}  // namespace quillon
