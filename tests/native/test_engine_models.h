// Shared by the engine tests: each served model is built once per test
// binary (a build takes a while), plus an independent byte-string index of
// each vocabulary to check the engine's own lookups against.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encodings/vocabulary.h"
#include "engine/bpe_model.h"

namespace quillon::engine_test {

inline constexpr Encoding kServed[] = {Encoding::kCl100kBase,
                                          Encoding::kO200kBase};

inline const BpeModel* model_of(Encoding encoding) {
  static BpeModel* models[kEncodingCount] = {};
  BpeModel*& model = models[static_cast<int>(encoding)];
  if (model == nullptr) {
    const Vocabulary v = encoding_vocabulary(encoding);
    model = model_build(v.blob, v.starts, v.token_count);
  }
  return model;
}

inline std::string_view token_string(const BpeModel* model, uint32_t token) {
  return {reinterpret_cast<const char*>(token_data(model, token)),
          token_len(model, token)};
}

// Byte string -> id, made from the compiled-in vocabulary directly.
inline const std::unordered_map<std::string, uint32_t>& index_of(
    Encoding encoding) {
  static std::unordered_map<std::string, uint32_t> indexes[kEncodingCount];
  auto& index = indexes[static_cast<int>(encoding)];
  if (index.empty()) {
    const Vocabulary v = encoding_vocabulary(encoding);
    index.reserve(v.token_count);
    for (uint32_t t = 0; t < v.token_count; ++t) {
      index.emplace(std::string(reinterpret_cast<const char*>(v.blob) + v.starts[t],
                                v.starts[t + 1] - v.starts[t]),
                    t);
    }
  }
  return index;
}

inline const char* name_of(Encoding encoding) {
  return encoding_info(encoding).name;
}

inline std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Real text in several scripts: the texts of engine_udhr_sample.bin, which
// NUL bytes separate.
inline std::vector<std::string> udhr_sample() {
  std::ifstream in(QUILLON_TEST_DATA "/engine_udhr_sample.bin", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> texts;
  size_t from = 0;
  for (size_t to; (to = all.find('\0', from)) != std::string::npos; from = to + 1) {
    texts.push_back(all.substr(from, to - from));
  }
  texts.push_back(all.substr(from));
  return texts;
}

}  // namespace quillon::engine_test
