// Tokenizer: encode, count, count up to a limit and decode single texts.
#include "module/id_lists.h"
#include "module/objects.h"
#include "module/pickling.h"
#include "module/tokenizer_methods.h"
#include "pretokenize/regex_split.h"
#include "tokenize/piece_driver.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace quillon {

// The cast is unchecked, so self must be a Tokenizer. The pointer is borrowed: it is good for as
// long as self is alive, because self holds the owner of what it points to.
const EncodingHandle* tokenizer_handle(PyObject* self) {
  const EncodingHandle* handle = reinterpret_cast<TokenizerObject*>(self)->handle;
  assert(handle != nullptr);
  return handle;
}

// The handle is stored as a pointer, not copied, so it must outlive the object. The owner is the
// Python object that sees to that, such as the capsule run_time_tokenizer passes; it may be null
// for a handle that needs no keeper. The new object takes its own reference to the owner, and the
// caller still has to drop its own.
PyObject* tokenizer_new(const EncodingHandle* handle, PyObject* owner) {
  TokenizerObject* object = PyObject_New(TokenizerObject, &TokenizerType);
  if (object == nullptr) return nullptr;
  // PyObject_New leaves the fields after the object header unset, so both are filled in before the
  // object can be seen or destroyed.
  object->handle = handle;
  object->owner = Py_XNewRef(owner);
  return reinterpret_cast<PyObject*>(object);
}

// Takes over `bytes`, which must come from malloc or be null. There are three outcomes: a str,
// None for a null pointer or for bytes that are not UTF-8, and null with an exception set for any
// other failure, such as running out of memory.
PyObject* decoded_text(uint8_t* bytes, uint64_t length) {
  if (bytes == nullptr) Py_RETURN_NONE;
  // Strict decoding raises on a character cut apart: the lone byte 0xE2, the start of a three-byte
  // character, ends as None and not as a replacement character.
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes),
                                        static_cast<Py_ssize_t>(length), "strict");
  // The str has its own copy of the text, so the buffer can go before the result is looked at, and
  // one call covers success and failure.
  std::free(bytes);
  if (text == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return text;
}

namespace {

// Texts from this size on are encoded with the interpreter lock released;
// below it, releasing and taking it back costs more than other threads gain.
constexpr uint64_t kUnlockedBytes = uint64_t{1} << 20;

// The bytes of a text argument: a str's UTF-8 form, which the str caches and
// never changes, or a bytes object's contents. False with TypeError (another
// type) or UnicodeEncodeError (a lone surrogate) set.
bool text_bytes(PyObject* text, const char* method, const uint8_t** data, uint64_t* length) {
  Py_ssize_t size = 0;
  const char* bytes = nullptr;
  if (PyUnicode_Check(text)) {
    // The pointer leads into the str itself, as it does into the bytes object below. Nothing has
    // to be freed, but the caller must keep the text alive while it reads.
    bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes == nullptr) return false;
  } else if (PyBytes_Check(text)) {
    // Nothing here checks that the contents are UTF-8, so the code that reads them must cope with
    // any byte.
    bytes = PyBytes_AS_STRING(text);
    size = PyBytes_GET_SIZE(text);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() argument 1 must be str or bytes, not %.200s", method,
                 Py_TYPE(text)->tp_name);
    return false;
  }
  *data = reinterpret_cast<const uint8_t*>(bytes);
  *length = static_cast<uint64_t>(size);
  return true;
}

// Between pieces of a long text: takes the interpreter lock back, runs the
// signal handlers, and releases the lock again. A handler that raised (Ctrl-C:
// KeyboardInterrupt) ends the call with its exception set.
struct Unlocked {
  // The thread state to restore next. signals_allow and run_on_text share this one slot, and each
  // release of the lock must write it anew.
  PyThreadState* state;
};

