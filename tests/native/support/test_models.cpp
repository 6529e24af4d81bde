/*
 * Builds the models, handles, indexes and sample texts that tests compare against, and keeps them
 * until the process ends. handle_of takes its model from model_of, so both give the same built
 * model, while index_of reads the vocabulary without going through the engine. split_pieces and
 * encode_pieces_alone run the same loop over a text, one collecting the bytes of the pieces and
 * the other their ids, so their results follow the same cuts.
 */
#include "test_models.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/backtracking_encoder.h"
#include "pretokenize/piece_loop.h"
#include "pretokenize/splitters.h"

namespace quillon::engine_test {
namespace {

// Does not return on failure: a refused build prints the encoding's name and aborts the process,
// so callers of model_of need no check.
BpeModel* build(Encoding encoding) {
  const Vocabulary v = encoding_vocabulary(encoding);
  BpeModel* model = nullptr;
  if (model_build(v.blob, v.starts, v.token_count, &model) != Status::kOk) {
    std::fprintf(stderr, "test support: %s cannot be built\n", name_of(encoding));
    std::abort();
  }
  return model;
}

std::unordered_map<std::string, uint32_t> make_index(Encoding encoding) {
  std::unordered_map<std::string, uint32_t> index;
  const Vocabulary v = encoding_vocabulary(encoding);
  index.reserve(v.token_count);
  for (uint32_t t = 0; t < v.token_count; ++t) {
    // The bytes of token t run from starts[t] up to starts[t + 1], so starts has one entry more
    // than there are tokens. Were a byte string to occur twice, emplace would keep the first id.
    index.emplace(std::string(reinterpret_cast<const char*>(v.blob) + v.starts[t],
                              v.starts[t + 1] - v.starts[t]),
                  t);
  }
  return index;
}

}  // namespace

// Each made at its first request only: function-local statics, one per
// encoding, are made once even when threads ask at the same time.
const BpeModel* model_of(Encoding encoding) {
  if (encoding == Encoding::kCl100kBase) {
    static BpeModel* const cl100k = build(Encoding::kCl100kBase);
    return cl100k;
  }
  static BpeModel* const o200k = build(Encoding::kO200kBase);
  return o200k;
}

const EncodingHandle* handle_of(Encoding encoding) {
  if (encoding == Encoding::kCl100kBase) {
    static const EncodingHandle cl100k{const_cast<BpeModel*>(model_of(encoding)), split_cl100k,
                                       name_of(encoding)};
    return &cl100k;
  }
  static const EncodingHandle o200k{const_cast<BpeModel*>(model_of(encoding)), split_o200k,
                                    name_of(encoding)};
  return &o200k;
}

const std::unordered_map<std::string, uint32_t>& index_of(Encoding encoding) {
  if (encoding == Encoding::kCl100kBase) {
    static const auto cl100k = make_index(Encoding::kCl100kBase);
    return cl100k;
  }
  static const auto o200k = make_index(Encoding::kO200kBase);
  return o200k;
}

const std::vector<std::string>& udhr_sample() {
  static const std::vector<std::string> texts = [] {
    std::ifstream in(QUILLON_TEST_DATA "/engine_udhr_sample.bin", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t from = 0;
    // NUL separates the texts, and what follows the last one is added after the loop, so "a", NUL,
    // "b" gives two texts. A file that cannot be opened gives one empty text, not an empty list.
    for (size_t to; (to = all.find('\0', from)) != std::string::npos; from = to + 1) {
      out.push_back(all.substr(from, to - from));
    }
    out.push_back(all.substr(from));
    return out;
  }();
  return texts;
}

std::vector<std::string> split_pieces(SplitFn split, const std::string& text) {
  std::vector<std::string> pieces;
  piece_loop(split, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
             [&](const uint8_t* p, uint64_t n) {
               pieces.emplace_back(reinterpret_cast<const char*>(p), n);
               return true;
             });
  return pieces;
}

std::vector<uint32_t> encode_pieces_alone(const EncodingHandle& handle, const std::string& text) {
  std::vector<uint32_t> out;
  piece_loop(handle.split, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
             [&](const uint8_t* p, uint64_t n) {
               uint64_t count = 0;
               // The ids of each piece come in an array of their own, which is freed here once
               // they are copied out.
               uint32_t* ids = bytes_encode(handle.model, p, n, &count);
               out.insert(out.end(), ids, ids + count);
               free(ids);
               return true;
             });
  return out;
}

}  // namespace quillon::engine_test
