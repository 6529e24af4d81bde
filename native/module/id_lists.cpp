#include "module/id_lists.h"

#include <atomic>
#include <cstdlib>

namespace quillon {
namespace {

// One int object for every id of the served encodings, made at the first
// conversion and kept for the life of the process. Making an int is most of
// the cost of building a list of ids; sharing them makes it a reference count.
// Published once through an atomic, since threads may convert without an
// interpreter lock (free-threaded builds): a thread that loses the race to
// publish drops the set it made.
constexpr uint32_t kSharedIds = 199998;
std::atomic<PyObject**> g_id_objects{nullptr};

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

void make_immortal(PyObject* object) {
  // A reference count whose low half reads as a negative int32 marks an
  // immortal object (what the interpreter gives its own).
  if (kImmortalIds) Py_SET_REFCNT(object, UINT32_MAX);
}

void drop_objects(PyObject** objects, uint32_t made) {
  for (uint32_t id = 0; id < made; ++id) Py_DECREF(objects[id]);
  std::free(objects);
}

PyObject** shared_id_objects() {
  PyObject** published = g_id_objects.load(std::memory_order_acquire);
  if (published != nullptr) return published;
  auto** objects = static_cast<PyObject**>(std::malloc(kSharedIds * sizeof(PyObject*)));
  if (objects == nullptr) return nullptr;
  for (uint32_t id = 0; id < kSharedIds; ++id) {
    objects[id] = PyLong_FromUnsignedLong(id);
    if (objects[id] == nullptr) {
      PyErr_Clear();  // the lists are then built without the shared ints
      drop_objects(objects, id);
      return nullptr;
    }
    make_immortal(objects[id]);
  }
  if (!g_id_objects.compare_exchange_strong(published, objects, std::memory_order_acq_rel)) {
    drop_objects(objects, kSharedIds);
    return published;
  }
  return objects;
}

}  // namespace

PyObject* ids_to_list(const uint32_t* ids, uint64_t n) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return nullptr;
  PyObject** shared = n > 0 ? shared_id_objects() : nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    PyObject* item;
    if (shared != nullptr && ids[i] < kSharedIds) {
      // An immortal int needs no new reference (taking one would only read
      // it): the list just points at it.
      item = kImmortalIds ? shared[ids[i]] : Py_NewRef(shared[ids[i]]);
    } else {
      item = PyLong_FromUnsignedLong(ids[i]);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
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
