// Precomputed tables files: the written layout to the byte, a loaded model
// equal to the built one and using the image in place, and the loader's
// answer to damaged images: either a model that gives the built model's ids,
// or a rejection.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encodings/tables_file.h"
#include "encodings/vocabulary.h"
#include "engine/backtracking_encoder.h"
#include "engine/merge_tables.h"
#include "engine/prefix_automaton.h"
#include "test_models.h"

namespace quillon {
namespace {

using engine_test::model_of;
using engine_test::name_of;
using engine_test::udhr_sample;

using Image = std::vector<uint8_t>;  // operator new aligns it to 16 bytes
using Ids = std::vector<uint32_t>;

// unique_ptr does not call its deleter for a null pointer, so the null that load gives for a
// rejected image needs no care here.
struct ModelRelease {
  void operator()(BpeModel* m) const { model_release(m); }
};
using ModelPtr = std::unique_ptr<BpeModel, ModelRelease>;

// Loads the first `length` bytes of the image and gives null on rejection. Each load also checks
// the loader's contract: a model is set exactly when the status is kOk, and the one failure
// allowed is kBadInput. An accepted model points into the image, so the image must stay alive and
// unmoved for as long as the result is used.
ModelPtr load(const Vocabulary& vocabulary, const Image& image, uint64_t length) {
  BpeModel* model = nullptr;
  const Status status = model_load(vocabulary, image.data(), length, &model);
  EXPECT_EQ(status == Status::kOk, model != nullptr);
  EXPECT_TRUE(status == Status::kOk || status == Status::kBadInput);
  return ModelPtr(model);
}

ModelPtr load(const Vocabulary& vocabulary, const Image& image) {
  return load(vocabulary, image, image.size());
}

ModelPtr load(Encoding e, const Image& image) { return load(encoding_vocabulary(e), image); }

// Asks for the size first because tables_write gets no length: it fills a buffer that must already
// hold the whole file.
Image write_image(const BpeModel* m) {
  Image image(tables_file_size(m));
  tables_write(m, image.data());
  return image;
}

// Written once per encoding and then shared by the tests, with an empty vector marking one not
// written yet. The reference is const, so a test that damages an image has to take a copy.
const Image& image_of(Encoding e) {
  static Image images[kEncodingCount];
  Image& image = images[static_cast<int>(e)];
  if (image.empty()) image = write_image(model_of(e));
  return image;
}

// Puts the value together byte by byte, low byte first, so it depends neither on the host's byte
// order nor on the alignment of p. The bytes 04 00 00 00 give 4.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t{le32(p + 4)} << 32; }

// The inverse of le32: byte i takes bits 8*i to 8*i+7.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// ---- The layout, read from the header with this file's own arithmetic.

struct Section {
  // Used in test names and failure messages only; sections are looked up by their place in the
  // vector.
  std::string name;
  uint64_t offset;
  uint64_t entry_bytes;
  uint64_t entries;
  uint64_t bytes() const { return entry_bytes * entries; }
};

// Each value is an index into the vector from sections_of, so the order here must be that of the
// add calls there, which is also the order in the file.
enum SectionId { kWalk, kSplits, kIndex, kPrefix };

// Believes the header's counts without checking them, so the image must have an intact header. For
// cl100k the splits start at 64 + 8 * 227629 = 1821096, the pair index at 2623144 and the shorter
// prefixes at 3671720.
std::vector<Section> sections_of(const Image& image) {
  const uint8_t* h = image.data();
  const uint64_t n = le32(h + 12);
  std::vector<Section> out;
  // The header takes 64 bytes; sections follow it without gaps, each starting where the one before
  // ends.
  uint64_t at = 64;
  const auto add = [&](std::string name, uint64_t entry_bytes, uint64_t entries) {
    out.push_back({std::move(name), at, entry_bytes, entries});
    at += entry_bytes * entries;
  };
  add("walk", 8, le32(h + 16));
  add("splits", 8, n);
  add("pair index", 8, le32(h + 20));
  add("shorter prefix", 4, n);
  return out;
}

// Works out the sections from the header on each call, so a case that changes a count in the
// header would move the entries found afterwards. The entry number is not checked against the
// section, and the pointer holds until the image is resized.
uint8_t* entry_at(Image& image, SectionId id, uint64_t entry) {
  const Section s = sections_of(image)[id];
  return image.data() + s.offset + entry * s.entry_bytes;
}

// The image as the file format defines it, written field by field.
Image expected_image(const BpeModel* m) {
  // Grown by push_back alone, so the order of the calls below is the file layout.
  Image out;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto u64 = [&](uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  };
  // Goes through a std::string because looping over the literal itself would also write its
  // terminating zero.
  for (char c : std::string("QLNTABLE")) out.push_back(static_cast<uint8_t>(c));
  // The version as a literal, so that a change of kTablesVersion shows up as a difference from
  // this image.
  u32(4);
  u32(m->token_count);
  u32(m->match_walk.size);
  // The file holds the capacity, the model the mask: 131071 in memory is written as 131072.
  u32(m->pair_index.mask + 1);
  u32(m->pair_index.count);
  // Eight bytes of magic and five words make 28 bytes; zeros fill the rest of the header up to 64.
  out.resize(64, 0);
  for (uint32_t s = 0; s < m->match_walk.size; ++s) u64(m->match_walk.slots[s]);
  for (uint32_t t = 0; t < m->token_count; ++t) u64(m->pair_index.splits[t]);
  for (uint32_t i = 0; i < m->pair_index.mask + 1; ++i) u64(m->pair_index.slots[i]);
  // A token without a shorter prefix holds -1, which is written as 0xFFFFFFFF.
  for (uint32_t t = 0; t < m->token_count; ++t) u32(static_cast<uint32_t>(m->shorter_prefix[t]));
  return out;
}

// Compares what the arrays hold, not where they lie. Sizes are compared with ASSERT, which leaves
// the function on a mismatch, so no memcmp runs with a length that fits only one of the models.
void expect_same_model(const BpeModel* a, const BpeModel* b) {
  const uint32_t n = a->token_count;
  ASSERT_EQ(n, b->token_count);
  // There are n + 1 starts: the last one is the end of the last token, and so the length of the
  // byte blob compared next.
  EXPECT_EQ(0, memcmp(a->token_starts, b->token_starts, (n + 1) * 4));
  EXPECT_EQ(0, memcmp(a->token_bytes, b->token_bytes, a->token_starts[n]));
  EXPECT_EQ(0, memcmp(a->shorter_prefix, b->shorter_prefix, n * 4));
  EXPECT_EQ(0, memcmp(a->pair_index.splits, b->pair_index.splits, n * 8));
  ASSERT_EQ(a->pair_index.mask, b->pair_index.mask);
  EXPECT_EQ(a->pair_index.count, b->pair_index.count);
  EXPECT_EQ(0, memcmp(a->pair_index.slots, b->pair_index.slots, (a->pair_index.mask + 1) * 8));
  ASSERT_EQ(a->match_walk.size, b->match_walk.size);
  // The depth, the byte tokens and the filter have no place in the file, so for a loaded model
  // these comparisons test what the loader works out itself.
  EXPECT_EQ(a->match_walk.depth, b->match_walk.depth);
  EXPECT_EQ(0, memcmp(a->match_walk.slots, b->match_walk.slots, a->match_walk.size * 8));
  EXPECT_EQ(0, memcmp(a->byte_tokens, b->byte_tokens, kByteTokens * 4));
  // The filter's size follows from the shift: 2^(64 - shift) words of 8 bytes. A shift of 54 would
  // mean 1024 words. The shifts must agree before the contents can be compared.
  ASSERT_EQ(a->pair_index.filter_shift, b->pair_index.filter_shift);
  EXPECT_EQ(0, memcmp(a->pair_index.filter, b->pair_index.filter,
                      (uint64_t{1} << (64 - a->pair_index.filter_shift)) * 8));
}

// ---- Byte strings and the ids of the built model.

// Real text, raw bytes, and runs of few distinct bytes (long merge chains).
std::vector<std::string> sample_strings(size_t text_bytes, int generated) {
  // text_bytes limits the real text over all samples together; `generated` is a number of rounds,
  // each adding two strings.
  std::vector<std::string> out;
  size_t taken = 0;
  for (const std::string& text : udhr_sample()) {
    if (taken >= text_bytes) break;
    // Cuts by bytes, so the last text may end inside a UTF-8 character.
    out.push_back(text.substr(0, text_bytes - taken));
    taken += out.back().size();
  }
  // A fixed seed: mt19937_64 gives the same sequence everywhere, so a failure can be repeated.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < generated; ++i) {
    // Lengths run from 0 to 199, so the empty string can occur too.
    std::string bytes(rng() % 200, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    out.push_back(bytes);
    std::string narrow(rng() % 200, '\0');
    // Seven bytes to draw from, with the space in twice and so twice as likely. The last two form
    // one UTF-8 character but are drawn separately, which gives broken sequences as well as whole
    // ones.
    for (char& c : narrow) c = "ab  \n\xc3\xa9"[rng() % 7];
    out.push_back(narrow);
  }
  return out;
}

// bytes_encode hands over an array that the caller must free; the ids are copied out first so that
// tests can compare vectors.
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
  // Parallel to strings: ids[i] belongs to strings[i].
  std::vector<Ids> ids;
};

// Filled on first use for each encoding and kept, since the damage tests compare against it after
// every accepted image. The 40 rounds add 80 generated strings to the 12000 bytes of text.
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
    // EXPECT rather than ASSERT: a fatal assertion needs a void function, and this one returns a
    // value. A mismatch therefore does not stop the loop, and the image still counts as accepted.
    EXPECT_EQ(encode(m.get(), oracle.strings[i]), oracle.ids[i])
        << what << ": accepted, but string " << i << " encodes differently";
  }
  return true;
}