// The poll that run_on_text hands to a long call, which must be made on the thread that released
// the lock. A false result asks the call to stop. The exception raised by the handler belongs to
// the thread state, so it is still set after the lock is released again.
bool signals_allow(void* context) {
  auto* unlocked = static_cast<Unlocked*>(context);
  PyEval_RestoreThread(unlocked->state);
  const bool keep_going = PyErr_CheckSignals() == 0;
  // The lock is released even when a handler raised, because the caller goes on without it and
  // run_on_text takes it back at the end.
  unlocked->state = PyEval_SaveThread();
  return keep_going;
}

// Runs call(poll) on the text's bytes: for a long text, or any text of a
// splitter that backtracks, with the lock released and signals checked
// between pieces, holding a reference to the text (whose bytes it reads)
// until the lock is back.
template <typename Call>
Status run_on_text(const EncodingHandle* handle, PyObject* text, uint64_t length, Call call) {
  // With a splitter that does not backtrack, a text of 1,048,575 bytes runs with the lock held and
  // no poll, so signals wait until it ends; one byte more takes the way below.
  if (length < kUnlockedBytes && !handle->splitter.backtracks) return call(nullptr);
  // Once the lock is released, another thread may drop the last other reference to the text, which
  // would free the bytes being read.
  Py_INCREF(text);
  Unlocked unlocked{PyEval_SaveThread()};
  const Poll poll{signals_allow, &unlocked};
  const Status status = call(&poll);
  // The lock has to be back before the reference is dropped, since Py_DECREF may free the object.
  // The state is read from `unlocked` at this point because each poll may have replaced it.
  PyEval_RestoreThread(unlocked.state);
  Py_DECREF(text);
  return status;
}

}  // namespace

// Returns null in every case, so a caller can return the result directly. `where` is put right
// after the offset in the message and may be empty, as it is for a single text.
PyObject* pattern_limit_error(const EncodingHandle* handle, uint64_t fault_at,
                              const char* where) {
  const char* pattern = regex_splitter_pattern(handle->splitter);
  // Decoding with "replace" keeps a pattern that is not valid UTF-8 from raising a decode error in
  // place of the message about the limits.
  PyObject* text = PyUnicode_DecodeUTF8(pattern, static_cast<Py_ssize_t>(strlen(pattern)),
                                        "replace");
  if (text == nullptr) return nullptr;
  PyErr_Format(PyExc_ValueError,
               "pat_str %R: the search for a piece at byte offset %llu%s passed the backtracking "
               "engine's limits (1,000,000 steps; patterns with lookaround, backreferences or "
               "possessive quantifiers run on it); no ids are given for this call",
               text, static_cast<unsigned long long>(fault_at), where);
  Py_DECREF(text);
  return nullptr;
}

namespace {

// Null with an exception set for a call that did not end in kOk: the
// interrupted call's exception is set already.
PyObject* failure(Status status, const EncodingHandle* handle, uint64_t fault_at) {
  // The poll left the handler's exception set, and setting another here would hide a
  // KeyboardInterrupt.
  if (status == Status::kInterrupted) {
    assert(PyErr_Occurred());
    return nullptr;
  }
  if (status == Status::kPatternLimit) return pattern_limit_error(handle, fault_at, "");
  // Every other status ends as MemoryError. A caller that can get a status with a meaning of its
  // own, such as kOverLimit, must deal with it before calling this.
  return PyErr_NoMemory();
}

// Runs encode(data, length, poll, fault_at) on a text argument as
// run_on_text does; false with an exception set.
template <typename Encode>
bool encode_argument(const EncodingHandle* handle, PyObject* text, const char* method,
                     Encode encode) {
  const uint8_t* data;
  uint64_t length;
  // A wrong type or a lone surrogate ends the call here, before the lock is touched or the encoder
  // runs.
  if (!text_bytes(text, method, &data, &length)) return false;
  uint64_t fault_at = 0;
  const Status status = run_on_text(handle, text, length, [&](const Poll* poll) {
    return encode(data, length, poll, &fault_at);
  });
  if (status == Status::kOk) return true;
  // Called for the exception it sets; its result is null in any case.
  failure(status, handle, fault_at);
  return false;
}

}  // namespace

