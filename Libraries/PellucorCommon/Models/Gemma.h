#pragma once
// Pieces every Gemma-family model shares: the RMS norm whose learned weight scales by
// 1 + weight, the residual addition that keeps half-precision activations finite, and the keys
// and values a Gemma 4 attention layer hands on to the layers that share them.
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "Tensor/nn/Module.h"

#include <cstdint>
#include <variant>

namespace pellucor {

namespace Gemma {

/// RMS norm over the last axis scaled by 1 + weight ("weight", initialised to ones).
class RMSNorm : public tensor::nn::Module {
public:
  RMSNorm(int64_t dimensions, float eps);
  const char* kind() const override { return "Gemma.RMSNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight;
  float eps;
};

/// x + y; for float16 x the sum is taken in float32 and clipped to ±65504 so it stays finite.
tensor::Array clipResidual(const tensor::Array& x, const tensor::Array& y);

} // namespace Gemma

/// The keys and values one Gemma 4 layer attended over, handed on to the layers that share them.
struct Gemma4SharedKVState {
  struct Quantized {
    QuantizedTriple keys, values;
    int groupSize = 0, bits = 0;
    tensor::QuantizationMode mode = tensor::QuantizationMode::affine;
  };
  std::variant<KeyValues, Quantized> state;
  /// The number of key positions held (axis 2 of the keys; the packed keys' second-to-last axis).
  int64_t sequenceLength() const;
};

} // namespace pellucor