// ---- Tests.

TEST(TablesFile, WrittenImageHasTheLayoutToTheByte) {
  struct Expected {
    Encoding encoding;
    uint32_t token_count, walk_slots, capacity, pairs;
  };
  // In both rows the pairs are 256 fewer than the tokens (100256 - 100000, 199998 - 199742): that
  // many tokens are left whole and have no index entry. The capacities are powers of two with free
  // slots left, at about 76 percent full.
  const Expected cases[] = {
      {Encoding::kCl100kBase, 100256, 227629, 131072, 100000},
      {Encoding::kO200kBase, 199998, 443658, 262144, 199742},
  };
  for (const Expected& c : cases) {
    const BpeModel* built = model_of(c.encoding);
    const Image& image = image_of(c.encoding);
    // Both sides come from the same built model, so this proves the layout but not the model. The
    // fixed numbers checked below would also catch a change in the tables themselves.
    ASSERT_EQ(image, expected_image(built)) << name_of(c.encoding);
    const uint8_t* h = image.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 8), "QLNTABLE");
    EXPECT_EQ(le32(h + 8), kTablesVersion);
    EXPECT_EQ(le32(h + 12), c.token_count);
    EXPECT_EQ(le32(h + 16), c.walk_slots);
    EXPECT_EQ(le32(h + 20), c.capacity);
    EXPECT_EQ(le32(h + 24), c.pairs);
    const uint64_t n = c.token_count;
    // For cl100k this gives 4072744 bytes.
    const uint64_t total =
        64 + 8 * uint64_t{c.walk_slots} + 8 * n + 8 * uint64_t{c.capacity} + 4 * n;
    EXPECT_EQ(image.size(), total);
    EXPECT_EQ(tables_file_size(built), total);
    // The loader reads sections in place as 64-bit arrays, so they must start on 8-byte
    // boundaries. The 64-byte header and the 8-byte entries keep it so, and the one section with
    // 4-byte entries comes last, where it cannot shift another.
    for (const Section& s : sections_of(image)) EXPECT_EQ(s.offset % 8, 0u) << s.name;
    const Section last = sections_of(image).back();
    EXPECT_EQ(last.offset + last.bytes(), image.size());
  }
}

