/*
 * Implements the norm, residual addition and key-length lookup that Gemma models share.
 */
#include "PellucorCommon/Models/Gemma.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace pellucor {

using tensor::Array;

Gemma::RMSNorm::RMSNorm(int64_t dimensions, float eps) : weight(tensor::ones({dimensions})), eps(eps) {
  registerParameter("weight", weight);
}

Array Gemma::RMSNorm::operator()(const Array& x) const {
  // The stored weight is an offset from one, so a freshly built norm, with weights of one, scales
  // by 2.
  return tensor::fast::rmsNorm(x, tensor::add(weight, Array(1.0f, weight.dtype())), eps);
}

Array Gemma::clipResidual(const Array& x, const Array& y) {
  // Only x's dtype decides. In float16, 60000 + 10000 would become infinity before any clip; here
  // it yields 65504.
  if (x.dtype() != tensor::float16) return tensor::add(x, y);
  const Array bound(65504.0f);
  Array sum = tensor::add(tensor::asType(x, tensor::float32), tensor::asType(y, tensor::float32));
  return tensor::asType(tensor::clip(sum, tensor::negative(bound), bound), tensor::float16);
}

int64_t Gemma4SharedKVState::sequenceLength() const {
  if (const auto* regular = std::get_if<KeyValues>(&state)) return regular->first.shape(2);
  return std::get<Quantized>(state).keys.weight.shape(-2);
}

} // namespace pellucor