// The way into the encoder for callers that want the ids in a TokenIds of their own.
// tokenizer_encode borrows the thread's buffer instead, which the next encoding on the thread may
// overwrite.
bool encode_text_argument(PyObject* self, PyObject* text, const char* method, TokenIds* ids) {
  const EncodingHandle* handle = tokenizer_handle(self);
  return encode_argument(handle, text, method,
                         [&](const uint8_t* data, uint64_t length, const Poll* poll,
                             uint64_t* fault_at) {
                           return text_encode(handle, data, length, ids, poll, fault_at);
                         });
}

namespace {

// A short text's ids stay in the thread's buffer: the list copies them out
// before the thread encodes again.
PyObject* tokenizer_encode(PyObject* self, PyObject* text) {
  const EncodingHandle* handle = tokenizer_handle(self);
  // `ids` points at the result wherever it lies, while `owned` is the part this call has to free.
  LentIds ids{};
  const bool ok = encode_argument(
      handle, text, "encode",
      [&](const uint8_t* data, uint64_t length, const Poll* poll, uint64_t* fault_at) {
        return text_encode_into_lent(handle, data, length, &ids, poll, fault_at);
      });
  if (!ok) return nullptr;
  PyObject* list = ids_to_list(ids.ids, ids.count);
  // Freed only after the list is built, because the ids may lie in this block, and freed also when
  // building the list failed. free accepts a null, so no test is needed.
  std::free(ids.owned);
  return list;
}

// Whether the bytes hold the marker: a scan for its first byte (rare in most
// text, and memchr runs at memory speed), then a compare where it stands.
bool holds_marker(const uint8_t* data, size_t length, const uint8_t* marker, size_t marker_len) {
  // An empty marker counts as held by no text, and marker[0] is not read for it. A marker longer
  // than the text has to leave here too, or `last` would point before the data.
  if (marker_len == 0 || marker_len > length) return false;
  const uint8_t* p = data;
  const uint8_t* last = data + length - marker_len;  // the last place it may start
  while (p <= last) {
    // The search covers only places where a whole marker still fits, so the compare cannot run
    // past the end. For "a<b<|" and the marker "<|", `last` is offset 3: the first search covers 4
    // bytes and finds offset 1, where 'b' differs from '|'; the second starts at offset 2, covers
    // 2 bytes and finds offset 3, where the rest matches.
    p = static_cast<const uint8_t*>(memchr(p, marker[0], static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return false;
    // The first byte is known to match, so the compare starts at the second. For a marker of one
    // byte it compares nothing and gives 0, which makes the hit itself the answer.
    if (memcmp(p + 1, marker + 1, marker_len - 1) == 0) return true;
    // Moves on by one byte and not by the marker's length, since a match may start inside the
    // stretch just compared: in "<<|" the marker "<|" fails at offset 0 and stands at offset 1.
    ++p;
  }
  return false;
}

}  // namespace

// None says that the marker is there and nothing was encoded; null says that an exception is set.
// The marker must be a bytes object, because the macros that read it do not check its type.
PyObject* encode_if_marker_absent(PyObject* tokenizer, PyObject* text, PyObject* marker) {
  const uint8_t* data;
  uint64_t length;
  if (!text_bytes(text, "_encode_if_marker_absent", &data, &length)) return nullptr;
  const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(marker));
  if (holds_marker(data, length, bytes, static_cast<size_t>(PyBytes_GET_SIZE(marker)))) {
    Py_RETURN_NONE;
  }
  // Goes through text_bytes a second time, which is cheap: a str has cached its UTF-8 form by now,
  // and a bytes object is read in place.
  return tokenizer_encode(tokenizer, text);
}

namespace {

PyObject* tokenizer_encode_if_marker_absent(PyObject* self, PyObject* const* args,
                                            Py_ssize_t nargs) {
  // A METH_FASTCALL function gets a bare array and its length, so the count has to be tested
  // before args[1] is read. The type of the text is left to text_bytes, which names the method in
  // its error.
  if (nargs != 2 || !PyBytes_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "_encode_if_marker_absent() takes a text and a bytes marker");
    return nullptr;
  }
  return encode_if_marker_absent(self, args[0], args[1]);
}

// The indices of the texts of a list that are not str, have no UTF-8 form
// (lone surrogates) or whose UTF-8 form holds the marker: the ones a caller
// checks for special tokens before the batch is encoded.
PyObject* tokenizer_texts_holding_marker(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // The Tokenizer itself plays no part in the answer, so the first parameter has no name.
  if (nargs != 2 || !PyList_Check(args[0]) || !PyBytes_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError,
                    "_texts_holding_marker() takes a list of texts and a bytes marker");
    return nullptr;
  }
  PyObject* texts = args[0];
  const auto* marker = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(args[1]));
  const auto marker_len = static_cast<size_t>(PyBytes_GET_SIZE(args[1]));
  PyObject* held = PyList_New(0);
  if (held == nullptr) return nullptr;
  // The list may change size while an item's UTF-8 form is made: read its
  // length at every step.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); ++i) {
    PyObject* text = PyList_GET_ITEM(texts, i);
    // Starts as true so that an item that cannot be searched is reported: a value that is not a
    // str, or a str without a UTF-8 form. With the marker "<|", the list ["hello",
    // "<|endoftext|>", 3] gives [1, 2].
    bool holds = true;
    if (PyUnicode_Check(text)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(text, &size);
      if (data != nullptr) {
        holds = holds_marker(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size),
                             marker, marker_len);
      } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        // A lone surrogate is an answer here and not a failure, so its error is cleared and the
        // index is listed. Other errors, such as running out of memory, end the call below.
        PyErr_Clear();
      } else {
        Py_DECREF(held);
        return nullptr;
      }
    }
    if (!holds) continue;
    PyObject* index = PyLong_FromSsize_t(i);
    // A failed index counts as a failed append, which leaves one error path. PyList_Append takes
    // its own reference, so the index is dropped whether or not the append worked.
    const int appended = index == nullptr ? -1 : PyList_Append(held, index);
    Py_XDECREF(index);
    if (appended < 0) {
      Py_DECREF(held);
      return nullptr;
    }
  }
  return held;
}

