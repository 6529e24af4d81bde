// quillon.bpe.from_merges: a Tokenizer over a vocabulary and a list of merges
// in priority order, encoding each piece as Hugging Face's BPE model does.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/pair_merges.h"
#include "module/objects.h"
#include "module/run_time_encoding.h"
#include "pretokenize/regex_split.h"

namespace quillon {

const char kFromMergesDoc[] =
    "from_merges(name, pat_str, vocab, merges, *, ignore_merges=False, keep_gaps=False,\n"
    "            unit='byte', unk_id=None, fuse_unk=False, byte_fallback=False)\n--\n\n"
    "A Tokenizer over `vocab` (token bytes -> id; ids need not be dense, and any byte\n"
    "may lack a token) and `merges` (pairs of tokens, in priority order) that cuts\n"
    "text into pieces with the regular expression `pat_str` (None: each text is one\n"
    "piece; keep_gaps: the text between two matches is a piece too) and encodes each\n"
    "piece as the BPE model of Hugging Face's tokenizers encodes a word: it starts as\n"
    "its units (unit 'byte': its bytes; 'char': its UTF-8 characters), each the token\n"
    "of its bytes; a unit with no token becomes, with byte_fallback, the tokens\n"
    "b'<0xXX>' of its bytes, else unk_id (a run of them one unk_id when fuse_unk), or\n"
    "nothing when unk_id is None; then the adjacent pair listed first in `merges` is\n"
    "merged, leftmost first, again and again; pairs that are not listed never merge.\n"
    "With ignore_merges a piece that is a token is that token. Decoding gives each\n"
    "token's bytes (with byte_fallback, b'<0xXX>' gives the byte XX).\n"
    "Raises ValueError naming the first fault of a table it cannot serve, or a pattern\n"
    "it cannot run.\n\n"
    ">>> from quillon import bpe\n"
    ">>> vocab = {b\"a\": 0, b\"b\": 1, b\"c\": 2, b\"ab\": 3, b\"bc\": 4, b\"abc\": 5}\n"
    ">>> tiny = bpe.from_merges(\"tiny\", r\"\\w+\", vocab, [(b\"b\", b\"c\"), (b\"a\", b\"b\")])\n"
    ">>> tiny.encode(\"abc ab\")\n"
    "[0, 4, 3]\n";

namespace {

// The id of a token of a merge; -1 with ValueError set.
long long merge_part_id(PyObject* vocab, PyObject* part, Py_ssize_t index) {
  if (!PyBytes_Check(part)) {
    PyErr_Format(PyExc_ValueError, "merges[%zd]: %R is a %s, not bytes", index, part,
                 Py_TYPE(part)->tp_name);
    return -1;
  }
  PyObject* id = PyDict_GetItemWithError(vocab, part);
  if (id == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_ValueError, "merges[%zd]: %R is not in vocab", index, part);
    }
    return -1;
  }
  PyObject* number = PyNumber_Index(id);
  if (number == nullptr) return -1;
  const long long value = PyLong_AsLongLong(number);
  Py_DECREF(number);
  return value;
}

// The ids of the merges' pairs, two per merge, in a heap array; null with an
// exception set.
uint32_t* read_merges(PyObject* vocab, PyObject* merges, uint64_t* count) {
  PyObject* list = PySequence_Fast(merges, "merges must be a sequence of pairs of bytes");
  if (list == nullptr) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(list);
  auto* ids = static_cast<uint32_t*>(malloc((static_cast<size_t>(n) + 1) * 2 * sizeof(uint32_t)));
  bool ok = ids != nullptr;
  if (!ok) PyErr_NoMemory();
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(list, i);
    if (!PyTuple_Check(item) && !PyList_Check(item)) {
      PyErr_Format(PyExc_ValueError, "merges[%zd]: %R is not a pair of bytes", i, item);
      ok = false;
      break;
    }
    PyObject* pair = PySequence_Fast(item, "a pair");
    if (pair == nullptr) {
      ok = false;
      break;
    }
    if (PySequence_Fast_GET_SIZE(pair) != 2) {
      PyErr_Format(PyExc_ValueError, "merges[%zd]: %R is not a pair of bytes", i, item);
      ok = false;
    }
    for (int side = 0; ok && side < 2; ++side) {
      const long long id = merge_part_id(vocab, PySequence_Fast_GET_ITEM(pair, side), i);
      ok = id >= 0;
      if (ok) ids[2 * i + side] = static_cast<uint32_t>(id);
    }
    Py_DECREF(pair);
  }
  Py_DECREF(list);
  if (!ok) {
    free(ids);
    return nullptr;
  }
  *count = static_cast<uint64_t>(n);
  return ids;
}

