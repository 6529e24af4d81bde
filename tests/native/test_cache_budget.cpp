// The budget of the caches of pieces: whatever the number of threads, their
// caches together stay within it; the caches of threads that ended or sit
// idle, of the pool's workers after clearing, and of a model that is
// forgotten come back; a batch's tables follow its distinct pieces; ids never
// change, with no budget at all included.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pool/worker_pool.h"
#include "test_models.h"
#include "tokenize/cache_budget.h"
#include "tokenize/piece_driver.h"
#include "tokenize/shared_pieces.h"
#include "tokenize/thread_caches.h"

namespace quillon {
namespace {

using Ids = std::vector<uint32_t>;

const EncodingHandle& cl100k() { return *engine_test::handle_of(Encoding::kCl100kBase); }

// Random words of letters and of two-byte letters: pieces no other seed makes.
std::string unseen_words(uint32_t seed, uint64_t bytes) {
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < bytes) {
    text.push_back(' ');
    const bool cyrillic = rng() % 4 == 0;
    for (uint32_t k = 2 + rng() % 9; k > 0; --k) {
      if (cyrillic) {
        text.push_back(static_cast<char>(0xD0));
        text.push_back(static_cast<char>(0xB0 + rng() % 16));
      } else {
        text.push_back(static_cast<char>('a' + rng() % 26));
      }
    }
  }
  return text;
}

Ids encode(const EncodingHandle& h, const std::string& text) {
  TokenIds ids;
  EXPECT_EQ(text_encode(&h, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &ids),
            Status::kOk);
  Ids out(ids.ids, ids.ids + ids.count);
  free(ids.ids);
  return out;
}

std::vector<Ids> pool_encode_all(const EncodingHandle& h, const std::vector<std::string>& texts) {
  std::vector<const uint8_t*> pointers;
  std::vector<uint64_t> lengths;
  for (const std::string& t : texts) {
    pointers.push_back(reinterpret_cast<const uint8_t*>(t.data()));
    lengths.push_back(t.size());
  }
  const BatchInput input{&h, pointers.data(), lengths.data(), texts.size(), 0};
  BatchIds out;
  EXPECT_EQ(pool_encode(pool_get(), &input, &out), Status::kOk);
  std::vector<Ids> all;
  uint64_t at = 0;
  for (uint64_t i = 0; i < texts.size(); ++i) {
    all.emplace_back(out.all.ids + at, out.all.ids + at + out.counts[i]);
    at += out.counts[i];
  }
  batch_ids_free(&out);
  return all;
}

class CacheBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    budget_ = cache_budget();
    piece_caches_clear();
  }
  void TearDown() override {
    cache_budget_set(budget_);
    piece_caches_clear();
  }
  uint64_t budget_ = 0;
};

// Threads that stay alive between their calls (as a server's do).
struct IdleThreads {
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  std::atomic<bool> leave{false};