PyObject* tokenizer_count(PyObject* self, PyObject* text) {
  const EncodingHandle* handle = tokenizer_handle(self);
  const uint8_t* data;
  uint64_t length;
  if (!text_bytes(text, "count", &data, &length)) return nullptr;
  uint64_t count = 0;
  uint64_t fault_at = 0;
  // The count comes back through the captured variable, since the return value of the call is its
  // status. The bytes are read with the lock released for a long text, under the reference that
  // run_on_text holds.
  const Status status = run_on_text(handle, text, length, [&](const Poll* poll) {
    return text_count(handle, data, length, &count, poll, &fault_at);
  });
  if (status != Status::kOk) return failure(status, handle, fault_at);
  return PyLong_FromUnsignedLongLong(count);
}

PyObject* tokenizer_count_till_limit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "count_till_limit() takes exactly 2 arguments (%zd given)",
                 nargs);
    return nullptr;
  }
  const uint8_t* data;
  uint64_t length;
  if (!text_bytes(args[0], "count_till_limit", &data, &length)) return nullptr;
  // Takes any object with __index__ and raises OverflowError for a value that does not fit, where
  // a null second argument would clamp it silently. -1 is both a legal limit and the error mark,
  // so the next line also asks for a pending exception.
  const Py_ssize_t limit = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
  if (limit == -1 && PyErr_Occurred()) return nullptr;
  // A negative limit is taken modulo 2^64, so it is a huge one.
  uint64_t count = 0;
  uint64_t fault_at = 0;
  // The cast makes a limit of -1 into 2^64 - 1. A limit of 0 stays 0, so a text with any token at
  // all is over it.
  const Status status = run_on_text(handle, args[0], length, [&](const Poll* poll) {
    return text_count_till_limit(handle, data, length, static_cast<uint64_t>(limit), &count,
                                 poll, &fault_at);
  });
  // Passing the limit is a normal result and must be sorted out before failure(), which would
  // report it as MemoryError.
  if (status == Status::kOverLimit) Py_RETURN_NONE;
  if (status != Status::kOk) return failure(status, handle, fault_at);
  return PyLong_FromUnsignedLongLong(count);
}

