// Methods of Tokenizer, defined in tokenizer.cpp (single texts) and
// tokenizer_batch.cpp (lists of texts).
#pragma once

#include "module/objects.h"

namespace quillon {

PyObject* tokenizer_encode_batch(PyObject* self, PyObject* args);
PyObject* tokenizer_encode_batch_parallel(PyObject* self, PyObject* args);
PyObject* tokenizer_decode_batch(PyObject* self, PyObject* args);
PyObject* tokenizer_decode_batch_parallel(PyObject* self, PyObject* args);

// The str for decoded bytes, or None when they are not valid UTF-8 or absent
// (an id named no token). Takes ownership of `bytes`.
PyObject* decoded_text(uint8_t* bytes, uint64_t length);

}  // namespace quillon
