/*
 * Turns a Python dict of bytes to ids, and a pattern, into the native parts of a tokenizer, then
 * wraps them in a Python object that frees them. The dict is read into an array of entries that
 * borrow the keys' bytes, and the array is checked and laid out before it is freed. The finished
 * encoding belongs to a capsule and the Tokenizer holds the capsule. The capsule's destructor
 * first drops the threads' caches of its models, then releases the encoding.
 */
#include "module/run_time_encoding.h"

#include <cstdlib>
#include <cstring>

#include "encodings/handles.h"
#include "module/objects.h"
#include "pretokenize/split_batch.h"
#include "pretokenize/splitters.h"
#include "tokenize/thread_caches.h"

namespace quillon {

namespace {

constexpr char kCapsuleName[] = "quillon.bpe.run_time_encoding";

void release_encoding(PyObject* capsule) {
  auto* encoding = static_cast<RunTimeEncoding*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  // A destructor has no caller to report to, so the error of a failed lookup is cleared rather
  // than left pending.
  if (encoding == nullptr) {
    PyErr_Clear();
    return;
  }
  // Every thread's caches of its models go with it.
  piece_caches_forget(encoding->model.model);
  if (encoding->fast.model.model != nullptr) piece_caches_forget(encoding->fast.model.model);
  run_time_encoding_release(encoding);
}

// The entries of the dict, in its order, as far as the first one whose key
// or id this module cannot take; that fault is then set as a pending
// ValueError and *fault_at is its index (else the entry count).
RankEntry* read_entries(PyObject* table, const char* what, const char* noun,
                        Py_ssize_t* fault_at) {
  const Py_ssize_t n = PyDict_GET_SIZE(table);
  // One entry more than needed keeps the size above zero for an empty dict, so a null here means
  // out of memory.
  auto* entries = static_cast<RankEntry*>(malloc((static_cast<size_t>(n) + 1) * sizeof(RankEntry)));
  if (entries == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  Py_ssize_t at = 0;
  Py_ssize_t i = 0;
  PyObject* key;
  PyObject* value;
  // The bound on i keeps the writes inside the array, which was sized from n.
  while (i < n && PyDict_Next(table, &at, &key, &value)) {
    if (!PyBytes_Check(key)) {
      PyErr_Format(PyExc_ValueError, "%s: key %R is a %s, not bytes", what, key,
                   Py_TYPE(key)->tp_name);
      break;
    }
    // Any integer type (numpy's among them) through __index__.
    PyObject* number = PyLong_Check(value) ? Py_NewRef(value) : nullptr;
    if (number == nullptr && Py_TYPE(value)->tp_as_number != nullptr &&
        Py_TYPE(value)->tp_as_number->nb_index != nullptr) {
      number = PyNumber_Index(value);
      if (number == nullptr) break;
    }
    if (number == nullptr) {
      PyErr_Format(PyExc_ValueError, "%s: the %s of %R is a %s, not an int", what, noun, key,
                   Py_TYPE(value)->tp_name);
      break;
    }
    int overflow = 0;
    // -1 is a legal result as well as the error mark, and a pending exception tells them apart: an
    // id of -1 goes on to the negative branch below. Ids above 2^63 - 1 are refused for size here;
    // smaller ones are stored without a comparison with kMaxRank.
    const long long id = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (id == -1 && PyErr_Occurred()) {
      Py_DECREF(number);
      break;
    }
    if (overflow > 0) {
      PyErr_Format(PyExc_ValueError, "%s: the %s of %R is %R; %ss must be at most %llu", what,
                   noun, key, number, noun, static_cast<unsigned long long>(kMaxRank));
    } else if (overflow < 0 || id < 0) {
      PyErr_Format(PyExc_ValueError, "%s: the %s of %R is negative (%R)", what, noun, key,
                   number);
    }
    Py_DECREF(number);
    if (PyErr_Occurred()) break;
    // The bytes are borrowed from the key, so an entry is good only while its key lives.
    entries[i].bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(key));
    entries[i].length = static_cast<uint64_t>(PyBytes_GET_SIZE(key));
    entries[i].rank = static_cast<uint64_t>(id);
    ++i;
  }
  *fault_at = i;
  return entries;
}

}  // namespace

bool run_time_layout(PyObject* table, const char* what, const char* noun, RankLayout* layout) {
  Py_ssize_t fault_at = 0;
  RankEntry* entries = read_entries(table, what, noun, &fault_at);
  if (entries == nullptr) return false;
  char message[512];
  bool out_of_memory = false;
  bool ok;
  if (PyErr_Occurred()) {
    // A fault among the entries before it comes first.
    ok = false;
    // A fault found among the entries before fault_at replaces the pending error. If the check
    // passes or runs out of memory, the pending error stays.
    if (!rank_entries_check(entries, static_cast<uint64_t>(fault_at), message, sizeof message,
                            &out_of_memory) &&
        !out_of_memory) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s: %s", what, message);
    }
  } else {
    ok = rank_table_layout(entries, static_cast<uint64_t>(fault_at), layout, message,
                           sizeof message, &out_of_memory);
    if (!ok && out_of_memory) {
      PyErr_NoMemory();
    } else if (!ok) {
      PyErr_Format(PyExc_ValueError, "%s: %s", what, message);
    }
  }
  free(entries);
  return ok;
}

bool run_time_splitter(PyObject* pattern, Splitter* out) {
  if (pattern == Py_None) {
    *out = splitter_of(split_whole);
    return true;
  }
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(pattern, &length);
  if (text == nullptr) return false;
  char message[512];
  const Status status =
      pattern_splitter_make(text, static_cast<uint64_t>(length), out, message, sizeof message);
  if (status == Status::kNoMemory) PyErr_NoMemory();
  if (status != Status::kOk && status != Status::kNoMemory) {
    PyErr_Format(PyExc_ValueError, "pat_str: %s", message);
  }
  return status == Status::kOk;
}

PyObject* run_time_tokenizer(PyObject* name, RankModel* model, Splitter* splitter,
                             bool keep_gaps, MergeRanks* fast) {
  // Local empty ranks replace a null fast, so the code below needs no null test.
  MergeRanks none{};
  if (fast == nullptr) fast = &none;
  Py_ssize_t name_length = 0;
  const char* name_text = PyUnicode_AsUTF8AndSize(name, &name_length);
  PyObject* result = nullptr;
  RunTimeEncoding* encoding = nullptr;
  if (name_text != nullptr &&
      run_time_encoding_make(name_text, static_cast<uint64_t>(name_length), *model, *splitter,
                             keep_gaps, *fast, &encoding) != Status::kOk) {
    PyErr_NoMemory();
  } else if (name_text != nullptr) {
    // The encoding owns the model, the splitter and the fast model from here.
    *model = RankModel{};
    *splitter = Splitter{};
    *fast = MergeRanks{};
    PyObject* capsule = PyCapsule_New(encoding, kCapsuleName, release_encoding);
    if (capsule == nullptr) {
      run_time_encoding_release(encoding);
    } else {
      // The capsule owns the encoding.
      result = tokenizer_new(&encoding->handle, capsule);
      // If tokenizer_new failed, this drops the last reference and release_encoding frees the
      // encoding; otherwise the Tokenizer's own reference keeps the capsule alive.
      Py_DECREF(capsule);
    }
  }
  // After a successful make all three are empty by now; after a failure they still hold what the
  // caller passed, and are released here.
  rank_model_release(model);
  merge_ranks_release(fast);
  pattern_splitter_free(splitter);
  return result;
}

}  // namespace quillon
