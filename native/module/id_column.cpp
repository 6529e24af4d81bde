/*
 * Wraps a finished set of column buffers as a Python sequence and lends the same memory to Arrow
 * consumers without copying it. The buffers sit in a heap block with an atomic count of holders:
 * the Python object holds one share and each exported array node another, so the memory lasts
 * until the last of them lets go, in whatever order that happens. Whether `offsets` is set decides
 * the layout everywhere: with it the rows are lists of uint32 ids, without it each row is one
 * uint64. An export builds a schema and an array, each with its own release callback, and puts
 * both in capsules that clean up whatever a consumer has not taken.
 */
#include "module/id_column.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "module/arrow_abi.h"
#include "module/id_lists.h"

namespace quillon {
namespace {

// The buffers and the number of holders: the IdColumn and each exported
// ArrowArray (a list array and its child each hold one).
struct SharedColumn {
  // Starts at 1 for the IdColumn. Exporting a list column twice adds two nodes each time, giving 1
  // + 2 * 2 = 5; a uint64 column adds one per export.
  std::atomic<int64_t> holders;
  ColumnBuffers buffers;
};

void shared_release(SharedColumn* shared) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last share. The
  // acquire-release order makes the other holders' use of the buffers happen before the free,
  // whichever thread performs it. No Python object is touched, so a consumer may drop its share
  // without the interpreter lock.
  if (shared->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  column_buffers_free(&shared->buffers);
  std::free(shared);
}

struct IdColumnObject {
  PyObject_HEAD
  SharedColumn* shared;
};

const ColumnBuffers& buffers_of(PyObject* self) {
  return reinterpret_cast<IdColumnObject*>(self)->shared->buffers;
}

bool is_lists(const ColumnBuffers& b) { return b.offsets != nullptr; }

bool row_valid(const ColumnBuffers& b, int64_t i) {
  // No bitmap means that no row is null. Otherwise a set bit marks a valid row, lowest bit first:
  // row 10 is bit 2 of byte 1.
  return b.validity == nullptr || ((b.validity[i >> 3] >> (i & 7)) & 1) != 0;
}

// Widens 32-bit offsets so that callers can compute with int64_t in both layouts.
int64_t offset_at(const ColumnBuffers& b, int64_t i) {
  return b.large ? static_cast<const int64_t*>(b.offsets)[i]
                 : static_cast<const int32_t*>(b.offsets)[i];
}

// --- Export through the C data interface.

// What an exported ArrowArray holds: its buffer pointers, its one child (a
// list's values) and a share of the column.
struct ArrayNode {
  // One share per node, given back by release_array. A child has a node and share of its own, so
  // it stays usable after its parent is released.
  SharedColumn* shared;
  const void* buffers[2];
  ArrowArray* children[1];
  ArrowArray child;
};

void release_array(ArrowArray* array) {
  // The child's struct lies inside this node, so it has to be released before the node is freed.
  auto* node = static_cast<ArrayNode*>(array->private_data);
  // A consumer that moved the child out marked it released.
  if (array->n_children == 1 && node->child.release != nullptr) node->child.release(&node->child);
  shared_release(node->shared);
  std::free(node);
  // A null `release` is how the C data interface marks a structure as released; consumers and the
  // capsule destructors test for it.
  array->release = nullptr;
}

// Fills *array with a leaf of `length` items whose data buffer is `values`;
// false when memory runs out (*array untouched).
bool export_leaf(SharedColumn* shared, int64_t length, int64_t null_count, const void* validity,
                 const void* values, ArrowArray* array) {
  // Zeroed memory leaves child.release null, so a node that never gets a child has none to
  // release.
  auto* node = static_cast<ArrayNode*>(std::calloc(1, sizeof(ArrayNode)));
  if (node == nullptr) return false;
  // Relaxed order is enough to add a share: the caller's column already holds one, so the count
  // cannot reach zero meanwhile.
  shared->holders.fetch_add(1, std::memory_order_relaxed);
  node->shared = shared;
  node->buffers[0] = validity;
  node->buffers[1] = values;
  *array = ArrowArray{length, null_count, 0, 2, 0, node->buffers, nullptr, nullptr,
                      release_array, node};
  return true;
}

bool export_array(SharedColumn* shared, ArrowArray* array) {
  const ColumnBuffers& b = shared->buffers;
  if (!is_lists(b)) return export_leaf(shared, b.length, b.null_count, b.validity, b.values, array);
  // A list array has the same two-buffer shape as a leaf, with offsets in place of values, so it
  // is made as a leaf first and given its child afterwards.
  if (!export_leaf(shared, b.length, b.null_count, b.validity, b.offsets, array)) return false;
  auto* node = static_cast<ArrayNode*>(array->private_data);
  // The child's length is the total number of ids, not of rows. Nulls exist only at row level, so
  // the child has no bitmap and a null count of 0.
  if (!export_leaf(shared, b.value_count, 0, nullptr, b.values, &node->child)) {
    // n_children is still 0 here, so this frees the parent's node and share without touching the
    // child that was not made.
    release_array(array);
    return false;
  }
  node->children[0] = &node->child;
  array->n_children = 1;
  array->children = node->children;
  return true;
}

// A leaf schema points only at string literals and owns no memory, so marking it released is all
// there is to do.
void release_leaf_schema(ArrowSchema* schema) { schema->release = nullptr; }

struct SchemaNode {
  ArrowSchema* children[1];
  ArrowSchema child;
};

void release_list_schema(ArrowSchema* schema) {
  auto* node = static_cast<SchemaNode*>(schema->private_data);
  // As with arrays, a consumer may have moved the child out, which leaves its `release` null. The
  // child is stored in the node and must go first.
  if (node->child.release != nullptr) node->child.release(&node->child);
  std::free(node);
  schema->release = nullptr;
}

bool export_schema(const ColumnBuffers& b, ArrowSchema* schema) {
  if (!is_lists(b)) {
    *schema = ArrowSchema{"L", "", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr,
                          release_leaf_schema, nullptr};
    return true;
  }
  auto* node = static_cast<SchemaNode*>(std::calloc(1, sizeof(SchemaNode)));
  if (node == nullptr) return false;
  node->child = ArrowSchema{"I", "item", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr,
                            release_leaf_schema, nullptr};
  node->children[0] = &node->child;
  *schema = ArrowSchema{b.large ? "+L" : "+l", "", nullptr, ARROW_FLAG_NULLABLE, 1,
                        node->children, nullptr, release_list_schema, node};
  return true;
}

void schema_capsule_free(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  // A consumer that imported the schema has moved its contents out and left `release` null, so
  // only the outer struct remains to be freed. The name passed above must equal the one the
  // capsule was made with, or the lookup gives null.
  if (schema->release != nullptr) schema->release(schema);
  std::free(schema);
}

void array_capsule_free(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (array->release != nullptr) array->release(array);
  std::free(array);
}

// A capsule that owns `pointer` (released and freed by `destructor`), or null
// with an exception set, the pointer then released and freed here.
template <typename T>
PyObject* own_in_capsule(T* pointer, const char* name, PyCapsule_Destructor destructor) {
  // From here on the capsule's destructor is responsible for the pointer, so the caller must not
  // free it after either outcome.
  PyObject* capsule = PyCapsule_New(pointer, name, destructor);
  if (capsule == nullptr) {
    pointer->release(pointer);
    std::free(pointer);
  }
  return capsule;
}

// __arrow_c_array__(requested_schema=None): (schema capsule, array capsule).
// The column has one layout, so a requested schema is not followed; the
// consumer sees the schema it gets, as the interface allows.
PyObject* id_column_arrow_c_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"requested_schema", nullptr};
  PyObject* requested = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(keywords),
                                   &requested)) {
    return nullptr;
  }
  SharedColumn* shared = reinterpret_cast<IdColumnObject*>(self)->shared;
  auto* schema = static_cast<ArrowSchema*>(std::malloc(sizeof(ArrowSchema)));
  auto* array = static_cast<ArrowArray*>(std::malloc(sizeof(ArrowArray)));
  // The flags record which structs were filled in. The malloc'd memory is uninitialized, so
  // `release` may be called only on a struct whose export succeeded.
  const bool schema_made = schema != nullptr && export_schema(shared->buffers, schema);
  const bool array_made = array != nullptr && export_array(shared, array);
  if (!schema_made || !array_made) {
    if (schema_made) schema->release(schema);
    if (array_made) array->release(array);
    std::free(schema);
    std::free(array);
    return PyErr_NoMemory();
  }
  PyObject* schema_capsule = own_in_capsule(schema, "arrow_schema", schema_capsule_free);
  PyObject* array_capsule = own_in_capsule(array, "arrow_array", array_capsule_free);
  PyObject* result = nullptr;
  if (schema_capsule != nullptr && array_capsule != nullptr) {
    result = PyTuple_Pack(2, schema_capsule, array_capsule);
  }
  // The tuple took references of its own, so these are dropped in every case. If one capsule or
  // the tuple failed, this destroys whichever capsule exists, and its destructor gives back the
  // shares.
  Py_XDECREF(schema_capsule);
  Py_XDECREF(array_capsule);
  return result;
}

