#include <Python.h>

#include "module/package_file.h"

#include <cassert>
#include <cstring>

namespace quillon {

Status package_file_path(const char* file_name, char* path) {
  assert(file_name != nullptr && path != nullptr);
  PyObject* package = PyImport_ImportModule("quillon");
  if (package == nullptr) {
    PyErr_Clear();
    return Status::kBadInput;
  }
  PyObject* file = PyObject_GetAttrString(package, "__file__");
  Py_DECREF(package);
  if (file == nullptr) {
    PyErr_Clear();
    return Status::kBadInput;
  }
  Status status = Status::kBadInput;
  if (PyUnicode_Check(file)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(file, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
    } else {
      // The directory part ends after the last '/' or '\\', whichever is later.
      size_t dir = static_cast<size_t>(size);
      while (dir > 0 && utf8[dir - 1] != '/' && utf8[dir - 1] != '\\') --dir;
      const size_t name = std::strlen(file_name);
      // A zero byte would end the path early and name another file.
      if (dir + name < kPackagePathBytes && std::memchr(utf8, 0, dir) == nullptr) {
        std::memcpy(path, utf8, dir);
        std::memcpy(path + dir, file_name, name + 1);
        status = Status::kOk;
      }
    }
  }
  Py_DECREF(file);
  return status;
}

}  // namespace quillon
