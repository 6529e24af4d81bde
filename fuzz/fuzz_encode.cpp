// libFuzzer target for the engine and the pre-tokenizers: random bytes through
// text_encode, text_count, text_count_till_limit and the raw-bytes encoder of
// both encodings. The decoded ids must give back the input, every count
// must agree with the number of ids, and a short input merged through the
// pair index must give the backtracking run's ids. The caches of pieces live
// across inputs, as they do across calls; every 256th input they are cleared.
#include <cstdlib>
#include <cstring>

#include "tokenize/encoding_handle.h"
#include "encodings/vocabulary.h"
#include "engine/backtracking_encoder.h"
#include "engine/merge_encoder.h"
#include "tokenize/piece_driver.h"
#include "tokenize/thread_caches.h"
#include "pretokenize/splitters.h"
#include "test_models.h"

namespace {

using namespace quillon;

const EncodingHandle* handle_of(Encoding encoding) { return engine_test::handle_of(encoding); }

void check_decodes_to(const BpeModel* model, const uint32_t* ids, uint64_t n,
                      const uint8_t* data, size_t size) {
  uint64_t length = 0;
  uint8_t* bytes = nullptr;
  if (model_decode(model, ids, n, &bytes, &length) != Status::kOk || length != size || std::memcmp(bytes, data, size) != 0) std::abort();
  std::free(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the encoding and the limit; the rest is the text.
  const Encoding encoding = (data[0] & 1) ? Encoding::kO200kBase : Encoding::kCl100kBase;
  const uint64_t limit = data[0] >> 1;
  const EncodingHandle* handle = handle_of(encoding);
  ++data;
  --size;

  TokenIds encoded;
  if (text_encode(handle, data, size, &encoded) != Status::kOk) std::abort();
  const uint32_t* ids = encoded.ids;
  const uint64_t n = encoded.count;
  check_decodes_to(handle->model, ids, n, data, size);
  uint64_t counted = 0;
  if (text_count(handle, data, size, &counted) != Status::kOk || counted != n) std::abort();
  uint64_t limited = 0;
  const Status status = text_count_till_limit(handle, data, size, limit, &limited);
  // "Over" exactly when the count passes the limit, else the count.
  if (n > limit ? status != Status::kOverLimit : status != Status::kOk || limited != n) {
    std::abort();
  }
  if (text_count_till_limit(handle, data, size, UINT64_MAX, &limited) != Status::kOk ||
      limited != n) {
    std::abort();
  }
  std::free(encoded.ids);
  // Every 256th input (a byte of the input would pick the commonest ones).
  static unsigned inputs = 0;
  if (++inputs % 256 == 0) piece_caches_clear();

  uint64_t raw_n = 0;
  uint32_t* raw = bytes_encode(handle->model, data, size, &raw_n);
  check_decodes_to(handle->model, raw, raw_n, data, size);
  if (bytes_count(handle->model, data, size) != raw_n) std::abort();
  if (bytes_count_till_limit(handle->model, data, size, size) != raw_n) std::abort();
  // A short piece merged through the pair index gives the backtracking run's
  // ids.
  if (size > 0 && size <= kPairMergeBytes) {
    EncodeScratch scratch{};
    uint64_t merged_n = 0;
    if (!merge_encode_by_pairs(handle->model, data, size, &scratch, &merged_n) ||
        merged_n != raw_n || std::memcmp(scratch.tokens, raw, raw_n * sizeof(uint32_t)) != 0) {
      std::abort();
    }
    std::free(scratch.tokens);
    std::free(scratch.viable);
  }
  std::free(raw);
  return 0;
}
