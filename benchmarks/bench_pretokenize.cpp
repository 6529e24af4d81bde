// Speed of the pre-tokenizers alone: each splitter cuts a text into pieces
// in batches as the driver's piece loop takes them, and the pieces are summed.
// Prints one line per encoding and text; checks nothing.
//
//   cmake -S . -B build/bench -G Ninja -DQUILLON_BENCH=ON -DQUILLON_EXTENSION=OFF
//   cmake --build build/bench --target bench_pretokenize
//   build/bench/bench_pretokenize prose.txt code.txt   # files
//   build/bench/bench_pretokenize --synthetic          # generated texts
//   build/bench/bench_pretokenize --isa sse2 prose.txt # blocks of one instruction
//                                                      # set (sse2, avx2, scalar)
//
// Line format: pretokenize <encoding> <ns_per_byte> <million pieces/s> <text>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pretokenize/split_batch.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/splitters.h"

namespace {

using quillon::SplitFn;

struct Text {
  std::string name;
  std::string bytes;
};

bool read_file(const char* path, std::string* out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, got);
  std::fclose(f);
  return true;
}

// Texts on which one kind of piece dominates, 4 MiB each.
std::vector<Text> synthetic() {
  constexpr size_t kSize = size_t{4} << 20;
  std::mt19937_64 rng(7);
  std::vector<Text> out;
  out.push_back({"one-long-piece", std::string(kSize, 'a')});
  std::string random(kSize, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  out.push_back({"random-bytes", random});
  std::string cjk;  // CJK ideographs with a comma and a space now and then
  while (cjk.size() < kSize) {
    const uint32_t cp = 0x4E00 + static_cast<uint32_t>(rng() % 0x5000);
    cjk += static_cast<char>(0xE0 | (cp >> 12));
    cjk += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    cjk += static_cast<char>(0x80 | (cp & 0x3F));
    if (rng() % 20 == 0) cjk += rng() % 2 ? "\xEF\xBC\x8C" : " ";
  }
  out.push_back({"cjk", cjk});
  std::string digits;  // runs of 1 to 40 digits between spaces
  while (digits.size() < kSize) {
    const int run = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < run; ++i) digits += static_cast<char>('0' + rng() % 10);
    digits += ' ';
  }
  out.push_back({"digit-runs", digits});
  return out;
}

struct Figures {
  double ns_per_byte;
  double pieces_per_second;
};

// What a pass hands on: the pieces and a sum over their places and lengths,
// so that the loop's work cannot be dropped.
struct Tally {
  uint64_t pieces = 0;
  uint64_t sum = 0;
  void add(uint64_t at, uint64_t len) {
    ++pieces;
    sum += at ^ len;
  }
};

// One pass of the driver's piece loop over the splitter's batches. The tally
// is a local of the pass: kept in memory beside the ends, each piece's
// update would wait on the one before through a store.
Tally one_pass(const quillon::Splitter& splitter, const uint8_t* t, uint64_t n) {
  Tally tally;
  uint64_t ends[quillon::kBatchRoom];
  uint64_t pos = 0;
  uint64_t pieces = 0, sum = 0;
  while (pos < n) {
    const uint32_t k = splitter.batch(splitter.state, t, n, pos, ends);
    for (uint32_t i = 0; i < k; ++i) {
      sum += pos ^ (ends[i] - pos);
      pos = ends[i];
    }
    pieces += k;
  }
  tally.pieces = pieces;
  tally.sum = sum;
  return tally;
}

Figures measure(const quillon::Splitter& splitter, const std::string& text) {
  const auto* t = reinterpret_cast<const uint8_t*>(text.data());
  const uint64_t n = text.size();
  Tally tally;
  auto one_pass = [&] { tally = ::one_pass(splitter, t, n); };
  one_pass();  // warm the caches and the page tables
  // Best of several rounds of at least 0.2 s each: the machine is shared.
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    int passes = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
      one_pass();
      ++passes;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 0.2);
    best = std::min(best, elapsed / passes);
  }
  if (tally.sum == 42) std::printf(" ");  // keeps the loop's work alive
  return Figures{best * 1e9 / static_cast<double>(n), static_cast<double>(tally.pieces) / best};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Text> texts;
  const char* isa = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--isa") == 0 && i + 1 < argc) {
      isa = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "--synthetic") == 0) {
      for (Text& t : synthetic()) texts.push_back(std::move(t));
      continue;
    }
    Text t;
    t.name = argv[i];
    if (const char* slash = std::strrchr(argv[i], '/')) t.name = slash + 1;
    if (!read_file(argv[i], &t.bytes)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    texts.push_back(std::move(t));
  }
  if (texts.empty()) {
    std::fprintf(stderr, "usage: %s [--isa sse2|avx2|scalar] [--synthetic] [text files...]\n", argv[0]);
    return 2;
  }
  const struct {
    const char* name;
    SplitFn split;
  } encodings[] = {{"cl100k_base", quillon::split_cl100k}, {"o200k_base", quillon::split_o200k}};
  for (const Text& text : texts) {
    for (const auto& e : encodings) {
      quillon::Splitter splitter = quillon::splitter_of(e.split);
      if (isa != nullptr && !quillon::splitter_on(e.split, isa, &splitter)) {
        std::fprintf(stderr, "no %s form on this processor\n", isa);
        return 1;
      }
      const Figures f = measure(splitter, text.bytes);
      std::printf("pretokenize %s %.3f %.1f %s\n", e.name, f.ns_per_byte,
                  f.pieces_per_second / 1e6, text.name.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