TEST(TablesFile, LoadedModelEqualsTheBuiltOneAndUsesTheImageInPlace) {
  for (Encoding e : engine_test::kServed) {
    SCOPED_TRACE(name_of(e));
    const Image& image = image_of(e);
    const ModelPtr loaded = load(e, image);
    ASSERT_NE(loaded, nullptr);
    expect_same_model(model_of(e), loaded.get());
    const std::vector<Section> sections = sections_of(image);
    // A copied table would pass the comparison of contents above; only equal addresses show that
    // the image itself is used.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(loaded->match_walk.slots),
              image.data() + sections[kWalk].offset);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(loaded->pair_index.splits),
              image.data() + sections[kSplits].offset);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(loaded->pair_index.slots),
              image.data() + sections[kIndex].offset);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(loaded->shorter_prefix),
              image.data() + sections[kPrefix].offset);
    EXPECT_EQ(loaded->token_bytes, encoding_vocabulary(e).blob);  // not copied either
  }
}

TEST(TablesFile, LoadedModelEncodesCountsAndDecodesAsTheBuiltOne) {
  // The byte limit is 1 GiB, so texts below that in total are taken whole. The 150 rounds add 300
  // generated strings.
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
      // A limit equal to the count is still within bounds and gives the count; one less must give
      // UINT64_MAX, the mark for "over the limit".
      EXPECT_EQ(bytes_count_till_limit(loaded.get(), data, s.size(), ids.size()), ids.size());
      // For an empty string, size() - 1 would wrap round to the largest value and ask for no limit
      // at all.
      if (!ids.empty()) {
        EXPECT_EQ(bytes_count_till_limit(loaded.get(), data, s.size(), ids.size() - 1),
                  UINT64_MAX);
      }
      uint64_t length = 0;
      uint8_t* decoded = nullptr;
      ASSERT_EQ(model_decode(loaded.get(), ids.data(), ids.size(), &decoded, &length),
                Status::kOk);
      // Built with an explicit length because the decoded bytes may contain zeros.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), s);
      free(decoded);
    }
  }
}

