// What model_derive adds to a model for the piece driver: its serial number.
#pragma once

#include "engine/bpe_model.h"

namespace quillon {

// Gives the model a serial number no other model of this process has had.
void model_derive_extras(BpeModel* model);

}  // namespace quillon
