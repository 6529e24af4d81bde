// Precomputed tables files: a 64-byte little-endian header and four sections
// holding the tables of a BpeModel that are derived from its vocabulary.
//
//   header  "QLNTABLE", version, token count, walk slots, pair index
//           capacity and count; the rest zero
//   walk    MatchWalk::slots      u64 x walk slots
//   splits  PairIndex::splits     u64 x token count
//   index   PairIndex::slots      u64 x capacity
//   prefix  BpeModel::shorter_prefix  i32 x token count
//
// A loaded model uses the image in place: its tables point into it.
#pragma once

#include <cstdint>

#include "encodings/vocabulary.h"
#include "engine/bpe_model.h"

namespace quillon {

inline constexpr uint64_t kTablesHeaderBytes = 64;
inline constexpr uint32_t kTablesVersion = 4;

// A new model over the vocabulary and the image, whose tables are the
// image's own sections: both must stay unchanged and in place while the
// model lives (model_release frees neither). The image must be 8-byte
// aligned. Every entry the engine will follow is checked first, and every
// table proven to be what model_build derives from the vocabulary (up to the
// placement of entries in hash and double-array slots), so no accepted image
// can make the engine read outside a table, loop forever or give other ids.
// kBadInput for an image that is damaged, of another version or of another
// vocabulary (and on big-endian hosts) and for a vocabulary model_build
// would refuse; kNoMemory when the checks cannot get their scratch memory.
// *out is set on kOk only.
Status model_load(const Vocabulary& vocabulary, const uint8_t* image, uint64_t length,
                  BpeModel** out);

// Size of the image that tables_write produces for a model.
uint64_t tables_file_size(const BpeModel* model);

// Writes the image of a model into `out` (tables_file_size bytes).
void tables_write(const BpeModel* model, uint8_t* out);

}  // namespace quillon