TEST(TablesFile, SmallVocabularyRoundTrips) {
  // The first tokens of a served vocabulary form a vocabulary of their own;
  // such small images seed the fuzzer.
  for (uint32_t count : {256u, 300u, 1000u}) {
    // A copy of the descriptor: lowering its token count leaves the shared vocabulary as it was,
    // while blob and starts still point to the same data.
    Vocabulary v = encoding_vocabulary(Encoding::kCl100kBase);
    v.token_count = count;
    BpeModel* built = nullptr;
    ASSERT_EQ(model_build(v.blob, v.starts, v.token_count, &built), Status::kOk);
    const Image image = write_image(built);
    const ModelPtr loaded = load(v, image);
    ASSERT_NE(loaded, nullptr) << count << " tokens";
    expect_same_model(built, loaded.get());
    // The same small image must not load with the full vocabulary, whose token count is 100256 and
    // not the one in the header.
    EXPECT_EQ(load(encoding_vocabulary(Encoding::kCl100kBase), image), nullptr);
    model_release(built);
  }
  // A vocabulary that lacks a byte is refused as model_build refuses it.
  Vocabulary v = encoding_vocabulary(Encoding::kCl100kBase);
  v.token_count = 255;
  BpeModel* model = nullptr;
  EXPECT_EQ(model_build(v.blob, v.starts, v.token_count, &model), Status::kBadInput);
  Image image = image_of(Encoding::kCl100kBase);
  // Makes the header agree with the cut vocabulary, so that the two token counts do not differ.
  put32(image.data() + 12, 255);
  EXPECT_NE(model_load(v, image.data(), image.size(), &model), Status::kOk);
  EXPECT_EQ(model, nullptr);
}

TEST(TablesFile, RejectsImagesOfTheWrongLength) {
  const Image& full = image_of(Encoding::kCl100kBase);
  const Vocabulary v = encoding_vocabulary(Encoding::kCl100kBase);
  BpeModel* model = nullptr;
  // A null image with length 0 must be answered with a status before any header byte is read.
  EXPECT_EQ(model_load(v, nullptr, 0, &model), Status::kBadInput);
  EXPECT_EQ(load(v, full, 0), nullptr);
  // Lengths around the header's 64 bytes, and one byte short of the whole file. The loop adds the
  // start and the middle of each section, such as 1821096 and 2222120 for the cl100k splits.
  std::vector<uint64_t> lengths = {1, 63, 64, 65, full.size() - 1};
  for (const Section& s : sections_of(full)) {
    lengths.push_back(s.offset);
    lengths.push_back(s.offset + s.bytes() / 2);
  }
  // The buffer keeps its full size here; only the length given to the loader is short.
  for (uint64_t length : lengths) EXPECT_EQ(load(v, full, length), nullptr) << "length " << length;
  for (uint64_t extra : {1, 4, 64}) {
    Image longer = full;
    // Zero bytes after the last section are refused too: the length must match exactly, not merely
    // suffice.
    longer.resize(full.size() + extra, 0);
    EXPECT_EQ(load(v, longer), nullptr) << extra << " bytes more";
  }
  EXPECT_EQ(model, nullptr);
}

// Both images are valid in themselves, but their token counts, 100256 and 199998, do not fit the
// other vocabulary.
TEST(TablesFile, RejectsTheOtherEncodingsImage) {
  EXPECT_EQ(load(Encoding::kCl100kBase, image_of(Encoding::kO200kBase)), nullptr);
  EXPECT_EQ(load(Encoding::kO200kBase, image_of(Encoding::kCl100kBase)), nullptr);
}

TEST(TablesFile, RejectsEveryChangedHeaderField) {
  const Image& full = image_of(Encoding::kCl100kBase);
  Image image = full;
  int loads = 0;
  // Covers all 16 words of the header, the zero padding included, so a bit set there must also
  // lead to rejection.
  for (uint64_t offset = 0; offset < 64; offset += 4) {
    const uint32_t v = le32(full.data() + offset);
    for (uint32_t changed : {v + 1, v - 1, 0u, 0xFFFFFFFFu, v ^ 0x80000000u, v ^ 0x10u}) {
      // Some replacements equal the old word, such as 0 in the padding; loading the unchanged
      // image would succeed and fail the test.
      if (changed == v) continue;
      put32(image.data() + offset, changed);
      EXPECT_EQ(load(Encoding::kCl100kBase, image), nullptr)
          << "header word at " << offset << " set to " << changed;
      ++loads;
    }
    // Puts the word back so that each load sees exactly one changed field.
    put32(image.data() + offset, v);
  }
  EXPECT_EQ(image, full);
  // Guards against a loop that skips too much. Seven nonzero words take six changes each and nine
  // zero words take five, which makes 42 + 45 = 87 loads.
  EXPECT_GT(loads, 80);
}

