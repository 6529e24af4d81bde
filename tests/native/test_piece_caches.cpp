// The caches of pieces that outlive a call: whatever they hold, every call
// gives the ids of its pieces encoded alone (across many calls, after
// clearing, on many threads, in a forked child, at a tiny bound, from within
// a call), and count_till_limit says "over" exactly when the count passes the
// limit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/backtracking_encoder.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/splitters.h"
#include "test_models.h"
#include "tokenize/piece_cache.h"
#include "tokenize/piece_driver.h"
#include "tokenize/thread_caches.h"

namespace quillon {
namespace {

using engine_test::encode_pieces_alone;
using engine_test::split_pieces;

EncodingHandle handle_of(Encoding encoding) { return *engine_test::handle_of(encoding); }

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::vector<uint32_t> encode(const EncodingHandle& h, const std::string& text) {
  TokenIds ids;
  EXPECT_EQ(text_encode(&h, bytes(text), text.size(), &ids), Status::kOk);
  std::vector<uint32_t> out(ids.ids, ids.ids + ids.count);
  free(ids.ids);
  return out;
}

// Texts that share their pieces with different neighbours: words of many
// scripts and lengths (short ones, ones of more than 16 bytes, ones of many
// ids), runs of blanks and digits, joined by varying punctuation.
std::vector<std::string> shared_piece_texts(uint32_t seed, int count) {
  const std::vector<std::string> words = {
      "the", "The", " of", "tokenizer", "tokenizers", "internationalization",
      "Übergrößenträger", "Донауэшинген", "привет", "こんにちは世界", "日本語のテキスト",
      "ελληνικά", "مرحبا بالعالم", "हिन्दी", "ąęółżźćń", "🙂🙃", "can't", "'ve", "123456",
      "3.14159", "    ", "\n\n", "\t", "x", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "--------------------------------", "zqxjkvbwpf", "ab", "abc", "abcd"};
  const std::vector<std::string> joins = {" ", "", ", ", ".\n", "  ", "-", "(", "\"", "'s "};
  std::mt19937 rng(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string t;
    const int length = 1 + static_cast<int>(rng() % 80);
    for (int k = 0; k < length; ++k) {
      t += words[rng() % words.size()];
      t += joins[rng() % joins.size()];
    }
    texts.push_back(t);
  }
  return texts;
}

struct Expected {
  EncodingHandle handle;
  std::string text;
  std::vector<uint32_t> ids;
};

std::vector<Expected> expected_cases(uint32_t seed, int count) {
  const EncodingHandle handles[] = {handle_of(Encoding::kCl100kBase),
                                    handle_of(Encoding::kO200kBase)};
  std::vector<Expected> cases;
  int i = 0;
  for (const std::string& text : shared_piece_texts(seed, count)) {
    const EncodingHandle& h = handles[i++ % 2];
    cases.push_back({h, text, encode_pieces_alone(h, text)});
  }
  return cases;
}

// Encodes, counts and counts to the limit every case `rounds` times over;
// gives the number of cases that differ from their expected ids.
int mismatches(const std::vector<Expected>& cases, int rounds) {
  int bad = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const Expected& c : cases) {
      uint64_t n = 0;
      if (encode(c.handle, c.text) != c.ids) ++bad;
      if (text_count(&c.handle, bytes(c.text), c.text.size(), &n) != Status::kOk ||
          n != c.ids.size()) {
        ++bad;
      }
    }
  }
  return bad;
}

TEST(PieceCaches, SameIdsAcrossCallsAndAfterClearing) {
  const std::vector<Expected> cases = expected_cases(1, 400);
  EXPECT_EQ(mismatches(cases, 3), 0);
  piece_caches_clear();
  EXPECT_EQ(mismatches(cases, 1), 0);
  piece_caches_clear();
  piece_caches_clear();
  EXPECT_EQ(mismatches(cases, 2), 0);
}

