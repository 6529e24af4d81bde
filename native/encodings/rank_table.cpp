/*
 * Turns entries of bytes and rank into an engine model in two stages. The entries are first
 * checked and laid out as one blob with offsets, the rank serving as the id, and model_build then
 * makes a model of that layout. Between the stages, single bytes without a token can be given ids
 * at the end. When some token has no split, rank_model_build uses the first model to find the
 * tokens merging never makes, empties them and builds again. A failure shows as a message or as
 * *out_of_memory, which is set here but never cleared, so the caller clears it first.
 */
#include "encodings/rank_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/merge_encoder.h"
#include "engine/merge_tables.h"
#include "engine/prefix_automaton.h"

namespace quillon {
namespace {

// All bits set, so that memset with 0xFF fills an array of slots with it.
constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

// The final shift folds high bits into the low ones, because the set's mask keeps only low bits.
uint64_t hash_bytes(const uint8_t* bytes, uint64_t length) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

// Open-addressing set of entry indices, keyed by the entries' bytes.
struct EntrySet {
  // Holds indices into the caller's entries, not bytes, so each lookup needs the same entries
  // array. kNoEntry marks a free slot.
  uint32_t* slots;
  // Capacity - 1; the capacity is a power of two, so & wraps a probe around.
  uint64_t mask;
};

bool entry_set_init(EntrySet* set, uint64_t count) {
  // At least twice as many slots as entries: 8 entries get 16, while 9 need 18 and get 32. The set
  // is thus at most half full, and every probe meets a free slot in the end.
  uint64_t capacity = 16;
  while (capacity < 2 * count) capacity *= 2;
  set->slots = static_cast<uint32_t*>(malloc(capacity * sizeof(uint32_t)));
  if (set->slots == nullptr) return false;
  memset(set->slots, 0xFF, capacity * sizeof(uint32_t));
  set->mask = capacity - 1;
  return true;
}

// The entry with these bytes, or kNoEntry; with `insert`, `index` is added
// when there is none.
uint32_t entry_set_find(EntrySet* set, const RankEntry* entries, const uint8_t* bytes,
                        uint64_t length, bool insert, uint32_t index) {
  // Linear probing ends only at a match or a free slot, so it relies on the set never being full.
  for (uint64_t i = hash_bytes(bytes, length) & set->mask;; i = (i + 1) & set->mask) {
    const uint32_t e = set->slots[i];
    if (e == kNoEntry) {
      // An insertion also returns kNoEntry, which tells the caller that the bytes were new.
      if (insert) set->slots[i] = index;
      return kNoEntry;
    }
    // Lengths are compared first, so memcmp never reads past the shorter string.
    if (entries[e].length == length && memcmp(entries[e].bytes, bytes, length) == 0) return e;
  }
}

// Writes blob and starts for the ids, empty where !is_token.
// `bytes_of(id, &length)` gives a token's bytes.
template <class BytesOf>
bool fill_layout(RankLayout* layout, BytesOf bytes_of) {
  const uint32_t n = layout->id_count;
  // One pass sums the lengths and a second copies, so bytes_of runs twice per token and must give
  // the same length both times.
  uint64_t total = 0;
  for (uint32_t id = 0; id < n; ++id) {
    uint64_t length = 0;
    if (layout->is_token[id]) bytes_of(id, &length);
    total += length;
  }
  // Offsets are 32 bits wide, so a larger total is refused before anything is allocated.
  if (total >= UINT32_MAX) return false;
  // The extra byte keeps the size above zero, since malloc(0) may return null and would look like
  // a failure.
  uint8_t* blob = static_cast<uint8_t*>(malloc(total + 1));
  uint32_t* starts = static_cast<uint32_t*>(malloc((size_t{n} + 1) * sizeof(uint32_t)));
  if (blob == nullptr || starts == nullptr) {
    free(blob);
    free(starts);
    return false;
  }
  uint32_t at = 0;
  for (uint32_t id = 0; id < n; ++id) {
    starts[id] = at;
    uint64_t length = 0;
    if (layout->is_token[id]) {
      const uint8_t* bytes = bytes_of(id, &length);
      memcpy(blob + at, bytes, length);
    }
    at += static_cast<uint32_t>(length);
  }
  starts[n] = at;
  // The old arrays go only once the new ones are complete, so a failure leaves the layout as it
  // was. Both callers arrive with null here, which free accepts.
  free(layout->blob);
  free(layout->starts);
  layout->blob = blob;
  layout->starts = starts;
  return true;
}

// Whether byte-pair merging, as the reference algorithm does it (the adjacent
// pair whose joined bytes have the lowest rank first, leftmost on a tie),
// turns the token's own bytes into the token. Ranks come from `model`.
bool merges_into_itself(const BpeModel* model, uint32_t token) {
  const uint8_t* bytes = token_data(model, token);
  const uint32_t length = token_len(model, token);
  // Part i runs from starts[i] to starts[i + 1], and starts[parts] is the token's end. The fixed
  // size holds because index_entries refuses tokens longer than kMaxRankTokenBytes.
  uint32_t starts[kMaxRankTokenBytes + 1];
  uint32_t parts = length;
  for (uint32_t i = 0; i <= length; ++i) starts[i] = i;
  while (parts > 1) {
    uint32_t best = kNoToken;
    uint32_t at = 0;
    for (uint32_t i = 0; i + 1 < parts; ++i) {
      // Parts i and i + 1 joined run from starts[i] to starts[i + 2]; the id found is also the
      // rank.
      const uint32_t r = token_lookup(model, bytes + starts[i], starts[i + 2] - starts[i]);
      // The strict comparison keeps the leftmost pair on a tie.
      if (r < best) {
        best = r;
        at = i;
      }
    }
    // No adjacent pair joins into a token while several parts remain, so merging stops short of
    // the whole token.
    if (best == kNoToken) return false;
    // Drops the boundary between the two merged parts. With starts 0 1 2 3 and at = 1, one offset
    // moves and 0 1 3 is left, which is two parts.
    memmove(starts + at + 1, starts + at + 2, (parts - at - 1) * sizeof(uint32_t));
    --parts;
  }
  return true;
}

// The low half of a split is the left part; a token that is its own left part is stored whole.
// Single bytes are left out, as they have nothing to split into.
bool unsplit(const BpeModel* model, const RankLayout* layout, uint32_t id) {
  return layout->is_token[id] && token_len(model, id) > 1 &&
         static_cast<uint32_t>(model->pair_index.splits[id]) == id;
}

}  // namespace

void format_token(const uint8_t* bytes, uint64_t length, char* out, size_t out_size) {
  constexpr uint64_t kShown = 40;
  size_t at = 0;
  auto put = [&](const char* s) {
    const size_t n = strlen(s);
    // A piece goes in whole or not at all, so an escape is never cut in the middle, and one byte
    // stays free for the terminator.
    if (at + n < out_size) {
      memcpy(out + at, s, n);
      at += n;
    }
  };
  put("b'");
  for (uint64_t i = 0; i < length && i < kShown; ++i) {
    const uint8_t b = bytes[i];
    // Room for the longest piece, such as \xff, with its terminator.
    char piece[5];
    if (b == '\\' || b == '\'') {
      piece[0] = '\\';
      piece[1] = static_cast<char>(b);
      piece[2] = 0;
    } else if (b == '\n' || b == '\r' || b == '\t') {
      snprintf(piece, sizeof piece, "\\%c", b == '\n' ? 'n' : b == '\r' ? 'r' : 't');
    } else if (b >= 0x20 && b < 0x7F) {
      piece[0] = static_cast<char>(b);
      piece[1] = 0;
    } else {
      snprintf(piece, sizeof piece, "\\x%02x", b);
    }
    put(piece);
  }
  put(length > kShown ? "'..." : "'");
  if (out_size > 0) out[at < out_size ? at : out_size - 1] = 0;
}

namespace {

// Entry of each rank and the set of tokens, made by the per-entry checks.
struct EntryIndex {
  uint32_t* entry_of;  // id_count + 1 slots; kNoEntry where no entry has the rank
  uint64_t id_count;
  // Highest rank among those within kMaxRank; it sizes entry_of.
  uint64_t highest;
  EntrySet set;
};

void entry_index_free(EntryIndex* index) {
  free(index->entry_of);
  free(index->set.slots);
  *index = EntryIndex{};
}

// Runs the per-entry checks in entry order. False with the first fault in
// `message`, or with *out_of_memory; the index is then freed.
bool index_entries(const RankEntry* entries, uint64_t count, EntryIndex* index, char* message,
                   size_t message_size, bool* out_of_memory) {
  *index = EntryIndex{};
  for (uint64_t i = 0; i < count; ++i) {
    // Ranks above kMaxRank are passed over here so that they cannot inflate the allocation; the
    // loop below reports them.
    if (entries[i].rank <= kMaxRank && entries[i].rank > index->highest) {
      index->highest = entries[i].rank;
    }
  }
  // Ranks 0 and 5 alone give 6 ids, four of them holes. No entries give 0 ids, not 1.
  index->id_count = count == 0 ? 0 : index->highest + 1;
  index->entry_of = static_cast<uint32_t*>(malloc((index->id_count + 1) * sizeof(uint32_t)));
  // If the first allocation fails the set is never made, and its null slots are still fine to
  // free.
  if (index->entry_of == nullptr || !entry_set_init(&index->set, count)) {
    entry_index_free(index);
    *out_of_memory = true;
    return false;
  }
  memset(index->entry_of, 0xFF, (index->id_count + 1) * sizeof(uint32_t));
  // The longest text is 2 + 40 * 4 + 4 characters and a terminator, 167 bytes, so no shown byte is
  // lost.
  char token[200];
  char other[200];
  for (uint64_t i = 0; i < count; ++i) {
    const RankEntry& e = entries[i];
    const unsigned long long rank = e.rank;
    format_token(e.bytes, e.length, token, sizeof token);
    uint32_t seen = kNoEntry;
    if (e.length == 0) {
      snprintf(message, message_size, "the token of rank %llu is empty", rank);
    } else if (e.length > kMaxRankTokenBytes) {
      snprintf(message, message_size, "token %s (rank %llu) is %llu bytes long; at most %llu are supported",
               token, rank, static_cast<unsigned long long>(e.length),
               static_cast<unsigned long long>(kMaxRankTokenBytes));
    } else if (e.rank > kMaxRank) {
      // This test must come before the next one, which uses the rank as an index into entry_of.
      snprintf(message, message_size, "the rank of %s is %llu; ranks must be at most %llu", token,
               rank, static_cast<unsigned long long>(kMaxRank));
    } else if (index->entry_of[e.rank] != kNoEntry) {
      const RankEntry& first = entries[index->entry_of[e.rank]];
      format_token(first.bytes, first.length, other, sizeof other);
      snprintf(message, message_size, "rank %llu is given to both %s and %s", rank, other, token);
    } else if (seen = entry_set_find(&index->set, entries, e.bytes, e.length, true,
                                     static_cast<uint32_t>(i));
               seen != kNoEntry) {
      snprintf(message, message_size, "token %s is given twice, with ranks %llu and %llu", token,
               static_cast<unsigned long long>(entries[seen].rank), rank);
    } else {
      index->entry_of[e.rank] = static_cast<uint32_t>(i);
      // Only an entry without a fault goes on; every branch above falls through to the cleanup
      // with its message written.
      continue;
    }
    entry_index_free(index);
    return false;
  }
  return true;
}

}  // namespace

bool rank_entries_check(const RankEntry* entries, uint64_t count, char* message,
                        size_t message_size, bool* out_of_memory) {
  EntryIndex index;
  if (!index_entries(entries, count, &index, message, message_size, out_of_memory)) return false;
  entry_index_free(&index);
  return true;
}

bool rank_table_layout(const RankEntry* entries, uint64_t count, RankLayout* layout,
                       char* message, size_t message_size, bool* out_of_memory) {
  *layout = RankLayout{};
  EntryIndex index;
  if (!index_entries(entries, count, &index, message, message_size, out_of_memory)) return false;
  bool ok = true;
  layout->id_count = static_cast<uint32_t>(index.id_count);
  layout->is_token = static_cast<uint8_t*>(malloc(index.id_count + 1));
  if (layout->is_token != nullptr) {
    for (uint64_t id = 0; id < index.id_count; ++id) {
      layout->is_token[id] = index.entry_of[id] != kNoEntry;
    }
  }
  if (layout->is_token == nullptr ||
      !fill_layout(layout, [&](uint32_t id, uint64_t* length) {
        // fill_layout asks only for ids with is_token set, so entry_of[id] is a real index here.
        const RankEntry& e = entries[index.entry_of[id]];
        *length = e.length;
        return e.bytes;
      })) {
    // Works on a half-made layout too, since it was zeroed at the start and free accepts null.
    rank_layout_free(layout);
    *out_of_memory = true;
    ok = false;
  }
  entry_index_free(&index);
  return ok;
}

bool rank_layout_add_missing_bytes(RankLayout* layout, char* message, size_t message_size,
                                   bool* out_of_memory) {
  bool has[256] = {};
  for (uint32_t id = 0; id < layout->id_count; ++id) {
    // The distance between neighbouring offsets is the token's length; only one-byte tokens count.
    if (layout->is_token[id] && layout->starts[id + 1] - layout->starts[id] == 1) {
      has[layout->blob[layout->starts[id]]] = true;
    }
  }
  uint8_t missing[256];
  uint32_t count = 0;
  for (int b = 0; b < 256; ++b) {
    if (has[b]) continue;
    const uint8_t byte = static_cast<uint8_t>(b);
    if (byte != 0xC0 && byte != 0xC1 && byte < 0xF5) {
      char token[16];
      format_token(&byte, 1, token, sizeof token);
      snprintf(message, message_size,
               "the table has no token for the single byte %s; every byte that UTF-8 text can "
               "hold needs one",
               token);
      return false;
    }
    // At most 13 bytes get here: 0xC0, 0xC1 and the 11 from 0xF5 to 0xFF.
    missing[count++] = byte;
  }
  if (count == 0) return true;
  // Summed in 64 bits so that it cannot wrap. An empty table was already refused for byte 0x00, so
  // id_count - 1 in the message does not wrap either.
  if (uint64_t{layout->id_count} + count > kMaxTokens) {
    snprintf(message, message_size,
             "the table lacks %u single bytes, which need ids above the highest, %u; ranks must "
             "leave room for them below %llu",
             count, layout->id_count - 1, static_cast<unsigned long long>(kMaxTokens));
    return false;
  }
  // With 100 ids and 13 missing bytes, the new tokens take ids 100 to 112.
  const uint32_t n = layout->id_count + count;
  const uint32_t total = layout->starts[layout->id_count] + count;
  auto* blob = static_cast<uint8_t*>(malloc(uint64_t{total} + 1));
  auto* starts = static_cast<uint32_t*>(malloc((uint64_t{n} + 1) * sizeof(uint32_t)));
  auto* is_token = static_cast<uint8_t*>(malloc(uint64_t{n} + 1));
  if (blob == nullptr || starts == nullptr || is_token == nullptr) {
    free(blob);
    free(starts);
    free(is_token);
    *out_of_memory = true;
    return false;
  }
  const uint32_t old_bytes = layout->starts[layout->id_count];
  if (old_bytes != 0) memcpy(blob, layout->blob, old_bytes);
  memcpy(starts, layout->starts, (uint64_t{layout->id_count} + 1) * sizeof(uint32_t));
  memcpy(is_token, layout->is_token, layout->id_count);
  for (uint32_t i = 0; i < count; ++i) {
    blob[old_bytes + i] = missing[i];
    // The copied starts already end with the offset where the first new token begins, so only each
    // new token's end is written.
    starts[layout->id_count + i + 1] = old_bytes + i + 1;
    is_token[layout->id_count + i] = 1;
  }
  // Freed only after everything is copied, which keeps the layout unchanged on the failures above.
  rank_layout_free(layout);
  *layout = RankLayout{blob, starts, is_token, n};
  return true;
}

void rank_layout_free(RankLayout* layout) {
  free(layout->blob);
  free(layout->starts);
  free(layout->is_token);
  *layout = RankLayout{};
}

namespace {

// model_build, with its refusal told in `message`.
BpeModel* build(const RankLayout* layout, char* message, size_t message_size,
                bool* out_of_memory) {
  BpeModel* model = nullptr;
  const Status status = model_build(layout->blob, layout->starts, layout->id_count, &model);
  if (status == Status::kNoMemory) *out_of_memory = true;
  if (status == Status::kBadInput) {
    snprintf(message, message_size, "the tokens take more trie nodes than the engine serves");
  }
  return status == Status::kOk ? model : nullptr;
}

}  // namespace

bool rank_model_build(RankLayout* layout, RankModel* out, char* message, size_t message_size,
                      bool* out_of_memory) {
  *out = RankModel{};
  BpeModel* model = build(layout, message, message_size, out_of_memory);
  if (model == nullptr) return false;
  bool any = false;
  // Stops at the first token without a split; one is enough to need the second build.
  for (uint32_t id = 0; id < layout->id_count && !any; ++id) any = unsplit(model, layout, id);
  if (!any) {
    out->model = model;
    return true;
  }

  // Some token has no split: find every token that merging never makes from
  // its own bytes, against the whole table, and build again with them empty.
  uint8_t* keep = static_cast<uint8_t*>(malloc(size_t{layout->id_count} + 1));
  if (keep == nullptr) {
    model_release(model);
    *out_of_memory = true;
    return false;
  }
  for (uint32_t id = 0; id < layout->id_count; ++id) {
    // Asks the first model, which still holds the whole table. Every token longer than one byte is
    // tried, including those that do have a split.
    keep[id] = layout->is_token[id] && (token_len(model, id) == 1 || merges_into_itself(model, id));
  }
  model_release(model);
  // The first layout stays as it is: decoding reads its bytes.
  RankLayout first = *layout;
  // Nulled so that fill_layout does not free the arrays `first` now owns. The flags become keep,
  // while first.is_token still has the old ones for the comparison further down.
  layout->blob = nullptr;
  layout->starts = nullptr;
  layout->is_token = keep;
  const auto first_bytes = [&](uint32_t id, uint64_t* length) {
    *length = first.starts[id + 1] - first.starts[id];
    return static_cast<const uint8_t*>(first.blob + first.starts[id]);
  };
  if (!fill_layout(layout, first_bytes)) {
    rank_layout_free(&first);
    *out_of_memory = true;
    return false;
  }
  // Dropped tokens are empty rather than removed, so every other token keeps its id and rank.
  model = build(layout, message, message_size, out_of_memory);
  bool ok = model != nullptr;
  // A token still without a split is made only by a merge through a token of
  // a higher rank: the backtracking encoder cannot follow that, so every
  // piece is merged pair by pair.
  for (uint32_t id = 0; ok && id < layout->id_count && !model->plain_merge; ++id) {
    model->plain_merge = unsplit(model, layout, id);
  }
  uint32_t* whole = nullptr;
  uint32_t whole_slots = 0;
  uint32_t whole_longest = 0;
  if (ok) {
    // first's blob and starts become the bytes decoding reads.
    model->token_bytes = first.blob;
    model->token_starts = first.starts;
    // The tokens merging never makes, which a whole piece still encodes to.
    uint32_t* ids = static_cast<uint32_t*>(malloc((size_t{layout->id_count} + 1) * sizeof(uint32_t)));
    uint32_t count = 0;
    bool made = ids != nullptr;
    if (made) {
      for (uint32_t id = 0; id < layout->id_count; ++id) {
        // Picks tokens dropped by keep; a hole has no flag in either layout and stays out.
        if (first.is_token[id] && !layout->is_token[id]) ids[count++] = id;
      }
      // Nothing was dropped when each unsplit token can still be merged from its bytes; `whole`
      // then stays null, which is no failure.
      if (count > 0) {
        // Runs after token_bytes and token_starts were switched to the first layout, as these
        // tokens are empty in the second.
        whole = whole_piece_set_build(model, ids, count, &whole_slots, &whole_longest);
        made = whole != nullptr;
      }
    }
    free(ids);
    if (!made) {
      *out_of_memory = true;
      ok = false;
    }
  }
  if (ok) {
    out->model = model;
    out->decode_bytes = first.blob;
    out->decode_starts = first.starts;
    out->whole_tokens = whole;
    model->whole_tokens = whole;
    model->whole_mask = whole_slots > 0 ? whole_slots - 1 : 0;
    model->whole_longest = whole_longest;
    // The arrays now belong to `out`; nulling them leaves only the old flags for rank_layout_free
    // below.
    first.blob = nullptr;
    first.starts = nullptr;
  } else {
    // `whole` is always null here, since building it is the last step that can fail. The first
    // layout's arrays are freed below, after the model that may point at them.
    model_release(model);
  }
  rank_layout_free(&first);
  return ok;
}

bool rank_model_build_merged(const RankLayout* layout, RankModel* out, char* message,
                             size_t message_size, bool* out_of_memory) {
  *out = RankModel{};
  BpeModel* model = build(layout, message, message_size, out_of_memory);
  if (model == nullptr) return false;
  // Merging by rank never makes a token its own bytes do not merge into, so
  // such a token in the trie changes nothing for merge_encode: without a
  // split for some token, every piece is merged pair by pair.
  for (uint32_t id = 0; id < layout->id_count && !model->plain_merge; ++id) {
    model->plain_merge = unsplit(model, layout, id);
  }
  // The other fields stay null, so rank_model_release has only the model to free.
  out->model = model;
  return true;
}

void rank_model_release(RankModel* model) {
  // The model goes before the arrays its token_bytes, token_starts and whole_tokens may point at.
  model_release(model->model);
  free(model->decode_bytes);
  free(model->decode_starts);
  free(model->whole_tokens);
  *model = RankModel{};
}

}  // namespace quillon
