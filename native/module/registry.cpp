#include <Python.h>

#include "module/registry.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "encodings/tables_file.h"
#include "module/package_file.h"
#include "pretokenize/splitters.h"

namespace quillon {
namespace {

// Each filled once under its g_making, never emptied; read without the lock.
std::atomic<const EncodingHandle*> g_handles[kEncodingCount];
// Held only while a handle is made, never together with the interpreter
// lock: a thread lets go of that lock before it waits here. A fork waits for
// every handle being made (fork_prepare), so that no child starts with one
// half made and its lock held by a thread the child does not have.
std::mutex g_making[kEncodingCount];

void fork_prepare() {
  for (std::mutex& making : g_making) making.lock();
}

void fork_release() {
  for (std::mutex& making : g_making) making.unlock();
}

// Once, before a thread first takes a lock of g_making.
bool register_fork_handlers() {
  return pthread_atfork(fork_prepare, fork_release, fork_release) == 0;
}

SplitFn encoding_split(Encoding encoding) {
  return encoding == Encoding::kCl100kBase ? split_cl100k : split_o200k;
}

// The model from the tables file at `path` (null: none), else built.
Status make_model(Encoding encoding, const char* path, BpeModel** out) {
  const Vocabulary vocabulary = encoding_vocabulary(encoding);
  const uint8_t* image = nullptr;
  uint64_t length = 0;
  if (path != nullptr && map_regular_file(path, &image, &length) == Status::kOk) {
    // An accepted image stays mapped for the model's life: the process's.
    if (model_load(vocabulary, image, length, out) == Status::kOk) return Status::kOk;
    unmap_file(image, length);
  }
  return model_build(vocabulary.blob, vocabulary.starts, vocabulary.token_count, out);
}

Status make_handle(Encoding encoding, const char* path, const EncodingHandle** out) {
  std::lock_guard<std::mutex> lock(g_making[static_cast<int>(encoding)]);
  std::atomic<const EncodingHandle*>& slot = g_handles[static_cast<int>(encoding)];
  if (const EncodingHandle* made = slot.load(std::memory_order_acquire)) {
    *out = made;  // made by another thread meanwhile
    return Status::kOk;
  }
  auto* handle = static_cast<EncodingHandle*>(std::calloc(1, sizeof(EncodingHandle)));
  if (handle == nullptr) return Status::kNoMemory;
  const Status status = make_model(encoding, path, &handle->model);
  if (status != Status::kOk) {
    std::free(handle);
    return status;
  }
  handle->split = encoding_split(encoding);
  handle->name = encoding_info(encoding).name;
  slot.store(handle, std::memory_order_release);
  *out = handle;
  return Status::kOk;
}

}  // namespace

const EncodingHandle* encoding_handle(Encoding encoding) {
  const EncodingHandle* handle =
      g_handles[static_cast<int>(encoding)].load(std::memory_order_acquire);
  if (handle != nullptr) return handle;
  static const bool fork_handlers = register_fork_handlers();
  if (!fork_handlers) {
    PyErr_SetString(PyExc_RuntimeError, "the encodings' fork handlers cannot be registered");
    return nullptr;
  }
  // The path needs Python; the rest runs without the interpreter lock.
  char path[kPackagePathBytes];
  const bool have_path =
      package_file_path(encoding_info(encoding).tables_file, path) == Status::kOk;
  Status status;
  Py_BEGIN_ALLOW_THREADS
  status = make_handle(encoding, have_path ? path : nullptr, &handle);
  Py_END_ALLOW_THREADS
  if (status == Status::kOk) return handle;
  if (status == Status::kNoMemory) {
    PyErr_NoMemory();
  } else {
    PyErr_Format(PyExc_RuntimeError, "the tables of %s cannot be made",
                 encoding_info(encoding).name);
  }
  return nullptr;
}

bool encoding_is_cached(Encoding encoding) {
  return g_handles[static_cast<int>(encoding)].load(std::memory_order_acquire) != nullptr;
}

}  // namespace quillon
