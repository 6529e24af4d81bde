// Figures of the piece driver: MB/s of text_encode on long texts, on the
// multilingual text with every piece new, on short texts one call each, on a
// stream of 2 KB documents never seen before, the
// cost of one call on "hello world", and text_count_till_limit's early stop.
// Prints figures; checks nothing.
//
//   cmake -S . -B build/bench -G Ninja -DQUILLON_BENCH=ON -DQUILLON_EXTENSION=OFF
//   cmake --build build/bench --target bench_driver
//   build/bench/bench_driver PROSE CODE MULTILINGUAL [ROUNDS [ONLY [STREAM]]]
// Each file is UTF-8 text: PROSE and CODE of at least 12 MB (the first 4 MB
// are the long texts, the rest feeds the stream), MULTILINGUAL of any size.
// ONLY: run the lines whose name starts with it. STREAM: documents separated
// by NUL bytes (the harness's stream, say) that feed the stream instead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "encodings/vocabulary.h"
#include "encodings/handles.h"
#include "tokenize/encoding_handle.h"
#include "tokenize/piece_driver.h"
#include "tokenize/thread_caches.h"

namespace {

using namespace quillon;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string read_file(const char* path) {
  std::string s;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::perror(path);
    std::exit(1);
  }
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Moves `end` back to the start of a UTF-8 character.
size_t char_start(const std::string& s, size_t end) {
  while (end > 0 && end < s.size() && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::string slice(const std::string& s, size_t start, size_t n) {
  start = char_start(s, start);
  const size_t end = char_start(s, std::min(s.size(), start + n));
  return s.substr(start, end - start);
}

uint64_t encode_one(const EncodingHandle* h, const std::string& t) {
  TokenIds ids;
  if (text_encode(h, reinterpret_cast<const uint8_t*>(t.data()), t.size(), &ids) !=
      Status::kOk) {
    std::abort();
  }
  std::free(ids.ids);
  return ids.count;
}

// As the module's encode does: the ids copied out of the thread's buffer.
uint64_t encode_lent(const EncodingHandle* h, const std::string& t, std::vector<uint32_t>* copy) {
  LentIds ids;
  if (text_encode_into_lent(h, reinterpret_cast<const uint8_t*>(t.data()), t.size(), &ids) !=
      Status::kOk) {
    std::abort();
  }
  copy->assign(ids.ids, ids.ids + ids.count);
  std::free(ids.owned);
  return ids.count;
}

uint64_t g_sink = 0;

// Best seconds of `rounds` runs of fn.
template <class Fn>
double best_of(int rounds, Fn fn) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double t = now();
    fn();
    best = std::min(best, now() - t);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PROSE CODE MULTILINGUAL [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string prose_all = read_file(argv[1]);
  const std::string code_all = read_file(argv[2]);
  const std::string multi = read_file(argv[3]);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string only = argc > 5 ? argv[5] : "";
  std::vector<std::string> stream_docs;
  if (argc > 6) {
    const std::string all = read_file(argv[6]);
    for (size_t at = 0; at < all.size();) {
      const size_t end = std::min(all.find('\0', at), all.size());
      stream_docs.push_back(all.substr(at, end - at));
      at = end + 1;
    }
  }
  auto wanted = [&](const char* name) { return std::string(name).starts_with(only); };
  const size_t kLong = size_t{4} << 20;
  const std::string prose = slice(prose_all, 0, kLong);
  const std::string code = slice(code_all, 0, kLong);

  std::mt19937_64 rng(7);
  std::vector<std::string> shorts;
  const std::string* sources[] = {&prose_all, &code_all, &multi};
  for (int i = 0; i < 600; ++i) {
    const std::string& src = *sources[i % 3];
    const size_t n = 200 + rng() % 1801;
    shorts.push_back(slice(src, rng() % (src.size() - n), n));
  }
  size_t short_bytes = 0;
  for (const auto& s : shorts) short_bytes += s.size();

  for (Encoding e : {Encoding::kCl100kBase, Encoding::kO200kBase}) {
    const EncodingHandle* h = nullptr;
    if (builtin_handle(e, nullptr, &h) != Status::kOk) return 1;
    std::printf("%s\n", h->name);

    double t = now();
    g_sink += encode_one(h, "hello world");
    const double first = now() - t;
    for (auto [name, text] : {std::pair<const char*, const std::string*>{"prose 4 MB", &prose},
                              {"code 4 MB", &code},
                              {"multilingual", &multi}}) {
      if (!wanted(name)) continue;
      t = now();
      g_sink += encode_one(h, *text);
      const double cold = now() - t;
      const double warm = best_of(rounds, [&] { g_sink += encode_one(h, *text); });
      std::printf("  %-22s first %7.1f MB/s, then %7.1f MB/s\n", name, text->size() / cold / 1e6,
                  text->size() / warm / 1e6);
    }
    if (wanted("cold")) {
      // Every piece new: the caches emptied before each round, as for a text
      // in scripts the thread has not met yet.
      const double cold = best_of(rounds, [&] {
        piece_caches_clear();
        g_sink += encode_one(h, multi);
      });
      std::printf("  %-22s %7.1f MB/s\n", "cold multilingual", multi.size() / cold / 1e6);
    }
    if (wanted("short")) {
      const double s = best_of(rounds, [&] {
        for (const auto& x : shorts) g_sink += encode_one(h, x);
      });
      std::printf("  %-22s %7.1f MB/s\n", "short texts", short_bytes / s / 1e6);
    }

    if (wanted("stream")) {
      // Each round a fresh 1.2 MB of 2 KB documents from past the long texts.
      size_t offsets[3] = {kLong, kLong, 0};
      size_t next_doc = 0;
      double stream = 1e30;
      for (int r = 0; r < rounds; ++r) {
        std::vector<std::string> docs;
        for (int i = 0; i < 600 && !stream_docs.empty(); ++i) {
          docs.push_back(stream_docs[next_doc]);
          next_doc = (next_doc + 1) % stream_docs.size();
        }
        for (int i = 0; i < 600 && stream_docs.empty(); ++i) {
          const int k = i % 3;
          if (offsets[k] + 2000 > sources[k]->size()) offsets[k] = k == 2 ? 0 : kLong;
          docs.push_back(slice(*sources[k], offsets[k], 2000));
          offsets[k] += 2000;
        }
        size_t bytes = 0;
        for (const auto& d : docs) bytes += d.size();
        t = now();
        for (const auto& d : docs) g_sink += encode_one(h, d);
        stream = std::min(stream, (now() - t) / bytes);
    }
    std::printf("  %-22s %7.1f MB/s\n", "stream of 2 KB", 1 / stream / 1e6);
    }

    if (wanted("hello")) {
      const int calls = 200000;
      const double hello = best_of(rounds, [&] {
        for (int i = 0; i < calls; ++i) g_sink += encode_one(h, "hello world");
      });
      std::vector<uint32_t> copy;
      const std::string text = "hello world";
      const double lent = best_of(rounds, [&] {
        for (int i = 0; i < calls; ++i) g_sink += encode_lent(h, text, &copy);
      });
      std::printf("  %-22s %7.1f ns per call, %.1f ns lent and copied (the first %.1f us)\n",
                  "\"hello world\"", hello / calls * 1e9, lent / calls * 1e9, first * 1e6);
    }

    if (wanted("count")) {
      const std::string ten = slice(prose_all, 0, size_t{10} << 20);
      const auto* p = reinterpret_cast<const uint8_t*>(ten.data());
      const double limited = best_of(rounds, [&] {
        for (int i = 0; i < 100; ++i) {
          uint64_t c = 0;
          g_sink += static_cast<uint64_t>(text_count_till_limit(h, p, ten.size(), 1000, &c));
        }
      });
      std::printf("  %-22s %7.0f MB/s (10 MB, limit 1000)\n", "count_till_limit",
                  ten.size() * 100 / limited / 1e6);
      const double counted = best_of(rounds, [&] {
        uint64_t c = 0;
        text_count(h, reinterpret_cast<const uint8_t*>(prose.data()), prose.size(), &c);
        g_sink += c;
      });
      std::printf("  %-22s %7.1f MB/s\n", "count prose 4 MB", prose.size() / counted / 1e6);
    }
  }
  return g_sink == 42 ? 1 : 0;
}
