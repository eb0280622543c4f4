#pragma once
// The keys and values a Gemma 4 attention layer hands on to the layers that share them (and to
// a drafter), in full precision or as a quantized cache returns them.
#include "PellucorCommon/KVCache/QuantizedKVCache.h"

#include <cstdint>
#include <variant>

namespace pellucor {

struct Gemma4SharedKVState {
  struct Quantized {
    QuantizedTriple keys, values;
    int groupSize = 0, bits = 0;
    tensor::QuantizationMode mode = tensor::QuantizationMode::affine;
  };
  std::variant<KeyValues, Quantized> state;
  /// The number of key positions held (axis 2 of the keys; the packed keys' second-to-last axis).
  int64_t sequenceLength() const {
    if (const auto* regular = std::get_if<KeyValues>(&state)) return regular->first.shape(2);
    return std::get<Quantized>(state).keys.weight.shape(-2);
  }
};

} // namespace pellucor
