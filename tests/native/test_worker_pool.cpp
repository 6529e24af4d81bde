// Worker pool: every batch result lands in its own slot and equals what
// text_encode gives for that text, whatever the batch size, the number of
// submitters, or a fork of the process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encodings/vocabulary.h"
#include "engine/bpe_model.h"
#include "pool/worker_pool.h"
#include "tokenize/piece_driver.h"
#include "pretokenize/splitters.h"
#include "test_models.h"
#include "tokenize/thread_caches.h"

#if defined(__SANITIZE_THREAD__)
#define QUILLON_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLON_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_UNDER_ASAN 1
#endif
#endif

namespace quillon {
namespace {

using Ids = std::vector<uint32_t>;

// The cl100k_base handle, built once per test binary.
const EncodingHandle* cl100k() { return engine_test::handle_of(Encoding::kCl100kBase); }

// Lines of the multilingual sample, raw (JSON escapes included).
const std::vector<std::string>& udhr_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> read;
    std::ifstream in(QUILLON_TEST_DATA "/udhr_sample.jsonl", std::ios::binary);
    for (std::string line; std::getline(in, line);) read.push_back(line);
    return read;
  }();
  return lines;
}

// Texts that differ by index, so a result in the wrong slot shows: a tag with
// the index, then a slice of the sample, random bytes (often not UTF-8), or
// nothing at all.
std::vector<std::string> mixed_texts(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string>& lines = udhr_lines();
  std::vector<std::string> texts;
  texts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    switch (rng() % 5) {
      case 0:
        break;  // empty
      case 1: {
        const std::string& line = lines[rng() % lines.size()];
        const size_t start = rng() % (line.size() + 1);
        text = line.substr(start, rng() % 400);
        break;
      }
      case 2:
        for (uint32_t k = rng() % 64; k > 0; --k) text.push_back(static_cast<char>(rng()));
        break;
      default:
        text = "item " + std::to_string(i) + " of " + std::to_string(seed) + ":  \t" +
               std::to_string(rng());
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

Ids direct_ids(const EncodingHandle* handle, const std::string& text) {
  TokenIds tokens;
  const Status status =
      text_encode(handle, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &tokens);
  Ids ids = status == Status::kOk ? Ids(tokens.ids, tokens.ids + tokens.count) : Ids{kNoToken};
  free(tokens.ids);
  return ids;
}

std::vector<Ids> direct_all(const EncodingHandle* handle, const std::vector<std::string>& texts) {
  std::vector<Ids> all;
  for (const std::string& text : texts) all.push_back(direct_ids(handle, text));
  return all;
}

// Runs the texts as one batch with at most max_threads threads (0: all); a
// failed batch reads as {{kNoToken}}.
std::vector<Ids> pool_all(WorkerPool* pool, const EncodingHandle* handle,
                          const std::vector<std::string>& texts, int32_t max_threads = 0) {
  const size_t n = texts.size();
  std::vector<const uint8_t*> pointers(n);
  std::vector<uint64_t> lengths(n);
  for (size_t i = 0; i < n; ++i) {
    pointers[i] = reinterpret_cast<const uint8_t*>(texts[i].data());
    lengths[i] = texts[i].size();
  }
  const BatchInput input{handle, pointers.data(), lengths.data(), n, max_threads};
  BatchIds ids;
  if (pool_encode(pool, &input, &ids) != Status::kOk) return {Ids{kNoToken}};
  std::vector<Ids> all;
  uint64_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    all.push_back(Ids(ids.all.ids + at, ids.all.ids + at + ids.counts[i]));
    at += ids.counts[i];
  }
  EXPECT_EQ(at, ids.all.count);
  batch_ids_free(&ids);
  return all;
}

// First index where the two disagree, or -1.
long first_mismatch(const std::vector<Ids>& got, const std::vector<Ids>& want) {
  if (got.size() != want.size()) return 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) return static_cast<long>(i);
  }
  return -1;
}

class WorkerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = cl100k();
    ASSERT_NE(handle_, nullptr) << "model_build failed";
    pool_ = pool_get();
    ASSERT_NE(pool_, nullptr);
  }
  const EncodingHandle* handle_ = nullptr;
  WorkerPool* pool_ = nullptr;
};

