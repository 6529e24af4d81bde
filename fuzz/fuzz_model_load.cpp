// libFuzzer target for model_load: every input is a tables file image.
//
// Images of the first kSmallTokens tokens of cl100k_base are the main diet:
// small enough for thousands of loads a second, and they take every path of
// the loader that a full image takes. Full cl100k_base images (a real
// precomputed_cl100k.bin as seed, with -max_len of at least its size) are
// judged against the full built model, at a few loads a second.
//
// The oracle: model_load either rejects the image, or gives a model whose ids
// for a fixed set of byte strings are those of the model built from the same
// vocabulary. The sanitizers catch any read outside a table, and libFuzzer's
// -timeout any loop without end.
//
// A custom mutator edits whole entries as well as bytes: it sets a field of
// some section's entry (a walk slot's check, base or token field, a split
// half, a pair index slot, a shorter prefix) to a value that lies near a
// boundary the checks enforce (an id around n, a slot around the walk's
// size, -1, the value of another entry), swaps entries, and otherwise falls
// back to libFuzzer's own byte mutations. An input that is not an image of a
// known vocabulary is replaced by the pristine small image first; libFuzzer
// sizes its inputs after the seeds, so seed it with a small image:
//
//   write_tables --prefix 600 cl100k_base seeds/small.bin
//   fuzz_model_load -max_total_time=60 -timeout=10 -rss_limit_mb=4096 seeds/
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "encodings/tables_file.h"
#include "encodings/vocabulary.h"
#include "engine/backtracking_encoder.h"
#include "engine/bpe_model.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using quillon::BpeModel;
using quillon::Vocabulary;

constexpr uint32_t kSmallTokens = 600;
constexpr uint32_t kFullTokens = 100256;  // cl100k_base

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A vocabulary, the model built from it, its image and the built ids of the
// oracle's byte strings.
struct Subject {
  Vocabulary vocabulary;
  BpeModel* built;
  std::vector<uint8_t> image;
  std::vector<std::string> strings;
  std::vector<std::vector<uint32_t>> ids;
};

uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t{le32(p + 4)} << 32; }

void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

std::vector<uint32_t> encode(const BpeModel* m, const std::string& s) {
  uint64_t count = 0;
  uint32_t* ids = quillon::bytes_encode(m, reinterpret_cast<const uint8_t*>(s.data()),
                                        s.size(), &count);
  std::vector<uint32_t> out(ids, ids + count);
  std::free(ids);
  return out;
}