// At a bound of a few KiB every table is full at once: pieces leave the
// short table, the long pieces' arena is emptied again and again.
TEST(PieceCaches, TinyBound) {
  const std::vector<Expected> cases = expected_cases(2, 300);
  for (uint64_t bound : {uint64_t{1}, uint64_t{4096}, uint64_t{20000}}) {
    piece_caches_set_bound(bound);
    EXPECT_EQ(mismatches(cases, 2), 0) << bound;
  }
  piece_caches_set_bound(0);
  EXPECT_EQ(piece_caches_bound(), kPieceCachesDefaultBound);
  EXPECT_EQ(mismatches(cases, 1), 0);
}

TEST(PieceCaches, ManyThreads) {
  const std::vector<Expected> cases = expected_cases(3, 300);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes the cases in an order of its own.
      std::vector<Expected> mine(cases.begin() + t * 40, cases.end());
      mine.insert(mine.end(), cases.begin(), cases.begin() + t * 40);
      bad += mismatches(mine, 2);
      if (t == 0) piece_caches_clear();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

// A child forked while another thread is encoding keeps the caches of the
// thread that forked, filled before, and gives the same ids with them.
TEST(PieceCaches, ForkedChild) {
  const std::vector<Expected> cases = expected_cases(4, 200);
  ASSERT_EQ(mismatches(cases, 1), 0);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) mismatches(cases, 1);
  });
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(mismatches(cases, 2) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  stop.store(true);
  busy.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A call made from the poll hook of another call on the same thread (as a
// signal handler may) finds the thread's caches in use and gets its own.
TEST(PieceCaches, CallFromWithinACall) {
  const EncodingHandle h = handle_of(Encoding::kCl100kBase);
  const std::vector<Expected> cases = expected_cases(5, 60);
  std::string text;
  for (int i = 0; text.size() < 2 * kPollBytes + 1000; ++i) text += cases[i % cases.size()].text;
  struct Inner {
    const std::vector<Expected>* cases;
    int bad;
    int asked;
  } inner{&cases, 0, 0};
  const Poll poll{[](void* context) {
                    Inner* in = static_cast<Inner*>(context);
                    in->asked += 1;
                    in->bad += mismatches(*in->cases, 1);
                    piece_caches_clear();
                    return true;
                  },
                  &inner};
  TokenIds ids;
  ASSERT_EQ(text_encode(&h, bytes(text), text.size(), &ids, &poll), Status::kOk);
  EXPECT_EQ(std::vector<uint32_t>(ids.ids, ids.ids + ids.count), encode_pieces_alone(h, text));
  free(ids.ids);
  EXPECT_GE(inner.asked, 2);
  EXPECT_EQ(inner.bad, 0);
}

// Ids lent in the thread's buffer are the ids text_encode gives; a long
// text, and a call from within a call, get an array of their own.
TEST(PieceCaches, LentIds) {
  const std::vector<Expected> cases = expected_cases(7, 200);
  for (const Expected& c : cases) {
    LentIds ids;
    ASSERT_EQ(text_encode_into_lent(&c.handle, bytes(c.text), c.text.size(), &ids), Status::kOk);
    ASSERT_EQ(std::vector<uint32_t>(ids.ids, ids.ids + ids.count), c.ids);
    free(ids.owned);
  }
  std::string text;
  for (int i = 0; text.size() < 2 * kPollBytes + 1000; ++i) text += cases[i % cases.size()].text;
  struct Inner {
    const std::vector<Expected>* cases;
    int bad;
  } inner{&cases, 0};
  const Poll poll{[](void* context) {
                    Inner* in = static_cast<Inner*>(context);
                    for (const Expected& c : *in->cases) {
                      LentIds ids;
                      const Status status =
                          text_encode_into_lent(&c.handle, bytes(c.text), c.text.size(), &ids);
                      in->bad += status != Status::kOk || ids.owned != ids.ids ||
                                 std::vector<uint32_t>(ids.ids, ids.ids + ids.count) != c.ids;
                      free(ids.owned);
                    }
                    return true;
                  },
                  &inner};
  const EncodingHandle& h = cases[0].handle;
  LentIds ids;
  ASSERT_EQ(text_encode_into_lent(&h, bytes(text), text.size(), &ids, &poll), Status::kOk);
  EXPECT_EQ(ids.owned, ids.ids);
  EXPECT_EQ(std::vector<uint32_t>(ids.ids, ids.ids + ids.count), encode_pieces_alone(h, text));
  free(ids.owned);
  EXPECT_EQ(inner.bad, 0);
}

// "Over" exactly when the count passes the limit, for limits around the
// count, with single pieces of many ids (which the count cannot decide
// token by token) and with caches that hold the pieces or not.
TEST(PieceCaches, CountTillLimitIsExact) {
  std::vector<Expected> cases = expected_cases(6, 40);
  const EncodingHandle handles[] = {handle_of(Encoding::kCl100kBase),
                                    handle_of(Encoding::kO200kBase)};
  std::mt19937 rng(9);
  for (int i = 0; i < 12; ++i) {
    std::string piece;
    const size_t n = 200 + rng() % 3000;
    for (size_t k = 0; k < n; ++k) piece.push_back(static_cast<char>('a' + rng() % (1 + i % 26)));
    const EncodingHandle& h = handles[i % 2];
    cases.push_back({h, piece, encode_pieces_alone(h, piece)});
    const std::string framed = "word " + piece + " end";
    cases.push_back({h, framed, encode_pieces_alone(h, framed)});
  }
  for (int round = 0; round < 2; ++round) {
    for (const Expected& c : cases) {
      const uint64_t n = c.ids.size();
      for (uint64_t limit : {uint64_t{0}, n / 2, n > 0 ? n - 1 : 0, n, n + 1, n + 10, n * 2}) {
        uint64_t got = 0;
        const Status status = text_count_till_limit(&c.handle, bytes(c.text), c.text.size(),
                                                    limit, &got);
        if (n > limit) {
          ASSERT_EQ(status, Status::kOverLimit) << limit << " " << n;
        } else {
          ASSERT_EQ(status, Status::kOk) << limit << " " << n;
          ASSERT_EQ(got, n);
        }
      }
    }
    piece_caches_clear();
  }
}

// A piece found past its first slot's line is, at times, moved into that
// slot: it is then found there, and every piece stays found with its ids.
TEST(PieceTables, PiecesFoundLateMoveToTheirFirstSlot) {
  PieceCache cache{};
  cache.max_slots = 1 << 12;
  cache.max_spill = 1 << 12;
  std::vector<std::string> pieces;
  for (int i = 0; i < 500; ++i) pieces.push_back(" w" + std::to_string(i));
  auto key_of = [](const std::string& p) { return piece_key(bytes(p), p.size(), bytes(p) + p.size()); };
  auto ids_of = [](size_t i) {  // one to four ids: in the slot, or spilled beside the table
    std::vector<uint32_t> ids = {static_cast<uint32_t>(i), 7, 9, 11};
    ids.resize(1 + i % 4);
    return ids;
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::vector<uint32_t> ids = ids_of(i);
    piece_cache_store(&cache, key_of(pieces[i]), ids.data(), ids.size());
  }
  auto line = [](const void* slot) { return reinterpret_cast<uintptr_t>(slot) >> 6; };
  int moved = 0;
  for (int round = 0; round < 8; ++round) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      const PieceKey key = key_of(pieces[i]);
      PieceCacheSlot* home = piece_cache_home(&cache, key.hash);
      const bool late = line(piece_cache_find(&cache, key)) != line(home);
      const PieceCacheSlot* slot = piece_cache_find_raising(&cache, home, key.head, key.len);
      ASSERT_NE(slot, nullptr) << i;
      moved += late && slot == home;
      const uint32_t* got = piece_slot_ids(&cache, slot);
      ASSERT_EQ(std::vector<uint32_t>(got, got + slot->count), ids_of(i)) << i;
    }
  }
  EXPECT_GT(moved, 0);
  for (size_t i = 0; i < pieces.size(); ++i) {
    const PieceCacheSlot* slot = piece_cache_find(&cache, key_of(pieces[i]));
    ASSERT_NE(slot, nullptr) << i;
    EXPECT_EQ(piece_slot_ids(&cache, slot)[0], i);
  }
  piece_cache_free(&cache);
}