TEST(WorkerPoolLimit, FollowsTheProcessorCountUpTo256) {
  const struct {
    long processors;
    int32_t threads;
  } cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {4, 4}, {255, 255}, {256, 256}, {257, 256}, {512, 256}};
  for (const auto& c : cases) {
    EXPECT_EQ(pool_thread_limit(c.processors), c.threads) << c.processors;
  }
}

// The processors come from the affinity mask unless QUILLON_NUM_THREADS names
// a positive number; anything else in it is ignored.
TEST(WorkerPoolLimit, ProcessorsFromAffinityOrTheVariable) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const long allowed = CPU_COUNT(&mask);
  const struct {
    const char* value;
    long processors;
  } cases[] = {{"3", 3}, {"1", 1}, {"0", allowed}, {"-2", allowed}, {"x", allowed}, {"4x", allowed}};
  for (const auto& c : cases) {
    setenv("QUILLON_NUM_THREADS", c.value, 1);
    if (c.processors == allowed) {
      EXPECT_LE(pool_processors(), allowed) << c.value;
    } else {
      EXPECT_EQ(pool_processors(), c.processors) << c.value;
    }
  }
  unsetenv("QUILLON_NUM_THREADS");
  EXPECT_LE(pool_processors(), allowed);
  EXPECT_GE(pool_processors(), 1);
}

TEST_F(WorkerPoolTest, OnePoolSizedByTheProcessors) {
  std::vector<WorkerPool*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = pool_get(); });
  for (auto& thread : threads) thread.join();
  for (WorkerPool* pool : seen) EXPECT_EQ(pool, pool_);
  EXPECT_EQ(pool_->thread_count, pool_thread_limit(pool_processors()));
  EXPECT_EQ(pool_->worker_count, pool_->thread_count - 1);
  EXPECT_EQ(pool_thread_count(), pool_->thread_count);
}

TEST_F(WorkerPoolTest, EmptyBatchGivesNoIds) {
  const BatchInput input{handle_, nullptr, nullptr, 0, 0};
  BatchIds ids;
  ASSERT_EQ(pool_encode(pool_, &input, &ids), Status::kOk);
  EXPECT_EQ(ids.all.count, 0u);
  batch_ids_free(&ids);
  pthread_mutex_lock(&pool_->mutex);
  EXPECT_EQ(pool_->batches, nullptr);
  pthread_mutex_unlock(&pool_->mutex);
}

// On the pool, on the caller alone and on two threads: the same ids, for
// texts short and long (a text alone in its chunk keeps its own array),
// empty ones and whole batches of empty ones, and texts of random bytes, near
// an id a byte, whose ids outgrow the array made for the batch.
TEST_F(WorkerPoolTest, ResultsEqualTextEncode) {
  std::vector<std::string> texts = mixed_texts(3000, 1);
  texts.push_back(std::string("a\0b\0\0c", 6));
  texts.push_back(std::string(5000, ' '));
  for (int k = 0; k < 3; ++k) texts.push_back(udhr_lines()[k] + udhr_lines()[k + 1]);
  std::mt19937 rng(3);
  std::vector<std::string> dense(3000, std::string(200, '\0'));
  for (std::string& text : dense) {
    for (char& c : text) c = static_cast<char>(rng());
  }
  for (const std::vector<std::string>* batch : {&texts, &dense}) {
    const std::vector<Ids> want = direct_all(handle_, *batch);
    for (WorkerPool* pool : {pool_, static_cast<WorkerPool*>(nullptr)}) {
      EXPECT_EQ(first_mismatch(pool_all(pool, handle_, *batch), want), -1);
    }
    EXPECT_EQ(first_mismatch(pool_all(pool_, handle_, *batch, 2), want), -1);
  }
  const std::vector<std::string> empty(20000);
  EXPECT_EQ(first_mismatch(pool_all(pool_, handle_, empty), std::vector<Ids>(20000)), -1);
}

