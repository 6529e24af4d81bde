// Precomputed tables files: the written layout to the byte, a loaded model
// equal to the built one, and the loader's answer to damaged images: either
// a model that gives the built model's ids, or a rejection.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encodings/tables_file.h"
#include "encodings/vocabulary.h"
#include "engine/backtracking_encoder.h"
#include "engine/merge_tables.h"
#include "engine/token_hash.h"
#include "test_engine_models.h"

namespace quillon {
namespace {

using engine_test::model_of;
using engine_test::name_of;
using engine_test::udhr_sample;

using Image = std::vector<uint8_t>;
using Ids = std::vector<uint32_t>;

struct ModelRelease {
  void operator()(BpeModel* m) const { model_release(m); }
};
using ModelPtr = std::unique_ptr<BpeModel, ModelRelease>;

ModelPtr load(const Vocabulary& vocabulary, const Image& image) {
  return ModelPtr(model_load(vocabulary, image.data(), image.size()));
}

ModelPtr load(Encoding e, const Image& image) {
  return load(encoding_vocabulary(e), image);
}

Image write_image(const BpeModel* m) {
  Image image(tables_file_size(m));
  tables_write(m, image.data());
  return image;
}

const Image& image_of(Encoding e) {
  static Image images[kEncodingCount];
  Image& image = images[static_cast<int>(e)];
  if (image.empty()) image = write_image(model_of(e));
  return image;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- The layout, read from the header with this file's own arithmetic.

struct Section {
  std::string name;
  uint64_t offset;
  uint64_t entry_bytes;
  uint64_t entries;
  uint64_t bytes() const { return entry_bytes * entries; }
};

enum SectionId {
  kSplitLeft, kSplitRight, kShorterPrefix, kTokenSlots, kPairSlots,
  kMatchStates, kMatchOutputs, kMatchBase, kMatchCheck,
  kForwardStates, kForwardOutputs, kForwardBase, kForwardCheck,
  kReverseStates, kReverseOutputs, kReverseBase, kReverseCheck,
};

std::vector<Section> sections_of(const Image& image) {
  const uint8_t* h = image.data();
  const uint64_t n = le32(h);
  std::vector<Section> out;
  uint64_t at = 64;
  const auto add = [&](std::string name, uint64_t entry_bytes, uint64_t entries) {
    out.push_back({std::move(name), at, entry_bytes, entries});
    at += entry_bytes * entries;
  };
  add("split left", 4, n);
  add("split right", 4, n);
  add("shorter prefix", 4, n);
  add("token hash slots", 8, le32(h + 12));
  add("pair slots", 12, le32(h + 20));
  const char* automata[] = {"match", "forward", "reverse"};
  for (int a = 0; a < 3; ++a) {
    const uint64_t states = le32(h + 28 + 12 * a);
    const uint64_t outputs = le32(h + 32 + 12 * a);
    const std::string name = automata[a];
    add(name + " states", 16, states);
    add(name + " outputs", 12, outputs);
    add(name + " base", 4, states);
    add(name + " check", 4, states);
  }
  return out;
}

// Field `field` (a 32-bit word) of entry `entry` of a section. The layout is
// worked out once per header: rewriting a whole section takes a million calls.
uint8_t* field_at(Image& image, SectionId id, uint64_t entry, int field = 0) {
  static uint8_t header[64];
  static std::vector<Section> sections;
  if (sections.empty() || memcmp(header, image.data(), 64) != 0) {
    sections = sections_of(image);
    memcpy(header, image.data(), 64);
  }
  const Section& s = sections[id];
  return image.data() + s.offset + entry * s.entry_bytes + 4 * field;
}

uint32_t get(Image& image, SectionId id, uint64_t entry, int field = 0) {
  return le32(field_at(image, id, entry, field));
}

void set(Image& image, SectionId id, uint64_t entry, int field, uint32_t value) {
  put32(field_at(image, id, entry, field), value);
}

// The forward automaton must equal the match automaton, so a change to the
// one alone is caught by that; these change both alike.
void set_match(Image& image, SectionId id, uint64_t entry, int field, uint32_t value) {
  set(image, id, entry, field, value);
  set(image, static_cast<SectionId>(id + 4), entry, field, value);
}

// The image as the file format defines it, written field by field.
Image expected_image(const BpeModel* m) {
  Image out;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const PrefixAutomaton* automata[] = {m->match_automaton, m->forward_automaton,
                                       m->reverse_automaton};
  u32(m->token_count);
  u32(static_cast<uint32_t>(m->hash_factor));
  u32(static_cast<uint32_t>(m->hash_factor >> 32));
  u32(m->token_hash.capacity);
  u32(m->token_hash.count);
  u32(m->pair_table.capacity);
  u32(m->pair_table.count);
  for (const PrefixAutomaton* a : automata) {
    u32(static_cast<uint32_t>(a->state_count));
    u32(static_cast<uint32_t>(a->output_count));
    u32(static_cast<uint32_t>(a->kind));
  }
  for (uint32_t t = 0; t < m->token_count; ++t) u32(m->split_left[t]);
  for (uint32_t t = 0; t < m->token_count; ++t) u32(m->split_right[t]);
  for (uint32_t t = 0; t < m->token_count; ++t) u32(static_cast<uint32_t>(m->shorter_prefix[t]));
  for (uint32_t i = 0; i < m->token_hash.capacity; ++i) {
    u32(m->token_hash.slots[i].key);
    u32(m->token_hash.slots[i].token);
  }
  for (uint32_t i = 0; i < m->pair_table.capacity; ++i) {
    const PairSlot& slot = m->pair_table.slots[i];
    const bool empty = slot.merged == kNoToken;  // left and right carry nothing
    u32(empty ? 0 : slot.left);
    u32(empty ? 0 : slot.right);
    u32(slot.merged);
  }
  for (const PrefixAutomaton* a : automata) {
    for (int32_t s = 0; s < a->state_count; ++s) {
      const AutomatonState& st = a->states[s];
      u32(static_cast<uint32_t>(st.fail));
      u32(st.output);
      u32(static_cast<uint32_t>(st.token));
      u32(st.depth);
    }
    for (int32_t o = 0; o < a->output_count; ++o) {
      u32(a->outputs[o].token);
      u32(a->outputs[o].length);
      u32(a->outputs[o].next);
    }
    for (int32_t s = 0; s < a->array_size; ++s) u32(static_cast<uint32_t>(a->base[s]));
    for (int32_t s = 0; s < a->array_size; ++s) u32(static_cast<uint32_t>(a->check[s]));
  }
  return out;
}

void expect_same_automaton(const PrefixAutomaton* a, const PrefixAutomaton* b,
                           const char* what) {
  ASSERT_EQ(a->state_count, b->state_count) << what;
  ASSERT_EQ(a->array_size, b->array_size) << what;
  ASSERT_EQ(a->output_count, b->output_count) << what;
  EXPECT_EQ(a->kind, b->kind) << what;
  const size_t states = static_cast<size_t>(a->array_size);
  EXPECT_EQ(0, memcmp(a->states, b->states, states * sizeof(AutomatonState))) << what;
  EXPECT_EQ(0, memcmp(a->outputs, b->outputs, a->output_count * sizeof(MatchOutput))) << what;
  EXPECT_EQ(0, memcmp(a->base, b->base, states * 4)) << what;
  EXPECT_EQ(0, memcmp(a->check, b->check, states * 4)) << what;
}

void expect_same_model(const BpeModel* a, const BpeModel* b) {
  const uint32_t n = a->token_count;
  ASSERT_EQ(n, b->token_count);
  EXPECT_EQ(0, memcmp(a->token_starts, b->token_starts, (n + 1) * 4));
  EXPECT_EQ(0, memcmp(a->token_bytes, b->token_bytes, a->token_starts[n]));
  EXPECT_EQ(a->hash_factor, b->hash_factor);
  ASSERT_EQ(a->token_hash.capacity, b->token_hash.capacity);
  EXPECT_EQ(a->token_hash.count, b->token_hash.count);
  EXPECT_EQ(0, memcmp(a->token_hash.slots, b->token_hash.slots,
                      a->token_hash.capacity * sizeof(TokenSlot)));
  EXPECT_EQ(0, memcmp(a->split_left, b->split_left, n * 4));
  EXPECT_EQ(0, memcmp(a->split_right, b->split_right, n * 4));
  EXPECT_EQ(0, memcmp(a->shorter_prefix, b->shorter_prefix, n * 4));
  ASSERT_EQ(a->pair_table.capacity, b->pair_table.capacity);
  EXPECT_EQ(a->pair_table.count, b->pair_table.count);
  uint32_t differing_slots = 0;
  for (uint32_t i = 0; i < a->pair_table.capacity; ++i) {
    const PairSlot& x = a->pair_table.slots[i];
    const PairSlot& y = b->pair_table.slots[i];
    if (x.merged != y.merged ||
        (x.merged != kNoToken && (x.left != y.left || x.right != y.right))) {
      ++differing_slots;
    }
  }
  EXPECT_EQ(differing_slots, 0u);
  expect_same_automaton(a->match_automaton, b->match_automaton, "match");
  expect_same_automaton(a->forward_automaton, b->forward_automaton, "forward");
  expect_same_automaton(a->reverse_automaton, b->reverse_automaton, "reverse");
}

// ---- Byte strings and the ids of the built model.

// Real text, raw bytes, and runs of few distinct bytes (long merge chains).
std::vector<std::string> sample_strings(size_t text_bytes, int generated) {
  std::vector<std::string> out;
  size_t taken = 0;
  for (const std::string& text : udhr_sample()) {
    if (taken >= text_bytes) break;
    out.push_back(text.substr(0, text_bytes - taken));
    taken += out.back().size();
  }
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < generated; ++i) {
    std::string bytes(rng() % 200, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    out.push_back(bytes);
    std::string narrow(rng() % 200, '\0');
    for (char& c : narrow) c = "ab  \n\xc3\xa9"[rng() % 7];
    out.push_back(narrow);
  }
  return out;
}

Ids encode(const BpeModel* m, const std::string& s) {
  uint64_t count = 0;
  uint32_t* ids = bytes_encode(m, reinterpret_cast<const uint8_t*>(s.data()), s.size(), &count);
  Ids out(ids, ids + count);
  free(ids);
  return out;
}

// A fixed set of byte strings and the built model's ids for them.
struct Oracle {
  std::vector<std::string> strings;
  std::vector<Ids> ids;
};

const Oracle& oracle_of(Encoding e) {
  static Oracle oracles[kEncodingCount];
  Oracle& oracle = oracles[static_cast<int>(e)];
  if (oracle.strings.empty()) {
    oracle.strings = sample_strings(12000, 40);
    for (const std::string& s : oracle.strings) oracle.ids.push_back(encode(model_of(e), s));
  }
  return oracle;
}

// Loads a damaged image: a rejection, or a model that gives the built ids.
// Gives whether it was accepted.
bool expect_built_ids_or_rejection(Encoding e, const Image& image, const std::string& what) {
  const ModelPtr m = load(e, image);
  if (m == nullptr) return false;
  const Oracle& oracle = oracle_of(e);
  for (size_t i = 0; i < oracle.strings.size(); ++i) {
    EXPECT_EQ(encode(m.get(), oracle.strings[i]), oracle.ids[i])
        << what << ": accepted, but string " << i << " encodes differently";
  }
  return true;
}

// ---- Tests.

TEST(TablesFile, WrittenImageHasTheLayoutToTheByte) {
  struct Expected {
    Encoding encoding;
    uint32_t token_count, capacity, pairs;
    int32_t forward_states, reverse_states;
  };
  const Expected cases[] = {
      {Encoding::kCl100kBase, 100256, 524288, 100000, 433500, 376208},
      {Encoding::kO200kBase, 199998, 1048576, 199742, 843322, 980902},
  };
  for (const Expected& c : cases) {
    const BpeModel* built = model_of(c.encoding);
    const Image& image = image_of(c.encoding);
    ASSERT_EQ(image, expected_image(built)) << name_of(c.encoding);
    const uint8_t* h = image.data();
    EXPECT_EQ(le32(h), c.token_count);
    EXPECT_EQ(le32(h + 4) | uint64_t{le32(h + 8)} << 32, 0xF7AAECE06A5C4FA3ull);
    EXPECT_EQ(le32(h + 12), c.capacity);
    EXPECT_EQ(le32(h + 16), c.token_count);
    EXPECT_EQ(le32(h + 20), c.capacity);
    EXPECT_EQ(le32(h + 24), c.pairs);
    const uint32_t states[3] = {static_cast<uint32_t>(c.forward_states),
                                static_cast<uint32_t>(c.forward_states),
                                static_cast<uint32_t>(c.reverse_states)};
    for (uint32_t a = 0; a < 3; ++a) {
      EXPECT_EQ(le32(h + 28 + 12 * a), states[a]);
      EXPECT_EQ(le32(h + 32 + 12 * a), c.token_count + 1);
      EXPECT_EQ(le32(h + 36 + 12 * a), a);
    }
    const uint64_t n = c.token_count;
    uint64_t total = 64 + 12 * n + 8 * uint64_t{c.capacity} + 12 * uint64_t{c.capacity};
    for (uint32_t s : states) total += 24 * uint64_t{s} + 12 * (n + 1);
    EXPECT_EQ(image.size(), total);
    EXPECT_EQ(tables_file_size(built), total);
    const Section last = sections_of(image).back();
    EXPECT_EQ(last.offset + last.bytes(), image.size());
  }
}

TEST(TablesFile, LoadedModelEqualsTheBuiltOneTableByTable) {
  for (Encoding e : engine_test::kServed) {
    SCOPED_TRACE(name_of(e));
    const ModelPtr loaded = load(e, image_of(e));
    ASSERT_NE(loaded, nullptr);
    expect_same_model(model_of(e), loaded.get());
    // Every table has an allocation of its own, apart from the image.
    EXPECT_NE(loaded->match_automaton->states, loaded->forward_automaton->states);
  }
}

TEST(TablesFile, LoadedModelEncodesCountsAndDecodesAsTheBuiltOne) {
  const std::vector<std::string> strings = sample_strings(1 << 30, 150);
  for (Encoding e : engine_test::kServed) {
    SCOPED_TRACE(name_of(e));
    const BpeModel* built = model_of(e);
    const ModelPtr loaded = load(e, image_of(e));
    ASSERT_NE(loaded, nullptr);
    for (const std::string& s : strings) {
      const auto* data = reinterpret_cast<const uint8_t*>(s.data());
      const Ids ids = encode(built, s);
      ASSERT_EQ(encode(loaded.get(), s), ids) << s.size() << " bytes";
      EXPECT_EQ(bytes_count(loaded.get(), data, s.size()), ids.size());
      EXPECT_EQ(bytes_count_till_limit(loaded.get(), data, s.size(), ids.size()), ids.size());
      if (!ids.empty()) {
        EXPECT_EQ(bytes_count_till_limit(loaded.get(), data, s.size(), ids.size() - 1),
                  UINT64_MAX);
      }
      uint64_t length = 0;
      uint8_t* decoded = model_decode(loaded.get(), ids.data(), ids.size(), &length);
      ASSERT_NE(decoded, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), s);
      free(decoded);
    }
  }
}

TEST(TablesFile, SmallVocabularyRoundTrips) {
  // The first tokens of a served vocabulary form a vocabulary of their own;
  // such small images seed the fuzzer.
  for (uint32_t count : {256u, 300u, 1000u}) {
    Vocabulary v = encoding_vocabulary(Encoding::kCl100kBase);
    v.token_count = count;
    BpeModel* built = model_build(v.blob, v.starts, v.token_count);
    ASSERT_NE(built, nullptr);
    const Image image = write_image(built);
    const ModelPtr loaded = load(v, image);
    ASSERT_NE(loaded, nullptr) << count << " tokens";
    expect_same_model(built, loaded.get());
    EXPECT_EQ(load(encoding_vocabulary(Encoding::kCl100kBase), image), nullptr);
    model_release(built);
  }
}

TEST(TablesFile, RejectsImagesOfTheWrongLength) {
  const Image& full = image_of(Encoding::kCl100kBase);
  const Vocabulary v = encoding_vocabulary(Encoding::kCl100kBase);
  EXPECT_EQ(model_load(v, nullptr, 0), nullptr);
  EXPECT_EQ(model_load(v, full.data(), 0), nullptr);
  std::vector<uint64_t> lengths = {1, 63, 64, 65, full.size() - 1};
  for (const Section& s : sections_of(full)) {
    lengths.push_back(s.offset);
    lengths.push_back(s.offset + s.bytes() / 2);
  }
  for (uint64_t length : lengths) {
    EXPECT_EQ(model_load(v, full.data(), length), nullptr) << "length " << length;
  }
  for (uint64_t extra : {1, 4, 64}) {
    Image longer = full;
    longer.resize(full.size() + extra, 0);
    EXPECT_EQ(load(v, longer), nullptr) << extra << " bytes more";
  }
}

TEST(TablesFile, RejectsTheOtherEncodingsImage) {
  EXPECT_EQ(load(Encoding::kCl100kBase, image_of(Encoding::kO200kBase)), nullptr);
  EXPECT_EQ(load(Encoding::kO200kBase, image_of(Encoding::kCl100kBase)), nullptr);
}

TEST(TablesFile, RejectsEveryChangedHeaderField) {
  const Image& full = image_of(Encoding::kCl100kBase);
  Image image = full;
  int loads = 0;
  for (uint64_t offset = 0; offset < 64; offset += 4) {
    const uint32_t v = le32(full.data() + offset);
    for (uint32_t changed : {v + 1, v - 1, 0u, 0xFFFFFFFFu, v ^ 0x80000000u, v ^ 0x10u}) {
      if (changed == v) continue;
      put32(image.data() + offset, changed);
      EXPECT_EQ(load(Encoding::kCl100kBase, image), nullptr)
          << "header word at " << offset << " set to " << changed;
      ++loads;
    }
    put32(image.data() + offset, v);
  }
  EXPECT_EQ(image, full);
  EXPECT_GT(loads, 80);
}

// One flipped bit at a time, a fixed sample in every section, and shortened
// sections with a header that agrees: the built ids or a rejection, never a
// crash or a hang (the sanitizer and fuzz builds watch the reads).
void damage_sections(Encoding e, int flips_per_section) {
  Image image = image_of(e);
  const std::vector<Section> sections = sections_of(image);
  std::mt19937_64 rng(7 + static_cast<int>(e));
  for (const Section& s : sections) {
    int accepted = 0;
    for (int k = 0; k < flips_per_section; ++k) {
      const uint64_t at = s.offset + rng() % s.bytes();
      const uint8_t bit = static_cast<uint8_t>(1u << (rng() % 8));
      image[at] ^= bit;
      accepted += expect_built_ids_or_rejection(
          e, image, s.name + " byte " + std::to_string(at - s.offset));
      image[at] ^= bit;
    }
    std::printf("  %s %-22s %d of %d flips accepted\n", name_of(e), s.name.c_str(),
                accepted, flips_per_section);
  }
  ASSERT_EQ(image, image_of(e));
}

TEST(TablesFile, FlippedBitsGiveTheBuiltIdsOrARejection) {
  damage_sections(Encoding::kCl100kBase, 6);
  damage_sections(Encoding::kO200kBase, 1);
}

TEST(TablesFile, ShortenedAutomatonWithAgreeingHeader) {
  // One state fewer in an automaton, its header and sections cut to match: a
  // well-formed image that the loader must judge by its entries.
  const Image& full = image_of(Encoding::kCl100kBase);
  const std::vector<Section> sections = sections_of(full);
  for (int a = 0; a < 3; ++a) {
    const size_t states_section = kMatchStates + 4 * static_cast<size_t>(a);
    const uint32_t states = le32(full.data() + 28 + 12 * a);
    for (uint32_t removed : {1u, 300u}) {
      Image image(full.begin(), full.begin() + 64);
      put32(image.data() + 28 + 12 * a, states - removed);
      for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        // States, base and check lose their last entries; outputs stay.
        const bool cut = i == states_section || i == states_section + 2 || i == states_section + 3;
        const uint64_t bytes = cut ? s.entry_bytes * (states - removed) : s.bytes();
        image.insert(image.end(), full.begin() + s.offset, full.begin() + s.offset + bytes);
      }
      expect_built_ids_or_rejection(Encoding::kCl100kBase, image,
                                    sections[states_section].name + " cut by " +
                                        std::to_string(removed));
    }
  }
}

// ---- Well-formed images with wrong entries, each of which a check must catch.

const BpeModel* cl100k() { return model_of(Encoding::kCl100kBase); }

uint32_t id_of(const char* bytes) {
  return token_lookup(cl100k(), reinterpret_cast<const uint8_t*>(bytes), strlen(bytes));
}

// Places every split in a fresh pair section as the build does: in id order,
// from the home slot on.
void rewrite_pair_slots(Image& image) {
  const uint32_t n = le32(image.data());
  const uint32_t capacity = le32(image.data() + 20);
  for (uint32_t i = 0; i < capacity; ++i) {
    set(image, kPairSlots, i, 0, 0);
    set(image, kPairSlots, i, 1, 0);
    set(image, kPairSlots, i, 2, kNoToken);
  }
  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t l = get(image, kSplitLeft, t);
    const uint32_t r = get(image, kSplitRight, t);
    if (l == t && r == t) continue;
    uint32_t i = pair_home_slot(l, r, capacity);
    while (get(image, kPairSlots, i, 2) != kNoToken) i = (i + 1) & (capacity - 1);
    set(image, kPairSlots, i, 0, l);
    set(image, kPairSlots, i, 1, r);
    set(image, kPairSlots, i, 2, t);
  }
}

