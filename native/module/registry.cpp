/*
 * Serves the built-in encodings' handles to the module, adding the parts that need Python around
 * the native handle code: the package path before it, an exception after it.
 */
#include <Python.h>

#include "module/registry.h"

#include "encodings/handles.h"
#include "module/package_file.h"

namespace quillon {

const EncodingHandle* encoding_handle(Encoding encoding) {
  const EncodingHandle* handle = builtin_handle_made(encoding);
  if (handle != nullptr) return handle;
  // The path needs Python; the rest runs without the interpreter lock.
  char path[kPackagePathBytes];
  // A path that cannot be had is no error here: null is passed on instead.
  const bool have_path =
      package_file_path(encoding_info(encoding).tables_file, path) == Status::kOk;
  Status status;
  // No Python call may run in this block; `path` is a local buffer, so it needs no lock.
  Py_BEGIN_ALLOW_THREADS
  status = builtin_handle(encoding, have_path ? path : nullptr, &handle);
  Py_END_ALLOW_THREADS
  if (status == Status::kOk) return handle;
  // Exceptions are set only now, with the lock held again.
  if (status == Status::kNoMemory) {
    PyErr_NoMemory();
  } else {
    PyErr_Format(PyExc_RuntimeError, "the tables of %s cannot be made",
                 encoding_info(encoding).name);
  }
  return nullptr;
}

bool encoding_is_cached(Encoding encoding) { return builtin_handle_made(encoding) != nullptr; }

bool encoding_from_tables_file(Encoding encoding) {
  return builtin_handle_from_tables_file(encoding);
}

}  // namespace quillon
