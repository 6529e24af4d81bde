// quillon.bpe.from_ranks: a Tokenizer over a rank table and a pattern given at
// run time. The table is checked, laid out and built into a model; the
// pattern is served by a hand-written splitter when it means one of theirs,
// else by the regular-expression engine.
#include <cstdlib>
#include <cstring>

#include "encodings/rank_table.h"
#include "module/objects.h"
#include "pretokenize/pattern_kind.h"
#include "pretokenize/regex_split.h"

namespace quillon {

const char kFromRanksDoc[] =
    "from_ranks(name, pat_str, mergeable_ranks)\n--\n\n"
    "A Tokenizer over `mergeable_ranks` (bytes -> rank; ranks need not be dense) that\n"
    "cuts text into pieces with the regular expression `pat_str`, as\n"
    "tiktoken.Encoding(name, pat_str=..., mergeable_ranks=..., special_tokens={}) does.\n"
    "Raises ValueError naming the first fault of a table it cannot serve, or a pattern\n"
    "it cannot run.\n\n"
    ">>> from quillon import bpe\n"
    ">>> ranks = {bytes([b]): b for b in range(256)} | {b\"ab\": 256, b\"abc\": 257}\n"
    ">>> tiny = bpe.from_ranks(\"tiny\", r\"\\w+| \", ranks)\n"
    ">>> tiny.encode(\"abc ab\")\n"
    "[257, 32, 256]\n";

namespace {

constexpr char kCapsuleName[] = "quillon.bpe.run_time_encoding";

// A run-time encoding. The record is never freed, only what it owns: buffers
// lent across calls tell encodings apart by their handle's address, which
// must therefore never come back for another encoding.
struct RunTimeEncoding {
  EncodingHandle handle;
  RankModel model;  // handle.model, owned
  char* name;       // handle.name, owned
};

void release_encoding(PyObject* capsule) {
  auto* encoding = static_cast<RunTimeEncoding*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (encoding == nullptr) {
    PyErr_Clear();
    return;
  }
  rank_model_release(&encoding->model);
  regex_splitter_release(encoding->handle.split);
  free(encoding->name);
  encoding->handle = EncodingHandle{};
  encoding->name = nullptr;
}

// The entries of the dict, in its order, as far as the first one whose key
// or rank this module cannot take; that fault is then set as a pending
// ValueError and *fault_at is its index (else the entry count).
RankEntry* read_entries(PyObject* ranks, Py_ssize_t* fault_at) {
  const Py_ssize_t n = PyDict_GET_SIZE(ranks);
  auto* entries = static_cast<RankEntry*>(malloc((static_cast<size_t>(n) + 1) * sizeof(RankEntry)));
  if (entries == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  Py_ssize_t at = 0;
  Py_ssize_t i = 0;
  PyObject* key;
  PyObject* value;
  while (i < n && PyDict_Next(ranks, &at, &key, &value)) {
    if (!PyBytes_Check(key)) {
      PyErr_Format(PyExc_ValueError, "mergeable_ranks: key %R is a %s, not bytes", key,
                   Py_TYPE(key)->tp_name);
      break;
    }
    if (!PyLong_Check(value)) {
      PyErr_Format(PyExc_ValueError, "mergeable_ranks: the rank of %R is a %s, not an int", key,
                   Py_TYPE(value)->tp_name);
      break;
    }
    int overflow = 0;
    const long long rank = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (rank == -1 && PyErr_Occurred()) break;
    if (overflow > 0) {
      PyErr_Format(PyExc_ValueError,
                   "mergeable_ranks: the rank of %R is %R; ranks must be at most %llu", key, value,
                   static_cast<unsigned long long>(kMaxRank));
      break;
    }
    if (overflow < 0 || rank < 0) {
      PyErr_Format(PyExc_ValueError, "mergeable_ranks: the rank of %R is negative (%R)", key,
                   value);
      break;
    }
    entries[i].bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(key));
    entries[i].length = static_cast<uint64_t>(PyBytes_GET_SIZE(key));
    entries[i].rank = static_cast<uint64_t>(rank);
    ++i;
  }
  *fault_at = i;
  return entries;
}

// Checks and lays out the table; false with an exception set.
bool layout_table(PyObject* ranks, RankLayout* layout) {
  Py_ssize_t fault_at = 0;
  RankEntry* entries = read_entries(ranks, &fault_at);
  if (entries == nullptr) return false;
  char message[512];
  bool out_of_memory = false;
  bool ok;
  if (PyErr_Occurred()) {
    // A fault among the entries before it comes first.
    ok = false;
    if (!rank_entries_check(entries, static_cast<uint64_t>(fault_at), message, sizeof message,
                            &out_of_memory) &&
        !out_of_memory) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "mergeable_ranks: %s", message);
    }
  } else {
    ok = rank_table_layout(entries, static_cast<uint64_t>(fault_at), layout, message,
                           sizeof message, &out_of_memory);
    if (!ok && out_of_memory) {
      PyErr_NoMemory();
    } else if (!ok) {
      PyErr_Format(PyExc_ValueError, "mergeable_ranks: %s", message);
    }
  }
  free(entries);
  return ok;
}