// A file of the first version (no magic; the token count first, then the
// hash factor and table sizes) is foreign, whatever follows.
TEST(TablesFile, RejectsTheFirstVersion) {
  Image old(64 + 8 * 1024, 0);
  put32(old.data(), 100256);
  put64(old.data() + 4, 0xF7AAECE06A5C4FA3ull);
  put32(old.data() + 12, 524288);
  EXPECT_EQ(load(Encoding::kCl100kBase, old), nullptr);
  Image image = image_of(Encoding::kCl100kBase);
  // Only the version differs from a good image here, so the version alone must cause the
  // rejection.
  put32(image.data() + 8, 1);
  EXPECT_EQ(load(Encoding::kCl100kBase, image), nullptr);
}

// One flipped bit at a time, a fixed sample in every section: the built ids
// or a rejection, never a crash or a hang (the sanitizer and fuzz builds
// watch the reads).
void damage_sections(Encoding e, int flips_per_section) {
  Image image = image_of(e);
  const std::vector<Section> sections = sections_of(image);
  // Each encoding gets its own fixed seed, so the same bits are flipped on every run.
  std::mt19937_64 rng(7 + static_cast<int>(e));
  for (const Section& s : sections) {
    int accepted = 0;
    for (int k = 0; k < flips_per_section; ++k) {
      const uint64_t at = s.offset + rng() % s.bytes();
      const uint8_t bit = static_cast<uint8_t>(1u << (rng() % 8));
      // Flipping the same bit again after the load restores the byte, so damage never adds up and
      // the large image is copied only once.
      image[at] ^= bit;
      accepted += expect_built_ids_or_rejection(
          e, image, s.name + " byte " + std::to_string(at - s.offset));
      image[at] ^= bit;
    }
    // Printed, not asserted: both outcomes are allowed for a flip, and the numbers show how often
    // each occurred.
    std::printf("  %s %-16s %d of %d flips accepted\n", name_of(e), s.name.c_str(), accepted,
                flips_per_section);
  }
  ASSERT_EQ(image, image_of(e));
}

// With four sections this makes 48 loads for cl100k and 8 for o200k.
TEST(TablesFile, FlippedBitsGiveTheBuiltIdsOrARejection) {
  damage_sections(Encoding::kCl100kBase, 12);
  damage_sections(Encoding::kO200kBase, 2);
}

// ---- Well-formed images with wrong entries, each of which a check must catch.

const BpeModel* cl100k() { return model_of(Encoding::kCl100kBase); }

// Measures with strlen, so it cannot look up a token that contains a zero byte.
uint32_t id_of(const char* bytes) {
  return token_lookup(cl100k(), reinterpret_cast<const uint8_t*>(bytes), strlen(bytes));
}

// A split is one 64-bit word with the left part in the low half and the right part in the high
// half. A token left whole names itself in both.
uint32_t left_of(const BpeModel* m, uint32_t t) { return static_cast<uint32_t>(m->pair_index.splits[t]); }
uint32_t right_of(const BpeModel* m, uint32_t t) {
  return static_cast<uint32_t>(m->pair_index.splits[t] >> 32);
}

// Changes the split alone. The pair index still holds the old pair until rewrite_index runs, so a
// case that should fail for its split only must call that as well.
void set_split(Image& image, uint32_t t, uint32_t left, uint32_t right) {
  put64(entry_at(image, kSplits, t), pack_split(left, right));
}

uint64_t index_slot(Image& image, uint32_t i) { return le64(entry_at(image, kIndex, i)); }

void set_index_slot(Image& image, uint32_t i, uint64_t value) {
  put64(entry_at(image, kIndex, i), value);
}

// Places every split in a fresh index as the build does: in id order, from
// the home slot on, and sets the header's count.
void rewrite_index(Image& image) {
  const uint32_t n = le32(image.data() + 12);
  const uint32_t capacity = le32(image.data() + 20);
  // Zero marks a free slot, so clearing first lets the probing below start from an empty index.
  for (uint32_t i = 0; i < capacity; ++i) set_index_slot(image, i, 0);
  uint32_t count = 0;
  for (uint32_t t = 0; t < n; ++t) {
    const uint64_t split = le64(entry_at(image, kSplits, t));
    const uint32_t l = static_cast<uint32_t>(split);
    const uint32_t r = static_cast<uint32_t>(split >> 32);
    // A token that names itself on both sides is left whole and has no pair to enter.
    if (l == t && r == t) continue;
    // Probing goes one slot at a time from here and wraps from capacity - 1 to 0, which needs a
    // power of two as capacity. It ends because there are fewer pairs than slots.
    uint32_t i = pair_home_slot(l, r, capacity);
    while (index_slot(image, i) != 0) i = (i + 1) & (capacity - 1);
    set_index_slot(image, i, pair_slot(l, r, t));
    ++count;
  }
  // Keeps the header in step with the slots. When a case leaves one more token whole, the count
  // becomes 99999, and a wrong count cannot be the reason for the rejection.
  put32(image.data() + 24, count);
}

