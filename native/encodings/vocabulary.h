// The vocabularies compiled into the module, and the table of encodings.
#pragma once

#include <cstdint>

namespace quillon {

// Token byte blob (tokens concatenated in id order) and token_count + 1
// starts; token i is blob[starts[i], starts[i + 1]).
struct Vocabulary {
  const uint8_t* blob;
  const uint32_t* starts;
  uint32_t token_count;
};

enum class Encoding { kCl100kBase = 0, kO200kBase = 1 };
inline constexpr int kEncodingCount = 2;

struct EncodingInfo {
  const char* name;             // "cl100k_base"
  const char* tables_file;      // "precomputed_cl100k.bin"
  uint32_t token_count;
};

const EncodingInfo& encoding_info(Encoding encoding);
Vocabulary encoding_vocabulary(Encoding encoding);

}  // namespace quillon