// The splitter for the pattern; null with an exception set.
SplitFn pattern_splitter(PyObject* pattern) {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(pattern, &length);
  if (text == nullptr) return nullptr;
  const SplitFn builtin = builtin_splitter(text, static_cast<uint64_t>(length));
  if (builtin != nullptr) return builtin;
  char message[512];
  const SplitFn split =
      regex_splitter_acquire(text, static_cast<uint64_t>(length), message, sizeof message);
  if (split == nullptr) PyErr_Format(PyExc_ValueError, "pat_str: %s", message);
  return split;
}

}  // namespace

PyObject* from_ranks(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "pat_str", "mergeable_ranks", nullptr};
  PyObject* name;
  PyObject* pattern;
  PyObject* ranks;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UUO!:from_ranks", const_cast<char**>(keywords),
                                   &name, &pattern, &PyDict_Type, &ranks)) {
    return nullptr;
  }
  Py_ssize_t name_length = 0;
  const char* name_text = PyUnicode_AsUTF8AndSize(name, &name_length);
  if (name_text == nullptr) return nullptr;

  RankLayout layout{};
  if (!layout_table(ranks, &layout)) return nullptr;
  const SplitFn split = pattern_splitter(pattern);
  if (split == nullptr) {
    rank_layout_free(&layout);
    return nullptr;
  }
  char message[512];
  bool out_of_memory = false;
  RankModel model{};
  bool built;
  // The layout is the model's only input: other threads may run meanwhile.
  Py_BEGIN_ALLOW_THREADS
  built = rank_model_build(&layout, &model, message, sizeof message, &out_of_memory);
  Py_END_ALLOW_THREADS
  rank_layout_free(&layout);

  PyObject* result = nullptr;
  bool split_owned = true;
  auto* encoding = static_cast<RunTimeEncoding*>(malloc(sizeof(RunTimeEncoding)));
  char* name_copy = static_cast<char*>(malloc(static_cast<size_t>(name_length) + 1));
  if (!built && !out_of_memory) {
    PyErr_Format(PyExc_ValueError, "mergeable_ranks: %s", message);
  } else if (!built || encoding == nullptr || name_copy == nullptr) {
    PyErr_NoMemory();
  } else {
    memcpy(name_copy, name_text, static_cast<size_t>(name_length) + 1);
    *encoding = RunTimeEncoding{{model.model, split, name_copy}, model, name_copy};
    PyObject* capsule = PyCapsule_New(encoding, kCapsuleName, release_encoding);
    if (capsule != nullptr) {
      // From here the capsule owns the model, the splitter and the name; the
      // record itself is kept for good.
      const EncodingHandle* handle = &encoding->handle;
      model = RankModel{};
      name_copy = nullptr;
      encoding = nullptr;
      split_owned = false;
      result = tokenizer_new(handle, capsule);
      Py_DECREF(capsule);
    }
  }
  rank_model_release(&model);
  if (split_owned) regex_splitter_release(split);
  free(encoding);
  free(name_copy);
  return result;
}

}  // namespace quillon
