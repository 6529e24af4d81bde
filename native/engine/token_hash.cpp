/*
 * Finds a token's id from its bytes through a hash table that token_hash_build fills once from the
 * model's token store. Building and token_lookup both derive a key with token_key and
 * model->hash_factor, then probe forward from the same slot, so changing the factor after the
 * build would make stored tokens unreachable.
 */
#include "engine/token_hash.h"

#include <cstdlib>
#include <cstring>

namespace quillon {

uint32_t token_key(const uint8_t* bytes, uint64_t length, uint64_t factor) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return static_cast<uint32_t>((h * factor) >> 32);
}

bool token_hash_build(BpeModel* model) {
  // At least four slots per token, so a probe always reaches an empty slot and stops; the power of
  // two makes capacity - 1 a mask. 5 tokens need 20 slots and get 32.
  uint32_t capacity = 16;
  while (capacity < 4ull * model->token_count) capacity *= 2;
  TokenSlot* slots =
      static_cast<TokenSlot*>(calloc(capacity, sizeof(TokenSlot)));
  if (slots == nullptr) return false;
  for (uint32_t i = 0; i < capacity; ++i) slots[i].token = kNoToken;

  const uint32_t mask = capacity - 1;
  for (uint32_t t = 0; t < model->token_count; ++t) {
    const uint32_t key =
        token_key(token_data(model, t), token_len(model, t), model->hash_factor);
    uint32_t i = key & mask;
    while (slots[i].token != kNoToken) i = (i + 1) & mask;
    slots[i].key = key;
    slots[i].token = t;
  }
  // Stored only once filled; a failed allocation leaves model->token_hash as it was.
  model->token_hash.slots = slots;
  model->token_hash.capacity = capacity;
  model->token_hash.count = model->token_count;
  return true;
}

uint32_t token_lookup(const BpeModel* model, const uint8_t* bytes,
                      uint64_t length) {
  const TokenHashTable& table = model->token_hash;
  const uint32_t key = token_key(bytes, length, model->hash_factor);
  const uint32_t mask = table.capacity - 1;
  for (uint32_t i = key & mask;; i = (i + 1) & mask) {
    const TokenSlot slot = table.slots[i];
    if (slot.token == kNoToken) return kNoToken;
    // Keys may collide (six pairs in o200k_base), so the bytes decide.
    if (slot.key == key && token_len(model, slot.token) == length &&
        memcmp(token_data(model, slot.token), bytes, length) == 0) {
      return slot.token;
    }
  }
}

}  // namespace quillon
