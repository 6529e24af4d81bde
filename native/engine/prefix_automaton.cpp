#include "engine/prefix_automaton.h"

#include <cstdlib>
#include <cstring>

namespace quillon {
namespace {

constexpr int32_t kInitialTrieNodes = 4096;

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

// The double array of the trie: base, check (-1: free) and the slot of each
// node, breadth first from the root at slot 0.
struct DoubleArray {
  int32_t* base;
  int32_t* check;
  int32_t* slot;  // trie node -> array slot
  int32_t size;
};

bool place(const BuildTrie* trie, DoubleArray* d) {
  const int32_t n = trie->node_count;
  const TrieNode* nodes = trie->nodes;
  d->size = 2 * n < 512 ? 512 : 2 * n;
  d->base = static_cast<int32_t*>(calloc(d->size, sizeof(int32_t)));
  d->check = static_cast<int32_t*>(malloc(d->size * sizeof(int32_t)));
  d->slot = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  int32_t* queue = static_cast<int32_t*>(malloc(n * sizeof(int32_t)));
  FreeSlots free_slots{nullptr, 0};
  bool ok = d->base != nullptr && d->check != nullptr && d->slot != nullptr &&
            queue != nullptr && free_slots_grow(&free_slots, d->size);
  if (ok) {
    memset(d->check, 0xFF, d->size * sizeof(int32_t));
    for (int32_t i = 0; i < n; ++i) d->slot[i] = -1;
    d->slot[0] = 0;
    d->check[0] = 0;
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
      if (r + 256 > d->size) {
        // Growing for every offset tried on the way gives this same size.
        int32_t size = d->size;
        while (size < r + 256) size *= 2;
        if (!grow_double_array(&d->base, &d->check, d->size, size) ||
            !free_slots_grow(&free_slots, size)) {
          ok = false;
          break;
        }
        d->size = size;
      }
      d->base[d->slot[u]] = r;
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
  if (status == Status::kOk && static_cast<uint32_t>(d.size) > kMaxWalkSlots) {
    status = Status::kBadInput;
  }
  int32_t* token = nullptr;
  if (status == Status::kOk) {
    token = static_cast<int32_t*>(malloc(static_cast<size_t>(d.size) * sizeof(int32_t)));
    if (token == nullptr) status = Status::kNoMemory;
  }
  uint64_t* slots = nullptr;
  if (status == Status::kOk) {
    slots = static_cast<uint64_t*>(malloc(static_cast<size_t>(d.size) * sizeof(uint64_t)));
    if (slots == nullptr) status = Status::kNoMemory;
  }
  if (status == Status::kOk) {
    for (int32_t s = 0; s < d.size; ++s) token[s] = -1;
    for (int32_t u = 0; u < trie->node_count; ++u) token[d.slot[u]] = trie->nodes[u].token;
    for (int32_t s = 0; s < d.size; ++s) {
      if (d.check[s] == -1) {
        slots[s] = 0;
        continue;
      }
      // Bases keep base + 255 inside the array, so they fit as the size does.
      slots[s] = static_cast<uint64_t>(d.check[s] + 1) |
                 static_cast<uint64_t>(d.base[s]) << kWalkFieldBits |
                 static_cast<uint64_t>(token[s] + 1) << kWalkTokenShift;
    }
    *out_slots = slots;
    *out_size = static_cast<uint32_t>(d.size);
  }
  free(token);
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
  uint64_t s = 0;
  uint64_t slot = walk[0];
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t t = ((slot >> kWalkFieldBits) & kWalkFieldMask) + bytes[i];
    const uint64_t next = walk[t];
    if ((next & kWalkFieldMask) != s + 1) return kNoToken;
    s = t;
    slot = next;
  }
  return length == 0 ? kNoToken : static_cast<uint32_t>((slot >> kWalkTokenShift) - 1);
}

}  // namespace quillon
