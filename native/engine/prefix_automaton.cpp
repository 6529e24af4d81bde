#include "engine/prefix_automaton.h"

#include <cstdlib>
#include <cstring>

namespace quillon {
namespace {

constexpr int32_t kInitialTrieNodes = 4096;
constexpr int32_t kInitialOutputs = 1024;

void init_nodes(TrieNode* nodes, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    nodes[i].edges = nullptr;
    nodes[i].edge_count = 0;
    nodes[i].edge_capacity = 0;
    nodes[i].token = -1;
  }
}

// Child of `node` on `byte`, or -1.
int32_t find_edge(const TrieNode& node, uint8_t byte) {
  int32_t lo = 0;
  int32_t hi = node.edge_count;
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    const uint8_t b = node.edges[mid].byte;
    if (b == byte) return node.edges[mid].child;
    if (b > byte) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

// Grows base (new entries 0) and check (new entries -1) to `size` entries.
bool grow_double_array(int32_t** base, int32_t** check, int32_t old_size,
                       int32_t size) {
  int32_t* b = static_cast<int32_t*>(realloc(*base, size * sizeof(int32_t)));
  if (b == nullptr) return false;
  *base = b;
  int32_t* c = static_cast<int32_t*>(realloc(*check, size * sizeof(int32_t)));
  if (c == nullptr) return false;
  *check = c;
  memset(b + old_size, 0, (size - old_size) * sizeof(int32_t));
  memset(c + old_size, 0xFF, (size - old_size) * sizeof(int32_t));
  return true;
}

// Free slots of the double array as a union-find "next free slot" map:
// next[i] leads to the lowest free slot at or above i. Slots are only ever
// taken, never freed, so path halving keeps every lookup near constant time.
// Slots at or above `size` are free (the arrays grow on demand).
struct FreeSlots {
  int32_t* next;  // size + 1 entries; next[size] == size
  int32_t size;
};

int32_t free_slot_at_or_after(FreeSlots* f, int32_t i) {
  if (i >= f->size) return i;
  while (f->next[i] != i) {
    f->next[i] = f->next[f->next[i]];
    i = f->next[i];
  }
  return i;
}

bool free_slots_grow(FreeSlots* f, int32_t size) {
  int32_t* next = static_cast<int32_t*>(
      realloc(f->next, (static_cast<size_t>(size) + 1) * sizeof(int32_t)));
  if (next == nullptr) return false;
  for (int32_t i = f->size + 1; i <= size; ++i) next[i] = i;
  f->next = next;
  f->size = size;
  return true;
}

// The lowest r >= from at which every edge byte c of `node` finds slot r + c
// free: the first-fit offset. Jumping r to the next free slot of a byte that
// collides skips only offsets that cannot fit, so the result is the same as
// trying every r in turn.
int32_t first_fit(FreeSlots* f, const TrieNode& node, int32_t from) {
  int32_t r = from;
  for (;;) {
    bool fits = true;
    for (int32_t e = 0; e < node.edge_count; ++e) {
      const int32_t c = node.edges[e].byte;
      const int32_t slot = free_slot_at_or_after(f, r + c);
      if (slot != r + c) {
        r = slot - c;
        fits = false;
        break;
      }
    }
    if (fits) return r;
  }
}

// A deep copy of `a` with another kind tag.
PrefixAutomaton* automaton_copy(const PrefixAutomaton* a, int32_t kind) {
  PrefixAutomaton* copy =
      static_cast<PrefixAutomaton*>(calloc(1, sizeof(PrefixAutomaton)));
  if (copy == nullptr) return nullptr;
  const size_t n = static_cast<size_t>(a->array_size);
  copy->states = static_cast<AutomatonState*>(malloc(n * sizeof(AutomatonState)));
  copy->outputs = static_cast<MatchOutput*>(
      malloc(static_cast<size_t>(a->output_count) * sizeof(MatchOutput)));
  copy->base = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  copy->check = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  if (copy->states == nullptr || copy->outputs == nullptr ||
      copy->base == nullptr || copy->check == nullptr) {
    automaton_free(copy);
    return nullptr;
  }
  memcpy(copy->states, a->states, n * sizeof(AutomatonState));
  memcpy(copy->outputs, a->outputs, a->output_count * sizeof(MatchOutput));
  memcpy(copy->base, a->base, n * sizeof(int32_t));
  memcpy(copy->check, a->check, n * sizeof(int32_t));
  copy->state_count = a->state_count;
  copy->output_count = a->output_count;
  copy->kind = kind;
  copy->array_size = a->array_size;
  return copy;
}

// The scan of longest_token_at for a byte string that no token prefixes
// (possible only in a vocabulary without all single bytes): leftmost, then
// longest match over the whole string, following failure links.
uint32_t leftmost_longest_scan(const PrefixAutomaton* a, const uint8_t* data,
                               uint64_t len) {
  const int32_t* base = a->base;
  const int32_t* check = a->check;
  const AutomatonState* states = a->states;
  uint32_t result = kNoToken;
  bool found = false;
  uint64_t best_start = 0;
  uint64_t best_end = 0;
  int32_t s = 0;
  for (uint64_t i = 0; i < len; ++i) {
    const uint8_t c = data[i];
    for (;;) {
      const int32_t t = base[s] + c;
      if (check[t] == s) {  // for a childless root: t = 0, which is staying
        s = t;
        break;
      }
      if (s == 0) break;
      s = states[s].fail;
    }
    for (uint32_t o = states[s].output; o != 0; o = a->outputs[o].next) {
      const MatchOutput& out = a->outputs[o];
      const uint64_t start = i + 1 - out.length;
      const uint64_t end = i + 1;
      if (!found || start < best_start ||
          (start == best_start && end > best_end)) {
        found = true;
        result = out.token;
        best_start = start;
        best_end = end;
      }
    }
    if (found && s == 0) return result;
  }
  return result;
}

}  // namespace

BuildTrie* trie_new(int32_t kind) {
  BuildTrie* trie = static_cast<BuildTrie*>(calloc(1, sizeof(BuildTrie)));
  if (trie == nullptr) return nullptr;
  trie->nodes = static_cast<TrieNode*>(malloc(kInitialTrieNodes * sizeof(TrieNode)));
  if (trie->nodes == nullptr) {
    free(trie);
    return nullptr;
  }
  init_nodes(trie->nodes, 0, kInitialTrieNodes);
  trie->node_count = 1;
  trie->node_capacity = kInitialTrieNodes;
  trie->kind = kind;
  return trie;
}

void trie_free(BuildTrie* trie) {
  if (trie == nullptr) return;
  for (int32_t i = 0; i < trie->node_count; ++i) free(trie->nodes[i].edges);
  free(trie->nodes);
  free(trie);
}

int32_t trie_child(BuildTrie* trie, int32_t node, uint8_t byte) {
  TrieNode* n = &trie->nodes[node];
  int32_t lo = 0;
  int32_t hi = n->edge_count;
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    const uint8_t b = n->edges[mid].byte;
    if (b == byte) return n->edges[mid].child;
    if (b > byte) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  if (static_cast<uint32_t>(n->edge_count) == n->edge_capacity) {
    const uint32_t capacity = n->edge_capacity == 0 ? 4 : n->edge_capacity * 2;
    TrieEdge* edges =
        static_cast<TrieEdge*>(realloc(n->edges, capacity * sizeof(TrieEdge)));
    if (edges == nullptr) return -1;
    n->edges = edges;
    n->edge_capacity = capacity;
  }
  if (trie->node_count == trie->node_capacity) {
    if (trie->node_capacity > INT32_MAX / 2) return -1;
    const int32_t capacity = trie->node_capacity * 2;
    TrieNode* nodes = static_cast<TrieNode*>(
        realloc(trie->nodes, static_cast<size_t>(capacity) * sizeof(TrieNode)));
    if (nodes == nullptr) return -1;
    init_nodes(nodes, trie->node_capacity, capacity);
    trie->nodes = nodes;
    trie->node_capacity = capacity;
    n = &trie->nodes[node];  // the node array moved
  }
  const int32_t child = trie->node_count++;
  memmove(n->edges + lo + 1, n->edges + lo,
          (n->edge_count - lo) * sizeof(TrieEdge));
  n->edges[lo].byte = byte;
  n->edges[lo].child = child;
  n->edge_count += 1;
  return child;
}

bool trie_insert(BuildTrie* trie, const uint8_t* bytes, uint32_t length,
                 int32_t token) {
  int32_t node = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = trie->kind == 2 ? bytes[length - 1 - i] : bytes[i];
    node = trie_child(trie, node, b);
    if (node < 0) return false;
  }
  // The first token inserted with these bytes keeps the node.
  if (trie->nodes[node].token == -1) trie->nodes[node].token = token;
  return true;
}