// The bytes each id decodes to: its token's, but b"<0xXX>" the byte XX with
// byte fallback. Into *blob and *starts (heap arrays); false on exhausted
// memory.
bool decode_layout(const RankLayout& layout, bool byte_fallback, uint8_t** blob,
                   uint32_t** starts) {
  const uint32_t n = layout.id_count;
  *blob = static_cast<uint8_t*>(malloc(uint64_t{layout.starts[n]} + 1));
  *starts = static_cast<uint32_t*>(malloc((uint64_t{n} + 1) * sizeof(uint32_t)));
  if (*blob == nullptr || *starts == nullptr) {
    free(*blob);
    free(*starts);
    return false;
  }
  uint32_t at = 0;
  for (uint32_t id = 0; id < n; ++id) {
    (*starts)[id] = at;
    const uint8_t* bytes = layout.blob + layout.starts[id];
    const uint32_t length = layout.starts[id + 1] - layout.starts[id];
    unsigned value = 0;
    char upper[8];
    if (byte_fallback && length == 6 && sscanf(reinterpret_cast<const char*>(bytes),
                                               "<0x%2X>", &value) == 1) {
      snprintf(upper, sizeof upper, "<0x%02X>", value);
      if (memcmp(upper, bytes, 6) == 0) {
        (*blob)[at++] = static_cast<uint8_t>(value);
        continue;
      }
    }
    if (length != 0) memcpy(*blob + at, bytes, length);
    at += length;
  }
  (*starts)[n] = at;
  return true;
}

// Names merge `index` as the message of a refused pair.
void refuse_merge(PyObject* merges, uint64_t index) {
  PyObject* item = PySequence_GetItem(merges, static_cast<Py_ssize_t>(index));
  if (item == nullptr) return;
  PyErr_Format(PyExc_ValueError,
               "merges[%llu]: %R joins into no token of vocab (the two tokens' bytes together "
               "must be a token)",
               static_cast<unsigned long long>(index), item);
  Py_DECREF(item);
}

// Each byte's value, for a token of one byte.
constexpr std::array<uint8_t, 256> kByteValues = [] {
  std::array<uint8_t, 256> values{};
  for (int b = 0; b < 256; ++b) values[b] = static_cast<uint8_t>(b);
  return values;
}();

// The order of a token in the rank table: single bytes first (by id), then
// the tokens merges make (by the priority of the merge that makes them of
// their own bytes), then, with ignore_merges, the others (by id).
struct RankOrder {
  uint64_t key;
  uint32_t id;
};

