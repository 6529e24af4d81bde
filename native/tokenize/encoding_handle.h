// An encoding's model paired with its splitter and its name: what the piece
// driver runs. The built-in encodings have one per process, never freed
// (encodings/handles.h makes them and the run-time ones).
#pragma once

#include "engine/bpe_model.h"
#include "pretokenize/splitter.h"

namespace quillon {

struct EncodingHandle {
  BpeModel* model;
  Splitter splitter;
  const char* name;  // e.g. "o200k_base"; lives as long as the handle
  // The text between two pieces the splitter finds is a piece too.
  bool keep_gaps = false;
};

}  // namespace quillon