PrefixAutomaton* automaton_build(const BuildTrie* trie, int32_t kind) {
  const int32_t n = trie->node_count;
  const TrieNode* nodes = trie->nodes;
  PrefixAutomaton* a =
      static_cast<PrefixAutomaton*>(calloc(1, sizeof(PrefixAutomaton)));
  int32_t* fail = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
  uint32_t* out = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
  uint32_t* depth = static_cast<uint32_t*>(calloc(n, sizeof(uint32_t)));
  int32_t* queue = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  int32_t* slot = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  int32_t output_room = kInitialOutputs;
  MatchOutput* outputs =
      static_cast<MatchOutput*>(malloc(output_room * sizeof(MatchOutput)));
  int32_t output_count = 1;
  int32_t array_size = 2 * n < 512 ? 512 : 2 * n;
  int32_t* base = static_cast<int32_t*>(calloc(array_size, sizeof(int32_t)));
  int32_t* check = static_cast<int32_t*>(malloc(array_size * sizeof(int32_t)));
  bool ok = a != nullptr && fail != nullptr && out != nullptr &&
            depth != nullptr && queue != nullptr && slot != nullptr &&
            outputs != nullptr && base != nullptr && check != nullptr;

  // Phase 1: failure links and output lists, breadth first.
  if (ok) {
    outputs[0] = MatchOutput{0, 0, 0};
    int32_t head = 0;
    int32_t tail = 0;
    for (int32_t e = 0; e < nodes[0].edge_count; ++e) {
      const int32_t v = nodes[0].edges[e].child;
      fail[v] = 0;
      depth[v] = 1;
      queue[tail++] = v;
    }
    while (ok && head < tail) {
      const int32_t u = queue[head++];
      if (nodes[u].token != -1) {
        if (output_count == output_room) {
          output_room *= 2;
          MatchOutput* grown = static_cast<MatchOutput*>(
              realloc(outputs, output_room * sizeof(MatchOutput)));
          if (grown == nullptr) {
            ok = false;
            break;
          }
          outputs = grown;
        }
        outputs[output_count] = MatchOutput{
            static_cast<uint32_t>(nodes[u].token), depth[u], out[fail[u]]};
        out[u] = output_count++;
      } else {
        out[u] = out[fail[u]];
      }
      for (int32_t e = 0; e < nodes[u].edge_count; ++e) {
        const uint8_t c = nodes[u].edges[e].byte;
        const int32_t v = nodes[u].edges[e].child;
        depth[v] = depth[u] + 1;
        int32_t f = fail[u];
        for (;;) {
          const int32_t w = find_edge(nodes[f], c);
          if (w != -1 && w != v) {
            fail[v] = w;
            break;
          }
          if (f == 0) {
            fail[v] = 0;
            break;
          }
          f = fail[f];
        }
        queue[tail++] = v;
      }
    }
  }

  // Phase 2: first-fit placement of every node's children.
  FreeSlots free_slots{nullptr, 0};
  if (ok) {
    memset(check, 0xFF, array_size * sizeof(int32_t));
    ok = free_slots_grow(&free_slots, array_size);
  }
  if (ok) {
    for (int32_t i = 0; i < n; ++i) slot[i] = -1;
    slot[0] = 0;
    check[0] = 0;
    free_slots.next[0] = 1;
    int32_t first_free = 1;
    int32_t head = 0;
    int32_t tail = 0;
    queue[tail++] = 0;
    while (head < tail) {
      const int32_t u = queue[head++];
      const TrieNode& node = nodes[u];
      if (node.edge_count == 0) continue;
      const int32_t r = first_fit(&free_slots, node, first_free);
      if (r + 256 > array_size) {
        // Growing for every offset tried on the way gives this same size.
        int32_t size = array_size;
        while (size < r + 256) size *= 2;
        if (!grow_double_array(&base, &check, array_size, size) ||
            !free_slots_grow(&free_slots, size)) {
          ok = false;
          break;
        }
        array_size = size;
      }
      base[slot[u]] = r;
      for (int32_t e = 0; e < node.edge_count; ++e) {
        const int32_t t = r + node.edges[e].byte;
        check[t] = slot[u];
        free_slots.next[t] = t + 1;
        slot[node.edges[e].child] = t;
        queue[tail++] = node.edges[e].child;
      }
      first_free = free_slot_at_or_after(&free_slots, first_free);
    }
  }
  free(free_slots.next);

  AutomatonState* states = nullptr;
  if (ok) {
    states = static_cast<AutomatonState*>(
        malloc(static_cast<size_t>(array_size) * sizeof(AutomatonState)));
    ok = states != nullptr;
  }
  if (ok) {
    for (int32_t i = 0; i < array_size; ++i) states[i] = AutomatonState{0, 0, -1, 0};
    for (int32_t u = 0; u < n; ++u) {
      states[slot[u]] =
          AutomatonState{slot[fail[u]], out[u], nodes[u].token, depth[u]};
    }
  }

  free(fail);
  free(out);
  free(depth);
  free(queue);
  free(slot);
  if (!ok) {
    free(outputs);
    free(base);
    free(check);
    free(states);
    free(a);
    return nullptr;
  }
  a->states = states;
  a->state_count = array_size;
  a->outputs = outputs;
  a->output_count = output_count;
  a->kind = kind;
  a->base = base;
  a->check = check;
  a->array_size = array_size;
  return a;
}