// The rank model over the merges' tokens by merge order, and the map of its
// ids to the vocabulary's, into *fast when it gives the ids the merges give
// (else *fast stays zero). False on exhausted memory.
bool build_fast_ranks(BpeModel* merges_model, const RankLayout& layout, bool ignore_merges,
                      FastRanks* fast) {
  *fast = FastRanks{};
  const PairMerges* merges = merges_model->pair_merges;
  const uint32_t n = layout.id_count;
  auto* own_priority = static_cast<uint32_t*>(malloc((uint64_t{n} + 1) * sizeof(uint32_t)));
  auto* order = static_cast<RankOrder*>(malloc((uint64_t{n} + 256) * sizeof(RankOrder)));
  auto* entries = static_cast<RankEntry*>(malloc((uint64_t{n} + 256) * sizeof(RankEntry)));
  bool ok = own_priority != nullptr && order != nullptr && entries != nullptr;
  RankLayout ranked{};
  uint32_t count = 0;
  bool has_byte[256] = {};
  for (int b = 0; b < 256; ++b) {
    has_byte[b] = pair_merges_byte_token(merges, static_cast<uint8_t>(b)) != kNoToken;
  }
  if (ok) {
    for (uint32_t id = 0; id < n; ++id) {
      const uint32_t length = layout.starts[id + 1] - layout.starts[id];
      const uint8_t* bytes = layout.blob + layout.starts[id];
      bool whole = length > 0;
      for (uint32_t i = 0; whole && i < length; ++i) whole = has_byte[bytes[i]];
      own_priority[id] = whole ? pair_merges_own_priority(merges, bytes, length) : kNoToken;
      if (!whole) continue;  // a hole, or a token only a whole piece with such a byte makes
      uint64_t key;
      if (length == 1) {
        key = id;
      } else if (own_priority[id] != kNoToken) {
        key = uint64_t{1} << 40 | own_priority[id];
      } else if (ignore_merges) {
        key = uint64_t{2} << 40 | id;
      } else {
        continue;  // merging never makes it
      }
      order[count++] = RankOrder{key, id};
    }
    std::sort(order, order + count,
              [](const RankOrder& a, const RankOrder& b) { return a.key < b.key; });
    bool same = true;
    for (uint32_t i = 1; same && i < count; ++i) same = order[i - 1].id < order[i].id;
    // Ranks are the vocabulary's ids where those follow merge order, else
    // places in it; the bytes without a token get ranks above all, which
    // no piece reaches (pieces with such bytes are merged by priority).
    uint32_t top = same && count > 0 ? order[count - 1].id + 1 : count;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t id = order[i].id;
      entries[i] = RankEntry{layout.blob + layout.starts[id],
                             layout.starts[id + 1] - layout.starts[id], same ? id : i};
    }
    uint32_t total = count;
    for (int b = 0; b < 256; ++b) {
      if (!has_byte[b]) entries[total++] = RankEntry{&kByteValues[b], 1, top++};
    }
    char message[512];
    bool out_of_memory = false;
    bool built = top <= kMaxTokens &&
                 rank_table_layout(entries, total, &ranked, message, sizeof message,
                                   &out_of_memory) &&
                 rank_model_build(&ranked, &fast->model, message, sizeof message, &out_of_memory);
    ok = !out_of_memory;
    if (built && !same) {
      fast->rank_ids = static_cast<uint32_t*>(malloc(uint64_t{top} * sizeof(uint32_t)));
      ok = fast->rank_ids != nullptr;
      if (ok) {
        for (uint32_t r = 0; r < top; ++r) fast->rank_ids[r] = r < count ? order[r].id : kNoToken;
      }
    }
    BpeModel* model = fast->model.model;
    if (built && ok && !ignore_merges) {
      // Without ignore_merges no piece is a token for being one whole.
      model->whole_tokens = nullptr;
      model->whole_mask = 0;
      model->whole_longest = 0;
    }
    if (built && ok && pair_merges_ranks_agree(merges, model, fast->rank_ids, own_priority)) {
      pair_merges_use_ranks(const_cast<PairMerges*>(merges), model, fast->rank_ids);
    } else {
      rank_model_release(&fast->model);
      free(fast->rank_ids);
      *fast = FastRanks{};
    }
  }
  rank_layout_free(&ranked);
  free(own_priority);
  free(order);
  free(entries);
  return ok;
}

}  // namespace

