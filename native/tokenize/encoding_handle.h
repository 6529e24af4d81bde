// An encoding's model paired with its pre-tokenizer; one per encoding per
// process, never freed.
#pragma once

#include "engine/bpe_model.h"
#include "pretokenize/split_fn.h"

namespace quillon {

struct EncodingHandle {
  BpeModel* model;
  SplitFn split;
};

}  // namespace quillon
