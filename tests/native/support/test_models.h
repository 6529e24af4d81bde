// Test support shared by the native tests and the fuzzers: each served model
// and handle is built once per process (a build takes a while) and kept,
// plus an independent byte-string index of each vocabulary to check the
// engine's own lookups against, and real text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encodings/vocabulary.h"
#include "engine/bpe_model.h"
#include "pretokenize/splitter.h"
#include "tokenize/encoding_handle.h"

namespace quillon::engine_test {

inline constexpr Encoding kServed[] = {Encoding::kCl100kBase, Encoding::kO200kBase};

// No token of a served vocabulary is longer.
inline constexpr uint32_t kLongestToken = 128;

// The encoding's process-wide handle (encodings/handles.h), built from the
// compiled-in vocabulary; aborts if it cannot be. Safe from any thread.
const EncodingHandle* handle_of(Encoding encoding);

// Its model.
const BpeModel* model_of(Encoding encoding);

// Byte string -> id, made from the compiled-in vocabulary directly.
const std::unordered_map<std::string, uint32_t>& index_of(Encoding encoding);

inline std::string_view token_string(const BpeModel* model, uint32_t token) {
  return {reinterpret_cast<const char*>(token_data(model, token)), token_len(model, token)};
}

inline const char* name_of(Encoding encoding) { return encoding_info(encoding).name; }

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Real text in several scripts: the texts of engine_udhr_sample.bin.
const std::vector<std::string>& udhr_sample();

// The pieces the splitter cuts the text into (gaps left out), through the
// driver's piece loop; a scanner on the best block cutters.
std::vector<std::string> split_pieces(const Splitter& splitter, const std::string& text);
std::vector<std::string> split_pieces(SplitFn split, const std::string& text);

// The ids of the text with each piece encoded alone by the encoder, without
// the driver's caches or shortcuts: what the driver must give.
std::vector<uint32_t> encode_pieces_alone(const EncodingHandle& handle, const std::string& text);

}  // namespace quillon::engine_test
