#include <Python.h>

#include "module/package_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

namespace quillon {
namespace {

constexpr off_t kMaxFileBytes = 0x7FFFFFFF;  // sizes of 2 GiB and more are refused

}  // namespace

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

Status map_regular_file(const char* path, const uint8_t** image, uint64_t* length) {
  assert(path != nullptr && image != nullptr && length != nullptr);
  // Non-blocking: opening a pipe for reading would otherwise wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::kBadInput;
  struct stat st;
  void* mapping = MAP_FAILED;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      st.st_size <= kMaxFileBytes) {
    mapping = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  close(fd);  // the mapping keeps the file
  if (mapping == MAP_FAILED) return Status::kBadInput;
  *image = static_cast<const uint8_t*>(mapping);
  *length = static_cast<uint64_t>(st.st_size);
  return Status::kOk;
}

void unmap_file(const uint8_t* image, uint64_t length) {
  munmap(const_cast<uint8_t*>(image), static_cast<size_t>(length));
}

}  // namespace quillon