// The tables themselves: below its bound a table keeps every piece stored,
// with exactly its ids (short ones with more ids than a slot holds among
// them); past the bound it starts over, and what it then finds is still right.
TEST(PieceTables, KeepEveryPieceBelowTheirBound) {
  std::mt19937 rng(11);
  auto ids_of = [](uint64_t i, uint64_t count) {
    std::vector<uint32_t> ids(count);
    for (uint64_t k = 0; k < count; ++k) ids[k] = static_cast<uint32_t>(i * 31 + k);
    return ids;
  };
  auto distinct = [&](size_t count, size_t min_len, size_t max_len) {
    std::set<std::string> seen;
    std::vector<std::string> pieces;
    while (pieces.size() < count) {
      std::string p(min_len + rng() % (max_len - min_len + 1), '\0');
      for (char& c : p) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());  // zero bytes too
      if (seen.insert(p).second) pieces.push_back(p);
    }
    return pieces;
  };

  PieceCache cache{};
  cache.max_slots = 1 << 13;
  cache.max_spill = 1 << 12;
  const std::vector<std::string> short_pieces = distinct(12000, 1, 16);
  for (size_t i = 0; i < short_pieces.size(); ++i) {
    const std::string& p = short_pieces[i];
    const uint64_t count = 1 + i % std::min<size_t>(p.size(), 9);
    const PieceKey key = piece_key(bytes(p), p.size(), bytes(p) + p.size());
    ASSERT_TRUE(cache.slots == nullptr || piece_cache_find(&cache, key) == nullptr);
    const std::vector<uint32_t> ids = ids_of(i, count);
    piece_cache_store(&cache, key, ids.data(), count);
    for (size_t j = 0; j <= i; ++j) {
      if (j % 97 != i % 97 && j != i) continue;  // a sample of what came before
      const PieceKey k = piece_key(bytes(short_pieces[j]), short_pieces[j].size(),
                                   bytes(short_pieces[j]) + short_pieces[j].size());
      const PieceCacheSlot* slot = piece_cache_find(&cache, k);
      if (slot == nullptr) {
        ASSERT_LT(cache.held, i - j + 1) << "lost below the bound: " << j;
        continue;
      }
      const uint64_t want = 1 + j % std::min<size_t>(short_pieces[j].size(), 9);
      ASSERT_EQ(slot->count, want);
      const uint32_t* got = piece_slot_ids(&cache, slot);
      ASSERT_EQ(std::vector<uint32_t>(got, got + want), ids_of(j, want)) << j;
    }
  }
  EXPECT_LE(4 * cache.held, 3 * (uint64_t{cache.mask} + 1));
  piece_cache_free(&cache);

  LongPieces table{};
  table.max_slots = 1 << 12;
  table.max_arena = 1 << 17;
  const std::vector<std::string> long_pieces = distinct(2500, 17, 300);
  for (size_t i = 0; i < long_pieces.size(); ++i) {
    const std::string& p = long_pieces[i];
    const uint64_t hash = long_piece_hash(bytes(p), p.size());
    uint64_t count = 0;
    ASSERT_EQ(long_pieces_find(&table, hash, bytes(p), p.size(), &count), nullptr);
    const std::vector<uint32_t> ids = ids_of(i, 1 + i % 40);
    long_pieces_store(&table, hash, bytes(p), p.size(), ids.data(), ids.size());
    for (size_t j : {size_t{0}, i / 2, i}) {
      const std::string& q = long_pieces[j];
      const uint32_t* got = long_pieces_find(&table, long_piece_hash(bytes(q), q.size()), bytes(q),
                                             q.size(), &count);
      if (got == nullptr) {
        ASSERT_LT(table.held, i - j + 1) << "lost below the bound: " << j;
        continue;
      }
      ASSERT_EQ(std::vector<uint32_t>(got, got + count), ids_of(j, 1 + j % 40)) << j;
    }
  }
  long_pieces_free(&table);
}

}  // namespace
}  // namespace quillon
