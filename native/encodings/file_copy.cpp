/*
 * Copies a regular file into a heap block: the opened descriptor is checked, a block allocated and
 * filled, and one status decides whether the caller gets it or it is freed.
 */
#include "encodings/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>

namespace quillon {
namespace {

constexpr off_t kMaxFileBytes = 0x7FFFFFFF;  // sizes of 2 GiB and more are refused

}  // namespace

Status read_regular_file(const char* path, uint8_t** image, uint64_t* length) {
  assert(path != nullptr && image != nullptr && length != nullptr);
  // Non-blocking: opening a pipe for reading would otherwise wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::kBadInput;
  struct stat st;
  Status status = Status::kBadInput;
  uint8_t* copy = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      st.st_size <= kMaxFileBytes) {
    const auto size = static_cast<size_t>(st.st_size);
    // aligned_alloc wants a multiple of the alignment, so 100 bytes take a block of 128.
    copy = static_cast<uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64));
    status = copy == nullptr ? Status::kNoMemory : Status::kOk;
    size_t done = 0;
    while (status == Status::kOk && done < size) {
      // Short reads resume at done, and bytes appended after fstat are left out.
      const ssize_t got = pread(fd, copy + done, size - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) status = Status::kBadInput;  // cut short meanwhile, or unreadable
      if (got > 0) done += static_cast<size_t>(got);
    }
  }
  close(fd);
  // On failure the outputs stay untouched; copy may still be null, which free accepts.
  if (status != Status::kOk) {
    std::free(copy);
    return status;
  }
  *image = copy;
  *length = static_cast<uint64_t>(st.st_size);
  return Status::kOk;
}

}  // namespace quillon
