// Precomputed tables files: the image layout, its writer and its loader.
//
// The loader trusts nothing in the image. After the header checks it copies
// the sections into a model and then proves, in linear passes, that every
// table is exactly what model_build would derive from the vocabulary (up to
// the placement of entries in hash slots and double-array slots, which only
// has to be consistent). A damaged file is therefore rejected instead of
// giving other ids, and no accepted file can make the engine read outside a
// table or loop without end.
#include "encodings/tables_file.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "engine/merge_tables.h"
#include "engine/prefix_automaton.h"
#include "engine/token_hash.h"

namespace quillon {
namespace {

// Every section entry is a run of 32-bit words with no padding.
static_assert(sizeof(TokenSlot) == 8 && sizeof(PairSlot) == 12 &&
              sizeof(AutomatonState) == 16 && sizeof(MatchOutput) == 12);

constexpr int kAutomata = 3;  // match, forward, reverse, in file order

uint32_t read_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

uint64_t read_u64(const uint8_t* p) {
  return uint64_t{read_u32(p)} | uint64_t{read_u32(p + 4)} << 32;
}

void write_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void write_u64(uint8_t* p, uint64_t v) {
  write_u32(p, static_cast<uint32_t>(v));
  write_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Section copies are plain block copies on little-endian hosts.
void load_words(void* dst, const uint8_t* src, uint64_t words) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, src, words * 4);
  } else {
    auto* out = static_cast<uint32_t*>(dst);
    for (uint64_t i = 0; i < words; ++i) out[i] = read_u32(src + 4 * i);
  }
}

void store_words(uint8_t* dst, const void* src, uint64_t words) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst, src, words * 4);
  } else {
    const auto* in = static_cast<const uint32_t*>(src);
    for (uint64_t i = 0; i < words; ++i) write_u32(dst + 4 * i, in[i]);
  }
}

struct AutomatonSizes {
  int32_t states;
  int32_t outputs;
  int32_t kind;
};

struct Header {
  uint32_t token_count;
  uint64_t hash_factor;
  uint32_t hash_capacity;
  uint32_t hash_count;
  uint32_t pair_capacity;
  uint32_t pair_count;
  AutomatonSizes automata[kAutomata];
};

Header read_header(const uint8_t* image) {
  Header h;
  h.token_count = read_u32(image);
  h.hash_factor = read_u64(image + 4);
  h.hash_capacity = read_u32(image + 12);
  h.hash_count = read_u32(image + 16);
  h.pair_capacity = read_u32(image + 20);
  h.pair_count = read_u32(image + 24);
  for (int a = 0; a < kAutomata; ++a) {
    const uint8_t* p = image + 28 + 12 * a;
    h.automata[a] = {static_cast<int32_t>(read_u32(p)),
                     static_cast<int32_t>(read_u32(p + 4)),
                     static_cast<int32_t>(read_u32(p + 8))};
  }
  return h;
}

// Bytes of the whole image; no overflow, every factor is below 2^32.
uint64_t image_size(const Header& h) {
  uint64_t size = kTablesHeaderBytes + 12 * uint64_t{h.token_count} +
                  8 * uint64_t{h.hash_capacity} + 12 * uint64_t{h.pair_capacity};
  for (const AutomatonSizes& a : h.automata) {
    size += 24 * static_cast<uint64_t>(static_cast<uint32_t>(a.states)) +
            12 * static_cast<uint64_t>(static_cast<uint32_t>(a.outputs));
  }
  return size;
}

bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool header_acceptable(const Header& h, uint32_t token_count, uint64_t length) {
  if (h.token_count != token_count) return false;
  if (!is_power_of_two(h.hash_capacity) || h.hash_count >= h.hash_capacity) return false;
  if (!is_power_of_two(h.pair_capacity) || h.pair_count >= h.pair_capacity) return false;
  for (int a = 0; a < kAutomata; ++a) {
    // The kinds tell the three automata apart; a file that swaps them is not
    // one this writer made.
    if (h.automata[a].states < 1 || h.automata[a].outputs < 1 || h.automata[a].kind != a) {
      return false;
    }
  }
  return length == image_size(h);
}