  template <typename Work>
  void start(int n, Work work) {
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([this, t, work] {
        work(t);
        done += 1;
        while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    while (done.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~IdleThreads() {
    leave.store(true);
    for (std::thread& t : threads) t.join();
  }
};

TEST(CacheBudgetParse, Spellings) {
  const struct {
    const char* text;
    bool ok;
    uint64_t bytes;
  } cases[] = {{"0", true, 0},           {"4096", true, 4096},      {"64K", true, 64 << 10},
               {"256M", true, 256 << 20}, {"2g", true, 2ull << 30}, {"", false, 0},
               {"-1", false, 0},          {"12MB", false, 0},       {"M", false, 0},
               {"99999999999999999999", false, 0}, {"9999999999G", false, 0}};
  for (const auto& c : cases) {
    uint64_t bytes = 7;
    EXPECT_EQ(cache_budget_parse(c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

// 24 threads on unseen text at a budget of 4 MiB: their caches together never
// pass it; clearing gives back every idle thread's at once.
TEST_F(CacheBudgetTest, HoldsHoweverManyThreadsCall) {
  cache_budget_set(4 << 20);
  std::atomic<uint64_t> most{0};
  std::atomic<int> wrong{0};
  {
    IdleThreads idle;
    idle.start(24, [&](int t) {
      for (int k = 0; k < 12; ++k) {
        const std::string text = unseen_words(100 * t + k, 24 << 10);
        const Ids ids = encode(cl100k(), text);
        if (k % 4 == 0 && ids != engine_test::encode_pieces_alone(cl100k(), text)) wrong += 1;
        uint64_t seen = most.load();
        const uint64_t used = cache_budget_used();
        while (used > seen && !most.compare_exchange_weak(seen, used)) {
        }
      }
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(most.load(), uint64_t{1} << 20);
    EXPECT_LE(most.load(), uint64_t{4} << 20);
    EXPECT_GT(cache_budget_used(), 0u);
    piece_caches_clear();
    EXPECT_EQ(cache_budget_used(), 0u);
  }
}

// A thread's caches go back when it ends, and when it has made no call for
// kIdleMillis (at another thread's next call).
TEST_F(CacheBudgetTest, EndedAndIdleThreadsGiveBack) {
  std::thread([] { encode(cl100k(), unseen_words(1, 64 << 10)); }).join();
  EXPECT_EQ(cache_budget_used(), 0u);

  encode(cl100k(), "a call of this thread's");
  const uint64_t mine = cache_budget_used();
  IdleThreads idle;
  idle.start(4, [](int t) { encode(cl100k(), unseen_words(10 + t, 64 << 10)); });
  EXPECT_GT(cache_budget_used(), mine);
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMillis + kIdleMillis / 2));
  encode(cl100k(), "a call of this thread's");
  EXPECT_EQ(cache_budget_used(), mine);
}

// A smaller budget takes idle threads' caches at once; no budget at all
// leaves no caches and the same ids.
TEST_F(CacheBudgetTest, SmallerAndNoBudget) {
  IdleThreads idle;
  idle.start(3, [](int t) { encode(cl100k(), unseen_words(20 + t, 128 << 10)); });
  ASSERT_GT(cache_budget_used(), uint64_t{1} << 20);
  cache_budget_set(1 << 20);
  EXPECT_LE(cache_budget_used(), uint64_t{1} << 20);
  cache_budget_set(0);
  EXPECT_EQ(cache_budget_used(), 0u);
  const std::string text = unseen_words(30, 16 << 10) + " hello hello world";
  EXPECT_EQ(encode(cl100k(), text), engine_test::encode_pieces_alone(cl100k(), text));
  EXPECT_EQ(pool_encode_all(cl100k(), {text, text}),
            std::vector<Ids>(2, engine_test::encode_pieces_alone(cl100k(), text)));
  EXPECT_EQ(cache_budget_used(), 0u);
}

// The pool's workers and other threads hold caches for a model; clearing, or
// forgetting the model, frees all of them at once.
TEST_F(CacheBudgetTest, ClearingAndForgettingReachEveryThread) {
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(unseen_words(1000 + i, 2048));
  for (bool forget : {false, true}) {
    IdleThreads idle;
    idle.start(2, [](int t) { encode(cl100k(), unseen_words(40 + t, 32 << 10)); });
    pool_encode_all(cl100k(), texts);
    ASSERT_GT(cache_budget_used(), 0u);
    if (forget) {
      piece_caches_forget(cl100k().model);
    } else {
      piece_caches_clear();
    }
    EXPECT_EQ(cache_budget_used(), 0u) << forget;
    EXPECT_EQ(shared_pieces_bytes(), 0u) << forget;
  }
  EXPECT_EQ(encode(cl100k(), texts[0]), engine_test::encode_pieces_alone(cl100k(), texts[0]));
}

// A batch of many copies of a few pieces makes small tables, not ones sized
// by its bytes.
TEST_F(CacheBudgetTest, BatchTablesFollowDistinctPieces) {
  const std::vector<std::string> texts(200000, "x y z");
  const std::vector<Ids> got = pool_encode_all(cl100k(), texts);
  EXPECT_EQ(got.back(), encode(cl100k(), "x y z"));
  const uint64_t threads = static_cast<uint64_t>(pool_thread_count());
  EXPECT_LT(cache_budget_used() - shared_pieces_bytes(), threads * (uint64_t{1} << 20));
}

}  // namespace
}  // namespace quillon