// --- Python-side access.

Py_ssize_t id_column_length(PyObject* self) {
  return static_cast<Py_ssize_t>(buffers_of(self).length);
}

// Row i as a Python object: None for a null, else its list of ids or count.
PyObject* row_object(const ColumnBuffers& b, int64_t i) {
  if (!row_valid(b, i)) Py_RETURN_NONE;
  if (!is_lists(b)) return PyLong_FromUnsignedLongLong(static_cast<const uint64_t*>(b.values)[i]);
  // Row i spans offsets i to i + 1, so there is one more offset than rows. With offsets 0, 2, 2,
  // 5, row 1 is an empty list and row 2 holds the ids at positions 2 to 4.
  const int64_t start = offset_at(b, i);
  return ids_to_list(static_cast<const uint32_t*>(b.values) + start,
                     static_cast<uint64_t>(offset_at(b, i + 1) - start));
}

PyObject* id_column_item(PyObject* self, Py_ssize_t i) {
  const ColumnBuffers& b = buffers_of(self);
  // Python adds the length to a negative index before calling this, so column[-1] arrives as
  // length - 1 and a value still below zero is out of range. The IndexError is also what ends a
  // `for` loop over the column, as the type defines no iterator.
  if (i < 0 || i >= b.length) {
    PyErr_SetString(PyExc_IndexError, "IdColumn index out of range");
    return nullptr;
  }
  return row_object(b, i);
}