// Searches all slots in order and has no end condition, so `merged` must be a token with an entry.
// Free slots are skipped first because a zero slot would otherwise match token 0.
uint32_t index_slot_of(const BpeModel* m, uint32_t merged) {
  for (uint32_t i = 0;; ++i) {
    if (m->pair_index.slots[i] != 0 && (m->pair_index.slots[i] & kPairIdMask) == merged) return i;
  }
}

// Moves the index entry of `merged` to the last free slot before its home.
void move_before_home(Image& image, uint32_t merged) {
  // Slots are looked up in the built model, not in the image, so the image must still have its
  // original index when this is called.
  const BpeModel* m = cl100k();
  const uint32_t slot = index_slot_of(m, merged);
  const uint32_t mask = m->pair_index.mask;
  // Walks backwards from the home slot, wrapping from 0 to mask, until a slot is free. A lookup
  // that probes forward from the home then meets the emptied slot before it can reach the moved
  // entry, although the number of entries is still right.
  uint32_t before = pair_home_slot(left_of(m, merged), right_of(m, merged), mask + 1);
  while (m->pair_index.slots[before] != 0) before = (before - 1) & mask;
  set_index_slot(image, before, m->pair_index.slots[slot]);
  set_index_slot(image, slot, 0);
}

uint64_t walk_slot(Image& image, uint32_t s) { return le64(entry_at(image, kWalk, s)); }
void set_walk_slot(Image& image, uint32_t s, uint64_t v) { put64(entry_at(image, kWalk, s), v); }

// The qualified name is needed because the two-argument walk_slot above hides the one in the outer
// namespace. The token goes in plus one, so that 0 can mean "no token".
uint64_t pack_walk(uint32_t label, uint64_t base, uint32_t token_plus_one) {
  return quillon::walk_slot(label, base, token_plus_one);
}
uint32_t label_of(uint64_t v) { return walk_label(v); }
uint64_t base_of(uint64_t v) { return walk_base(v); }
uint32_t token_of(uint64_t v) { return walk_token(v); }

// The walk slot that token t's bytes lead to.
uint32_t slot_of_token(uint32_t t) {
  const BpeModel* m = cl100k();
  // Slot 0 is the root. Each byte leads to the slot at base plus byte: from a base of 1000, the
  // byte 105 leads to slot 1105. Labels are not compared, since a vocabulary token has its whole
  // path in the walk.
  uint64_t s = 0;
  for (uint32_t k = 0; k < token_len(m, t); ++k) {
    s = base_of(m->match_walk.slots[s]) + token_data(m, t)[k];
  }
  return static_cast<uint32_t>(s);
}

