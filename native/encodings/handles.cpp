#include "encodings/handles.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "encodings/file_copy.h"
#include "encodings/tables_file.h"
#include "pretokenize/pattern_kind.h"
#include "pretokenize/regex_split.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/splitters.h"

namespace quillon {
namespace {

// Each filled once under its g_making, never emptied; read without the lock.
std::atomic<const EncodingHandle*> g_handles[kEncodingCount];
// Set before its handle when the model came from the tables file.
std::atomic<bool> g_from_file[kEncodingCount];
// Held only while a handle is made (the module lets go of the interpreter
// lock before it waits here). A fork waits for every handle being made
// (fork_prepare), so that no child starts with one half made and its lock
// held by a thread the child does not have.
std::mutex g_making[kEncodingCount];

void fork_prepare() {
  for (std::mutex& making : g_making) making.lock();
}

void fork_release() {
  for (std::mutex& making : g_making) making.unlock();
}

// Once, before a thread first takes a lock of g_making. pthread_atfork fails
// only for want of memory.
bool register_fork_handlers() {
  return pthread_atfork(fork_prepare, fork_release, fork_release) == 0;
}

Splitter encoding_splitter(Encoding encoding) {
  return splitter_of(encoding == Encoding::kCl100kBase ? split_cl100k : split_o200k);
}

// The model from a copy of the tables file at `path` (null: none), else
// built.
Status make_model(Encoding encoding, const char* path, BpeModel** out) {
  const Vocabulary vocabulary = encoding_vocabulary(encoding);
  uint8_t* image = nullptr;
  uint64_t length = 0;
  if (path != nullptr && read_regular_file(path, &image, &length) == Status::kOk) {
    // An accepted image is kept for the model's life: the process's.
    if (model_load(vocabulary, image, length, out) == Status::kOk) {
      g_from_file[static_cast<int>(encoding)].store(true, std::memory_order_relaxed);
      return Status::kOk;
    }
    std::free(image);
  }
  return model_build(vocabulary.blob, vocabulary.starts, vocabulary.token_count, out);
}

}  // namespace

Status builtin_handle(Encoding encoding, const char* tables_path, const EncodingHandle** out) {
  std::atomic<const EncodingHandle*>& slot = g_handles[static_cast<int>(encoding)];
  if (const EncodingHandle* made = slot.load(std::memory_order_acquire)) {
    *out = made;
    return Status::kOk;
  }
  static const bool fork_handlers = register_fork_handlers();
  if (!fork_handlers) return Status::kNoMemory;
  std::lock_guard<std::mutex> lock(g_making[static_cast<int>(encoding)]);
  if (const EncodingHandle* made = slot.load(std::memory_order_acquire)) {
    *out = made;  // made by another thread meanwhile
    return Status::kOk;
  }
  auto* handle = static_cast<EncodingHandle*>(std::calloc(1, sizeof(EncodingHandle)));
  if (handle == nullptr) return Status::kNoMemory;
  const Status status = make_model(encoding, tables_path, &handle->model);
  if (status != Status::kOk) {
    std::free(handle);
    return status;
  }
  handle->splitter = encoding_splitter(encoding);
  handle->name = encoding_info(encoding).name;
  slot.store(handle, std::memory_order_release);
  *out = handle;
  return Status::kOk;
}

const EncodingHandle* builtin_handle_made(Encoding encoding) {
  return g_handles[static_cast<int>(encoding)].load(std::memory_order_acquire);
}

bool builtin_handle_from_tables_file(Encoding encoding) {
  return builtin_handle_made(encoding) != nullptr &&
         g_from_file[static_cast<int>(encoding)].load(std::memory_order_relaxed);
}

Status pattern_splitter_make(const char* pattern, uint64_t length, Splitter* out, char* message,
                             size_t message_size) {
  if (const SplitFn scanner = builtin_splitter(pattern, length)) {
    *out = splitter_of(scanner);
    return Status::kOk;
  }
  return regex_splitter_make(pattern, length, out, message, message_size);
}

void pattern_splitter_free(Splitter* splitter) {
  // Only the regular-expression splitter has state of its own.
  if (splitter->state != nullptr) regex_splitter_free(splitter);
  *splitter = Splitter{};
}

Status run_time_encoding_make(const char* name, uint64_t name_length, RankModel model,
                              Splitter splitter, bool keep_gaps, MergeRanks fast,
                              RunTimeEncoding** out) {
  auto* encoding = static_cast<RunTimeEncoding*>(std::malloc(sizeof(RunTimeEncoding)));
  char* name_copy = static_cast<char*>(std::malloc(static_cast<size_t>(name_length) + 1));
  if (encoding == nullptr || name_copy == nullptr) {
    std::free(encoding);
    std::free(name_copy);
    return Status::kNoMemory;
  }
  std::memcpy(name_copy, name, static_cast<size_t>(name_length));
  name_copy[name_length] = 0;
  *encoding =
      RunTimeEncoding{{model.model, splitter, name_copy, keep_gaps}, model, name_copy, fast};
  *out = encoding;
  return Status::kOk;
}

void run_time_encoding_release(RunTimeEncoding* encoding) {
  rank_model_release(&encoding->model);
  merge_ranks_release(&encoding->fast);
  pattern_splitter_free(&encoding->handle.splitter);
  std::free(encoding->name);
  std::free(encoding);
}

}  // namespace quillon
