// Precomputed tables files: the image layout, its writer and its loader.
//
// The loader trusts nothing in the image. After the header checks it points
// a model at the sections and proves, in linear passes, that every table is
// exactly what model_build would derive from the vocabulary (up to the
// placement of entries in pair index slots and double-array slots, which
// only has to be consistent). A damaged file is therefore rejected instead of
// giving other ids, and no accepted file can make the engine read outside a
// table or loop without end.
#include "encodings/tables_file.h"

#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "engine/merge_tables.h"
#include "engine/prefix_automaton.h"

namespace quillon {
namespace {

constexpr char kMagic[8] = {'Q', 'L', 'N', 'T', 'A', 'B', 'L', 'E'};

uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

void write_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void write_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Header {
  uint32_t version;
  uint32_t token_count;
  uint32_t walk_slots;
  uint32_t pair_capacity;
  uint32_t pair_count;
};

// Byte offsets of the sections, and the image size.
struct Layout {
  uint64_t walk, splits, index, prefix, size;
};

Layout layout_of(const Header& h) {
  Layout l;
  l.walk = kTablesHeaderBytes;
  l.splits = l.walk + 8 * uint64_t{h.walk_slots};
  l.index = l.splits + 8 * uint64_t{h.token_count};
  l.prefix = l.index + 8 * uint64_t{h.pair_capacity};
  l.size = l.prefix + 4 * uint64_t{h.token_count};
  return l;
}

Header model_header(const BpeModel* m) {
  return {kTablesVersion, m->token_count, m->match_walk.size, m->pair_index.mask + 1,
          m->pair_index.count};
}

bool header_acceptable(const uint8_t* image, uint64_t length, uint32_t token_count,
                       Header* h) {
  if (length < kTablesHeaderBytes || std::memcmp(image, kMagic, 8) != 0) return false;
  h->version = read_u32(image + 8);
  h->token_count = read_u32(image + 12);
  h->walk_slots = read_u32(image + 16);
  h->pair_capacity = read_u32(image + 20);
  h->pair_count = read_u32(image + 24);
  for (uint64_t i = 28; i < kTablesHeaderBytes; ++i) {
    if (image[i] != 0) return false;
  }
  return h->version == kTablesVersion && h->token_count == token_count &&
         token_count <= kMaxTokens && h->walk_slots >= 256 &&
         h->walk_slots <= kMaxWalkSlots &&
         h->pair_capacity == pair_index_capacity(token_count) &&
         h->pair_count < h->pair_capacity && length == layout_of(*h).size;
}

// ---- Checks. Each runs only on tables that the checks before it accepted.

// The shape every walk relies on. The last 256 slots are free, and a free
// slot (label 0) other than the root is all 0. Every base keeps base + 255
// inside the array, so a step needs no bounds test; a base is that of the
// free slots at the end or no other slot's (with labels, a step from one
// slot then never lands on a child of another); a token field names a token
// or none. The root is slot 0, without label or token. `base_used` has `size`
// bytes of scratch.
bool check_walk_shape(const BpeModel* m, uint8_t* base_used) {
  const uint64_t* walk = m->match_walk.slots;
  const uint32_t size = m->match_walk.size;
  const uint64_t free_base = size - 256;
  if (walk_label(walk[0]) != 0 || walk_token(walk[0]) != 0) return false;
  for (uint32_t s = size - 256; s < size; ++s) {
    if (walk[s] != 0) return false;
  }
  std::memset(base_used, 0, size);
  for (uint32_t s = 0; s < size; ++s) {
    const uint64_t v = walk[s];
    if (s != 0 && walk_label(v) == 0) {
      if (v != 0) return false;  // a free slot is all 0
      continue;
    }
    const uint64_t base = walk_base(v);
    if (base > free_base || walk_label(v) > 256 || walk_token(v) > m->token_count) return false;
    if (base == free_base) continue;
    if (base_used[base] != 0) return false;
    base_used[base] = 1;
  }
  return true;
}

// The walk is the trie of the vocabulary: each non-empty token's bytes lead
// from the root to a slot that names it, every slot in use lies on such a
// path, and no other slot names a token. Since each slot in use has one
// parent (the one whose base lies its label - 1 below it), no step leads
// elsewhere, and longest_token_at gives exactly the built model's results.
// On the way, shorter_prefix is checked: the last token passed before each
// token's own slot, or -1.
bool check_walk_language(const BpeModel* m, uint8_t* visited) {
  const uint64_t* walk = m->match_walk.slots;
  const uint32_t size = m->match_walk.size;
  std::memset(visited, 0, size);
  uint32_t reached = 0;
  uint32_t tokens = 0;
  for (uint32_t t = 0; t < m->token_count; ++t) {
    const uint8_t* bytes = token_data(m, t);
    const uint32_t length = token_len(m, t);
    uint64_t s = 0;
    int32_t nearest = -1;
    for (uint32_t k = 0; k < length; ++k) {
      if (walk_token(walk[s]) != 0) nearest = static_cast<int32_t>(walk_token(walk[s]) - 1);
      const uint64_t next = walk_base(walk[s]) + bytes[k];
      if (walk_label(walk[next]) != bytes[k] + 1u) return false;
      s = next;
      reached += visited[s] == 0;
      visited[s] = 1;
    }
    if (m->shorter_prefix[t] != nearest) return false;
    if (length == 0) continue;
    if (walk_token(walk[s]) != t + 1) return false;
    ++tokens;
  }
  uint32_t used = 0;
  uint32_t named = 0;
  for (uint32_t s = 1; s < size; ++s) {
    used += walk_label(walk[s]) != 0;
    named += walk_token(walk[s]) != 0;
  }
  return used == reached && named == tokens;
}

bool token_is(const BpeModel* m, uint32_t token, const uint8_t* bytes, uint32_t length) {
  return token_len(m, token) == length &&
         std::memcmp(token_data(m, token), bytes, length) == 0;
}

inline uint32_t split_left(const BpeModel* m, uint32_t t) {
  return static_cast<uint32_t>(m->pair_index.splits[t]);
}
inline uint32_t split_right(const BpeModel* m, uint32_t t) {
  return static_cast<uint32_t>(m->pair_index.splits[t] >> 32);
}

// Splits name two smaller tokens whose bytes make up the token, so the
// recursion of can_follow ends.
bool check_splits(const BpeModel* m, uint32_t* split_count) {
  uint32_t splits = 0;
  for (uint32_t t = 0; t < m->token_count; ++t) {
    const uint32_t l = split_left(m, t);
    const uint32_t r = split_right(m, t);
    if (l == t && r == t) continue;
    if (l >= t || r >= t) return false;
    const uint32_t length = token_len(m, t);
    const uint32_t left_length = token_len(m, l);
    if (uint64_t{left_length} + token_len(m, r) != length) return false;
    const uint8_t* bytes = token_data(m, t);
    if (!token_is(m, l, bytes, left_length) ||
        !token_is(m, r, bytes + left_length, length - left_length)) {
      return false;
    }
    ++splits;
  }
  *split_count = splits;
  return true;
}

// Linear probing finds a filled slot only if no empty slot lies between its
// home slot and itself. Walking once around from an empty slot, a slot at i
// with home h is reachable when h lies after the last empty slot before i.
bool reachable(uint32_t slot, uint32_t home, uint32_t last_empty, uint32_t mask) {
  return ((slot - home) & mask) < ((slot - last_empty) & mask);
}

// The pair index holds exactly one entry per split token, with its split,
// each where a probe will find it, and an empty slot ends every probe
// sequence.
bool check_pair_index(const BpeModel* m, uint32_t split_count, uint8_t* seen) {
  const PairIndex& index = m->pair_index;
  const uint32_t capacity = index.mask + 1;
  uint32_t empty = 0;
  while (empty < capacity && index.slots[empty] != 0) ++empty;
  if (empty == capacity) return false;
  std::memset(seen, 0, m->token_count);
  uint32_t filled = 0;
  uint32_t last_empty = empty;
  for (uint32_t k = 1; k <= capacity; ++k) {
    const uint32_t i = (empty + k) & index.mask;
    const uint64_t v = index.slots[i];
    if (v == 0) {
      last_empty = i;
      continue;
    }
    const uint32_t merged = static_cast<uint32_t>(v & kPairIdMask);
    if (merged >= m->token_count || seen[merged]) return false;
    const uint32_t l = split_left(m, merged);
    const uint32_t r = split_right(m, merged);
    if (l == merged) return false;  // not a split token
    if (v != pair_slot(l, r, merged) ||
        !reachable(i, pair_home_slot(l, r, capacity), last_empty, index.mask)) {
      return false;
    }
    seen[merged] = 1;
    ++filled;
  }
  return filled == index.count && filled == split_count;
}

// can_follow(a, b) as it stood while the build split a token i whose bytes
// are those of a followed by those of b. The index then held the merges of
// the tokens below i. Its first probe, of (a, b) itself, is left out: a token
// with that split would have the bytes of i, and no two tokens share bytes.
// Every later probe has a limit of at most i, so merges into i or later
// tokens never count, as in the build.
bool can_follow_before(const BpeModel* m, uint32_t a, uint32_t b) {
  for (;;) {
    uint32_t limit;
    if (a > b) {
      limit = a;
      const uint32_t right = split_right(m, a);
      if (right != a) {
        a = right;
      } else {
        limit = b + 1;
        const uint32_t left = split_left(m, b);
        if (left == b) return true;
        b = left;
      }
    } else {
      limit = b + 1;
      const uint32_t left = split_left(m, b);
      if (left != b) {
        b = left;
      } else {
        limit = a;
        const uint32_t right = split_right(m, a);
        if (right == a) return true;
        a = right;
      }
    }
    const uint32_t merged = pair_find(m, a, b);
    if (merged != kNoToken && merged < limit) return false;
  }
}

// Each token is split at the first prefix that the build accepts, walking
// the shorter_prefix chain, or stays whole when none passes: the splits are
// the ones byte-pair encoding would have made, not merely some that fit. The
// tests are those of the build; cheap ones go first, and at the stored split
// the lookup of the suffix is known to give the stored right part (its bytes
// were checked and no two tokens share bytes).
bool check_split_choice(const BpeModel* m) {
  for (uint32_t i = 0; i < m->token_count; ++i) {
    const uint32_t stored_left = split_left(m, i);
    const uint8_t* bytes = token_data(m, i);
    const uint32_t length = token_len(m, i);
    bool split = false;
    for (int32_t p = m->shorter_prefix[i]; p != -1; p = m->shorter_prefix[p]) {
      const uint32_t prefix = static_cast<uint32_t>(p);
      if (prefix >= i) continue;
      uint32_t q;
      if (prefix == stored_left) {
        q = split_right(m, i);
      } else {
        const uint32_t prefix_length = token_len(m, prefix);
        q = token_lookup(m, bytes + prefix_length, length - prefix_length);
        if (q == kNoToken || q >= i) continue;
      }
      if (can_follow_before(m, prefix, q)) {
        if (prefix != stored_left) return false;
        split = true;
        break;
      }
    }
    // A token whose stored split was never reached or never passed must be
    // stored whole.
    if (!split && stored_left != i) return false;
  }
  return true;
}

}  // namespace

uint64_t tables_file_size(const BpeModel* model) {
  return layout_of(model_header(model)).size;
}

void tables_write(const BpeModel* model, uint8_t* out) {
  const Header h = model_header(model);
  const Layout l = layout_of(h);
  std::memset(out, 0, kTablesHeaderBytes);
  std::memcpy(out, kMagic, 8);
  write_u32(out + 8, h.version);
  write_u32(out + 12, h.token_count);
  write_u32(out + 16, h.walk_slots);
  write_u32(out + 20, h.pair_capacity);
  write_u32(out + 24, h.pair_count);
  for (uint32_t s = 0; s < h.walk_slots; ++s) {
    write_u64(out + l.walk + 8 * uint64_t{s}, model->match_walk.slots[s]);
  }
  for (uint32_t t = 0; t < h.token_count; ++t) {
    write_u64(out + l.splits + 8 * uint64_t{t}, model->pair_index.splits[t]);
    write_u32(out + l.prefix + 4 * uint64_t{t}, static_cast<uint32_t>(model->shorter_prefix[t]));
  }
  for (uint32_t i = 0; i < h.pair_capacity; ++i) {
    write_u64(out + l.index + 8 * uint64_t{i}, model->pair_index.slots[i]);
  }
}

Status model_load(const Vocabulary& vocabulary, const uint8_t* image, uint64_t length,
                  BpeModel** out) {
  assert(out != nullptr && (image != nullptr || length == 0));
  assert(reinterpret_cast<uintptr_t>(image) % 8 == 0);
  // The sections are used as they lie, in the file's byte order.
  if constexpr (std::endian::native != std::endian::little) return Status::kBadInput;
  Header h;
  if (image == nullptr || !header_acceptable(image, length, vocabulary.token_count, &h)) {
    return Status::kBadInput;
  }
  const Status servable =
      vocabulary_check(vocabulary.blob, vocabulary.starts, vocabulary.token_count);
  if (servable != Status::kOk) return servable;
  const Layout l = layout_of(h);
  auto* m = static_cast<BpeModel*>(std::calloc(1, sizeof(BpeModel)));
  auto* scratch = static_cast<uint8_t*>(std::malloc(h.walk_slots > h.token_count
                                                        ? h.walk_slots
                                                        : h.token_count));
  if (m == nullptr || scratch == nullptr) {
    std::free(m);
    std::free(scratch);
    return Status::kNoMemory;
  }
  uint32_t depth = 0;
  for (uint32_t t = 0; t < h.token_count; ++t) {
    const uint32_t len = vocabulary.starts[t + 1] - vocabulary.starts[t];
    if (len > depth) depth = len;
  }
  m->token_bytes = vocabulary.blob;
  m->token_starts = vocabulary.starts;
  m->token_count = h.token_count;
  m->shorter_prefix = reinterpret_cast<const int32_t*>(image + l.prefix);
  m->pair_index = PairIndex{reinterpret_cast<const uint64_t*>(image + l.index),
                            reinterpret_cast<const uint64_t*>(image + l.splits),
                            h.pair_capacity - 1, h.pair_count, nullptr, 0};
  m->match_walk = MatchWalk{reinterpret_cast<const uint64_t*>(image + l.walk),
                            h.walk_slots, depth};
  uint32_t split_count = 0;
  const bool ok = check_walk_shape(m, scratch) && check_walk_language(m, scratch) &&
                  check_splits(m, &split_count) &&
                  check_pair_index(m, split_count, scratch) && check_split_choice(m);
  std::free(scratch);
  if (!ok) {
    std::free(m);
    return Status::kBadInput;
  }
  if (!lookup_tables_build(m)) {
    std::free(m);
    return Status::kNoMemory;
  }
  *out = m;
  return Status::kOk;
}

}  // namespace quillon