TEST(TablesFile, RejectsWellFormedImagesWithWrongEntries) {
  const BpeModel* m = cl100k();
  const MatchWalk& w = m->match_walk;
  const uint32_t ion = id_of("ion");
  const uint32_t i = id_of("i");
  const uint32_t on = id_of("on");
  const uint32_t io = id_of("io");
  const uint32_t n = id_of("n");
  // The cases below rest on these facts: "ion" is split as "i" + "on", while its shorter prefix
  // "io" with "n" would spell the same bytes. Were the vocabulary to differ, the test stops here
  // instead of testing something else.
  ASSERT_EQ(left_of(m, ion), i);
  ASSERT_EQ(right_of(m, ion), on);
  ASSERT_EQ(static_cast<uint32_t>(m->shorter_prefix[ion]), io);
  const uint32_t size = w.size;

  // Two tokens of the same length whose slots are leaves, an inner slot
  // with a free slot that can hold a new child of it, and another inner slot.
  const uint64_t free_base = size - 256;
  std::vector<uint32_t> leaves;
  for (uint32_t t = 256; t < m->token_count && leaves.size() < 2; ++t) {
    const uint32_t s = slot_of_token(t);
    // A leaf is known by its base, size - 256, which points at the free slots at the end of the
    // walk. Equal lengths matter for the swap: a comparison of lengths alone would then not notice
    // it.
    if (base_of(w.slots[s]) == free_base &&
        (leaves.empty() || token_len(m, t) == token_len(m, leaves[0]))) {
      leaves.push_back(t);
    }
  }
  ASSERT_EQ(leaves.size(), 2u);
  const uint32_t leaf = slot_of_token(leaves[0]);
  const uint32_t twin = slot_of_token(leaves[1]);
  // Starts behind the root, which has cases of its own.
  uint32_t parent = 1;
  uint32_t child = 0;
  uint32_t child_byte = 0;
  for (; child == 0; ++parent) {
    const uint64_t v = w.slots[parent];
    // Label 0 marks a free slot; leaves are passed over because their base is the shared free end.
    if (label_of(v) == 0 || base_of(v) == free_base) continue;
    for (uint32_t c = 0; c < 256 && child == 0; ++c) {
      const uint64_t at = base_of(v) + c;
      // Slot 0 is the root and is never taken, so child == 0 can serve as "not found yet".
      if (at != 0 && label_of(w.slots[at]) == 0) {
        child = static_cast<uint32_t>(at);
        child_byte = c;
      }
    }
  }
  // The loop's increment runs once more after the child is found; this steps back to the slot the
  // child belongs to.
  --parent;
  uint32_t other_inner = parent + 1;
  while (label_of(w.slots[other_inner]) == 0 || base_of(w.slots[other_inner]) == free_base) {
    ++other_inner;
  }
  // A token that is no other token's shorter prefix and is split at a
  // shorter prefix than its own: its shorter prefix may skip one step
  // without changing any split.
  std::vector<bool> is_prefix(m->token_count);
  for (uint32_t t = 0; t < m->token_count; ++t) {
    if (m->shorter_prefix[t] != -1) is_prefix[m->shorter_prefix[t]] = true;
  }
  uint32_t lone = m->token_count - 1;
  // The order of the tests matters: a prefix of -1 has to end the check before the next one uses
  // it as an index.
  while (is_prefix[lone] || m->shorter_prefix[lone] == -1 ||
         m->shorter_prefix[m->shorter_prefix[lone]] == -1 ||
         left_of(m, lone) == static_cast<uint32_t>(m->shorter_prefix[lone])) {
    --lone;
  }
  struct Case {
    const char* what;
    // Gets a fresh copy of the good image. The lambdas refer to the locals above, which outlive
    // the loop that calls them.
    std::function<void(Image&)> damage;
  };
  const Case cases[] = {
      // The walk.
      {"two leaves swap tokens",
       [&](Image& im) {
         // Both slots are read before either is written, or the second would receive its own token
         // back.
         const uint64_t a = walk_slot(im, leaf);
         const uint64_t b = walk_slot(im, twin);
         set_walk_slot(im, leaf, pack_walk(label_of(a), base_of(a), token_of(b)));
         set_walk_slot(im, twin, pack_walk(label_of(b), base_of(b), token_of(a)));
       }},
      {"a slot names a token outside the vocabulary",
       [&](Image& im) {
         const uint64_t a = walk_slot(im, leaf);
         // In the plus-one form this names id 100256, the first one past the vocabulary.
         set_walk_slot(im, leaf, pack_walk(label_of(a), base_of(a), m->token_count + 1));
       }},
      {"a leaf without a token",
       [&](Image& im) {
         const uint64_t a = walk_slot(im, leaf);
         // Label and base stay valid, so the slot can be reached but ends a path that leads to no
         // token.
         set_walk_slot(im, leaf, pack_walk(label_of(a), base_of(a), 0));
       }},
      {"an extra leaf without a token",
       [&](Image& im) { set_walk_slot(im, child, pack_walk(child_byte + 1, free_base, 0)); }},
      {"an extra leaf naming a token",
       [&](Image& im) {
         // The label for byte c is c + 1, so this slot is a proper child of the parent; it gives
         // the token a second path, one its bytes do not spell.
         set_walk_slot(im, child, pack_walk(child_byte + 1, free_base, leaves[0] + 1));
       }},
      {"a label of another byte",
       [&](Image& im) {
         const uint64_t a = walk_slot(im, leaf);
         // Moves to the next label and wraps 256 to 1, so the result is always a different label
         // that is still in range.
         set_walk_slot(im, leaf, pack_walk(label_of(a) % 256 + 1, base_of(a), token_of(a)));
       }},
      {"a label above every byte's",
       [&](Image& im) {
         const uint64_t a = walk_slot(im, leaf);
         // The highest proper label is 256, for byte 255.
         set_walk_slot(im, leaf, pack_walk(257, base_of(a), token_of(a)));
       }},
      {"two inner slots share a base",
       [&](Image& im) {
         const uint64_t a = walk_slot(im, other_inner);
         // Each child of the parent would then also answer as a child of this slot, with a label
         // that fits its byte.
         set_walk_slot(im, other_inner,
                       pack_walk(label_of(a), base_of(walk_slot(im, parent)), token_of(a)));
       }},
      {"base leaves less than 256 slots",
       [&](Image& im) {
         const uint64_t a = walk_slot(im, leaf);
         // Byte 255 would lead to slot `size`, one past the last.
         set_walk_slot(im, leaf, pack_walk(label_of(a), size - 255, token_of(a)));
       }},
      {"a slot of the free end in use",
       [&](Image& im) { set_walk_slot(im, size - 1, pack_walk(1, free_base, 0)); }},
      {"root with a label",
       [&](Image& im) {
         const uint64_t a = walk_slot(im, 0);
         set_walk_slot(im, 0, pack_walk(1, base_of(a), 0));
       }},
      {"root's base moved",
       [&](Image& im) {
         const uint64_t a = walk_slot(im, 0);
         // Each first byte would look one slot too high.
         set_walk_slot(im, 0, pack_walk(0, base_of(a) + 1, 0));
       }},
      {"root names a token",
       [&](Image& im) {
         const uint64_t a = walk_slot(im, 0);
         // Names token 0 at the root, where no byte has been read yet.
         set_walk_slot(im, 0, pack_walk(0, base_of(a), 1));
       }},
      // The splits.
      {"split names a later token", [&](Image& im) { set_split(im, ion, ion + 1, on); }},
      {"split halves swapped, index rebuilt",
       [&](Image& im) {
         // The parts now spell "oni". With the index rebuilt, splits and index agree, so the split
         // itself must be found wrong.
         set_split(im, ion, on, i);
         rewrite_index(im);
       }},
      {"another split with the same bytes, index rebuilt",
       [&](Image& im) {
         // "io" + "n" spells the token correctly, so comparing the bytes does not tell this split
         // from the right one.
         set_split(im, ion, io, n);
         rewrite_index(im);
       }},
      {"a split token left whole, index rebuilt",
       [&](Image& im) {
         set_split(im, ion, ion, ion);
         rewrite_index(im);
       }},
      {"right part with other bytes, index rebuilt",
       [&](Image& im) {
         // The last token is nobody's part; another right part of the same
         // length that may follow the left part passes every other check.
         const uint32_t last = m->token_count - 1;
         const uint32_t right = right_of(m, last);
         uint32_t other = 0;
         // Takes the lowest id that fits. The search has no bound and counts on the vocabulary to
         // have such a token.
         while (other == right || token_len(m, other) != token_len(m, right) ||
                !can_follow(m, left_of(m, last), other)) {
           ++other;
         }
         set_split(im, last, left_of(m, last), other);
         rewrite_index(im);
       }},
      // The pair index.
      {"index slot names an unsplit token",
       [&](Image& im) {
         const uint32_t s = index_slot_of(m, ion);
         // Keeps the bits of the pair and replaces the id only.
         set_index_slot(im, s, (index_slot(im, s) & ~kPairIdMask) | i);
       }},
      {"index slot with another pair",
       [&](Image& im) {
         const uint32_t s = index_slot_of(m, ion);
         // Flips the lowest bit above the id, so the id stays right and the pair is wrong.
         set_index_slot(im, s, index_slot(im, s) ^ (kPairIdMask + 1));
       }},
      {"index slot with another token of the same split",
       [&](Image& im) {
         const uint32_t s = index_slot_of(m, ion);
         // Flips the lowest bit of the id, which names the neighbouring token under the pair of
         // "ion".
         set_index_slot(im, s, index_slot(im, s) ^ 1);
       }},
      {"index slot moved before its home", [&](Image& im) { move_before_home(im, ion); }},
      {"the last token's index slot moved before its home",
       [&](Image& im) { move_before_home(im, m->token_count - 1); }},
      {"index slot emptied",
       [&](Image& im) { set_index_slot(im, index_slot_of(m, ion), 0); }},
      {"index slot emptied, count one less",
       [&](Image& im) {
         set_index_slot(im, index_slot_of(m, ion), 0);
         // Count and slots agree again at 99999, so the missing pair must be noticed by other
         // means than counting.
         put32(im.data() + 24, le32(im.data() + 24) - 1);
       }},
      // The shorter prefixes.
      {"shorter prefix one step short, splits unchanged",
       [&](Image& im) {
         // The search for `lone` ruled out -1 here, so this is a real but shorter prefix than the
         // right one.
         put32(entry_at(im, kPrefix, lone),
               static_cast<uint32_t>(m->shorter_prefix[m->shorter_prefix[lone]]));
       }},
      {"shorter prefix skips the longest one", [&](Image& im) { put32(entry_at(im, kPrefix, ion), i); }},
      {"shorter prefix names a longer token", [&](Image& im) { put32(entry_at(im, kPrefix, i), ion); }},
      {"shorter prefixes in a loop", [&](Image& im) { put32(entry_at(im, kPrefix, io), ion); }},
      {"a single byte with a shorter prefix", [&](Image& im) { put32(entry_at(im, kPrefix, i), 0); }},
  };
  for (const Case& c : cases) {
    Image image = image_of(Encoding::kCl100kBase);
    c.damage(image);
    // Makes sure the damage took effect; a case that changes nothing would test no check.
    ASSERT_NE(image, image_of(Encoding::kCl100kBase)) << c.what;
    EXPECT_TRUE(load(Encoding::kCl100kBase, image) == nullptr) << c.what;
  }
}

}  // namespace
}  // namespace quillon