PyObject* id_column_tolist(PyObject* self, PyObject*) {
  const ColumnBuffers& b = buffers_of(self);
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(b.length));
  for (int64_t i = 0; list != nullptr && i < b.length; ++i) {
    PyObject* row = row_object(b, i);
    if (row == nullptr) {
      // Drops the partly filled list, whose empty slots are null and allowed at deallocation. The
      // null `list` then ends the loop and is returned with the row's exception set.
      Py_CLEAR(list);
    } else {
      // Takes over the reference to `row`, so it is not released here.
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), row);
    }
  }
  return list;
}

PyObject* id_column_type_name(const ColumnBuffers& b) {
  return PyUnicode_FromString(!is_lists(b) ? "uint64"
                              : b.large    ? "large_list<uint32>"
                                           : "list<uint32>");
}

PyObject* id_column_repr(PyObject* self) {
  const ColumnBuffers& b = buffers_of(self);
  PyObject* type = id_column_type_name(b);
  if (type == nullptr) return nullptr;
  PyObject* repr = PyUnicode_FromFormat("<IdColumn of %lld %U, %lld null>",
                                        static_cast<long long>(b.length), type,
                                        static_cast<long long>(b.null_count));
  Py_DECREF(type);
  return repr;
}

PyObject* id_column_get_type(PyObject* self, void*) { return id_column_type_name(buffers_of(self)); }

PyObject* id_column_get_null_count(PyObject* self, void*) {
  return PyLong_FromLongLong(buffers_of(self).null_count);
}