void automaton_free(PrefixAutomaton* automaton) {
  if (automaton == nullptr) return;
  free(automaton->states);
  free(automaton->outputs);
  free(automaton->base);
  free(automaton->check);
  free(automaton);
}

bool automaton_stage_build(BpeModel* model) {
  // One trie at a time keeps the peak memory low; the tries do not depend on
  // each other. The forward automaton is the match automaton under another
  // tag, so it is copied instead of being built a second time.
  for (int32_t kind = 1; kind <= 2; ++kind) {
    BuildTrie* trie = trie_new(kind);
    bool ok = trie != nullptr;
    for (uint32_t t = 0; ok && t < model->token_count; ++t) {
      ok = trie_insert(trie, token_data(model, t), token_len(model, t),
                       static_cast<int32_t>(t));
    }
    if (ok && kind == 1) {
      model->match_automaton = automaton_build(trie, 0);
      ok = model->match_automaton != nullptr;
      if (ok) {
        model->forward_automaton = automaton_copy(model->match_automaton, 1);
        ok = model->forward_automaton != nullptr;
      }
    } else if (ok) {
      model->reverse_automaton = automaton_build(trie, 2);
      ok = model->reverse_automaton != nullptr;
    }
    trie_free(trie);
    if (!ok) return false;
  }
  return true;
}

