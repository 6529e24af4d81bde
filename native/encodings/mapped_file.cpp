#include "encodings/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>

namespace quillon {
namespace {

constexpr off_t kMaxFileBytes = 0x7FFFFFFF;  // sizes of 2 GiB and more are refused

}  // namespace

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