uint32_t pair_slot_of(const BpeModel* m, uint32_t merged) {
  for (uint32_t i = 0;; ++i) {
    if (m->pair_table.slots[i].merged == merged) return i;
  }
}

// States of the match automaton with a property, in slot order.
std::vector<int32_t> match_states(const std::function<bool(int32_t)>& want) {
  const PrefixAutomaton* a = cl100k()->match_automaton;
  std::vector<int32_t> out;
  for (int32_t s = 0; s < a->array_size; ++s) {
    if (want(s)) out.push_back(s);
  }
  return out;
}

bool used(int32_t s) { return cl100k()->match_automaton->check[s] != -1; }

// A token state and an inner state whose failure state has no token, so
// that the inner state may fail one step further with the same output list.
int32_t state_failing_to_tokenless() {
  const PrefixAutomaton* a = cl100k()->match_automaton;
  for (int32_t s = 1; s < a->array_size; ++s) {
    if (!used(s)) continue;
    const int32_t f = a->states[s].fail;
    if (f != 0 && a->states[f].token == -1) return s;
  }
  return -1;
}

// The failure link that the construction gives a new child on `byte` of `s`.
int32_t construction_fail(const PrefixAutomaton* a, int32_t s, int32_t byte) {
  if (s == 0) return 0;
  for (int32_t f = a->states[s].fail;; f = a->states[f].fail) {
    const int32_t t = a->base[f] + byte;
    if (a->check[t] == f) return t;
    if (f == 0) return 0;
  }
}