void automaton_walk_build(BpeModel* model) {
  const PrefixAutomaton* a = model->match_automaton;
  constexpr int64_t kField = int64_t{1} << 21;
  if (a == nullptr || a->array_size <= 0 || a->array_size >= kField - 1 ||
      model->token_count >= (uint32_t{1} << 22) - 1) {
    return;
  }
  const int32_t size = a->array_size;
  uint64_t* slots = static_cast<uint64_t*>(malloc(static_cast<size_t>(size) * 8));
  if (slots == nullptr) return;
  for (int32_t s = 0; s < size; ++s) {
    const int32_t check = a->check[s];
    if (check == -1) {
      slots[s] = 0;
      continue;
    }
    const int32_t base = a->base[s];
    if (base < 0 || base >= kField) {
      free(slots);
      return;
    }
    const uint64_t token = static_cast<uint64_t>(a->states[s].token + 1);
    slots[s] = static_cast<uint64_t>(check + 1) |
               static_cast<uint64_t>(base) << 21 | token << 42;
  }
  model->match_walk.slots = slots;
}

uint32_t longest_token_at(const BpeModel* model, const uint8_t* data,
                          uint64_t len) {
  const PrefixAutomaton* a = model->match_automaton;
  const int32_t* base = a->base;
  // The leftmost match starts at 0 whenever some token prefixes the string,
  // and then the longest one is the deepest token on the trie path from the
  // root: the failure links never lead back to a match starting at 0, and no
  // token is longer than kMaxTokenBytes. A root without children (no tokens)
  // would take slot 0 for a transition, so it walks nothing.
  const uint64_t n =
      base[0] == 0 ? 0 : (len < kMaxTokenBytes ? len : kMaxTokenBytes);
  int32_t best = -1;
  if (const uint64_t* walk = model->match_walk.slots) {
    // The same walk over the packed slots: one load a byte.
    constexpr uint64_t kMask = (uint64_t{1} << 21) - 1;
    uint64_t s = 0;
    uint64_t slot = walk[0];
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t t = ((slot >> 21) & kMask) + data[i];
      const uint64_t next = walk[t];
      if ((next & kMask) != s + 1) break;
      s = t;
      slot = next;
      if ((next >> 42) != 0) best = static_cast<int32_t>((next >> 42) - 1);
    }
  } else {
    const int32_t* check = a->check;
    const AutomatonState* states = a->states;
    int32_t s = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const int32_t t = base[s] + data[i];
      if (check[t] != s) break;
      s = t;
      const int32_t token = states[s].token;
      if (token >= 0) best = token;
    }
  }
  if (best >= 0 || len == 0) return static_cast<uint32_t>(best);
  return leftmost_longest_scan(a, data, len);
}

}  // namespace quillon
