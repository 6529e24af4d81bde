// Tables of the engine: token hash, decoding, tries and automata, merge
// tables. Checked against figures of the served vocabularies and against
// brute-force definitions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/merge_tables.h"
#include "engine/prefix_automaton.h"
#include "engine/token_hash.h"
#include "test_engine_models.h"

namespace quillon {
namespace {

using engine_test::index_of;
using engine_test::kServed;
using engine_test::model_of;
using engine_test::name_of;
using engine_test::token_string;

const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

struct ServedFigures {
  Encoding encoding;
  uint32_t token_count;
  uint32_t hash_capacity;
  int32_t forward_nodes;
  int32_t reverse_nodes;
  uint32_t pair_count;
  uint32_t split_below_shorter_prefix;
};

constexpr ServedFigures kFigures[] = {
    {Encoding::kCl100kBase, 100256, 524288, 216750, 188104, 100000, 52135},
    {Encoding::kO200kBase, 199998, 1048576, 421661, 490451, 199742, 99099},
};

// --- Token hash -------------------------------------------------------------

TEST(EngineTokenHash, KeysFollowFnv1aTimesFactor) {
  // Values computed independently; the stored slots depend on them.
  EXPECT_EQ(token_key(u8(""), 0, kHashFactor), 0xda90e578u);
  EXPECT_EQ(token_key(u8("!"), 1, kHashFactor), 0x993ccc08u);
  EXPECT_EQ(token_key(u8("hello"), 5, kHashFactor), 0xaa6df3dbu);
}

TEST(EngineTokenHash, EveryTokenFindsItsOwnId) {
  for (const ServedFigures& f : kFigures) {
    const BpeModel* model = model_of(f.encoding);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->token_count, f.token_count);
    EXPECT_EQ(model->hash_factor, kHashFactor);
    EXPECT_EQ(model->token_hash.capacity, f.hash_capacity);
    EXPECT_EQ(model->token_hash.count, f.token_count);
    for (uint32_t t = 0; t < model->token_count; ++t) {
      ASSERT_EQ(token_lookup(model, token_data(model, t), token_len(model, t)), t)
          << name_of(f.encoding);
    }
  }
}

TEST(EngineTokenHash, TokensSharingAKeyAreTold Apart) {}
