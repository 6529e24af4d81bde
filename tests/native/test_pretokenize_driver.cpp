// The piece driver over the served models: its ids are the pieces' own
// encodings, and the counts agree with them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/backtracking_encoder.h"
#include "tokenize/piece_driver.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/splitters.h"
#include "test_models.h"

namespace quillon {
namespace {

using engine_test::encode_pieces_alone;
using engine_test::split_pieces;

EncodingHandle handle_of(Encoding encoding) { return *engine_test::handle_of(encoding); }

const uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

std::vector<uint32_t> encode(const EncodingHandle& h, const std::string& text) {
  TokenIds ids;
  EXPECT_EQ(text_encode(&h, bytes(text), text.size(), &ids), Status::kOk);
  std::vector<uint32_t> out(ids.ids, ids.ids + ids.count);
  free(ids.ids);
  return out;
}

uint64_t count_of(const EncodingHandle* h, const uint8_t* text, uint64_t len) {
  uint64_t n = 0;
  EXPECT_EQ(text_count(h, text, len, &n), Status::kOk);
  return n;
}

// The count, or UINT64_MAX when it passes the limit.
uint64_t count_till(const EncodingHandle* h, const uint8_t* text, uint64_t len,
                    uint64_t limit) {
  uint64_t n = 0;
  const Status status = text_count_till_limit(h, text, len, limit, &n);
  EXPECT_TRUE(status == Status::kOk || status == Status::kOverLimit);
  return status == Status::kOk ? n : UINT64_MAX;
}

class PretokenizeDriver : public testing::TestWithParam<Encoding> {};

TEST_P(PretokenizeDriver, EmptyText) {
  const EncodingHandle h = handle_of(GetParam());
  TokenIds ids;
  ASSERT_EQ(text_encode(&h, bytes(""), 0, &ids), Status::kOk);
  EXPECT_EQ(ids.count, 0u);
  free(ids.ids);
  EXPECT_EQ(count_of(&h, bytes(""), 0), 0u);
  EXPECT_EQ(count_till(&h, bytes(""), 0, 0), 0u);
  EXPECT_EQ(count_till(&h, bytes(""), 0, 3), 0u);
}

TEST_P(PretokenizeDriver, KnownIds) {
  const bool cl = GetParam() == Encoding::kCl100kBase;
  struct Case {
    std::string text;
    std::vector<uint32_t> cl100k, o200k;
  };
  const Case cases[] = {
      {"Hello world", {9906, 1917}, {13225, 2375}},
      {"  \n\n x", {19124, 865}, {11691, 1215}},
      {"can't've", {4919, 956, 3077}, {111833, 7341}},
      {"\u4F7F\u7528API \u63A5\u53E3", {38129, 7227, 47702, 98, 40526},
       {26019, 8180, 135787, 12630}},
      {"a  b", {64, 220, 293}, {64, 220, 287}},
  };
  const EncodingHandle h = handle_of(GetParam());
  for (const Case& c : cases) EXPECT_EQ(encode(h, c.text), cl ? c.cl100k : c.o200k);
}

// Random texts from fragments of every kind (malformed UTF-8 included), and
// one long enough to make the id array grow several times.
std::vector<std::string> sample_texts() {
  const std::vector<std::string> atoms = {
      "the", " quick", "Brown", "FOX", "'s", "'LL", "\u2019t", " ", "  ", "\n",
      "\r\n", "\t", "\u3000", "\u00A0", "12", "345", "\u00BD", "!", "...", "/",
      "://", "$", "\u4F7F\u7528", "API", "\u0645\u0631\u062D\u0628\u0627",
      "\u0928\u092E\u0938\u094D\u0924\u0947", "\u0301", "\U0001F600", "\u01C5",
      "\u02B0", "\x85", "\xA0", "\xC3", "\xE2\x80", "\xFF", std::string("\0", 1)};
  std::mt19937 rng(2024);
  std::vector<std::string> texts;
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) t += atoms[rng() % atoms.size()];
    texts.push_back(t);
  }
  std::string long_text;
  for (int k = 0; k < 6000; ++k) long_text += atoms[rng() % atoms.size()];
  texts.push_back(long_text);
  return texts;
}

TEST_P(PretokenizeDriver, IdsAreThePiecesEncodedAlone) {
  const EncodingHandle h = handle_of(GetParam());
  bool grew = false;
  for (const std::string& text : sample_texts()) {
    const std::vector<uint32_t> ids = encode(h, text);
    ASSERT_EQ(ids, encode_pieces_alone(h, text)) << text;
    grew = grew || ids.size() > 1024;
    const uint64_t n = ids.size();
    const uint8_t* t = bytes(text);
    ASSERT_EQ(count_of(&h, t, text.size()), n);
    ASSERT_EQ(count_till(&h, t, text.size(), n), n);
    ASSERT_EQ(count_till(&h, t, text.size(), text.size()), n);
    ASSERT_EQ(count_till(&h, t, text.size(), UINT64_MAX), n);
    if (n > 0) {
      ASSERT_EQ(count_till(&h, t, text.size(), n - 1), UINT64_MAX);
      ASSERT_EQ(count_till(&h, t, text.size(), 0), UINT64_MAX);
    }
  }
  EXPECT_TRUE(grew);
}

