/*
 * Builds each served encoding's handle and byte-string index on first request, keeps them in
 * function-local statics, and cuts or encodes text with them. model_of goes through handle_of, so
 * a model and its handle come from the same build. The index is filled from the vocabulary without
 * consulting the model, which lets tests check one against the other.
 */
#include "test_models.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/backtracking_encoder.h"
#include "encodings/handles.h"
#include "pretokenize/split_batch.h"
#include "tokenize/piece_driver.h"

namespace quillon::engine_test {
namespace {

// A failed build ends the process here, so callers need no status check.
const EncodingHandle* make_handle(Encoding encoding) {
  const EncodingHandle* handle = nullptr;
  if (builtin_handle(encoding, nullptr, &handle) != Status::kOk) {
    std::fprintf(stderr, "test support: %s cannot be built\n", name_of(encoding));
    std::abort();
  }
  return handle;
}

std::unordered_map<std::string, uint32_t> make_index(Encoding encoding) {
  std::unordered_map<std::string, uint32_t> index;
  const Vocabulary v = encoding_vocabulary(encoding);
  index.reserve(v.token_count);
  for (uint32_t t = 0; t < v.token_count; ++t) {
    // Token t spans starts[t] up to starts[t + 1], so starts needs token_count + 1 entries.
    // emplace keeps the first id if a byte string repeats.
    index.emplace(std::string(reinterpret_cast<const char*>(v.blob) + v.starts[t],
                              v.starts[t + 1] - v.starts[t]),
                  t);
  }
  return index;
}

}  // namespace

// The process-wide handles of encodings/handles.h, built from the
// compiled-in vocabulary at the first request.
const BpeModel* model_of(Encoding encoding) { return handle_of(encoding)->model; }

const EncodingHandle* handle_of(Encoding encoding) {
  // Each branch has its own static, so asking for one encoding does not build the other. Any value
  // but kCl100kBase gets the o200k handle.
  if (encoding == Encoding::kCl100kBase) {
    static const EncodingHandle* const cl100k = make_handle(Encoding::kCl100kBase);
    return cl100k;
  }
  static const EncodingHandle* const o200k = make_handle(Encoding::kO200kBase);
  return o200k;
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
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t to; (to = all.find('\0', from)) != std::string::npos; from = to + 1) {
      out.push_back(all.substr(from, to - from));
    }
    // The text after the last NUL has no terminator: "ab\0c" gives "ab" in the loop and "c" here.
    // An unreadable file yields one empty text, not an empty list.
    out.push_back(all.substr(from));
    return out;
  }();
  return texts;
}

std::vector<std::string> split_pieces(const Splitter& splitter, const std::string& text) {
  std::vector<std::string> pieces;
  text_split(
      splitter, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
      [](void* out, const uint8_t* p, uint64_t n) {
        auto* pieces = static_cast<std::vector<std::string>*>(out);
        // The explicit length keeps NUL bytes inside a piece.
        pieces->emplace_back(reinterpret_cast<const char*>(p), n);
        return true;
      },
      &pieces);
  return pieces;
}

std::vector<std::string> split_pieces(SplitFn split, const std::string& text) {
  return split_pieces(splitter_of(split), text);
}

std::vector<uint32_t> encode_pieces_alone(const EncodingHandle& handle, const std::string& text) {
  // The callback captures nothing, so model and output travel together through its void pointer.
  struct Context {
    const BpeModel* model;
    std::vector<uint32_t> out;
  } context{handle.model, {}};
  text_split(
      handle.splitter, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
      [](void* c, const uint8_t* p, uint64_t n) {
        auto* at = static_cast<Context*>(c);
        uint64_t count = 0;
        uint32_t* ids = bytes_encode(at->model, p, n, &count);
        at->out.insert(at->out.end(), ids, ids + count);
        // Each piece's id array is owned here and released once copied.
        free(ids);
        return true;
      },
      &context);
  return context.out;
}

}  // namespace quillon::engine_test
