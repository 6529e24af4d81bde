// Writes precomputed tables files from models built from the compiled-in
// vocabularies.
//
//   write_tables OUTDIR [ENCODING...]
//       precomputed_cl100k.bin and precomputed_o200k.bin (or those of the
//       named encodings: cl100k_base, o200k_base) into OUTDIR.
//   write_tables --prefix COUNT ENCODING FILE
//       the tables of a vocabulary made of the encoding's first COUNT tokens
//       (small images, e.g. fuzzing seeds).
//   write_tables --measure [ENCODING...]
//       prints the file size and the times of model_build and model_load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encodings/tables_file.h"
#include "encodings/vocabulary.h"
#include "engine/bpe_model.h"

namespace {

using quillon::BpeModel;
using quillon::Encoding;
using quillon::Vocabulary;

int usage() {
  std::fprintf(stderr,
               "usage: write_tables OUTDIR [ENCODING...]\n"
               "       write_tables --prefix COUNT ENCODING FILE\n"
               "       write_tables --measure [ENCODING...]\n"
               "encodings: cl100k_base, o200k_base\n");
  return 2;
}

bool parse_encoding(const char* name, Encoding* out) {
  for (int e = 0; e < quillon::kEncodingCount; ++e) {
    const auto encoding = static_cast<Encoding>(e);
    if (std::strcmp(name, quillon::encoding_info(encoding).name) == 0) {
      *out = encoding;
      return true;
    }
  }
  std::fprintf(stderr, "write_tables: unknown encoding '%s'\n", name);
  return false;
}

// The image of a model in a new buffer; null when memory runs out.
uint8_t* model_image(const BpeModel* model, uint64_t* size) {
  *size = quillon::tables_file_size(model);
  auto* image = static_cast<uint8_t*>(std::malloc(*size));
  if (image != nullptr) quillon::tables_write(model, image);
  return image;
}

// Writes under a temporary name and renames, so that an interrupted run never
// leaves a partial file under the real name.
bool write_file(const std::string& path, const uint8_t* data, uint64_t size) {
  const std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (f == nullptr) {
    std::perror(temporary.c_str());
    return false;
  }
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) {
    std::perror(temporary.c_str());
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::perror(path.c_str());
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool write_model(const BpeModel* model, const std::string& path) {
  uint64_t size = 0;
  uint8_t* image = model_image(model, &size);
  if (image == nullptr) {
    std::fprintf(stderr, "write_tables: out of memory\n");
    return false;
  }
  const bool ok = write_file(path, image, size);
  std::free(image);
  return ok;
}

bool write_vocabulary(const Vocabulary& vocabulary, const std::string& path) {
  BpeModel* model = nullptr;
  if (quillon::model_build(vocabulary.blob, vocabulary.starts, vocabulary.token_count,
                           &model) != quillon::Status::kOk) {
    std::fprintf(stderr, "write_tables: the model cannot be built\n");
    return false;
  }
  const bool ok = write_model(model, path);
  quillon::model_release(model);
  return ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One model_build (it takes long enough to time once) and the best of a few
// runs of model_load from an image in memory.
bool measure(Encoding encoding) {
  const Vocabulary vocabulary = quillon::encoding_vocabulary(encoding);
  constexpr int kLoads = 5;
  const auto build_start = std::chrono::steady_clock::now();
  BpeModel* built = nullptr;
  const quillon::Status status = quillon::model_build(vocabulary.blob, vocabulary.starts,
                                                      vocabulary.token_count, &built);
  const double build = seconds_since(build_start);
  if (status != quillon::Status::kOk) return false;
  double load = 1e9;
  uint64_t size = 0;
  uint8_t* image = model_image(built, &size);
  if (image == nullptr) return false;
  bool accepted = true;
  for (int run = 0; run < kLoads; ++run) {
    const auto start = std::chrono::steady_clock::now();
    BpeModel* model = nullptr;
    const bool loaded = quillon::model_load(vocabulary, image, size, &model) == quillon::Status::kOk;
    load = std::min(load, seconds_since(start));
    accepted = accepted && loaded;
    quillon::model_release(model);
  }
  std::printf("%-12s file %llu bytes  model_build %.1f ms  model_load %.1f ms%s\n",
              quillon::encoding_info(encoding).name,
              static_cast<unsigned long long>(size), build * 1e3, load * 1e3,
              accepted ? "" : "  (REJECTED)");
  std::free(image);
  quillon::model_release(built);
  return accepted;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "--prefix") == 0) {
    if (argc != 5) return usage();
    Encoding encoding;
    if (!parse_encoding(argv[3], &encoding)) return 2;
    Vocabulary vocabulary = quillon::encoding_vocabulary(encoding);
    char* end = nullptr;
    const unsigned long count = std::strtoul(argv[2], &end, 10);
    if (*end != 0 || count < 256 || count > vocabulary.token_count) {
      std::fprintf(stderr, "write_tables: COUNT must lie in 256..%u\n",
                   vocabulary.token_count);
      return 2;
    }
    vocabulary.token_count = static_cast<uint32_t>(count);
    return write_vocabulary(vocabulary, argv[4]) ? 0 : 1;
  }
  const bool measuring = std::strcmp(argv[1], "--measure") == 0;
  Encoding encodings[quillon::kEncodingCount];
  int count = 0;
  for (int i = 2; i < argc; ++i) {
    if (count == quillon::kEncodingCount || !parse_encoding(argv[i], &encodings[count])) {
      return usage();
    }
    ++count;
  }
  if (count == 0) {
    for (int e = 0; e < quillon::kEncodingCount; ++e) encodings[count++] = static_cast<Encoding>(e);
  }
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    if (measuring) {
      ok = measure(encodings[i]);
    } else {
      const quillon::EncodingInfo& info = quillon::encoding_info(encodings[i]);
      ok = write_vocabulary(quillon::encoding_vocabulary(encodings[i]),
                            std::string(argv[1]) + "/" + info.tables_file);
    }
  }
  return ok ? 0 : 1;
}
