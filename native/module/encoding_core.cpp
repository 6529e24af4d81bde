// The native parts of quillon.tiktoken.Encoding: its base type, which holds
// the Tokenizer of ordinary text and the marker its special tokens start
// with, and the method type of its `encode`, which serves the common call
// (one str, default settings, no marker in the text) without entering Python
// and hands every other call to the Python method it wraps. A Python wrapper
// of a few checks costs about as much as encoding a 300-byte text.
#include "module/encoding_core.h"

#include "module/tokenizer_methods.h"

namespace quillon {
namespace {

struct EncodingCoreObject {
  PyObject_HEAD
  PyObject* tokenizer;  // the Tokenizer of ordinary text; null until bound
  PyObject* marker;     // bytes each special token starts with; null: no fast path
};

struct EncodeMethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* general;  // the Python method that takes every call
};

// _bind(tokenizer, marker): by the encoding's set-up (again when it is set
// up again). A call of encode under way keeps the ones it took.
PyObject* core_bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyObject_TypeCheck(args[0], &TokenizerType) ||
      (args[1] != Py_None && !PyBytes_CheckExact(args[1]))) {
    PyErr_SetString(PyExc_TypeError, "_bind() takes a Tokenizer and bytes or None");
    return nullptr;
  }
  auto* core = reinterpret_cast<EncodingCoreObject*>(self);
  PyObject* old_tokenizer;
  PyObject* old_marker;
#ifdef Py_GIL_DISABLED
  Py_BEGIN_CRITICAL_SECTION(self);
#endif
  old_tokenizer = core->tokenizer;
  old_marker = core->marker;
  core->tokenizer = Py_NewRef(args[0]);
  core->marker = args[1] == Py_None ? nullptr : Py_NewRef(args[1]);
#ifdef Py_GIL_DISABLED
  Py_END_CRITICAL_SECTION();
#endif
  Py_XDECREF(old_tokenizer);
  Py_XDECREF(old_marker);
  Py_RETURN_NONE;
}

int core_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* core = reinterpret_cast<EncodingCoreObject*>(self);
  Py_VISIT(core->tokenizer);
  Py_VISIT(core->marker);
  return 0;
}

int core_clear(PyObject* self) {
  auto* core = reinterpret_cast<EncodingCoreObject*>(self);
  Py_CLEAR(core->tokenizer);
  Py_CLEAR(core->marker);
  return 0;
}

void core_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  core_clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef core_methods[] = {
    {"_bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_bind)),
     METH_FASTCALL, "_bind($self, tokenizer, marker, /)\n--\n\nSets what encode reads; once."},
    {nullptr, nullptr, 0, nullptr},
};

// Called as an unbound method: args[0] is the encoding.
PyObject* encode_method_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
  auto* method = reinterpret_cast<EncodeMethodObject*>(callable);
  if (PyVectorcall_NARGS(nargsf) == 2 && kwnames == nullptr &&
      PyObject_TypeCheck(args[0], &EncodingCoreType) && PyUnicode_CheckExact(args[1])) {
    auto* core = reinterpret_cast<EncodingCoreObject*>(args[0]);
    // References of its own: a long text is encoded with the lock released,
    // while another thread may bind the encoding anew.
    PyObject* tokenizer = nullptr;
    PyObject* marker = nullptr;
#ifdef Py_GIL_DISABLED
    Py_BEGIN_CRITICAL_SECTION(args[0]);
#endif
    if (core->marker != nullptr) {
      tokenizer = Py_NewRef(core->tokenizer);
      marker = Py_NewRef(core->marker);
    }
#ifdef Py_GIL_DISABLED
    Py_END_CRITICAL_SECTION();
#endif
    if (marker != nullptr) {
      PyObject* ids = encode_if_marker_absent(tokenizer, args[1], marker);
      Py_DECREF(tokenizer);
      Py_DECREF(marker);
      if (ids != nullptr && ids != Py_None) return ids;
      // A marker in the text, or a lone surrogate: the general method decides.
      if (ids == nullptr && !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
      if (ids == nullptr) PyErr_Clear();
      Py_XDECREF(ids);
    }
  }
  return PyObject_Vectorcall(method->general, args, nargsf, kwnames);
}

