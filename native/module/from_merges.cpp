// quillon.bpe.from_merges: a Tokenizer over a vocabulary and a list of merges
// in priority order, encoding each piece as Hugging Face's BPE model does.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encodings/merge_ranks.h"
#include "engine/pair_merges.h"
#include "module/objects.h"
#include "module/run_time_encoding.h"

namespace quillon {

// The text up to the "--" line has the form from which CPython takes __text_signature__, so its
// names and defaults have to match the keyword list and the initial values in from_merges. In the
// example, "abc" starts as ids 0, 1, 2; the pair (b, c) is listed first and gives 0, 4; the pair
// now left, "a" with "bc", is not listed, so merging stops there although b"abc" is token 5. With
// ignore_merges the same piece would be 5.
const char kFromMergesDoc[] =
    "from_merges(name, pat_str, vocab, merges, *, ignore_merges=False, keep_gaps=False,\n"
    "            unit='byte', unk_id=None, fuse_unk=False, byte_fallback=False)\n--\n\n"
    "A Tokenizer over `vocab` (token bytes -> id; ids need not be dense, and any byte\n"
    "may lack a token) and `merges` (pairs of tokens, as bytes or ids, in priority\n"
    "order) that cuts text into pieces with the regular expression `pat_str` (None:\n"
    "each text is one piece; keep_gaps: the text between two matches is a piece too)\n"
    "and encodes each piece as the BPE model of Hugging Face's tokenizers encodes a\n"
    "word: it starts as\n"
    "its units (unit 'byte': its bytes; 'char': its UTF-8 characters), each the token\n"
    "of its bytes; a unit with no token becomes, with byte_fallback, the tokens\n"
    "b'<0xXX>' of its bytes, else unk_id (a run of them one unk_id when fuse_unk;\n"
    "it need not be in vocab), or nothing when unk_id is None; then the adjacent\n"
    "pair listed first in `merges` is merged, leftmost first, again and again; pairs\n"
    "that are not listed never merge. With ignore_merges a piece that is a token is\n"
    "that token. Decoding gives each token's bytes (with byte_fallback, b'<0xXX>'\n"
    "gives the byte XX).\n"
    "Raises ValueError naming the first fault of a table it cannot serve, or a pattern\n"
    "it cannot run.\n\n"
    ">>> from quillon import bpe\n"
    ">>> vocab = {b\"a\": 0, b\"b\": 1, b\"c\": 2, b\"ab\": 3, b\"bc\": 4, b\"abc\": 5}\n"
    ">>> tiny = bpe.from_merges(\"tiny\", r\"\\w+\", vocab, [(b\"b\", b\"c\"), (b\"a\", b\"b\")])\n"
    ">>> tiny.encode(\"abc ab\")\n"
    "[0, 4, 3]\n";

namespace {

// The id of a token of a merge, given as its bytes or as its id; -1 with
// ValueError set.
long long merge_part_id(PyObject* vocab, const RankLayout& layout, PyObject* part,
                        Py_ssize_t index) {
  if (PyLong_Check(part)) {
    const long long id = PyLong_AsLongLong(part);
    // An int too big for long long yields -1 with OverflowError set. Dropping that error lets -1
    // fail the range test below, so the caller gets a ValueError that names the merge.
    if (id == -1 && PyErr_Occurred()) PyErr_Clear();
    // The bounds are tested first because is_token is indexed by id. Since ids need not be dense,
    // an id within the range can still be a gap, and is refused as well.
    if (id < 0 || id >= layout.id_count || !layout.is_token[id]) {
      PyErr_Format(PyExc_ValueError, "merges[%zd]: %R is the id of no token of vocab", index,
                   part);
      return -1;
    }
    return id;
  }
  if (!PyBytes_Check(part)) {
    PyErr_Format(PyExc_ValueError, "merges[%zd]: %R is a %s, not bytes or an int", index, part,
                 Py_TYPE(part)->tp_name);
    return -1;
  }
  // The reference is borrowed. A null result has two meanings, told apart by PyErr_Occurred: the
  // key is absent, or the lookup itself raised, in which case that exception is kept.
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
uint32_t* read_merges(PyObject* vocab, const RankLayout& layout, PyObject* merges,
                      uint64_t* count) {
  // Gives back a list or tuple as it is and copies another iterable into a new list. The items
  // read below are borrowed from it, so it is held until the loop ends.
  PyObject* list = PySequence_Fast(merges, "merges must be a sequence of pairs of tokens");
  if (list == nullptr) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(list);
  // Merge i takes slots 2i and 2i + 1. The extra pair keeps the request above zero bytes, so a
  // null result means exhausted memory even when `merges` is empty; three merges ask for 4 * 2 * 4
  // = 32 bytes.
  auto* ids = static_cast<uint32_t*>(malloc((static_cast<size_t>(n) + 1) * 2 * sizeof(uint32_t)));
  bool ok = ids != nullptr;
  if (!ok) PyErr_NoMemory();
  for (Py_ssize_t i = 0; ok && i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(list, i);
    // Only tuples and lists count as pairs. A bytes object such as b"ab" is also a sequence of two
    // items, and would otherwise be read as the ids 97 and 98.
    if (!PyTuple_Check(item) && !PyList_Check(item)) {
      PyErr_Format(PyExc_ValueError, "merges[%zd]: %R is not a pair of tokens", i, item);
      ok = false;
      break;
    }
    PyObject* pair = PySequence_Fast(item, "a pair");
    if (pair == nullptr) {
      ok = false;
      break;
    }
    if (PySequence_Fast_GET_SIZE(pair) != 2) {
      PyErr_Format(PyExc_ValueError, "merges[%zd]: %R is not a pair of tokens", i, item);
      ok = false;
    }
    // The first side that fails ends both loops with its exception set; `pair` is still released
    // below.
    for (int side = 0; ok && side < 2; ++side) {
      const long long id =
          merge_part_id(vocab, layout, PySequence_Fast_GET_ITEM(pair, side), i);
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
  // The vocabulary's own byte count is enough room for the blob, since a token either keeps its
  // length or shrinks from six bytes to one. With byte fallback, the tokens "a", "<0x0A>", "bc"
  // give the starts 0, 1, 2, 4.
  const uint32_t n = layout.id_count;
  *blob = static_cast<uint8_t*>(malloc(uint64_t{layout.starts[n]} + 1));
  *starts = static_cast<uint32_t*>(malloc((uint64_t{n} + 1) * sizeof(uint32_t)));
  if (*blob == nullptr || *starts == nullptr) {
    // One of the two may have been allocated, and free accepts null for the other.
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
    // sscanf is looser than the token's form: it takes lower-case digits, and returns 1 even if
    // the closing ">" does not match. The value is therefore printed back and compared, so
    // "<0x0A>" becomes the byte 10 while "<0x0a>" stays six literal bytes.
    if (byte_fallback && length == 6 && sscanf(reinterpret_cast<const char*>(bytes),
                                               "<0x%2X>", &value) == 1) {
      snprintf(upper, sizeof upper, "<0x%02X>", value);
      if (memcmp(upper, bytes, 6) == 0) {
        (*blob)[at++] = static_cast<uint8_t>(value);
        continue;
      }
    }
    // An id without bytes adds nothing, so its start equals the next id's start and it decodes to
    // nothing.
    if (length != 0) memcpy(*blob + at, bytes, length);
    at += length;
  }
  (*starts)[n] = at;
  return true;
}

// Names merge `index` as the message of a refused pair.
void refuse_merge(PyObject* merges, uint64_t index) {
  // This is a new reference, unlike the borrowed items in read_merges. If fetching it fails, that
  // exception is already set and stands as the error.
  PyObject* item = PySequence_GetItem(merges, static_cast<Py_ssize_t>(index));
  if (item == nullptr) return;
  PyErr_Format(PyExc_ValueError,
               "merges[%llu]: %R joins into no token of vocab (the two tokens' bytes together "
               "must be a token)",
               static_cast<unsigned long long>(index), item);
  Py_DECREF(item);
}

}  // namespace

// Works in stages: the arguments are checked, the Python objects are turned into plain arrays, the
// model is built from those arrays, and the pattern is prepared last. Each stage that fails frees
// what the earlier ones acquired.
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
  // "$" makes everything after `merges` keyword-only, and "O!" admits only a dict as `vocab`,
  // which the dict lookup in merge_part_id relies on. The references are borrowed from the call's
  // arguments.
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
  // The type is checked before the layout exists, so this return has nothing to free; the range is
  // checked after it.
  if (unk != Py_None && !PyLong_Check(unk)) {
    return PyErr_Format(PyExc_TypeError, "unk_id must be an int or None, not %.200s",
                        Py_TYPE(unk)->tp_name);
  }
  RankLayout layout{};
  if (!run_time_layout(vocab, "vocab", "id", &layout)) return nullptr;
  // kNoToken stands for unk_id=None, where a unit without a token yields nothing.
  uint32_t unk_id = kNoToken;
  if (unk != Py_None) {
    const long long id = PyLong_AsLongLong(unk);
    if (id == -1 && PyErr_Occurred()) PyErr_Clear();
    // The unknown token may lie outside vocab (a ByteLevel file's "<unk>"
    // has no raw bytes): it is given as it is, and decodes to nothing.
    if (id < 0 || static_cast<uint64_t>(id) > kMaxRank) {
      rank_layout_free(&layout);
      return PyErr_Format(PyExc_ValueError, "unk_id: %R is not an id from 0 to %llu", unk,
                          static_cast<unsigned long long>(kMaxRank));
    }
    unk_id = static_cast<uint32_t>(id);
  }
  uint64_t merge_count = 0;
  // Reading the merges needs the interpreter lock because it handles Python objects, so it has to
  // finish before the lock is given up below.
  uint32_t* merge_ids = read_merges(vocab, layout, merges, &merge_count);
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
  // The input only points into the arrays, so they must outlive the build. They are freed right
  // after it, so a finished model must not refer to them.
  const PairMergesInput input{layout.blob,  layout.starts, layout.id_count, merge_ids,
                            merge_count,  unit,          unk_id,          fuse_unk != 0,
                            byte_fallback != 0, ignore_merges != 0};
  BpeModel* model = nullptr;
  uint64_t fault = 0;
  Status status;
  // Nothing but the arrays above is read: other threads may run meanwhile.
  MergeRanks fast{};
  bool fast_ok = true;
  Py_BEGIN_ALLOW_THREADS
  status = merges_model_build(&input, decode_blob, decode_starts, &model, &fault);
  // The second structure is built only for byte units and only from a finished model. For 'char',
  // `fast` stays zeroed and `fast_ok` stays true. Failure is kept in a flag because no Python
  // exception may be set without the interpreter lock.
  if (status == Status::kOk && unit == MergeUnit::kByte) {
    fast_ok = merge_ranks_build(model, layout, &fast);
  }
  Py_END_ALLOW_THREADS
  rank_layout_free(&layout);
  free(merge_ids);
  free(decode_blob);
  free(decode_starts);
  // Wraps the bare model so that rank_model_release can free it on the error paths.
  RankModel owned{};
  owned.model = model;
  if (status == Status::kNoMemory || !fast_ok) {
    rank_model_release(&owned);
    return PyErr_NoMemory();
  }
  if (status != Status::kOk) {
    // `fault` is the position of the refused pair in `merges`, which the message shows with the
    // pair itself.
    refuse_merge(merges, fault);
    return nullptr;
  }
  Splitter splitter{};
  // The pattern is looked at only after the tables have passed, so a call with both a refused
  // merge and a bad pattern reports the merge.
  if (!run_time_splitter(pattern, &splitter)) {
    rank_model_release(&owned);
    merge_ranks_release(&fast);
    return nullptr;
  }
  // Hands over the model, the splitter and `fast`; nothing is released here afterwards.
  return run_time_tokenizer(name, &owned, &splitter, keep_gaps != 0, &fast);
}

}  // namespace quillon
