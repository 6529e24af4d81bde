#include "module/id_lists.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quillon {
namespace {

// One int object for every id of the served encodings, made at the first
// conversion and kept for the life of the process. Making an int is most of
// the cost of building a list of ids; sharing them makes it a reference count.
// Published once through an atomic, since threads may convert without an
// interpreter lock (free-threaded builds): a thread that loses the race to
// publish drops the set it made.
constexpr uint32_t kSharedIds = 199998;

// Where the interpreter has immortal objects and one lock (3.12 on), the
// shared ints are made immortal, as its own small ints are: they live as long
// as the process anyway, and taking or dropping a reference to one then
// leaves its memory untouched (no write per id into an int somewhere in
// megabytes of them, neither when a list is built nor when it is freed).
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED) && !defined(Py_REF_DEBUG) && \
    SIZEOF_VOID_P == 8
constexpr bool kImmortalIds = true;
#else
constexpr bool kImmortalIds = false;
#endif

// Immortal ints lie side by side in id order, kIntSlot bytes each: an id's
// int is then found by arithmetic, not read from a table of pointers that
// lies mostly outside the processor's near caches (warm 2 KB documents: a
// tenth less time a call). Ids below kSmallInts point at the
// interpreter's own small ints, so that `ids[0] is 5` holds as for any int.
constexpr uint32_t kIntSlot = 32;
constexpr uint32_t kSmallInts = 257;  // the interpreter's ints 0 to 256

struct SharedInts {
  char* block;  // immortal ints of ids from kSmallInts on; null: `table` holds them
  PyObject* small[kSmallInts];
  PyObject** table;  // one int (a reference) per id
};
std::atomic<SharedInts*> g_shared_ints{nullptr};

void make_immortal(PyObject* object) {
  // A reference count whose low half reads as a negative int32 marks an
  // immortal object (what the interpreter gives its own).
  if (kImmortalIds) Py_SET_REFCNT(object, UINT32_MAX);
}

void shared_ints_free(SharedInts* shared, uint32_t in_table) {
  if (shared->table != nullptr) {
    for (uint32_t id = 0; id < in_table; ++id) Py_DECREF(shared->table[id]);
  }
  std::free(shared->table);
  std::free(shared->block);
  std::free(shared);
}

// Bytes of an int of one digit (with digits of 30 bits every id from 1 on has
// one), or 0 when the ints cannot lie in the block: not immortal, digits of
// another size, or larger than a slot.
Py_ssize_t int_bytes_in_block() {
#if defined(PyLong_SHIFT) && PyLong_SHIFT == 30
  const Py_ssize_t bytes = PyLong_Type.tp_basicsize + PyLong_Type.tp_itemsize;
  return kImmortalIds && bytes <= Py_ssize_t{kIntSlot} ? bytes : 0;
#else
  return 0;
#endif
}

// Fills the block with copies of ints the interpreter makes (each dropped
// once copied), immortal, so that nothing ever frees them.
bool fill_block(SharedInts* shared, Py_ssize_t int_bytes) {
  shared->block = static_cast<char*>(std::calloc(kSharedIds, kIntSlot));
  if (shared->block == nullptr) return false;
  for (uint32_t id = 0; id < kSharedIds; ++id) {
    PyObject* made = PyLong_FromUnsignedLong(id);
    if (made == nullptr) return false;
    if (id < kSmallInts) {
      shared->small[id] = made;  // immortal: the reference needs no drop
      continue;
    }
    auto* copy = reinterpret_cast<PyObject*>(shared->block + uint64_t{id} * kIntSlot);
    std::memcpy(copy, made, static_cast<size_t>(int_bytes));
    Py_DECREF(made);
    make_immortal(copy);
  }
  return true;
}

bool fill_table(SharedInts* shared, uint32_t* made) {
  shared->table = static_cast<PyObject**>(std::malloc(kSharedIds * sizeof(PyObject*)));
  if (shared->table == nullptr) return false;
  for (*made = 0; *made < kSharedIds; ++*made) {
    PyObject* object = PyLong_FromUnsignedLong(*made);
    if (object == nullptr) return false;
    make_immortal(object);
    shared->table[*made] = object;
  }
  return true;
}