// The end of each piece the encoder cuts the text into, as offsets into its
// UTF-8 form: what splitting text in Python must agree with, to the character
// (a regular-expression module of another Unicode version would not).
PyObject* tokenizer_piece_ends(PyObject* self, PyObject* text) {
  // Runs with the lock held from start to end and without a poll, whatever the length of the text,
  // because each piece makes a Python int and appends it to a list.
  const EncodingHandle* handle = tokenizer_handle(self);
  const uint8_t* data;
  uint64_t length;
  if (!text_bytes(text, "_piece_ends", &data, &length)) return nullptr;
  PyObject* ends = PyList_New(0);
  if (ends == nullptr) return nullptr;
  struct Context {
    PyObject* ends;
    const uint8_t* data;
  } context{ends, data};
  // Captures nothing, so that it can be passed as a plain function pointer; what it needs arrives
  // through the context pointer. Each end is the piece's offset plus its length: in "hello world"
  // the piece "hello" gives 0 + 5 = 5 and " world" gives 5 + 6 = 11. False stops the split with
  // the exception of the failed call set.
  const auto append_end = [](void* c, const uint8_t* p, uint64_t n) {
    const auto* at = static_cast<Context*>(c);
    PyObject* end = PyLong_FromUnsignedLongLong(static_cast<uint64_t>(p - at->data) + n);
    if (end == nullptr) return false;
    const int appended = PyList_Append(at->ends, end);
    Py_DECREF(end);
    return appended == 0;
  };
  uint64_t fault_at = 0;
  // The handle's own splitter and keep_gaps are used, so the cuts follow the settings of this
  // encoding.
  const Status status =
      text_split(handle->splitter, data, length, append_end, &context, handle->keep_gaps,
                 &fault_at);
  if (status != Status::kOk) {
    Py_DECREF(ends);
    // Only the pattern limit still needs an exception. After a failed append_end one is set
    // already, and failure() would replace it with MemoryError.
    return status == Status::kPatternLimit ? failure(status, handle, fault_at) : nullptr;
  }
  return ends;
}

PyObject* tokenizer_decode(PyObject* self, PyObject* list) {
  const EncodingHandle* handle = tokenizer_handle(self);
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "decode() argument 1 must be list, not %.200s",
                 Py_TYPE(list)->tp_name);
    return nullptr;
  }
  uint8_t* bytes;
  uint64_t length;
  // False means that an exception is set, and then bytes and length must not be used. After true,
  // decoded_text takes over the buffer and frees it.
  if (!decode_id_list(handle->model, list, &bytes, &length)) return nullptr;
  return decoded_text(bytes, length);
}

// The new object holds a reference to the Tokenizer and not just its handle, so the model stays
// alive even if the caller keeps nothing but the result.
PyObject* tokenizer_bpe(PyObject* self, PyObject*) {
  BytePairEncodingObject* object = PyObject_New(BytePairEncodingObject, &BytePairEncodingType);
  if (object == nullptr) return nullptr;
  object->tokenizer = Py_NewRef(self);
  return reinterpret_cast<PyObject*>(object);
}

// Builds a new str at each access from the handle's name, which has to be UTF-8 and end in a zero
// byte.
PyObject* tokenizer_name(PyObject* self, void*) {
  return PyUnicode_FromString(tokenizer_handle(self)->name);
}