// Pieces the driver's cache must tell apart: words that share their first 16
// bytes, prefixes of one another or of one length with other bytes after
// them, so many that such words meet in the same set of the cache; in a text
// that ends in a piece read near its last byte.
TEST_P(PretokenizeDriver, CachedPiecesAreToldApart) {
  const EncodingHandle h = handle_of(GetParam());
  const std::string head = " abcdefghijklmno";
  std::mt19937 rng(5);
  std::vector<std::string> words;
  for (size_t k = 2; k <= head.size(); k += 2) words.push_back(head.substr(0, k));
  for (int i = 0; i < 300; ++i) {
    std::string word = head;
    const size_t tail = 1 + rng() % 16;
    while (word.size() < head.size() + tail) word.push_back(static_cast<char>('p' + rng() % 3));
    words.push_back(word);
  }
  std::string text;
  while (text.size() < 8192) text += words[rng() % words.size()];
  for (const std::string end : {" ab", " abcdefghijklmnopq", "x"}) {
    const std::string t = text + end;
    const std::vector<uint32_t> alone = encode_pieces_alone(h, t);
    ASSERT_EQ(encode(h, t), alone) << end;
    ASSERT_EQ(count_of(&h, bytes(t), t.size()), alone.size());
  }
}

// Pieces too long for the piece cache, met again and again: runs of blanks,
// rules of dashes and long words, with few ids and with more than a slot of
// the long pieces holds, in a text long enough for the caches.
TEST_P(PretokenizeDriver, LongPiecesMetAgain) {
  const EncodingHandle h = handle_of(GetParam());
  std::mt19937 rng(13);
  std::vector<std::string> pieces;
  for (int n = 31; n < 90; n += 7) {
    pieces.push_back("\n" + std::string(n, ' '));
    pieces.push_back(" +" + std::string(n, '-') + "+");
    std::string word = " ";
    while (word.size() < static_cast<size_t>(n)) word.push_back(static_cast<char>('a' + rng() % 26));
    pieces.push_back(word);
  }
  std::string text;
  while (text.size() < 32768) text += pieces[rng() % pieces.size()] + "x";
  const std::vector<uint32_t> alone = encode_pieces_alone(h, text);
  ASSERT_EQ(encode(h, text), alone);
  ASSERT_EQ(count_of(&h, bytes(text), text.size()), alone.size());
}

// A series of texts appended to one buffer gives each text its own ids, also
// when the series switches between the encodings (which must not share pieces).
TEST(PretokenizeDriverAppend, SeriesOfTextsGiveTheirOwnIds) {
  const EncodingHandle handles[] = {handle_of(Encoding::kCl100kBase),
                                    handle_of(Encoding::kO200kBase)};
  const std::vector<std::string> texts = sample_texts();
  IdBuffer buffer{};
  for (size_t i = 0; i < texts.size(); ++i) {
    const EncodingHandle& h = handles[i % 2];
    const uint64_t before = buffer.count;
    ASSERT_EQ(text_encode_append(&h, bytes(texts[i]), texts[i].size(), &buffer), Status::kOk);
    ASSERT_EQ(std::vector<uint32_t>(buffer.ids + before, buffer.ids + buffer.count),
              encode(h, texts[i]))
        << i;
  }
  free(buffer.ids);
}

// The poll hook is asked about every kPollBytes of text; a "stop" ends each
// kind of call with kInterrupted and nothing leaked, a "go on" changes nothing.
TEST(PretokenizeDriverPoll, StopsLongCallsAndOnlyThem) {
  const EncodingHandle h = handle_of(Encoding::kO200kBase);
  std::string text;
  while (text.size() < 3 * kPollBytes) text += "words of a long text, 123 and more. ";
  struct Answer {
    bool go_on;
    int asked;
  };
  const auto ask = [](void* context) {
    Answer* answer = static_cast<Answer*>(context);
    answer->asked += 1;
    return answer->go_on;
  };
  Answer stop{false, 0};
  const Poll stop_poll{ask, &stop};
  TokenIds ids;
  uint64_t n = 0;
  EXPECT_EQ(text_encode(&h, bytes(text), text.size(), &ids, &stop_poll), Status::kInterrupted);
  EXPECT_EQ(ids.ids, nullptr);
  EXPECT_EQ(text_count(&h, bytes(text), text.size(), &n, &stop_poll), Status::kInterrupted);
  EXPECT_EQ(text_count_till_limit(&h, bytes(text), text.size(), UINT64_MAX, &n, &stop_poll),
            Status::kInterrupted);
  EXPECT_EQ(stop.asked, 3);

  Answer go_on{true, 0};
  const Poll go_poll{ask, &go_on};
  ASSERT_EQ(text_count(&h, bytes(text), text.size(), &n, &go_poll), Status::kOk);
  EXPECT_EQ(n, count_of(&h, bytes(text), text.size()));
  EXPECT_GE(go_on.asked, 2);
  go_on.asked = 0;
  ASSERT_EQ(text_count(&h, bytes("short"), 5, &n, &go_poll), Status::kOk);
  EXPECT_EQ(go_on.asked, 0);
}

INSTANTIATE_TEST_SUITE_P(Pretokenize, PretokenizeDriver,
                         testing::ValuesIn(engine_test::kServed),
                         [](const testing::TestParamInfo<Encoding>& info) {
                           return std::string(engine_test::name_of(info.param));
                         });

}  // namespace
}  // namespace quillon
