/*
 * Passes shape, type and spread to the random module, giving uniform bounds as float32 scalars
 * whatever dtype is requested.
 */
#include "Tensor/nn/Init.h"

#include "Tensor/Random.h"

namespace tensor::nn::init {

Array uniform(const Shape& shape, float bound, Dtype dtype) {
  return random::uniform(Array(-bound, float32), Array(bound, float32), shape, dtype);
}

Array normal(const Shape& shape, float scale, Dtype dtype) {
  return random::normal(shape, dtype, 0.0f, scale);
}

} // namespace tensor::nn::init