PyObject* from_merges(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name",   "pat_str", "vocab",    "merges",
                                   "ignore_merges", "keep_gaps", "unit", "unk_id",
                                   "fuse_unk", "byte_fallback", nullptr};
  PyObject* name;
  PyObject* pattern;
  PyObject* vocab;
  PyObject* merges;
  int ignore_merges = 0;
  int keep_gaps = 0;
  const char* unit_name = "byte";
  PyObject* unk = Py_None;
  int fuse_unk = 0;
  int byte_fallback = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UOO!O|$ppsOpp:from_merges",
                                   const_cast<char**>(keywords), &name, &pattern, &PyDict_Type,
                                   &vocab, &merges, &ignore_merges, &keep_gaps, &unit_name, &unk,
                                   &fuse_unk, &byte_fallback)) {
    return nullptr;
  }
  if (pattern != Py_None && !PyUnicode_Check(pattern)) {
    return PyErr_Format(PyExc_TypeError, "pat_str must be str or None, not %.200s",
                        Py_TYPE(pattern)->tp_name);
  }
  MergeUnit unit;
  if (strcmp(unit_name, "byte") == 0) {
    unit = MergeUnit::kByte;
  } else if (strcmp(unit_name, "char") == 0) {
    unit = MergeUnit::kChar;
  } else {
    return PyErr_Format(PyExc_ValueError, "unit: '%s' is neither 'byte' nor 'char'", unit_name);
  }
  if (unk != Py_None && !PyLong_Check(unk)) {
    return PyErr_Format(PyExc_TypeError, "unk_id must be an int or None, not %.200s",
                        Py_TYPE(unk)->tp_name);
  }
  RankLayout layout{};
  if (!run_time_layout(vocab, "vocab", "id", &layout)) return nullptr;
  uint32_t unk_id = kNoToken;
  if (unk != Py_None) {
    const long long id = PyLong_AsLongLong(unk);
    if (id == -1 && PyErr_Occurred()) PyErr_Clear();
    if (id < 0 || id >= layout.id_count || !layout.is_token[id]) {
      rank_layout_free(&layout);
      return PyErr_Format(PyExc_ValueError, "unk_id: %R is the id of no token of vocab", unk);
    }
    unk_id = static_cast<uint32_t>(id);
  }
  uint64_t merge_count = 0;
  uint32_t* merge_ids = read_merges(vocab, merges, &merge_count);
  uint8_t* decode_blob = nullptr;
  uint32_t* decode_starts = nullptr;
  if (merge_ids == nullptr) {
    rank_layout_free(&layout);
    return nullptr;
  }
  if (!decode_layout(layout, byte_fallback != 0, &decode_blob, &decode_starts)) {
    rank_layout_free(&layout);
    free(merge_ids);
    return PyErr_NoMemory();
  }
  const PairMergesSpec spec{layout.blob,  layout.starts, layout.id_count, merge_ids,
                            merge_count,  unit,          unk_id,          fuse_unk != 0,
                            byte_fallback != 0, ignore_merges != 0};
  BpeModel* model = nullptr;
  uint64_t fault = 0;
  Status status;
  // Nothing but the arrays above is read: other threads may run meanwhile.
  FastRanks fast{};
  bool fast_ok = true;
  Py_BEGIN_ALLOW_THREADS
  status = merges_model_build(&spec, decode_blob, decode_starts, &model, &fault);
  if (status == Status::kOk && unit == MergeUnit::kByte) {
    fast_ok = build_fast_ranks(model, layout, ignore_merges != 0, &fast);
  }
  Py_END_ALLOW_THREADS
  rank_layout_free(&layout);
  free(merge_ids);
  free(decode_blob);
  free(decode_starts);
  RankModel owned{};
  owned.model = model;
  if (status == Status::kNoMemory || !fast_ok) {
    rank_model_release(&owned);
    return PyErr_NoMemory();
  }
  if (status != Status::kOk) {
    refuse_merge(merges, fault);
    return nullptr;
  }
  const SplitFn split = run_time_splitter(pattern);
  if (split == nullptr) {
    rank_model_release(&owned);
    rank_model_release(&fast.model);
    free(fast.rank_ids);
    return nullptr;
  }
  return run_time_tokenizer(name, &owned, split, keep_gaps != 0, &fast);
}

}  // namespace quillon
