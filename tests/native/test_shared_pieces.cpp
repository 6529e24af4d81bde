// The table of pieces the pool's threads share: what is stored is found with
// its ids and nothing else is (short pieces, short ones of many ids and long
// ones), many threads store and find at once, a full table takes no more, and
// the registry keeps one table per model for the last two models, dropped
// when the caches are cleared.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_models.h"
#include "tokenize/shared_pieces.h"
#include "tokenize/thread_caches.h"

namespace quillon {
namespace {

PieceKey key_of(const std::string& piece) {
  uint8_t copy[16] = {};
  memcpy(copy, piece.data(), piece.size());
  uint64_t head[2];
  piece_head_readable(copy, piece.size(), head);
  return piece_key_of_head(head, piece.size());
}

const uint8_t* bytes_of(const std::string& piece) {
  return reinterpret_cast<const uint8_t*>(piece.data());
}

uint64_t long_hash_of(const std::string& piece) {
  return long_piece_hash(bytes_of(piece), piece.size());
}

// Ids that follow from the piece, so that any thread can check what it
// finds: 1 to 8 of them, so that short pieces of more than kSharedPieceIds
// ids go to the long part too.
std::vector<uint32_t> ids_of(const std::string& piece) {
  const auto h = static_cast<uint32_t>(long_hash_of(piece) >> 20);
  std::vector<uint32_t> ids(1 + h % 8);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = (h >> i) & 0x1FFFFF;
  return ids;
}

// The ids found for a piece, or none.
std::vector<uint32_t> found(const SharedPieces* table, const std::string& piece) {
  uint64_t count = 0;
  if (piece.size() <= kCachedPieceBytes) {
    uint32_t ids[kSharedPieceIds];
    switch (shared_pieces_find(table, key_of(piece), ids, &count)) {
      case SharedFind::kAbsent:
        return {};
      case SharedFind::kIds:
        return std::vector<uint32_t>(ids, ids + count);
      case SharedFind::kLongList:
        break;
    }
  }
  const uint32_t* ids =
      shared_pieces_find_long(table, long_hash_of(piece), bytes_of(piece), piece.size(), &count);
  if (ids == nullptr) return {};
  return std::vector<uint32_t>(ids, ids + count);
}

void store(SharedPieces* table, const std::string& piece, const std::vector<uint32_t>& ids) {
  if (piece.size() <= kCachedPieceBytes) {
    shared_pieces_store(table, key_of(piece), bytes_of(piece), ids.data(), ids.size());
  } else {
    shared_pieces_store_long(table, long_hash_of(piece), bytes_of(piece), piece.size(),
                             ids.data(), ids.size());
  }
}

void store(SharedPieces* table, const std::string& piece) { store(table, piece, ids_of(piece)); }

// Every fourth piece longer than 16 bytes.
std::string piece_number(int i) {
  return " w" + std::to_string(i) + (i % 4 == 0 ? std::string(20, 'x') : "");
}

// A model of the 256 single bytes.
struct BytesModel {
  BpeModel* model = nullptr;
  BytesModel() {
    uint8_t blob[256];
    uint32_t starts[257];
    for (uint32_t b = 0; b < 256; ++b) blob[b] = static_cast<uint8_t>(b);
    for (uint32_t i = 0; i <= 256; ++i) starts[i] = i;
    EXPECT_EQ(model_build(blob, starts, 256, &model), Status::kOk);
  }
  ~BytesModel() { model_release(model); }
};

class SharedPiecesTest : public ::testing::Test {
 protected:
  void SetUp() override { piece_caches_clear(); }
  void TearDown() override {
    piece_caches_set_bound(0);
    piece_caches_clear();
  }
  const BpeModel* cl100k_ = engine_test::model_of(Encoding::kCl100kBase);
  const BpeModel* o200k_ = engine_test::model_of(Encoding::kO200kBase);
};

TEST_F(SharedPiecesTest, FindsWhatWasStoredAndNothingElse) {
  SharedPieces* table = shared_pieces_acquire(cl100k_);
  ASSERT_NE(table, nullptr);
  const std::string page(70000, 'y');  // longer than a long piece may be: never stored
  const std::vector<std::string> stored = {"a", " the", std::string("a\0b", 3),
                                           "sixteen bytes!!!", "\xC3\xA9t\xC3\xA9",
                                           "seventeen bytes!!", std::string(300, '-'),
                                           std::string(kLongPieceMaxBytes, ' ')};
  const std::vector<uint32_t> many = {1, 2, 3, 4, 5, 6, 7};
  store(table, "many ids", many);
  store(table, "many ids, longer than 16", many);
  for (const std::string& piece : stored) store(table, piece);
  store(table, page);
  for (const std::string& piece : stored) {
    EXPECT_EQ(found(table, piece), ids_of(piece)) << piece.substr(0, 20);
  }
  EXPECT_EQ(found(table, "many ids"), many);
  EXPECT_EQ(found(table, "many ids, longer than 16"), many);
  // One byte more or less (a trailing zero byte included), or another byte.
  for (const std::string& other :
       {std::string("a\0", 2), std::string(" th"), std::string(" thE"), std::string("a\0b\0", 4),
        std::string("sixteen bytes!!?"), std::string("b"), std::string("many id"),
        std::string("seventeen bytes!"), std::string("seventeen bytes!?"),
        std::string(301, '-'), std::string(299, '-'), page}) {
    EXPECT_TRUE(found(table, other).empty()) << other.substr(0, 20);
  }
  // The most ids a slot holds, the largest ids among them.
  const std::vector<uint32_t> extremes = {kMaxTokens - 1, 0, kMaxTokens - 1, 1, kMaxTokens - 1};
  store(table, "five", extremes);
  EXPECT_EQ(found(table, "five"), extremes);
  // Stored twice: kept once, with its first ids.
  store(table, " the", {7});
  store(table, "seventeen bytes!!", {7});
  EXPECT_EQ(found(table, " the"), ids_of(" the"));
  EXPECT_EQ(found(table, "seventeen bytes!!"), ids_of("seventeen bytes!!"));
  shared_pieces_release(table);
}

TEST_F(SharedPiecesTest, ManyThreadsStoreAndFindAtOnce) {
  SharedPieces* table = shared_pieces_acquire(cl100k_);
  ASSERT_NE(table, nullptr);
  constexpr int kPieces = 20000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Every thread stores every piece, each in an order of its own, and
      // reads back pieces the others may be storing.
      for (int k = 0; k < kPieces; ++k) {
        const int i = (k * 7919 + t * 2503) % kPieces;
        store(table, piece_number(i));
        const std::vector<uint32_t> ids = found(table, piece_number((i * 31) % kPieces));
        if (!ids.empty() && ids != ids_of(piece_number((i * 31) % kPieces))) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  int missing = 0;
  for (int i = 0; i < kPieces; ++i) {
    const std::vector<uint32_t> ids = found(table, piece_number(i));
    if (ids.empty()) ++missing;
    if (!ids.empty() && ids != ids_of(piece_number(i))) ++wrong;
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(missing, kPieces / 100);  // only where eight slots from a piece's first were taken
  shared_pieces_release(table);
}

// A thread's caches take what the table holds, short pieces, short ones of
// many ids and long ones, once it holds enough; a table of short pieces grows
// to hold them within its bound, and is filled to half its slots and no
// further.
TEST_F(SharedPiecesTest, WarmCopiesIntoAThreadsCaches) {
  SharedPieces* table = shared_pieces_acquire(cl100k_);
  ASSERT_NE(table, nullptr);
  std::vector<std::string> pieces;
  for (int i = 0; i < 6000; ++i) pieces.push_back(piece_number(i));
  for (const std::string& piece : pieces) store(table, piece);
  EncodingCaches caches;
  encoding_caches_init(&caches, cl100k_);
  piece_cache_reserve(&caches.pieces, 8192);  // 16384 slots
  shared_pieces_warm(table, &caches.pieces, &caches.long_pieces, &caches.shared_seen);
  int wrong = 0;
  int missing = 0;
  for (const std::string& piece : pieces) {
    uint64_t count = 0;
    const uint32_t* ids = nullptr;
    if (piece.size() <= kCachedPieceBytes) {
      if (const PieceCacheSlot* slot = piece_cache_find(&caches.pieces, key_of(piece))) {
        ids = piece_slot_ids(&caches.pieces, slot);
        count = slot->count;
      }
    } else {
      ids = long_pieces_find(&caches.long_pieces, long_hash_of(piece), bytes_of(piece),
                             piece.size(), &count);
    }
    if (ids == nullptr) {
      ++missing;
    } else if (std::vector<uint32_t>(ids, ids + count) != ids_of(piece)) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(missing, 100);  // only what the table did not take
  encoding_caches_free(&caches);

  // A small table grows to hold them.
  encoding_caches_init(&caches, cl100k_);
  piece_cache_reserve(&caches.pieces, 1024);
  shared_pieces_warm(table, &caches.pieces, &caches.long_pieces, &caches.shared_seen);
  EXPECT_GT(caches.pieces.held, 4000u);
  EXPECT_LE(caches.pieces.held, (caches.pieces.mask + 1) / 2);
  encoding_caches_free(&caches);

  // Bounded to 2048 slots: half of them.
  encoding_caches_init(&caches, cl100k_, 2048 * 2 * sizeof(PieceCacheSlot));
  piece_cache_reserve(&caches.pieces, 1024);
  const uint32_t slots = caches.pieces.mask + 1;
  shared_pieces_warm(table, &caches.pieces, &caches.long_pieces, &caches.shared_seen);
  EXPECT_EQ(slots, 2048u);
  EXPECT_EQ(caches.pieces.mask + 1, slots);
  EXPECT_EQ(caches.pieces.held, slots / 2);
  // Nothing new in the table since: no copy.
  const uint64_t seen = caches.shared_seen;
  piece_cache_free(&caches.pieces);
  piece_cache_reserve(&caches.pieces, 1024);
  shared_pieces_warm(table, &caches.pieces, &caches.long_pieces, &caches.shared_seen);
  EXPECT_EQ(caches.shared_seen, seen);
  EXPECT_EQ(caches.pieces.held, 0u);
  encoding_caches_free(&caches);
  shared_pieces_release(table);
}

// At a bound of 64 KiB the short part has 1024 slots and takes 768 pieces;
// the long part has 128 slots and 7 KiB of entries.
TEST_F(SharedPiecesTest, FullTableTakesNoMore) {
  piece_caches_set_bound(64 << 10);
  SharedPieces* table = shared_pieces_acquire(cl100k_);
  ASSERT_NE(table, nullptr);
  const auto short_piece = [](int i) { return " s" + std::to_string(i); };
  const auto long_piece = [](int i) {
    return " a piece of more than 16 bytes " + std::to_string(i);
  };
  for (int i = 0; i < 5000; ++i) {
    store(table, short_piece(i), {7});
    store(table, long_piece(i));
  }
  int held_short = 0;
  int held_long = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::vector<uint32_t> ids = found(table, short_piece(i));
    if (!ids.empty()) {
      EXPECT_EQ(ids, std::vector<uint32_t>{7});
      ++held_short;
    }
    const std::vector<uint32_t> long_ids = found(table, long_piece(i));
    if (!long_ids.empty()) {
      EXPECT_EQ(long_ids, ids_of(long_piece(i)));
      ++held_long;
    }
  }
  EXPECT_GT(held_short, 600);
  EXPECT_LE(held_short, 768);
  EXPECT_GT(held_long, 50);
  EXPECT_LE(held_long, 96);
  shared_pieces_release(table);
}

TEST_F(SharedPiecesTest, OneTablePerModelForTheLastTwoModels) {
  SharedPieces* first = shared_pieces_acquire(cl100k_);
  ASSERT_NE(first, nullptr);
  store(first, " kept");
  shared_pieces_release(first);
  SharedPieces* again = shared_pieces_acquire(cl100k_);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(found(again, " kept").empty());
  SharedPieces* other = shared_pieces_acquire(o200k_);
  EXPECT_NE(other, again);
  EXPECT_TRUE(found(other, " kept").empty());

  // A third model pushes out cl100k's table, which this batch still holds and uses.
  BytesModel bytes;
  SharedPieces* third = shared_pieces_acquire(bytes.model);
  ASSERT_NE(third, nullptr);
  store(again, " still");
  EXPECT_FALSE(found(again, " still").empty());
  shared_pieces_release(again);
  SharedPieces* fresh = shared_pieces_acquire(cl100k_);
  EXPECT_TRUE(found(fresh, " kept").empty());
  shared_pieces_release(fresh);

  shared_pieces_release(other);

  // Clearing the caches drops every table; one still held stays usable.
  store(third, " before");
  piece_caches_clear();
  EXPECT_FALSE(found(third, " before").empty());
  SharedPieces* after = shared_pieces_acquire(bytes.model);
  EXPECT_NE(after, nullptr);
  EXPECT_TRUE(found(after, " before").empty());
  shared_pieces_release(after);
  shared_pieces_release(third);
}

}  // namespace
}  // namespace quillon
