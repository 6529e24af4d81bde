#include <Python.h>

#include "module/registry.h"

#include <cstdlib>

#include "module/package_file.h"
#include "encodings/tables_file.h"
#include "pretokenize/splitters.h"

namespace quillon {
namespace {

// Filled once, never emptied. The interpreter lock serialises the factories;
// only the package lookup inside read_package_file may let another thread run,
// and a second handle made then stays valid as well (none is ever freed).
EncodingHandle* g_handles[kEncodingCount];

SplitFn encoding_split(Encoding encoding) {
  return encoding == Encoding::kCl100kBase ? split_cl100k : split_o200k;
}

BpeModel* make_model(Encoding encoding) {
  const EncodingInfo& info = encoding_info(encoding);
  const Vocabulary vocabulary = encoding_vocabulary(encoding);
  uint64_t length = 0;
  uint8_t* image = read_package_file(info.tables_file, &length);
  if (image != nullptr) {
    BpeModel* model = model_load(vocabulary, image, length);
    std::free(image);
    if (model != nullptr) return model;
  }
  return model_build(vocabulary.blob, vocabulary.starts, vocabulary.token_count);
}

}  // namespace

const EncodingHandle* encoding_handle(Encoding encoding) {
  EncodingHandle*& slot = g_handles[static_cast<int>(encoding)];
  if (slot != nullptr) return slot;
  BpeModel* model = make_model(encoding);
  if (model == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  auto* handle = static_cast<EncodingHandle*>(std::malloc(sizeof(EncodingHandle)));
  if (handle == nullptr) {
    model_release(model);
    PyErr_NoMemory();
    return nullptr;
  }
  handle->model = model;
  handle->split = encoding_split(encoding);
  handle->name = encoding_info(encoding).name;
  slot = handle;
  return handle;
}

bool encoding_is_cached(Encoding encoding) {
  return g_handles[static_cast<int>(encoding)] != nullptr;
}

}  // namespace quillon