// encoding.encode: a bound method over this object.
PyObject* encode_method_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* encode_method_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* general;
  if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) ||
      !PyArg_ParseTuple(args, "O:_EncodeMethod", &general)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_EncodeMethod() takes no keywords");
    return nullptr;
  }
  if (!PyCallable_Check(general)) {
    PyErr_SetString(PyExc_TypeError, "_EncodeMethod() takes the method it serves");
    return nullptr;
  }
  auto* method = PyObject_GC_New(EncodeMethodObject, type);
  if (method == nullptr) return nullptr;
  method->vectorcall = encode_method_call;
  method->general = Py_NewRef(general);
  PyObject_GC_Track(method);
  return reinterpret_cast<PyObject*>(method);
}

int encode_method_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<EncodeMethodObject*>(self)->general);
  return 0;
}

int encode_method_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<EncodeMethodObject*>(self)->general);
  return 0;
}

void encode_method_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  encode_method_clear(self);
  PyObject_GC_Del(self);
}

// __wrapped__ is the general method, and __doc__, __name__, __qualname__ and
// __module__ are its, so that help() and inspect.signature show it.
PyObject* general_attribute(PyObject* self, void* name) {
  PyObject* general = reinterpret_cast<EncodeMethodObject*>(self)->general;
  if (general == nullptr) Py_RETURN_NONE;
  return PyObject_GetAttrString(general, static_cast<const char*>(name));
}

PyObject* general_method(PyObject* self, void*) {
  PyObject* general = reinterpret_cast<EncodeMethodObject*>(self)->general;
  if (general == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "__wrapped__");
    return nullptr;
  }
  return Py_NewRef(general);
}

// Pickled by reference, as the Python method is: its qualified name in its
// module names this object.
PyObject* encode_method_reduce(PyObject* self, PyObject*) {
  return general_attribute(self, const_cast<char*>("__qualname__"));
}

PyMethodDef encode_method_methods[] = {
    {"__reduce__", encode_method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef encode_method_getset[] = {
    {"__wrapped__", general_method, nullptr, nullptr, nullptr},
    {"__doc__", general_attribute, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__name__", general_attribute, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", general_attribute, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {"__module__", general_attribute, nullptr, nullptr, const_cast<char*>("__module__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject EncodingCoreType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe._bpe._EncodingCore";
  type.tp_doc = "The native base of quillon.tiktoken.Encoding.";
  type.tp_basicsize = sizeof(EncodingCoreObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  type.tp_new = PyType_GenericNew;
  type.tp_dealloc = core_dealloc;
  type.tp_traverse = core_traverse;
  type.tp_clear = core_clear;
  type.tp_methods = core_methods;
  return type;
}();

PyTypeObject EncodeMethodType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe._bpe._EncodeMethod";
  type.tp_doc = "The method type of quillon.tiktoken.Encoding.encode.";
  type.tp_basicsize = sizeof(EncodeMethodObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                  Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  type.tp_new = encode_method_new;
  type.tp_dealloc = encode_method_dealloc;
  type.tp_traverse = encode_method_traverse;
  type.tp_clear = encode_method_clear;
  type.tp_call = PyVectorcall_Call;
  type.tp_vectorcall_offset = offsetof(EncodeMethodObject, vectorcall);
  type.tp_descr_get = encode_method_get;
  type.tp_getset = encode_method_getset;
  type.tp_methods = encode_method_methods;
  return type;
}();

bool encoding_core_register(PyObject* module) {
  return PyType_Ready(&EncodingCoreType) == 0 && PyType_Ready(&EncodeMethodType) == 0 &&
         PyModule_AddObjectRef(module, "_EncodingCore",
                               reinterpret_cast<PyObject*>(&EncodingCoreType)) == 0 &&
         PyModule_AddObjectRef(module, "_EncodeMethod",
                               reinterpret_cast<PyObject*>(&EncodeMethodType)) == 0;
}

}  // namespace quillon
