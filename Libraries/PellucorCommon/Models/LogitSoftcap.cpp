/*
 * Squashes logits smoothly through tanh, with the cap given as a number or as an array.
 */
#include "PellucorCommon/Models/LogitSoftcap.h"

#include "Tensor/Ops.h"

namespace pellucor {

using tensor::Array;

tensor::Array gemma4LogitSoftcap(const Array& x, float cap) {
  // Giving the cap x's own dtype keeps half-precision input from being promoted.
  Array c(cap, x.dtype());
  return tensor::multiply(tensor::tanh(tensor::divide(x, c)), c);
}

tensor::Array gemma4LogitSoftcap(const Array& x, const Array& cap) {
  Array input = x;
  if (cap.dtype() == tensor::float32 && (x.dtype() == tensor::float16 || x.dtype() == tensor::bfloat16))
    input = tensor::asType(x, tensor::float32);
  return tensor::multiply(tensor::tanh(tensor::divide(input, cap)), cap);
}

} // namespace pellucor
