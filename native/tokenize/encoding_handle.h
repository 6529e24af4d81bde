// An encoding's model paired with its pre-tokenizer and its name. The
// built-in encodings have one per process, never freed.
#pragma once

#include "engine/bpe_model.h"
#include "pretokenize/split_fn.h"

namespace quillon {

struct EncodingHandle {
  BpeModel* model;
  SplitFn split;
  const char* name;  // e.g. "o200k_base"; lives as long as the handle
  // The text between two pieces the splitter finds is a piece too.
  bool keep_gaps = false;
};

}  // namespace quillon