PyObject* tokenizer_repr(PyObject* self) {
  return PyUnicode_FromFormat("<Tokenizer '%s'>", tokenizer_handle(self)->name);
}

// The flags of an entry must match the C signature of its function: METH_O passes one object,
// METH_FASTCALL an array and a count, METH_VARARGS a tuple, and METH_KEYWORDS adds the keywords. A
// mismatch is not caught by the compiler where the pointer is cast. Python reads the first line of
// each text, up to the "--" line, as the method's signature, so that form has to be kept. The null
// entry ends the table.
PyMethodDef tokenizer_methods[] = {
    {"encode", tokenizer_encode, METH_O,
     "encode($self, text, /)\n--\n\n"
     "The token ids of `text`, a str or bytes (bytes that are not UTF-8 are\n"
     "read byte by byte). Special tokens are never recognised: their text is\n"
     "encoded as ordinary text. Texts of 1 MiB and more are encoded with the\n"
     "interpreter lock released, and Ctrl-C stops them.\n\n"
     ">>> tok.encode(\"hello world\")\n"
     "[24912, 2375]\n"
     ">>> tok.encode(b\"hello world\")\n"
     "[24912, 2375]\n"},
    // Through void (*)(): the table's slot has the METH_VARARGS type.
    {"_encode_if_marker_absent",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(tokenizer_encode_if_marker_absent)),
     METH_FASTCALL,
     "_encode_if_marker_absent($self, text, marker, /)\n--\n\n"
     "encode(text), or None when the text's UTF-8 form holds the bytes `marker`.\n\n"
     ">>> tok._encode_if_marker_absent(\"hello world\", b\"<|\")\n"
     "[24912, 2375]\n"
     ">>> tok._encode_if_marker_absent(\"<|endoftext|>\", b\"<|\") is None\n"
     "True\n"},
    {"_texts_holding_marker",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(tokenizer_texts_holding_marker)),
     METH_FASTCALL,
     "_texts_holding_marker($self, texts, marker, /)\n--\n\n"
     "The indices of the items of the list `texts` that are not str, have no\n"
     "UTF-8 form, or whose UTF-8 form holds the bytes `marker` (b\"\": none\n"
     "holds it).\n\n"
     ">>> tok._texts_holding_marker([\"hello\", \"<|endoftext|>\", 3], b\"<|\")\n"
     "[1, 2]\n"},
    {"_piece_ends", tokenizer_piece_ends, METH_O,
     "_piece_ends($self, text, /)\n--\n\n"
     "Where each piece of `text` (str or bytes) ends, in bytes of its UTF-8\n"
     "form: the cuts the encoder makes before it merges each piece alone.\n\n"
     ">>> tok._piece_ends(\"hello world\")\n"
     "[5, 11]\n"},
    {"count", tokenizer_count, METH_O,
     "count($self, text, /)\n--\n\n"
     "The number of tokens of `text` (str or bytes), as len(encode(text)) but\n"
     "without building the list.\n\n"
     ">>> tok.count(\"hello world\")\n"
     "2\n"},
    // Through void (*)(): the table's slot has the METH_VARARGS type.
    {"count_till_limit",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tokenizer_count_till_limit)),
     METH_FASTCALL,
     "count_till_limit($self, text, limit, /)\n--\n\n"
     "The number of tokens of `text` (str or bytes) when it is at most `limit`,\n"
     "else None; stops counting once the limit is passed. A negative limit\n"
     "counts as 2**64 + limit.\n\n"
     ">>> tok.count_till_limit(\"hello world\", 5)\n"
     "2\n"
     ">>> tok.count_till_limit(\"hello world\", 1) is None\n"
     "True\n"},
    {"encode_batch", tokenizer_encode_batch, METH_VARARGS,
     "encode_batch($self, texts, /)\n--\n\n"
     "Encodes a list of str on the calling thread: (id lists, total number of\n"
     "ids, seconds spent encoding).\n\n"
     ">>> lists, total, seconds = tok.encode_batch([\"hello\", \"hello world\"])\n"
     ">>> lists, total\n"
     "([[24912], [24912, 2375]], 3)\n"},
    {"encode_batch_parallel", tokenizer_encode_batch_parallel, METH_VARARGS,
     "encode_batch_parallel($self, texts, options=None, /)\n--\n\n"
     "Encodes a list of str on the worker pool with the interpreter lock\n"
     "released: (id lists, total number of ids, seconds spent encoding, number\n"
     "of worker threads). `options`: a ParallelOptions whose max_threads, when\n"
     "positive, bounds the threads; anything else is accepted and ignored.\n\n"
     ">>> lists, total, seconds, threads = tok.encode_batch_parallel([\"hello\", \"world\"])\n"
     ">>> lists, total\n"
     "([[24912], [24169]], 2)\n"},
    {"decode", tokenizer_decode, METH_O,
     "decode($self, ids, /)\n--\n\n"
     "The text of a list of token ids, or None when an id names no token or the\n"
     "bytes are not valid UTF-8 (a character cut apart).\n\n"
     ">>> tok.decode([24912, 2375])\n"
     "'hello world'\n"
     ">>> tok.decode([10_000_000]) is None\n"
     "True\n"},
    {"decode_batch", tokenizer_decode_batch, METH_VARARGS,
     "decode_batch($self, id_lists, /)\n--\n\n"
     "decode() of every list of ids in a list.\n\n"
     ">>> tok.decode_batch([[24912], [24912, 2375]])\n"
     "['hello', 'hello world']\n"},
    {"decode_batch_parallel", tokenizer_decode_batch_parallel, METH_VARARGS,
     "decode_batch_parallel($self, id_lists, options=None, /)\n--\n\n"
     "As decode_batch; `options` is accepted and ignored.\n\n"
     ">>> tok.decode_batch_parallel([[24912, 2375]])\n"
     "['hello world']\n"},
    {"encode_to_array", tokenizer_encode_to_array, METH_O,
     "encode_to_array($self, text, /)\n--\n\n"
     "The ids of `text` (str or bytes) as an IdArray of uint32, which numpy and\n"
     "memoryview read without a copy (numpy.frombuffer(a, dtype=numpy.uint32)).\n"
     "Long texts are encoded as by encode().\n\n"
     ">>> ids = tok.encode_to_array(\"hello world\")\n"
     ">>> len(ids), ids.tolist(), memoryview(ids).format\n"
     "(2, [24912, 2375], 'I')\n"},
    {"encode_batch_flat",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tokenizer_encode_batch_flat)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_batch_flat($self, texts, /, num_threads=0)\n--\n\n"
     "Encodes a list of str on the worker pool (num_threads: at most that many\n"
     "threads; 0 for all) into two IdArrays: every text's ids one after another\n"
     "(uint32), and len(texts) + 1 offsets (uint64), so that the ids of text i are\n"
     "ids[offsets[i]:offsets[i + 1]].\n\n"
     ">>> ids, offsets = tok.encode_batch_flat([\"hello\", \"hello world\"])\n"
     ">>> ids.tolist(), offsets.tolist()\n"
     "([24912, 24912, 2375], [0, 1, 3])\n"},
    {"encode_arrow",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tokenizer_encode_arrow)),
     METH_VARARGS | METH_KEYWORDS,
     "encode_arrow($self, strings, /, num_threads=0)\n--\n\n"
     "Encodes Arrow strings on the worker pool (num_threads: at most that many\n"
     "threads; 0 for all) into an IdColumn, an Arrow list<uint32> array (a\n"
     "large_list past 2**31 - 1 ids) that pyarrow, polars and nanoarrow take\n"
     "without a copy. `strings`: any object with __arrow_c_array__ or\n"
     "__arrow_c_stream__ (pyarrow arrays and chunked arrays, polars Series,\n"
     "nanoarrow arrays, DuckDB results, a table of one column) of type string,\n"
     "large_string or string_view; the texts are read in place. A null stays\n"
     "null. ValueError names the first row that is not UTF-8; TypeError for\n"
     "another type.\n\n"
     ">>> column = tok.encode_arrow(pyarrow.array([\"hello world\", None, \"\"]))\n"
     ">>> column.tolist()\n"
     "[[24912, 2375], None, []]\n"
     ">>> pyarrow.array(column).type\n"
     "ListType(list<item: uint32>)\n"},
    {"count_arrow",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tokenizer_count_arrow)),
     METH_VARARGS | METH_KEYWORDS,
     "count_arrow($self, strings, /, num_threads=0)\n--\n\n"
     "The number of tokens of each of the Arrow strings, as encode_arrow takes\n"
     "them, as an IdColumn of uint64 (null where the input is null).\n\n"
     ">>> tok.count_arrow(pyarrow.array([\"hello world\", None])).tolist()\n"
     "[2, None]\n"},
    {"bpe", tokenizer_bpe, METH_NOARGS,
     "bpe($self, /)\n--\n\n"
     "The BytePairEncoding of this Tokenizer's model: raw bytes encoded as one\n"
     "piece, without the pre-tokenizer.\n\n"
     ">>> tok.bpe().encode_via_backtracking(b\"hello world\")\n"
     "[24912, 2375]\n"},
    {"__reduce__", tokenizer_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Pickles by the encoding's name: the copy uses its process's own model."},
    {nullptr, nullptr, 0, nullptr},
};

