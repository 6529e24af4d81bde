#include <Python.h>

#include "module/package_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillon {
namespace {

constexpr size_t kMaxPathBytes = 4094;
constexpr long kMaxFileBytes = 0x7FFFFFFF;  // sizes of 2 GiB and more are refused

// Writes the directory of the package quillon followed by `file_name` into
// `path` (kMaxPathBytes + 1 bytes). False, with any Python error cleared, when
// the package, its __file__ or its UTF-8 form cannot be had, or the path is
// too long.
bool package_path(const char* file_name, char* path) {
  PyObject* package = PyImport_ImportModule("quillon");
  if (package == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyObject* file = PyObject_GetAttrString(package, "__file__");
  Py_DECREF(package);
  if (file == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool ok = false;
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
      if (dir + name <= kMaxPathBytes && std::memchr(utf8, 0, dir) == nullptr) {
        std::memcpy(path, utf8, dir);
        std::memcpy(path + dir, file_name, name + 1);
        ok = true;
      }
    }
  }
  Py_DECREF(file);
  return ok;
}

}  // namespace

uint8_t* read_package_file(const char* file_name, uint64_t* length_out) {
  *length_out = 0;
  char path[kMaxPathBytes + 1];
  if (!package_path(file_name, path)) return nullptr;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return nullptr;
  uint8_t* buffer = nullptr;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size > 0 && size <= kMaxFileBytes && std::fseek(f, 0, SEEK_SET) == 0) {
    buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (buffer != nullptr &&
        std::fread(buffer, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
      std::free(buffer);
      buffer = nullptr;
    }
  }
  std::fclose(f);
  if (buffer != nullptr) *length_out = static_cast<uint64_t>(size);
  return buffer;
}

}  // namespace quillon
