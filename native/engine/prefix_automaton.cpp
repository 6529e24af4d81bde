#include "engine/prefix_automaton.h"

#include <cstdlib>
#include <cstring>

namespace quillon {
namespace {

constexpr int32_t kInitialTrieNodes = 4096;
// Children of a node that may go into the holes among placed slots.
constexpr int32_t kFewChildren = 8;
// Offsets a placement may try before later ones start past it.
constexpr int32_t kMaxTries = 16;

void init_nodes(TrieNode* nodes, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i) {
    nodes[i].edges = nullptr;
    nodes[i].edge_count = 0;
    nodes[i].edge_capacity = 0;
    nodes[i].token = -1;
  }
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
// free (`slots`) and that no node has for base yet (`bases`, the same map
// over base values): the first-fit offset. Jumping r to the next free slot
// of a byte that collides, or to the next unused base, skips only offsets
// that cannot do, so the result is the same as trying every r in turn.
// *tries: the offsets tried.
int32_t first_fit(FreeSlots* slots, FreeSlots* bases, const TrieNode& node, int32_t from,
                  int32_t* tries) {
  int32_t r = from;
  for (*tries = 1;; *tries += 1) {
    r = free_slot_at_or_after(bases, r);
    bool fits = true;
    for (int32_t e = 0; e < node.edge_count; ++e) {
      const int32_t c = node.edges[e].byte;
      const int32_t slot = free_slot_at_or_after(slots, r + c);
      if (slot != r + c) {
        r = slot - c;
        fits = false;
        break;
      }
    }
    if (fits) return r;
  }
}

// The double array of the trie: base, check (-1: free) and the slot of each
// node, breadth first from the root at slot 0. Nodes without children keep
// base 0 here; walk_build gives them the base of the free slots at the end.
struct DoubleArray {
  int32_t* base;
  int32_t* check;
  int32_t* slot;  // trie node -> array slot
  int32_t size;
  int32_t end;  // above every slot in use and every base + 255
};

bool place(const BuildTrie* trie, DoubleArray* d) {
  const int32_t n = trie->node_count;
  const TrieNode* nodes = trie->nodes;
  d->size = 2 * n < 512 ? 512 : 2 * n;
  d->end = 1;
  d->base = static_cast<int32_t*>(calloc(d->size, sizeof(int32_t)));
  d->check = static_cast<int32_t*>(malloc(d->size * sizeof(int32_t)));
  d->slot = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  int32_t* queue = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  FreeSlots free_slots{nullptr, 0};
  FreeSlots free_bases{nullptr, 0};
  bool ok = d->base != nullptr && d->check != nullptr && d->slot != nullptr &&
            queue != nullptr && free_slots_grow(&free_slots, d->size) &&
            free_slots_grow(&free_bases, d->size);
  if (ok) {
    memset(d->check, 0xFF, d->size * sizeof(int32_t));
    for (int32_t i = 0; i < n; ++i) d->slot[i] = -1;
    d->slot[0] = 0;
    d->check[0] = 0;
    free_slots.next[0] = 1;
    int32_t first_free = 1;
    int32_t floor = 1;  // where searches start at the earliest
    int32_t head = 0;
    int32_t tail = 0;
    queue[tail++] = 0;
    while (head < tail) {
      const int32_t u = queue[head++];
      const TrieNode& node = nodes[u];
      if (node.edge_count == 0) continue;
      int32_t tries = 0;
      int32_t from = first_free > floor ? first_free : floor;
      // A node of many children fits only where slots are still mostly
      // free: beside the highest base so far.
      if (node.edge_count > kFewChildren && d->end - 512 > from) from = d->end - 512;
      const int32_t r = first_fit(&free_slots, &free_bases, node, from, &tries);
      // A search that had to pass many offsets crossed slots that are nearly
      // all taken; later searches start past them, so that the build stays
      // linear in the trie's size (the holes left there cost a few slots).
      if (tries > kMaxTries && r - 256 > floor) floor = r - 256;
      if (r + 256 > d->size) {
        // Growing for every offset tried on the way gives this same size.
        int32_t size = d->size;
        while (size < r + 256) {
          if (size > INT32_MAX / 2) {
            ok = false;
            break;
          }
          size *= 2;
        }
        if (!ok || !grow_double_array(&d->base, &d->check, d->size, size) ||
            !free_slots_grow(&free_slots, size) || !free_slots_grow(&free_bases, size)) {
          ok = false;
          break;
        }
        d->size = size;
      }
      free_bases.next[r] = r + 1;
      d->base[d->slot[u]] = r;
      if (r + 256 > d->end) d->end = r + 256;
      for (int32_t e = 0; e < node.edge_count; ++e) {
        const int32_t t = r + node.edges[e].byte;
        d->check[t] = d->slot[u];
        free_slots.next[t] = t + 1;
        d->slot[node.edges[e].child] = t;
        queue[tail++] = node.edges[e].child;
      }
      first_free = free_slot_at_or_after(&free_slots, first_free);
    }
  }
  free(free_slots.next);
  free(free_bases.next);
  free(queue);
  return ok;
}

// Child of `node` on `byte`, added if absent; -1 when memory runs out.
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

}  // namespace

Status trie_new(BuildTrie** out) {
  BuildTrie* trie = static_cast<BuildTrie*>(calloc(1, sizeof(BuildTrie)));
  if (trie == nullptr) return Status::kNoMemory;
  trie->nodes = static_cast<TrieNode*>(malloc(kInitialTrieNodes * sizeof(TrieNode)));
  if (trie->nodes == nullptr) {
    free(trie);
    return Status::kNoMemory;
  }
  init_nodes(trie->nodes, 0, kInitialTrieNodes);
  trie->node_count = 1;
  trie->node_capacity = kInitialTrieNodes;
  *out = trie;
  return Status::kOk;
}

void trie_free(BuildTrie* trie) {
  if (trie == nullptr) return;
  for (int32_t i = 0; i < trie->node_count; ++i) free(trie->nodes[i].edges);
  free(trie->nodes);
  free(trie);
}

Status trie_insert(BuildTrie* trie, const uint8_t* bytes, uint32_t length,
                   int32_t token) {
  if (length == 0) return Status::kOk;
  int32_t node = 0;
  for (uint32_t i = 0; i < length; ++i) {
    node = trie_child(trie, node, bytes[i]);
    if (node < 0) return Status::kNoMemory;
  }
  if (trie->nodes[node].token != -1) return Status::kBadInput;
  trie->nodes[node].token = token;
  return Status::kOk;
}

Status walk_build(const BuildTrie* trie, uint64_t** out_slots, uint32_t* out_size) {
  DoubleArray d{};
  Status status = place(trie, &d) ? Status::kOk : Status::kNoMemory;
  // The free slots every node without children steps into lie at d.end.
  const uint64_t size = static_cast<uint64_t>(d.end) + 256;
  if (status == Status::kOk && size > kMaxWalkSlots) status = Status::kBadInput;
  uint64_t* slots = nullptr;
  if (status == Status::kOk) {
    slots = static_cast<uint64_t*>(calloc(size, sizeof(uint64_t)));
    if (slots == nullptr) status = Status::kNoMemory;
  }
  if (status == Status::kOk) {
    for (int32_t u = 0; u < trie->node_count; ++u) {
      const TrieNode& node = trie->nodes[u];
      const int32_t s = d.slot[u];
      const uint64_t base = node.edge_count > 0 ? static_cast<uint64_t>(d.base[s]) : d.end;
      // The root has no label: no step leads to it.
      const uint32_t label = u == 0 ? 0 : static_cast<uint32_t>(s - d.base[d.check[s]] + 1);
      slots[s] = walk_slot(label, base, static_cast<uint32_t>(node.token + 1));
    }
    *out_slots = slots;
    *out_size = static_cast<uint32_t>(size);
  }
  free(d.base);
  free(d.check);
  free(d.slot);
  return status;
}

Status walk_build_vocabulary(const uint8_t* blob, const uint32_t* starts,
                             uint32_t token_count, uint64_t** out_slots,
                             uint32_t* out_size) {
  BuildTrie* trie = nullptr;
  Status status = trie_new(&trie);
  for (uint32_t t = 0; status == Status::kOk && t < token_count; ++t) {
    status = trie_insert(trie, blob + starts[t], starts[t + 1] - starts[t],
                         static_cast<int32_t>(t));
  }
  if (status == Status::kOk) status = walk_build(trie, out_slots, out_size);
  trie_free(trie);
  return status;
}

uint32_t token_lookup(const BpeModel* model, const uint8_t* bytes, uint64_t length) {
  const uint64_t* walk = model->match_walk.slots;
  uint64_t slot = walk[0];
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t next = walk[walk_base(slot) + bytes[i]];
    if (walk_label(next) != bytes[i] + 1u) return kNoToken;
    slot = next;
  }
  return length == 0 ? kNoToken : walk_token(slot) - 1;
}

}  // namespace quillon