// Through the table of pieces the threads share, empty or full (at a bound
// of 64 KiB it takes 768 pieces), warm or cold, and through the workers'
// copies of it (from the second round on, after the first filled it with
// tens of thousands of words of random letters: short pieces of few ids and
// of many, and long ones): the same ids.
TEST_F(WorkerPoolTest, SharedPiecesGiveTheSameIds) {
  std::vector<std::string> texts = mixed_texts(4000, 5);
  std::mt19937 rng(11);
  for (int t = 0; t < 3000; ++t) {
    std::string text;
    for (int w = 0; w < 12; ++w) {
      text.push_back(' ');
      for (uint32_t k = 3 + rng() % 22; k > 0; --k) {
        text.push_back(static_cast<char>('a' + rng() % 26));
      }
    }
    texts.push_back(std::move(text));
  }
  const std::vector<Ids> want = direct_all(handle_, texts);
  for (uint64_t bound : {uint64_t{0}, uint64_t{64} << 10}) {
    piece_caches_set_bound(bound);
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(first_mismatch(pool_all(pool_, handle_, texts), want), -1) << bound << " " << round;
    }
  }
  piece_caches_set_bound(0);
}

// Chunk by chunk, the sink sees every text once, in order, with its ids; a
// sink that stops is given nothing more, and the batch still ends cleanly.
TEST_F(WorkerPoolTest, ChunksReachTheSinkInOrder) {
  const std::vector<std::string> texts = mixed_texts(6000, 3);
  const std::vector<Ids> want = direct_all(handle_, texts);
  std::vector<const uint8_t*> pointers;
  std::vector<uint64_t> lengths;
  for (const std::string& text : texts) {
    pointers.push_back(reinterpret_cast<const uint8_t*>(text.data()));
    lengths.push_back(text.size());
  }
  struct Seen {
    std::vector<Ids> ids;
    uint64_t stop_after;  // chunks
    uint64_t chunks;
  };
  const auto take = [](void* context, uint64_t first, uint64_t end, const uint32_t* ids,
                       const uint64_t* counts) {
    Seen* seen = static_cast<Seen*>(context);
    EXPECT_EQ(first, seen->ids.size());
    for (uint64_t i = first, at = 0; i < end; at += counts[i], ++i) {
      seen->ids.push_back(Ids(ids + at, ids + at + counts[i]));
    }
    return ++seen->chunks < seen->stop_after;
  };
  const BatchInput input{handle_, pointers.data(), lengths.data(), texts.size(), 0};
  for (WorkerPool* pool : {pool_, static_cast<WorkerPool*>(nullptr)}) {
    Seen all{{}, UINT64_MAX, 0};
    const ChunkSink sink{take, &all};
    ASSERT_EQ(pool_encode_each(pool, &input, &sink), Status::kOk);
    EXPECT_EQ(first_mismatch(all.ids, want), -1);
    EXPECT_GT(all.chunks, 1u);
    Seen two{{}, 2, 0};
    const ChunkSink stopping{take, &two};
    ASSERT_EQ(pool_encode_each(pool, &input, &stopping), Status::kOk);
    EXPECT_EQ(two.chunks, 2u);
    EXPECT_EQ(first_mismatch(two.ids, std::vector<Ids>(want.begin(), want.begin() + two.ids.size())), -1);
  }
}

