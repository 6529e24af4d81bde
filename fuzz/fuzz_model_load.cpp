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
// some section's entry to a value that lies near a boundary the checks
// enforce (an id around n, a state around the array size, -1, the value of
// another entry), swaps entries, mirrors edits of the match automaton into
// the forward automaton (which must equal it), and otherwise falls back to
// libFuzzer's own byte mutations. An input that is not an image of a known
// vocabulary is replaced by the pristine small image first; libFuzzer sizes
// its inputs after the seeds, so seed it with a small image:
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
  s->built = quillon::model_build(s->vocabulary.blob, s->vocabulary.starts, token_count);
  if (s->built == nullptr) std::abort();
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
  if (size >= 4 && le32(data) == kFullTokens) return full_subject();
  return small_subject();
}

// ---- Structure-aware mutation.

struct Section {
  size_t offset;
  size_t entry_bytes;
  size_t entries;
  int automaton;  // -1 for the sections before the automata
};

// The sections that the header describes, if they fit in `size` bytes;
// else none.
bool sections_of(const uint8_t* data, size_t size, std::vector<Section>* out) {
  if (size < 64) return false;
  out->clear();
  uint64_t at = 64;
  const auto add = [&](uint64_t entry_bytes, uint64_t entries, int automaton) {
    out->push_back({static_cast<size_t>(at), static_cast<size_t>(entry_bytes),
                    static_cast<size_t>(entries), automaton});
    at += entry_bytes * entries;
  };
  const uint64_t n = le32(data);
  add(4, n, -1);
  add(4, n, -1);
  add(4, n, -1);
  add(8, le32(data + 12), -1);
  add(12, le32(data + 20), -1);
  for (int a = 0; a < 3; ++a) {
    const uint64_t states = le32(data + 28 + 12 * a);
    add(16, states, a);
    add(12, le32(data + 32 + 12 * a), a);
    add(4, states, a);
    add(4, states, a);
  }
  bool fits = at <= size;
  for (const Section& s : *out) fits = fits && s.entries != 0;
  if (!fits) out->clear();
  return fits;
}

// A value near one of the boundaries the loader enforces, or another entry's.
uint32_t interesting(std::mt19937& rng, const uint8_t* data, const Section& s,
                     size_t entry, size_t field, uint32_t value) {
  const uint32_t n = le32(data);
  const int a = s.automaton < 0 ? 0 : s.automaton;
  const uint32_t states = le32(data + 28 + 12 * a);
  const uint32_t outputs = le32(data + 32 + 12 * a);
  const uint32_t e = static_cast<uint32_t>(entry);
  const uint32_t choices[] = {0, 1, 0xFFFFFFFFu, value + 1, value - 1, n - 1, n,
                              states - 1, states, states - 255, states - 256,
                              outputs - 1, outputs, e, e - 1, e + 1,
                              value ^ (1u << (rng() % 32))};
  const size_t pick = rng() % (std::size(choices) + 2);
  if (pick < std::size(choices)) return choices[pick];
  const size_t other = rng() % s.entries;  // the same field of another entry
  return le32(data + s.offset + other * s.entry_bytes + 4 * field);
}

void mutate_entry(std::mt19937& rng, uint8_t* data, const std::vector<Section>& sections) {
  const size_t which = rng() % sections.size();
  const Section& s = sections[which];
  const size_t entry = rng() % s.entries;
  uint8_t* at = data + s.offset + entry * s.entry_bytes;
  size_t other_entry = entry;
  switch (rng() % 4) {
    case 0:
    case 1: {  // one field
      const size_t field = rng() % (s.entry_bytes / 4);
      put32(at + 4 * field, interesting(rng, data, s, entry, field, le32(at + 4 * field)));
      break;
    }
    case 2: {  // swap with another entry
      other_entry = rng() % s.entries;
      uint8_t* other = data + s.offset + other_entry * s.entry_bytes;
      for (size_t i = 0; i < s.entry_bytes; ++i) std::swap(at[i], other[i]);
      break;
    }
    default: {  // copy a neighbour over it
      const size_t from = entry + 1 < s.entries ? entry + 1 : 0;
      std::memmove(at, data + s.offset + from * s.entry_bytes, s.entry_bytes);
      break;
    }
  }
  // The forward automaton must equal the match automaton, so an edit of the
  // one alone is always rejected; mostly the other gets the same edit.
  const size_t mirror = s.automaton == 0 ? which + 4 : s.automaton == 1 ? which - 4 : which;
  if (mirror != which && rng() % 8 != 0 && sections[mirror].entries == s.entries) {
    const Section& m = sections[mirror];
    std::memcpy(data + m.offset + entry * m.entry_bytes, at, s.entry_bytes);
    if (other_entry != entry) {
      std::memcpy(data + m.offset + other_entry * m.entry_bytes,
                  data + s.offset + other_entry * s.entry_bytes, s.entry_bytes);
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
  BpeModel* model = quillon::model_load(s->vocabulary, data, size);
  if (model == nullptr) return 0;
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
      Section header{0, 4, 16, -1};
      const size_t word = rng() % 16;
      put32(data + 4 * word, interesting(rng, data, header, word, 0, le32(data + 4 * word)));
      sections_of(data, size, &sections);
    } else {
      size = LLVMFuzzerMutate(data, size, max_size);
      sections_of(data, size, &sections);
    }
  }
  return size;
}