TEST(TablesFile, RejectsWellFormedImagesWithWrongEntries) {
  const BpeModel* m = cl100k();
  const PrefixAutomaton* a = m->match_automaton;
  const uint32_t ion = id_of("ion");
  const uint32_t i = id_of("i");
  const uint32_t on = id_of("on");
  const uint32_t io = id_of("io");
  const uint32_t n = id_of("n");
  ASSERT_EQ(m->split_left[ion], i);
  ASSERT_EQ(m->split_right[ion], on);
  ASSERT_EQ(static_cast<uint32_t>(m->shorter_prefix[ion]), io);

  const int32_t size = a->array_size;
  const std::vector<int32_t> deep = match_states(
      [&](int32_t s) {
        return used(s) && a->states[s].depth >= 3 && a->states[s].fail != 0 &&
               a->states[s].token != -1;
      });
  const std::vector<int32_t> free_slots = match_states([&](int32_t s) { return !used(s); });
  const std::vector<int32_t> leaves = match_states([&](int32_t s) {
    return used(s) && s != 0 && a->base[s] == 0;
  });
  ASSERT_GE(deep.size(), 2u);
  int32_t twin = -1;  // another token state as deep as deep[0]
  for (int32_t s : deep) {
    if (s != deep[0] && a->states[s].depth == a->states[deep[0]].depth) twin = s;
  }
  ASSERT_NE(twin, -1);
  const uint32_t record = a->states[deep[0]].output;
  uint32_t chained = 0;  // an output record whose list goes on
  while (a->outputs[++chained].next == 0) {
  }
  const int32_t skipping = state_failing_to_tokenless();
  ASSERT_NE(skipping, -1);
  // A token that is no other token's shorter prefix and is split at a
  // shorter prefix than its own: its shorter prefix may skip one step
  // without changing any split.
  std::vector<bool> is_prefix(m->token_count);
  for (uint32_t t = 0; t < m->token_count; ++t) {
    if (m->shorter_prefix[t] != -1) is_prefix[m->shorter_prefix[t]] = true;
  }
  uint32_t lone = m->token_count - 1;
  while (is_prefix[lone] || m->shorter_prefix[lone] == -1 ||
         m->shorter_prefix[m->shorter_prefix[lone]] == -1 ||
         m->split_left[lone] == static_cast<uint32_t>(m->shorter_prefix[lone])) {
    --lone;
  }
  // A free slot that can hold a new child of some inner state.
  int32_t parent = 1;
  int32_t child = -1;
  for (; child == -1; ++parent) {
    if (!used(parent) || a->base[parent] == 0) continue;
    for (int32_t c = 0; c < 256 && child == -1; ++c) {
      if (!used(a->base[parent] + c)) child = a->base[parent] + c;
    }
  }
  --parent;

  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
  };
  const Case cases[] = {
      {"split names a later token", [&](Image& im) { set(im, kSplitLeft, ion, 0, ion + 1); }},
      {"split halves swapped, pair slot too",
       [&](Image& im) {
         set(im, kSplitLeft, ion, 0, on);
         set(im, kSplitRight, ion, 0, i);
         const uint32_t slot = pair_slot_of(m, ion);
         set(im, kPairSlots, slot, 0, on);
         set(im, kPairSlots, slot, 1, i);
       }},
      {"another split with the same bytes, pair table rebuilt",
       [&](Image& im) {
         set(im, kSplitLeft, ion, 0, io);
         set(im, kSplitRight, ion, 0, n);
         rewrite_pair_slots(im);
       }},
      {"a split token left whole, pair table rebuilt",
       [&](Image& im) {
         set(im, kSplitLeft, ion, 0, ion);
         set(im, kSplitRight, ion, 0, ion);
         rewrite_pair_slots(im);
         put32(im.data() + 24, le32(im.data() + 24) - 1);
       }},
      {"right part with other bytes, pair table rebuilt",
       [&](Image& im) {
         // The last token is nobody's part; another right part of the same
         // length that may follow the left part passes every other check.
         const uint32_t last = m->token_count - 1;
         const uint32_t right = m->split_right[last];
         uint32_t other = 0;
         while (other == right || token_len(m, other) != token_len(m, right) ||
                !can_follow(m, m->split_left[last], other)) {
           ++other;
         }
         set(im, kSplitRight, last, 0, other);
         rewrite_pair_slots(im);
       }},
      {"the last token's pair slot moved before its home",
       [&](Image& im) {
         const uint32_t last = m->token_count - 1;
         const uint32_t slot = pair_slot_of(m, last);
         const uint32_t mask = m->pair_table.capacity - 1;
         uint32_t before = pair_home_slot(m->split_left[last], m->split_right[last],
                                          m->pair_table.capacity);
         while (m->pair_table.slots[before].merged != kNoToken) before = (before - 1) & mask;
         for (int f = 0; f < 3; ++f) set(im, kPairSlots, before, f, get(im, kPairSlots, slot, f));
         set(im, kPairSlots, slot, 2, kNoToken);
       }},
      {"shorter prefix one step short, splits unchanged",
       [&](Image& im) {
         set(im, kShorterPrefix, lone, 0,
             static_cast<uint32_t>(m->shorter_prefix[m->shorter_prefix[lone]]));
       }},
      {"failure link one step too far, same outputs",
       [&](Image& im) {
         const int32_t f = a->states[skipping].fail;
         set_match(im, kMatchStates, skipping, 0, a->states[f].fail);
       }},
      {"two states swap tokens and output records",
       [&](Image& im) {
         const uint32_t x = get(im, kMatchStates, deep[0], 2);
         const uint32_t y = get(im, kMatchStates, twin, 2);
         set_match(im, kMatchStates, deep[0], 2, y);
         set_match(im, kMatchStates, twin, 2, x);
         set_match(im, kMatchOutputs, a->states[deep[0]].output, 0, y);
         set_match(im, kMatchOutputs, a->states[twin].output, 0, x);
       }},
      {"an extra leaf without a token",
       [&](Image& im) {
         const int32_t fail = construction_fail(a, parent, child - a->base[parent]);
         set_match(im, kMatchCheck, child, 0, parent);
         set_match(im, kMatchStates, child, 0, fail);
         set_match(im, kMatchStates, child, 1, a->states[fail].output);
         set_match(im, kMatchStates, child, 2, kNoToken);
         set_match(im, kMatchStates, child, 3, a->states[parent].depth + 1);
       }},
      {"pair slot names an unsplit token",
       [&](Image& im) { set(im, kPairSlots, pair_slot_of(m, ion), 2, i); }},
      {"pair slot moved before its home",
       [&](Image& im) {
         const uint32_t slot = pair_slot_of(m, ion);
         const uint32_t mask = m->pair_table.capacity - 1;
         uint32_t before = pair_home_slot(i, on, m->pair_table.capacity);
         while (m->pair_table.slots[before].merged != kNoToken) before = (before - 1) & mask;
         for (int f = 0; f < 3; ++f) set(im, kPairSlots, before, f, get(im, kPairSlots, slot, f));
         set(im, kPairSlots, slot, 2, kNoToken);
       }},
      {"shorter prefix skips the longest one", [&](Image& im) { set(im, kShorterPrefix, ion, 0, i); }},
      {"shorter prefix names a longer token", [&](Image& im) { set(im, kShorterPrefix, i, 0, ion); }},
      {"shorter prefixes in a loop", [&](Image& im) { set(im, kShorterPrefix, io, 0, ion); }},
      {"two token hash slots swapped",
       [&](Image& im) {
         uint32_t x = 0;
         while (m->token_hash.slots[x].token == kNoToken) ++x;
         uint32_t y = x + 1;
         while (m->token_hash.slots[y].token == kNoToken) ++y;
         set(im, kTokenSlots, x, 1, m->token_hash.slots[y].token);
         set(im, kTokenSlots, y, 1, m->token_hash.slots[x].token);
       }},
      {"token hash slot emptied",
       [&](Image& im) {
         uint32_t x = 0;
         while (m->token_hash.slots[x].token == kNoToken) ++x;
         set(im, kTokenSlots, x, 1, kNoToken);
       }},
      {"failure link to itself", [&](Image& im) { set_match(im, kMatchStates, deep[0], 0, deep[0]); }},
      {"failure links in a cycle",
       [&](Image& im) {
         set_match(im, kMatchStates, deep[0], 0, twin);
         set_match(im, kMatchStates, twin, 0, deep[0]);
       }},
      {"failure link to the root instead of a suffix",
       [&](Image& im) { set_match(im, kMatchStates, deep[0], 0, 0); }},
      {"failure link outside the array", [&](Image& im) { set_match(im, kMatchStates, deep[0], 0, size); }},
      {"failure link to a free slot",
       [&](Image& im) { set_match(im, kMatchStates, deep[0], 0, free_slots[0]); }},
      {"root fails elsewhere", [&](Image& im) { set_match(im, kMatchStates, 0, 0, deep[0]); }},
      {"output list points at itself",
       [&](Image& im) { set_match(im, kMatchOutputs, chained, 2, chained); }},
      {"output list points forward",
       [&](Image& im) { set_match(im, kMatchOutputs, chained, 2, chained + 1); }},
      {"output list cut short", [&](Image& im) { set_match(im, kMatchOutputs, chained, 2, 0); }},
      {"output longer than its token",
       [&](Image& im) { set_match(im, kMatchOutputs, chained, 1, get(im, kMatchOutputs, chained, 1) + 1); }},
      {"output length far beyond the depth",
       [&](Image& im) { set_match(im, kMatchOutputs, chained, 1, 0xFFFFFF00u); }},
      {"output index outside the records",
       [&](Image& im) { set_match(im, kMatchStates, deep[0], 1, a->output_count); }},
      {"output record names another token",
       [&](Image& im) { set_match(im, kMatchOutputs, record == 0 ? chained : record, 0, ion); }},
      {"state token swapped with another of the same depth",
       [&](Image& im) {
         const uint32_t x = get(im, kMatchStates, deep[0], 2);
         set_match(im, kMatchStates, deep[0], 2, get(im, kMatchStates, twin, 2));
         set_match(im, kMatchStates, twin, 2, x);
       }},
      {"state token outside the vocabulary",
       [&](Image& im) { set_match(im, kMatchStates, leaves[0], 2, m->token_count); }},
      {"leaf without a token", [&](Image& im) { set_match(im, kMatchStates, leaves[0], 2, kNoToken); }},
      {"depth one too many", [&](Image& im) { set_match(im, kMatchStates, leaves[0], 3, a->states[leaves[0]].depth + 1); }},
      {"check names a free slot", [&](Image& im) { set_match(im, kMatchCheck, leaves[0], 0, free_slots[0]); }},
      {"check outside the array", [&](Image& im) { set_match(im, kMatchCheck, leaves[0], 0, size); }},
      {"check of the root not 0", [&](Image& im) { set_match(im, kMatchCheck, 0, 0, kNoToken); }},
      {"base leaves less than 256 slots", [&](Image& im) { set_match(im, kMatchBase, leaves[0], 0, size - 255); }},
      {"base negative", [&](Image& im) { set_match(im, kMatchBase, leaves[0], 0, kNoToken); }},
      {"base of the root moved", [&](Image& im) { set_match(im, kMatchBase, 0, 0, get(im, kMatchBase, 0) + 1); }},
      {"forward automaton differs in a free slot",
       [&](Image& im) { set(im, kForwardBase, free_slots[0], 0, 7); }},
      {"reverse automaton state token changed",
       [&](Image& im) {
         const PrefixAutomaton* r = m->reverse_automaton;
         int32_t s = 1;
         while (r->check[s] == -1 || r->states[s].token == -1) ++s;
         set(im, kReverseStates, s, 2, static_cast<uint32_t>(r->states[s].token) ^ 1);
       }},
      {"reverse automaton failure link to the root",
       [&](Image& im) {
         const PrefixAutomaton* r = m->reverse_automaton;
         int32_t s = 1;
         while (r->check[s] == -1 || r->states[s].fail == 0) ++s;
         set(im, kReverseStates, s, 0, 0);
       }},
      {"automaton kinds swapped",
       [&](Image& im) {
         put32(im.data() + 36, 1);
         put32(im.data() + 48, 0);
       }},
  };
  for (const Case& c : cases) {
    Image image = image_of(Encoding::kCl100kBase);
    c.damage(image);
    ASSERT_NE(image, image_of(Encoding::kCl100kBase)) << c.what;
    EXPECT_TRUE(load(Encoding::kCl100kBase, image) == nullptr) << c.what;
  }
}

}  // namespace
}  // namespace quillon