// With first_invalid set, a batch of UTF-8 texts gives the same ids, and a
// batch with texts that are not ends in kBadInput naming the first of them,
// on the pool, alone and through a sink, wherever in the batch they are.
TEST_F(WorkerPoolTest, Utf8CheckNamesTheFirstInvalidText) {
  std::vector<std::string> texts;
  for (int i = 0; i < 8000; ++i) texts.push_back("text " + std::to_string(i) + " caf\xc3\xa9 ok");
  std::vector<const uint8_t*> pointers;
  std::vector<uint64_t> lengths;
  for (const std::string& text : texts) {
    pointers.push_back(reinterpret_cast<const uint8_t*>(text.data()));
    lengths.push_back(text.size());
  }
  const std::vector<Ids> want = direct_all(handle_, texts);
  const auto keep_going = [](void*, uint64_t, uint64_t, const uint32_t*, const uint64_t*) {
    return true;
  };
  const ChunkSink sink{keep_going, nullptr};
  for (WorkerPool* pool : {pool_, static_cast<WorkerPool*>(nullptr)}) {
    uint64_t invalid = UINT64_MAX;
    const BatchInput checked{handle_, pointers.data(), lengths.data(), texts.size(), 0, &invalid};
    BatchIds ids;
    ASSERT_EQ(pool_encode(pool, &checked, &ids), Status::kOk);
    EXPECT_EQ(ids.counts[7999], want[7999].size());
    batch_ids_free(&ids);
    EXPECT_EQ(invalid, UINT64_MAX);
    for (uint64_t bad : {uint64_t{0}, uint64_t{4000}, uint64_t{7999}}) {
      std::vector<std::string> broken = texts;
      broken[bad][5] = '\xff';
      broken[7999][0] = '\xc0';
      std::vector<const uint8_t*> at = pointers;
      at[bad] = reinterpret_cast<const uint8_t*>(broken[bad].data());
      at[7999] = reinterpret_cast<const uint8_t*>(broken[7999].data());
      const BatchInput input{handle_, at.data(), lengths.data(), texts.size(), 0, &invalid};
      EXPECT_EQ(pool_encode(pool, &input, &ids), Status::kBadInput);
      EXPECT_EQ(invalid, bad);
      EXPECT_EQ(ids.all.ids, nullptr);
      invalid = UINT64_MAX;
      EXPECT_EQ(pool_encode_each(pool, &input, &sink), Status::kBadInput);
      EXPECT_EQ(invalid, bad);
    }
  }
}

// A poll that says stop ends the batch with kInterrupted, on the pool and
// alone, at the call that said so (nothing asks after it); the pool then
// encodes the next batch as before. A large batch asks at its start, and
// alone about every kPollBytes.
TEST_F(WorkerPoolTest, PollStopsTheBatchAndThePoolGoesOn) {
  std::string words;
  while (words.size() < (1 << 20)) words += "poll " + std::to_string(words.size()) + " words; ";
  const std::vector<const uint8_t*> pointers(128, reinterpret_cast<const uint8_t*>(words.data()));
  const std::vector<uint64_t> lengths(128, words.size());
  struct Asked {
    int calls;
    int stop_at;  // the call that says stop
  };
  const auto keep_going = [](void* context) {
    auto* asked = static_cast<Asked*>(context);
    return ++asked->calls < asked->stop_at;
  };
  const auto take = [](void*, uint64_t, uint64_t, const uint32_t*, const uint64_t*) {
    return true;
  };
  const ChunkSink sink{take, nullptr};
  std::vector<std::string> after;
  for (int i = 0; i < 5000; ++i) after.push_back("after " + std::to_string(i) + " stop");
  const std::vector<Ids> want = direct_all(handle_, after);
  for (WorkerPool* pool : {pool_, static_cast<WorkerPool*>(nullptr)}) {
    for (int stop_at : {1, 2, 3}) {
      if (pool != nullptr && stop_at > 1) continue;  // when workers take the rest: unknown
      Asked asked{0, stop_at};
      const Poll poll{keep_going, &asked};
      const BatchInput input{handle_, pointers.data(), lengths.data(), pointers.size(), 0,
                             nullptr, &poll};
      BatchIds ids;
      EXPECT_EQ(pool_encode(pool, &input, &ids), Status::kInterrupted) << stop_at;
      EXPECT_EQ(ids.all.ids, nullptr);
      EXPECT_EQ(asked.calls, stop_at);
      asked.calls = 0;
      EXPECT_EQ(pool_encode_each(pool, &input, &sink), Status::kInterrupted) << stop_at;
      EXPECT_EQ(asked.calls, stop_at);
    }
    EXPECT_EQ(first_mismatch(pool_all(pool, handle_, after), want), -1);
  }
}