void* allocate(uint64_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

// ---- Checks. Each runs only on tables that the checks before it accepted.

// Temporary arrays of the checks, indexed by token and by state.
struct CheckScratch {
  uint8_t* seen;      // token_count flags
  int32_t* state_of;  // token_count states
  uint8_t* has_child; // the largest array_size flags
};

bool token_is(const BpeModel* m, uint32_t token, const uint8_t* bytes,
              uint32_t length) {
  return token_len(m, token) == length &&
         std::memcmp(token_data(m, token), bytes, length) == 0;
}

// Splits name two smaller tokens whose bytes make up the token, so the
// recursion of can_follow ends.
bool check_splits(const BpeModel* m, uint32_t* split_count) {
  const uint32_t n = m->token_count;
  uint32_t splits = 0;
  for (uint32_t t = 0; t < n; ++t) {
    const uint32_t l = m->split_left[t];
    const uint32_t r = m->split_right[t];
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

// The pair table holds exactly one entry per split token, mapping its split
// to it, each where pair_find will find it; and an empty slot ends every
// probe sequence.
bool check_pair_table(const BpeModel* m, uint32_t split_count, uint8_t* seen) {
  const PairTable& table = m->pair_table;
  const uint32_t mask = table.capacity - 1;
  uint32_t empty = 0;
  while (empty < table.capacity && table.slots[empty].merged != kNoToken) ++empty;
  if (empty == table.capacity) return false;
  std::memset(seen, 0, m->token_count);
  uint32_t filled = 0;
  uint32_t last_empty = empty;
  for (uint32_t k = 1; k <= table.capacity; ++k) {
    const uint32_t i = (empty + k) & mask;
    const PairSlot& slot = table.slots[i];
    const uint32_t merged = slot.merged;
    if (merged == kNoToken) {
      last_empty = i;
      continue;
    }
    if (merged >= m->token_count || seen[merged]) return false;
    if (m->split_left[merged] == merged) return false;  // not a split token
    if (slot.left != m->split_left[merged] || slot.right != m->split_right[merged]) {
      return false;
    }
    if (!reachable(i, pair_home_slot(slot.left, slot.right, table.capacity),
                   last_empty, mask)) {
      return false;
    }
    seen[merged] = 1;
    ++filled;
  }
  return filled == table.count && filled == split_count;
}

// Every token sits once in the token hash, under the key of its bytes, where
// token_lookup will find it; an empty slot ends every probe sequence.
bool check_token_hash(const BpeModel* m, uint8_t* seen) {
  const TokenHashTable& table = m->token_hash;
  const uint32_t mask = table.capacity - 1;
  uint32_t empty = 0;
  while (empty < table.capacity && table.slots[empty].token != kNoToken) ++empty;
  if (empty == table.capacity) return false;
  std::memset(seen, 0, m->token_count);
  uint32_t filled = 0;
  uint32_t last_empty = empty;
  for (uint32_t k = 1; k <= table.capacity; ++k) {
    const uint32_t i = (empty + k) & mask;
    const TokenSlot& slot = table.slots[i];
    if (slot.token == kNoToken) {
      last_empty = i;
      continue;
    }
    if (slot.token >= m->token_count || seen[slot.token]) return false;
    const uint32_t key = token_key(token_data(m, slot.token),
                                   token_len(m, slot.token), m->hash_factor);
    if (slot.key != key || !reachable(i, key & mask, last_empty, mask)) return false;
    seen[slot.token] = 1;
    ++filled;
  }
  return filled == table.count && filled == m->token_count;
}

// The shape every walk relies on. Slots in use (check != -1) form a tree
// under the root: each names a parent in use that reaches it by one byte, and
// lies one byte deeper. Every base of a state in use keeps base + 255 inside
// the arrays, so a transition needs no bounds test. Failure links and output
// lists go to strictly shallower states and strictly earlier records, so
// their chains end. Free slots are never reached and not looked at.
bool check_automaton_shape(const PrefixAutomaton* a, uint32_t token_count,
                           uint8_t* has_child) {
  const int32_t size = a->array_size;
  if (a->state_count != size || size < 256) return false;
  if (a->check[0] != 0) return false;
  for (int32_t s = 0; s < size; ++s) {
    const int32_t parent = a->check[s];
    if (parent == -1) continue;
    if (parent < 0 || parent >= size) return false;
    if (a->base[s] < 0 || a->base[s] > size - 256) return false;
  }
  std::memset(has_child, 0, static_cast<size_t>(size));
  for (int32_t t = 1; t < size; ++t) {
    const int32_t parent = a->check[t];
    if (parent == -1) continue;
    if (a->check[parent] == -1) return false;
    const int32_t byte = t - a->base[parent];
    if (byte < 0 || byte > 255) return false;
    if (uint64_t{a->states[parent].depth} + 1 != a->states[t].depth) return false;
    has_child[parent] = 1;
  }
  const AutomatonState& root = a->states[0];
  if (root.fail != 0 || root.depth != 0 || root.token != -1 || root.output != 0) {
    return false;
  }
  for (int32_t s = 1; s < size; ++s) {
    if (a->check[s] == -1) continue;
    const AutomatonState& state = a->states[s];
    if (state.fail < 0 || state.fail >= size || a->check[state.fail] == -1) return false;
    if (a->states[state.fail].depth >= state.depth) return false;
    if (state.output >= static_cast<uint32_t>(a->output_count)) return false;
    if (state.token != -1 &&
        (state.token < 0 || static_cast<uint32_t>(state.token) >= token_count)) {
      return false;
    }
  }
  for (int32_t i = 1; i < a->output_count; ++i) {
    if (a->outputs[i].next >= static_cast<uint32_t>(i)) return false;
    if (a->outputs[i].token >= token_count) return false;
  }
  return true;
}

// The automaton is the Aho-Corasick automaton of the token byte strings
// (reversed for the reverse automaton): each token ends at exactly one state
// whose path spells it, every leaf ends a token, every failure link is the
// one the construction gives, and every output list is the state's own token
// followed by its failure state's list. Then matching gives exactly the
// built model's results. Needs check_automaton_shape first. For the match
// automaton, `shorter_prefix` (else null) is checked on the way: it is what
// longest_token_at gives for all but the last byte of each token.
bool check_automaton_language(const BpeModel* m, const PrefixAutomaton* a,
                              bool reversed, const uint8_t* has_child,
                              int32_t* state_of, const int32_t* shorter_prefix) {
  const uint32_t n = m->token_count;
  const int32_t size = a->array_size;
  for (uint32_t t = 0; t < n; ++t) state_of[t] = -1;
  for (int32_t v = 1; v < size; ++v) {
    const int32_t parent = a->check[v];
    if (parent == -1) continue;
    const AutomatonState& state = a->states[v];
    if (state.token == -1) {
      if (!has_child[v]) return false;
    } else {
      if (state_of[state.token] != -1) return false;
      if (state.depth != token_len(m, static_cast<uint32_t>(state.token))) return false;
      state_of[state.token] = v;
    }
    // The construction's failure link: the child on this byte of the first
    // state on the parent's failure chain that has one, else the root.
    int32_t expected = 0;
    if (parent != 0) {
      const int32_t byte = v - a->base[parent];
      for (int32_t f = a->states[parent].fail;; f = a->states[f].fail) {
        const int32_t t = a->base[f] + byte;
        if (a->check[t] == f) {
          expected = t;
          break;
        }
        if (f == 0) break;
      }
    }
    if (state.fail != expected) return false;
    const uint32_t tail = a->states[state.fail].output;
    if (state.token == -1) {
      if (state.output != tail) return false;
    } else {
      if (state.output == 0) return false;
      const MatchOutput& record = a->outputs[state.output];
      if (record.token != static_cast<uint32_t>(state.token) ||
          record.length != state.depth || record.next != tail) {
        return false;
      }
    }
  }
  for (uint32_t t = 0; t < n; ++t) {
    if (state_of[t] == -1) return false;
    const uint8_t* bytes = token_data(m, t);
    const uint32_t length = token_len(m, t);
    // Down the transitions from the root, as matching goes: the token's bytes
    // must lead to its state. The last token passed on the way is the longest
    // token that is a proper prefix.
    int32_t s = 0;
    int32_t nearest = -1;
    for (uint32_t k = 0; k < length; ++k) {
      if (a->states[s].token != -1) nearest = a->states[s].token;
      const int32_t next = a->base[s] + (reversed ? bytes[length - 1 - k] : bytes[k]);
      if (a->check[next] != s || next == 0) return false;
      s = next;
    }
    if (s != state_of[t]) return false;
    if (shorter_prefix != nullptr) {
      // Without a proper prefix token, or beyond the reach of its fast path,
      // longest_token_at decides as in the build.
      uint32_t expected = static_cast<uint32_t>(nearest);
      if (nearest == -1 || length - 1 > kMaxTokenBytes) {
        expected = length == 0 ? kNoToken : longest_token_at(m, bytes, length - 1);
      }
      if (static_cast<uint32_t>(shorter_prefix[t]) != expected) return false;
    }
  }
  return true;
}

// can_follow(a, b) as it stood while the build split a token i whose bytes
// are those of a followed by those of b. The table then held the merges of the
// tokens below i. Its first probe, of (a, b) itself, is left out: a token with
// that split would have the bytes of i, and no two tokens share bytes. Every
// later probe has a limit of at most i, so merges into i or later tokens
// never count, as in the build.
bool can_follow_before(const BpeModel* m, uint32_t a, uint32_t b) {
  for (;;) {
    uint32_t limit;
    if (a > b) {
      limit = a;
      const uint32_t right = m->split_right[a];
      if (right != a) {
        a = right;
      } else {
        limit = b + 1;
        const uint32_t left = m->split_left[b];
        if (left == b) return true;
        b = left;
      }
    } else {
      limit = b + 1;
      const uint32_t left = m->split_left[b];
      if (left != b) {
        b = left;
      } else {
        limit = a;
        const uint32_t right = m->split_right[a];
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
    const uint32_t stored_left = m->split_left[i];
    const uint8_t* bytes = token_data(m, i);
    const uint32_t length = token_len(m, i);
    bool split = false;
    for (int32_t p = m->shorter_prefix[i]; p != -1; p = m->shorter_prefix[p]) {
      const uint32_t prefix = static_cast<uint32_t>(p);
      if (prefix >= i) continue;
      uint32_t q;
      if (prefix == stored_left) {
        q = m->split_right[i];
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

// The forward automaton is the match automaton under another tag.
bool same_automaton(const PrefixAutomaton* a, const PrefixAutomaton* b) {
  if (a->array_size != b->array_size || a->state_count != b->state_count ||
      a->output_count != b->output_count) {
    return false;
  }
  const size_t states = static_cast<uint32_t>(a->array_size);
  return std::memcmp(a->states, b->states, states * sizeof(AutomatonState)) == 0 &&
         std::memcmp(a->outputs, b->outputs,
                     static_cast<uint32_t>(a->output_count) * sizeof(MatchOutput)) == 0 &&
         std::memcmp(a->base, b->base, states * 4) == 0 &&
         std::memcmp(a->check, b->check, states * 4) == 0;
}

bool model_check(const BpeModel* m) {
  const uint32_t largest = std::max(static_cast<uint32_t>(m->match_automaton->array_size),
                                    static_cast<uint32_t>(m->reverse_automaton->array_size));
  CheckScratch scratch;
  scratch.seen = static_cast<uint8_t*>(allocate(m->token_count));
  scratch.state_of = static_cast<int32_t*>(allocate(uint64_t{m->token_count} * 4));
  scratch.has_child = static_cast<uint8_t*>(allocate(largest));
  bool ok = scratch.seen != nullptr && scratch.state_of != nullptr &&
            scratch.has_child != nullptr;
  uint32_t split_count = 0;
  ok = ok && check_splits(m, &split_count);
  ok = ok && check_token_hash(m, scratch.seen);
  ok = ok && check_pair_table(m, split_count, scratch.seen);
  ok = ok && check_automaton_shape(m->match_automaton, m->token_count, scratch.has_child) &&
       check_automaton_language(m, m->match_automaton, false, scratch.has_child,
                                scratch.state_of, m->shorter_prefix);
  ok = ok && same_automaton(m->match_automaton, m->forward_automaton);
  ok = ok && check_automaton_shape(m->reverse_automaton, m->token_count, scratch.has_child) &&
       check_automaton_language(m, m->reverse_automaton, true, scratch.has_child,
                                scratch.state_of, nullptr);
  ok = ok && check_split_choice(m);
  std::free(scratch.seen);
  std::free(scratch.state_of);
  std::free(scratch.has_child);
  return ok;
}

// ---- Layout.

Header model_header(const BpeModel* m) {
  Header h;
  h.token_count = m->token_count;
  h.hash_factor = m->hash_factor;
  h.hash_capacity = m->token_hash.capacity;
  h.hash_count = m->token_hash.count;
  h.pair_capacity = m->pair_table.capacity;
  h.pair_count = m->pair_table.count;
  const PrefixAutomaton* automata[kAutomata] = {
      m->match_automaton, m->forward_automaton, m->reverse_automaton};
  for (int a = 0; a < kAutomata; ++a) {
    h.automata[a] = {automata[a]->array_size, automata[a]->output_count,
                     automata[a]->kind};
  }
  return h;
}

PrefixAutomaton* load_automaton(const uint8_t*& p, const AutomatonSizes& sizes) {
  auto* a = static_cast<PrefixAutomaton*>(std::calloc(1, sizeof(PrefixAutomaton)));
  if (a == nullptr) return nullptr;
  const uint64_t states = static_cast<uint32_t>(sizes.states);
  const uint64_t outputs = static_cast<uint32_t>(sizes.outputs);
  a->state_count = sizes.states;
  a->array_size = sizes.states;
  a->output_count = sizes.outputs;
  a->kind = sizes.kind;
  a->states = static_cast<AutomatonState*>(allocate(states * sizeof(AutomatonState)));
  a->outputs = static_cast<MatchOutput*>(allocate(outputs * sizeof(MatchOutput)));
  a->base = static_cast<int32_t*>(allocate(states * 4));
  a->check = static_cast<int32_t*>(allocate(states * 4));
  if (a->states == nullptr || a->outputs == nullptr || a->base == nullptr ||
      a->check == nullptr) {
    automaton_free(a);
    return nullptr;
  }
  load_words(a->states, p, states * 4);
  p += states * 16;
  load_words(a->outputs, p, outputs * 3);
  p += outputs * 12;
  load_words(a->base, p, states);
  p += states * 4;
  load_words(a->check, p, states);
  p += states * 4;
  return a;
}

void write_automaton(uint8_t*& p, const PrefixAutomaton* a) {
  const uint64_t states = static_cast<uint32_t>(a->array_size);
  const uint64_t outputs = static_cast<uint32_t>(a->output_count);
  store_words(p, a->states, states * 4);
  p += states * 16;
  store_words(p, a->outputs, outputs * 3);
  p += outputs * 12;
  store_words(p, a->base, states);
  p += states * 4;
  store_words(p, a->check, states);
  p += states * 4;
}

}  // namespace

uint64_t tables_file_size(const BpeModel* model) {
  return image_size(model_header(model));
}

void tables_write(const BpeModel* model, uint8_t* out) {
  const Header h = model_header(model);
  write_u32(out, h.token_count);
  write_u64(out + 4, h.hash_factor);
  write_u32(out + 12, h.hash_capacity);
  write_u32(out + 16, h.hash_count);
  write_u32(out + 20, h.pair_capacity);
  write_u32(out + 24, h.pair_count);
  for (int a = 0; a < kAutomata; ++a) {
    uint8_t* p = out + 28 + 12 * a;
    write_u32(p, static_cast<uint32_t>(h.automata[a].states));
    write_u32(p + 4, static_cast<uint32_t>(h.automata[a].outputs));
    write_u32(p + 8, static_cast<uint32_t>(h.automata[a].kind));
  }
  uint8_t* p = out + kTablesHeaderBytes;
  const uint64_t n = model->token_count;
  store_words(p, model->split_left, n);
  p += 4 * n;
  store_words(p, model->split_right, n);
  p += 4 * n;
  store_words(p, model->shorter_prefix, n);
  p += 4 * n;
  store_words(p, model->token_hash.slots, uint64_t{h.hash_capacity} * 2);
  p += 8 * uint64_t{h.hash_capacity};
  // The left and right of an empty pair slot carry no meaning and are not
  // initialised in a built model; they are written as 0 so that a file is a
  // function of the vocabulary alone and holds no stray heap contents.
  for (uint32_t i = 0; i < h.pair_capacity; ++i) {
    const PairSlot& slot = model->pair_table.slots[i];
    const bool empty = slot.merged == kNoToken;
    write_u32(p, empty ? 0 : slot.left);
    write_u32(p + 4, empty ? 0 : slot.right);
    write_u32(p + 8, slot.merged);
    p += 12;
  }
  write_automaton(p, model->match_automaton);
  write_automaton(p, model->forward_automaton);
  write_automaton(p, model->reverse_automaton);
}

BpeModel* model_load(const Vocabulary& vocabulary, const uint8_t* image,
                     uint64_t length) {
  if (image == nullptr || length < kTablesHeaderBytes) return nullptr;
  const Header h = read_header(image);
  if (!header_acceptable(h, vocabulary.token_count, length)) return nullptr;

  auto* m = static_cast<BpeModel*>(std::calloc(1, sizeof(BpeModel)));
  if (m == nullptr) return nullptr;
  const uint64_t n = h.token_count;
  const uint64_t blob_bytes = vocabulary.starts[n];
  m->token_count = h.token_count;
  m->hash_factor = h.hash_factor;
  m->token_bytes = static_cast<uint8_t*>(allocate(blob_bytes));
  m->token_starts = static_cast<uint32_t*>(allocate((n + 1) * 4));
  m->split_left = static_cast<uint32_t*>(allocate(n * 4));
  m->split_right = static_cast<uint32_t*>(allocate(n * 4));
  m->shorter_prefix = static_cast<int32_t*>(allocate(n * 4));
  m->token_hash.slots = static_cast<TokenSlot*>(allocate(uint64_t{h.hash_capacity} * 8));
  m->pair_table.slots = static_cast<PairSlot*>(allocate(uint64_t{h.pair_capacity} * 12));
  if (m->token_bytes == nullptr || m->token_starts == nullptr ||
      m->split_left == nullptr || m->split_right == nullptr ||
      m->shorter_prefix == nullptr || m->token_hash.slots == nullptr ||
      m->pair_table.slots == nullptr) {
    model_release(m);
    return nullptr;
  }
  std::memcpy(m->token_bytes, vocabulary.blob, blob_bytes);
  std::memcpy(m->token_starts, vocabulary.starts, (n + 1) * 4);

  const uint8_t* p = image + kTablesHeaderBytes;
  load_words(m->split_left, p, n);
  p += 4 * n;
  load_words(m->split_right, p, n);
  p += 4 * n;
  load_words(m->shorter_prefix, p, n);
  p += 4 * n;
  m->token_hash.capacity = h.hash_capacity;
  m->token_hash.count = h.hash_count;
  load_words(m->token_hash.slots, p, uint64_t{h.hash_capacity} * 2);
  p += 8 * uint64_t{h.hash_capacity};
  m->pair_table.capacity = h.pair_capacity;
  m->pair_table.count = h.pair_count;
  load_words(m->pair_table.slots, p, uint64_t{h.pair_capacity} * 3);
  p += 12 * uint64_t{h.pair_capacity};
  m->match_automaton = load_automaton(p, h.automata[0]);
  m->forward_automaton = m->match_automaton ? load_automaton(p, h.automata[1]) : nullptr;
  m->reverse_automaton = m->forward_automaton ? load_automaton(p, h.automata[2]) : nullptr;
  if (m->reverse_automaton == nullptr || !model_check(m)) {
    model_release(m);
    return nullptr;
  }
  model_derive(m);
  return m;
}

}  // namespace quillon
