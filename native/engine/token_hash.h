// Token hash table: byte string -> token id, open addressing with linear
// probing. A slot stores the 32-bit key and the id; bytes are compared through
// the model's token store only where the key matches.
#pragma once

#include "engine/bpe_model.h"

namespace quillon {

// Key of a byte string: the upper 32 bits of FNV-1a-64(bytes) * factor.
uint32_t token_key(const uint8_t* bytes, uint64_t length, uint64_t factor);

// Fills model->token_hash from token_bytes/token_starts with
// model->hash_factor. Gives false when the slots cannot be allocated.
bool token_hash_build(BpeModel* model);

// Id of the token whose bytes equal the given ones, or kNoToken.
uint32_t token_lookup(const BpeModel* model, const uint8_t* bytes,
                      uint64_t length);

}  // namespace quillon