TEST_F(WorkerPoolTest, ConcurrentSubmittersGetTheirOwnResults) {
  constexpr int kSubmitters = 6;
  constexpr int kRounds = 3;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<Ids>> want;
  for (int s = 0; s < kSubmitters; ++s) {
    // Every third submitter posts a batch of many chunks, so batches interleave.
    texts.push_back(mixed_texts(s % 3 == 0 ? 5000 : 200 + 37 * s, 100 + s));
    want.push_back(direct_all(handle_, texts.back()));
  }
  std::vector<long> mismatch(kSubmitters, -1);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSubmitters; ++s) {
    threads.emplace_back([&, s] {
      for (int round = 0; round < kRounds && mismatch[s] == -1; ++round) {
        mismatch[s] = first_mismatch(pool_all(pool_get(), handle_, texts[s]), want[s]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int s = 0; s < kSubmitters; ++s) EXPECT_EQ(mismatch[s], -1) << "submitter " << s;
}

// Fork tests. ThreadSanitizer cannot follow a child that starts threads after
// a fork of a multi-threaded process, so they are skipped there.
class WorkerPoolForkTest : public WorkerPoolTest {
 protected:
  void SetUp() override {
#ifdef QUILLON_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer does not support threads after a multi-threaded fork";
#endif
    WorkerPoolTest::SetUp();
  }
};

// In a child: runs the batch on the child's own pool and gives the exit code
// (0 when every result matched). alarm() turns a hang into a failed child.
int child_batch(WorkerPool* parent_pool, const EncodingHandle* handle,
                const std::vector<std::string>& texts, const std::vector<Ids>& want) {
  alarm(30);
  WorkerPool* pool = pool_get();
  if (pool == nullptr) return 2;
  if (pool == parent_pool) return 3;
  if (pool->thread_count != pool_thread_limit(pool_processors())) return 4;
  if (pool_get() != pool) return 5;
  if (first_mismatch(pool_all(pool, handle, texts), want) != -1) return 6;
  return 0;
}

// Exit code of the child, or 100 + the signal that ended it (SIGALRM: a hang).
int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 100 + WTERMSIG(status) : -2;
}

TEST_F(WorkerPoolForkTest, ChildAndGrandchildMakeTheirOwnPools) {
  const std::vector<std::string> texts = mixed_texts(5000, 7);
  const std::vector<Ids> want = direct_all(handle_, texts);
  ASSERT_EQ(first_mismatch(pool_all(pool_, handle_, texts), want), -1);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = child_batch(pool_, handle_, texts, want);
    if (code == 0) {
      WorkerPool* child_pool = pool_get();
      const pid_t grandchild = fork();
      if (grandchild < 0) _exit(7);
      if (grandchild == 0) _exit(child_batch(child_pool, handle_, texts, want));
      code = wait_child(grandchild);
      if (code != 0) code += 10;
    }
    _exit(code);
  }
  EXPECT_EQ(wait_child(pid), 0);
  // The parent's pool is untouched and still serves.
  EXPECT_EQ(pool_get(), pool_);
  EXPECT_EQ(first_mismatch(pool_all(pool_, handle_, texts), want), -1);
}

// Forks while other threads keep the parent's pool busy, so a worker or a
// submitter may hold the pool's mutex at the moment of the fork.
TEST_F(WorkerPoolForkTest, ForkWhileBatchesRun) {
#ifdef QUILLON_UNDER_ASAN
  // AddressSanitizer's allocator does not lock itself across fork(): a child
  // can inherit its lock held by a thread that was allocating.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  const std::vector<std::string> texts = mixed_texts(600, 8);
  const std::vector<Ids> want = direct_all(handle_, texts);
  std::atomic<bool> stop{false};
  std::atomic<long> busy_mismatch{-1};
  std::vector<std::thread> busy;
  for (int t = 0; t < 2; ++t) {
    busy.emplace_back([&] {
      while (!stop.load()) {
        const long m = first_mismatch(pool_all(pool_, handle_, texts), want);
        if (m != -1) busy_mismatch.store(m);
      }
    });
  }
  std::vector<int> codes;
  for (int k = 0; k < 12; ++k) {
    const pid_t pid = fork();
    if (pid == 0) _exit(child_batch(pool_, handle_, texts, want));
    codes.push_back(pid < 0 ? -3 : wait_child(pid));
  }
  stop.store(true);
  for (auto& thread : busy) thread.join();
  for (size_t k = 0; k < codes.size(); ++k) EXPECT_EQ(codes[k], 0) << "child " << k;
  EXPECT_EQ(busy_mismatch.load(), -1);
}

}  // namespace
}  // namespace quillon
