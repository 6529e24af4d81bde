// Figures of the BPE engine: model_build time and table memory of each
// served model, and bytes_count over single long pieces, whose time per byte
// should not grow with the length. Prints figures; checks nothing.
//
//   cmake -S . -B build/bench -G Ninja -DQUILLON_BENCH=ON -DQUILLON_EXTENSION=OFF
//   cmake --build build/bench --target bench_engine && build/bench/bench_engine
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encodings/vocabulary.h"
#include "engine/backtracking_encoder.h"

namespace {

using quillon::BpeModel;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) {
      value = std::strtol(line + std::strlen(field), nullptr, 10);
    }
  }
  std::fclose(f);
  return value;
}

// Makes VmHWM start again from the current resident size.
void reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double model_bytes(const BpeModel* m) {
  const double n = m->token_count;
  return m->token_starts[m->token_count] + (n + 1) * 4 + n * 4 + n * 8 +
         (m->pair_index.mask + 1.0) * 8 +
         m->match_walk.size * 8.0;
}

std::string piece(int kind, size_t length, std::mt19937_64& rng) {
  std::string s(length, 'a');
  if (kind == 1) {
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  } else if (kind == 2) {
    for (char& c : s) c = static_cast<char>(rng());
  }
  return s;
}

}  // namespace

int main() {
  const quillon::Encoding encodings[] = {quillon::Encoding::kCl100kBase,
                                         quillon::Encoding::kO200kBase};
  const char* kinds[] = {"one letter", "random letters", "random bytes"};
  for (quillon::Encoding e : encodings) {
    const quillon::Vocabulary v = quillon::encoding_vocabulary(e);
    reset_peak_rss();
    const long rss_before = status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    BpeModel* model = nullptr;
    const quillon::Status status = quillon::model_build(v.blob, v.starts, v.token_count, &model);
    const double build = seconds_since(start);
    if (status != quillon::Status::kOk) {
      std::printf("%s: model_build failed\n", quillon::encoding_info(e).name);
      return 1;
    }
    std::printf("%s: model_build %.3f s; tables %.1f MiB; resident +%.1f MiB, at peak +%.1f MiB\n",
                quillon::encoding_info(e).name, build, model_bytes(model) / (1 << 20),
                (status_kib("VmRSS:") - rss_before) / 1024.0,
                (status_kib("VmHWM:") - rss_before) / 1024.0);

    // Each length cuts the same 8 MiB of input into pieces, so that every
    // length touches the tables alike and only the per-piece cost differs.
    std::mt19937_64 rng(1);
    for (int kind = 0; kind < 3; ++kind) {
      const std::string input = piece(kind, size_t{8} << 20, rng);
      std::printf("  bytes_count, %-14s", kinds[kind]);
      for (size_t length : {size_t{1} << 10, size_t{10} << 10, size_t{100} << 10, size_t{1} << 20}) {
        const auto* data = reinterpret_cast<const uint8_t*>(input.data());
        const size_t pieces = input.size() / length;
        uint64_t tokens = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < pieces; ++i) {
          tokens += quillon::bytes_count(model, data + i * length, length);
        }
        const double bytes = static_cast<double>(pieces) * length;
        std::printf("  %5zu KiB: %5.2f ns/B (%4.2f B/token)", length >> 10,
                    seconds_since(t0) * 1e9 / bytes, bytes / tokens);
      }
      std::printf("\n");
    }
    quillon::model_release(model);
  }
  return 0;
}