Subject* make_subject(uint32_t token_count) {
  auto* s = new Subject;
  s->vocabulary = quillon::encoding_vocabulary(quillon::Encoding::kCl100kBase);
  s->vocabulary.token_count = token_count;
  if (quillon::model_build(s->vocabulary.blob, s->vocabulary.starts, token_count, &s->built) !=
      quillon::Status::kOk) {
    std::abort();
  }
  s->image.resize(quillon::tables_file_size(s->built));
  quillon::tables_write(s->built, s->image.data());
  // Text, raw bytes, and random tokens of the vocabulary laid end to end,
  // so that most tokens and the merges between them are met.
  s->strings.push_back(
      "The quick brown fox jumps over the lazy dog; Grüße, 東京, ¿qué tal? 1234567 "
      "    indentation\n\n\tand tabs, ionization, information, international");
  std::mt19937_64 rng(5);
  for (int i = 0; i < 6; ++i) {
    std::string bytes(64 + rng() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    s->strings.push_back(bytes);
  }
  const Vocabulary& v = s->vocabulary;
  std::string run;
  for (uint32_t t = 0; t < token_count; ++t) {
    const uint32_t token = static_cast<uint32_t>(rng() % token_count);
    run.append(reinterpret_cast<const char*>(v.blob) + v.starts[token],
               v.starts[token + 1] - v.starts[token]);
    if (run.size() > 256) {
      s->strings.push_back(run);
      run.clear();
    }
  }
  s->strings.push_back(run);
  for (const std::string& str : s->strings) s->ids.push_back(encode(s->built, str));
  return s;
}

Subject* small_subject() {
  static Subject* subject = make_subject(kSmallTokens);
  return subject;
}

// Built at the first full-size input only: a build takes a while.
Subject* full_subject() {
  static Subject* subject = make_subject(kFullTokens);
  return subject;
}

Subject* subject_for(const uint8_t* data, size_t size) {
  if (size >= 16 && le32(data + 12) == kFullTokens) return full_subject();
  return small_subject();
}

// ---- Structure-aware mutation.

enum Kind { kWalk, kSplits, kIndex, kPrefix };

struct Section {
  Kind kind;
  size_t offset;
  size_t entry_bytes;
  size_t entries;
};

// The sections that the header describes, if they fit in `size` bytes;
// else none.
bool sections_of(const uint8_t* data, size_t size, std::vector<Section>* out) {
  out->clear();
  if (size < 64) return false;
  uint64_t at = 64;
  const auto add = [&](Kind kind, uint64_t entry_bytes, uint64_t entries) {
    out->push_back({kind, static_cast<size_t>(at), static_cast<size_t>(entry_bytes),
                    static_cast<size_t>(entries)});
    at += entry_bytes * entries;
  };
  const uint64_t n = le32(data + 12);
  add(kWalk, 8, le32(data + 16));
  add(kSplits, 8, n);
  add(kIndex, 8, uint64_t{le32(data + 20)});
  add(kPrefix, 4, n);
  bool fits = at <= size;
  for (const Section& s : *out) fits = fits && s.entries != 0;
  if (!fits) out->clear();
  return fits;
}

// A value near one of the boundaries the loader enforces, or another entry's.
uint32_t interesting(std::mt19937& rng, const uint8_t* data, size_t entry, uint32_t value,
                     uint32_t other) {
  const uint32_t n = le32(data + 12);
  const uint32_t slots = le32(data + 16);
  const uint32_t e = static_cast<uint32_t>(entry);
  const uint32_t choices[] = {0, 1, 0xFFFFFFFFu, value + 1, value - 1, n - 1, n, n + 1,
                              slots - 1, slots, slots - 255, slots - 256, e, e - 1, e + 1,
                              value ^ (1u << (rng() % 32)), other};
  return choices[rng() % std::size(choices)];
}

// Field `field` of a walk slot: label, base, token + 1.
constexpr int kWalkShift[] = {0, static_cast<int>(quillon::kWalkLabelBits),
                              static_cast<int>(quillon::kWalkTokenShift)};
constexpr uint64_t kWalkMask[] = {quillon::kWalkLabelMask, quillon::kWalkBaseMask,
                                  ~uint64_t{0} >> quillon::kWalkTokenShift};

uint64_t with_walk_field(uint64_t slot, int field, uint32_t value) {
  const uint64_t mask = kWalkMask[field] << kWalkShift[field];
  return (slot & ~mask) | ((static_cast<uint64_t>(value) << kWalkShift[field]) & mask);
}

uint32_t walk_field(uint64_t slot, int field) {
  return static_cast<uint32_t>((slot >> kWalkShift[field]) & kWalkMask[field]);
}

void mutate_entry(std::mt19937& rng, uint8_t* data, const std::vector<Section>& sections) {
  const Section& s = sections[rng() % sections.size()];
  const size_t entry = rng() % s.entries;
  const size_t other_entry = rng() % s.entries;
  uint8_t* at = data + s.offset + entry * s.entry_bytes;
  const uint8_t* other = data + s.offset + other_entry * s.entry_bytes;
  switch (rng() % 4) {
    case 0:
    case 1: {  // one field
      if (s.kind == kWalk) {
        const int field = static_cast<int>(rng() % 3);
        const uint64_t slot = le64(at);
        put64(at, with_walk_field(slot, field,
                                  interesting(rng, data, entry, walk_field(slot, field),
                                              walk_field(le64(other), field))));
      } else {
        const size_t field = rng() % (s.entry_bytes / 4);
        put32(at + 4 * field, interesting(rng, data, entry, le32(at + 4 * field),
                                          le32(other + 4 * field)));
      }
      break;
    }
    case 2: {  // swap with another entry
      uint8_t* o = data + s.offset + other_entry * s.entry_bytes;
      for (size_t i = 0; i < s.entry_bytes; ++i) std::swap(at[i], o[i]);
      break;
    }
    default: {  // copy a neighbour over it
      const size_t from = entry + 1 < s.entries ? entry + 1 : 0;
      std::memmove(at, data + s.offset + from * s.entry_bytes, s.entry_bytes);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  small_subject();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Subject* s = subject_for(data, size);
  // The loader uses the image in place and asks for 8-byte alignment.
  std::vector<uint64_t> aligned(size / 8 + 1);
  std::memcpy(aligned.data(), data, size);
  BpeModel* model = nullptr;
  if (quillon::model_load(s->vocabulary, reinterpret_cast<const uint8_t*>(aligned.data()), size,
                          &model) != quillon::Status::kOk) {
    return 0;
  }
  for (size_t i = 0; i < s->strings.size(); ++i) {
    if (encode(model, s->strings[i]) != s->ids[i]) {
      std::fprintf(stderr, "an accepted image gives other ids for string %zu\n", i);
      std::abort();
    }
  }
  quillon::model_release(model);
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  std::mt19937 rng(seed);
  std::vector<Section> sections;
  if (!sections_of(data, size, &sections) || rng() % 64 == 0) {
    const std::vector<uint8_t>& pristine = small_subject()->image;
    if (pristine.size() <= max_size) {
      std::memcpy(data, pristine.data(), pristine.size());
      size = pristine.size();
      sections_of(data, size, &sections);
    }
  }
  const int steps = 1 + static_cast<int>(rng() % 3);
  for (int step = 0; step < steps; ++step) {
    const unsigned kind = rng() % 8;
    if (kind < 6 && !sections.empty()) {
      mutate_entry(rng, data, sections);
    } else if (kind == 6 && size >= 64) {  // a header word
      const size_t word = rng() % 16;
      put32(data + 4 * word, interesting(rng, data, word, le32(data + 4 * word),
                                         le32(data + 4 * (rng() % 16))));
      sections_of(data, size, &sections);
    } else {
      size = LLVMFuzzerMutate(data, size, max_size);
      sections_of(data, size, &sections);
    }
  }
  return size;
}