const SharedInts* shared_ints() {
  SharedInts* published = g_shared_ints.load(std::memory_order_acquire);
  if (published != nullptr) return published;
  auto* shared = static_cast<SharedInts*>(std::calloc(1, sizeof(SharedInts)));
  if (shared == nullptr) return nullptr;
  const Py_ssize_t int_bytes = int_bytes_in_block();
  uint32_t in_table = 0;
  if (!(int_bytes > 0 ? fill_block(shared, int_bytes) : fill_table(shared, &in_table))) {
    PyErr_Clear();  // the lists are then built without the shared ints
    shared_ints_free(shared, in_table);
    return nullptr;
  }
  if (!g_shared_ints.compare_exchange_strong(published, shared, std::memory_order_acq_rel)) {
    shared_ints_free(shared, kSharedIds);
    return published;
  }
  return shared;
}

// The int of an id below kSharedIds in the block. Ids below kSmallInts are
// about a fifth of a text's, in no order a branch could predict: the pointer
// is picked by a mask.
inline PyObject* block_int(const SharedInts* shared, uint32_t id) {
  const auto small = reinterpret_cast<uintptr_t>(shared->small[std::min(id, kSmallInts - 1)]);
  const auto copy = reinterpret_cast<uintptr_t>(shared->block) + uintptr_t{id} * kIntSlot;
  const uintptr_t is_small = uintptr_t{0} - uintptr_t{id < kSmallInts};
  return reinterpret_cast<PyObject*>((small & is_small) | (copy & ~is_small));
}

}  // namespace

PyObject* ids_to_list(const uint32_t* ids, uint64_t n) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return nullptr;
  const SharedInts* shared = n > 0 ? shared_ints() : nullptr;
  PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t id = ids[i];
    PyObject* item;
    if (shared != nullptr && id < kSharedIds) {
      // An immortal int needs no new reference (taking one would only read
      // it): the list just points at it.
      item = shared->block != nullptr ? block_int(shared, id)
             : kImmortalIds          ? shared->table[id]
                                     : Py_NewRef(shared->table[id]);
    } else {
      item = PyLong_FromUnsignedLong(id);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
    }
    items[i] = item;
  }
  return list;
}

uint32_t* list_to_ids(PyObject* list, uint64_t* n_out) {
  // The slice holds its own reference to every element.
  PyObject* snapshot = PyList_GetSlice(list, 0, PyList_GET_SIZE(list));
  if (snapshot == nullptr) return nullptr;
  const Py_ssize_t n = PyList_GET_SIZE(snapshot);
  auto* ids = static_cast<uint32_t*>(std::malloc(n > 0 ? n * sizeof(uint32_t) : 1));
  if (ids == nullptr) {
    Py_DECREF(snapshot);
    PyErr_NoMemory();
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(PyList_GET_ITEM(snapshot, i), &overflow);
    if (value == -1 && PyErr_Occurred()) goto fail;
    if (overflow != 0 || value > INT32_MAX || value < INT32_MIN) {
      PyErr_SetString(PyExc_OverflowError, "token id does not fit in a signed 32-bit integer");
      goto fail;
    }
    if (value < 0) {
      PyErr_Format(PyExc_ValueError, "token ids are not negative, got %ld", value);
      goto fail;
    }
    ids[i] = static_cast<uint32_t>(value);
  }
  Py_DECREF(snapshot);
  *n_out = static_cast<uint64_t>(n);
  return ids;

fail:
  std::free(ids);
  Py_DECREF(snapshot);
  return nullptr;
}

bool decode_id_list(const BpeModel* model, PyObject* list, uint8_t** bytes, uint64_t* length) {
  uint64_t n = 0;
  uint32_t* ids = list_to_ids(list, &n);
  if (ids == nullptr) return false;
  *bytes = nullptr;
  *length = 0;
  const Status status = model_decode(model, ids, n, bytes, length);
  std::free(ids);
  if (status == Status::kNoMemory) {
    PyErr_NoMemory();
    return false;
  }
  return true;  // kBadId leaves *bytes null
}

}  // namespace quillon
