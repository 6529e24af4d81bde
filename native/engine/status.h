// Status: how every fallible call of the core reports its outcome. Results
// go through out parameters, which a call leaves untouched unless it gives
// kOk.
#pragma once

namespace quillon {

enum class Status {
  kOk = 0,
  kOutOfMemory,      // an allocation failed; nothing is left half made
  kBadId,            // an id is not below the model's token count
  kBadVocabulary,    // a vocabulary this engine cannot serve (see model_build)
  kTooLarge,         // a vocabulary whose tables exceed the packed formats
  kRejected,         // a tables file that is damaged, foreign or of another version
  kNotFound,         // a file that is absent or not a regular file
};

}  // namespace quillon