// The null after the getter stands for the setter, so assigning to the attribute raises
// AttributeError.
PyGetSetDef tokenizer_getset[] = {
    {"name", tokenizer_name, nullptr,
     "The name of the encoding, e.g. 'o200k_base'.\n\n"
     ">>> tok.name\n"
     "'o200k_base'\n",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Dropping the owner may free what the handle points to: for an encoding made at run time, the
// last reference to the capsule runs release_encoding. The handle must not be read after that. The
// owner may be null, hence the X form, and the object's own memory goes last because the owner is
// read from it.
void tokenizer_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<TokenizerObject*>(self)->owner);
  Py_TYPE(self)->tp_free(self);
}

}  // namespace

// Filled in by a lambda so that each slot is set by name and the others stay zero. PyType_Ready
// has to run on the type before the first object is made.
PyTypeObject TokenizerType = [] {
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
  type.tp_name = "quillon.bpe.openai.Tokenizer";
  type.tp_doc =
      "A byte-pair-encoding tokenizer of one encoding: the encoding's\n"
      "pre-tokenizer cuts a text into pieces, and each piece is encoded on its\n"
      "own; the ids are exactly tiktoken's. Made by quillon.bpe.openai's\n"
      "cl100k_base() and o200k_base() and by quillon.bpe.from_ranks(), never by\n"
      "calling the type. Immutable and safe to share between threads; those of\n"
      "the built-in encodings pickle by the encoding's name.\n\n"
      ">>> from quillon.bpe import openai\n"
      ">>> tok = openai.o200k_base()\n"
      ">>> tok\n"
      "<Tokenizer 'o200k_base'>\n"
      ">>> tok.decode(tok.encode(\"hello world\"))\n"
      "'hello world'\n";
  // The number of bytes PyObject_New allocates for each object, so it has to follow the struct
  // that tokenizer_new fills in.
  type.tp_basicsize = sizeof(TokenizerObject);
  type.tp_dealloc = tokenizer_dealloc;
  type.tp_repr = tokenizer_repr;
  // Calling the type raises TypeError, so Python code cannot make an object without a handle,
  // which tokenizer_handle relies on. Without the base-type flag the type cannot be subclassed
  // either. Without the garbage-collection flag a reference cycle through the owner would not be
  // found, so an owner should not refer back to its Tokenizer.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  type.tp_methods = tokenizer_methods;
  type.tp_getset = tokenizer_getset;
  return type;
}();

}  // namespace quillon