void id_column_dealloc(PyObject* self) {
  // Gives back only the Python object's share; arrays exported earlier keep the buffers alive.
  shared_release(reinterpret_cast<IdColumnObject*>(self)->shared);
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef id_column_methods[] = {
    {"__arrow_c_array__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(id_column_arrow_c_array)),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_array__($self, /, requested_schema=None)\n--\n\n"
     "The column as a pair of PyCapsules (ArrowSchema, ArrowArray) of the Arrow\n"
     "C data interface; the buffers are shared, not copied. requested_schema is\n"
     "not followed: the column has one layout."},
    {"tolist", id_column_tolist, METH_NOARGS,
     "tolist($self, /)\n--\n\n"
     "The rows as a list: a list of ids (or a count) each, None for a null.\n\n"
     ">>> tok.encode_arrow(pyarrow.array([\"hello world\", None, \"\"])).tolist()\n"
     "[[24912, 2375], None, []]\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef id_column_getset[] = {
    {"type", id_column_get_type, nullptr,
     "The Arrow type: 'list<uint32>', 'large_list<uint32>' or 'uint64'.", nullptr},
    {"null_count", id_column_get_null_count, nullptr, "The number of null rows.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PySequenceMethods id_column_sequence = [] {
  PySequenceMethods methods = {};
  methods.sq_length = id_column_length;
  methods.sq_item = id_column_item;
  return methods;
}();

}  // namespace

// The pointers are cleared afterwards, so freeing the same struct again does nothing, and buffers
// that were never set are accepted as null.
void column_buffers_free(ColumnBuffers* buffers) {
  std::free(buffers->validity);
  std::free(buffers->offsets);
  std::free(buffers->values);
  *buffers = ColumnBuffers{};
}

PyTypeObject IdColumnType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe.IdColumn";
  type.tp_basicsize = sizeof(IdColumnObject);
  type.tp_dealloc = id_column_dealloc;
  type.tp_repr = id_column_repr;
  type.tp_as_sequence = &id_column_sequence;
  // Python code cannot create an IdColumn itself, so each one comes from id_column_adopt with
  // `shared` set, which the accessors rely on without a test.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                  Py_TPFLAGS_DISALLOW_INSTANTIATION;
  type.tp_doc =
      "An immutable Arrow array made by Tokenizer.encode_arrow() (list<uint32>,\n"
      "or large_list<uint32> past 2**31 - 1 ids) and Tokenizer.count_arrow()\n"
      "(uint64), with a null where the input had one. Arrow libraries take it\n"
      "without a copy through __arrow_c_array__: pyarrow.array(column),\n"
      "polars.Series(column), nanoarrow.Array(column).\n\n"
      ">>> column = tok.encode_arrow(pyarrow.array([\"hello world\", None]))\n"
      ">>> column, column[0]\n"
      "(<IdColumn of 2 list<uint32>, 1 null>, [24912, 2375])\n"
      ">>> pyarrow.array(column).to_pylist()\n"
      "[[24912, 2375], None]\n";
  type.tp_methods = id_column_methods;
  type.tp_getset = id_column_getset;
  return type;
}();

bool id_column_register(PyObject* module) {
  // The type has to be readied before it is published. PyModule_AddObjectRef takes its own
  // reference to it.
  return PyType_Ready(&IdColumnType) == 0 &&
         PyModule_AddObjectRef(module, "IdColumn", reinterpret_cast<PyObject*>(&IdColumnType)) ==
             0;
}

// Takes over the buffers whether it succeeds or not: on failure they are freed here, so the caller
// must not free them in either case.
PyObject* id_column_adopt(const ColumnBuffers* buffers) {
  auto* shared = static_cast<SharedColumn*>(std::malloc(sizeof(SharedColumn)));
  IdColumnObject* column = shared != nullptr ? PyObject_New(IdColumnObject, &IdColumnType) : nullptr;
  if (column == nullptr) {
    std::free(shared);
    ColumnBuffers owned = *buffers;
    column_buffers_free(&owned);
    // PyObject_New sets its own exception when it fails; only the failed malloc still needs one.
    return shared == nullptr ? PyErr_NoMemory() : nullptr;
  }
  // malloc does not construct the atomic, so it is created in place with the new column's one
  // share.
  new (&shared->holders) std::atomic<int64_t>(1);
  shared->buffers = *buffers;
  // PyObject_New leaves this field unset, and deallocation reads it, so it must be filled before
  // the object is handed out.
  column->shared = shared;
  return reinterpret_cast<PyObject*>(column);
}

}  // namespace quillon
