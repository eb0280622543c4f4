#pragma once
// The logit soft-cap of the Gemma decoders: cap · tanh(x / cap), which bounds every value to the
// open interval (−cap, cap) while keeping the order of values.
#include "Tensor/Array.h"

namespace pellucor {

/// tanh(x / cap) · cap in x's dtype. `cap` must be non-zero (configurations refuse zero caps).
tensor::Array gemma4LogitSoftcap(const tensor::Array& x, float cap);
/// The same with the cap as an array that broadcasts against x. A float32 cap with float16 or
/// bfloat16 x computes (and returns) float32, so half-precision logits are capped at full
/// precision.
tensor::Array gemma4LogitSoftcap(const tensor::Array& x, const tensor::Array& cap);

} // namespace pellucor
