// Precomputed tables files: a 64-byte little-endian header and seventeen
// sections holding every table of a BpeModel derived from its vocabulary.
#pragma once

#include <cstdint>

#include "encodings/vocabulary.h"
#include "engine/bpe_model.h"

namespace quillon {

inline constexpr uint64_t kTablesHeaderBytes = 64;

// A new model from the vocabulary and a file image, or null when the image is
// rejected (or memory runs out). Every entry the engine will follow is checked,
// so no accepted image can make it read outside a table or loop forever. The
// image is not kept.
BpeModel* model_load(const Vocabulary& vocabulary, const uint8_t* image,
                     uint64_t length);

// Size of the image that tables_write produces for a model.
uint64_t tables_file_size(const BpeModel* model);

// Writes the image of a model into `out` (tables_file_size bytes).
void tables_write(const BpeModel* model, uint8_t* out);

}  // namespace quillon
