/*
 * Maps each encoding to its name, tables file and token count, and to a view of the token arrays
 * linked into the module, which are not copied.
 */
#include "encodings/vocabulary.h"

extern "C" {
extern const uint8_t quillon_cl100k_blob[];
extern const uint32_t quillon_cl100k_starts[];
extern const uint8_t quillon_o200k_blob[];
extern const uint32_t quillon_o200k_starts[];
}

namespace quillon {
namespace {

// Indexed by the enum value, so rows must follow the order of Encoding.
constexpr EncodingInfo kEncodings[kEncodingCount] = {
    {"cl100k_base", "precomputed_cl100k.bin", 100256},
    {"o200k_base", "precomputed_o200k.bin", 199998},
};

}  // namespace

const EncodingInfo& encoding_info(Encoding encoding) {
  return kEncodings[static_cast<int>(encoding)];
}

Vocabulary encoding_vocabulary(Encoding encoding) {
  if (encoding == Encoding::kCl100kBase) {
    return {quillon_cl100k_blob, quillon_cl100k_starts, 100256};
  }
  return {quillon_o200k_blob, quillon_o200k_starts, 199998};
}

}  // namespace quillon
