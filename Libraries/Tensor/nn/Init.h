#pragma once
// Initial values of fresh layers, drawn from the current random state (so a seeded or scoped
// state gives the same model twice).
#include "Tensor/Array.h"

namespace tensor::nn::init {

/// Uniform in [-bound, bound).
Array uniform(const Shape& shape, float bound, Dtype dtype = float32);
/// Normal with mean 0 and deviation `scale`.
Array normal(const Shape& shape, float scale, Dtype dtype = float32);

} // namespace tensor::nn::init
