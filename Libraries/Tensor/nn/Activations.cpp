#include "Tensor/nn/Activations.h"

#include "Tensor/Ops.h"

#include <cmath>

namespace tensor::nn {

Array silu(const Array& x) { return multiply(x, tensor::sigmoid(x)); }

Array gelu(const Array& x) {
  // x/2 · (1 + erf(x/√2))
  return multiply(multiply(x, Array(0.5f)), add(Array(1.0f), erf(multiply(x, Array(float(M_SQRT1_2))))));
}

Array geluApprox(const Array& x) {
  const float c = std::sqrt(2.0f / float(M_PI));
  Array inner = multiply(Array(c), add(x, multiply(Array(0.044715f), multiply(x, square(x)))));
  return multiply(multiply(x, Array(0.5f)), add(Array(1.0f), tanh(inner)));
}

Array geluFastApprox(const Array& x) { return multiply(x, tensor::sigmoid(multiply(x, Array(1.702f)))); }

Array relu(const Array& x) { return maximum(x, Array(0)); }

Array reluSquared(const Array& x) { return square(relu(x)); }

Array sigmoid(const Array& x) { return tensor::sigmoid(x); }

Array softplus(const Array& x) { return logAddExp(x, Array(0.0f)); }

Array glu(const Array& x, int axis) {
  int64_t n = x.shape(axis);
  if (n % 2 != 0) throw Error("glu", "The split axis must have even size, got " + std::to_string(n));
  std::vector<Array> halves = split(x, 2, axis);
  return multiply(halves[0], tensor::sigmoid(halves[1]));
}

Array crossEntropy(const Array& logits, const Array& targets, int axis, LossReduction reduction) {
  int ax = axis < 0 ? axis + logits.ndim() : axis;
  if (ax < 0 || ax >= logits.ndim()) throw Error("crossEntropy", "Axis out of range");
  if (targets.ndim() != logits.ndim() - 1)
    throw Error("crossEntropy", "Targets must have the logits' shape without the class axis");
  Array picked = squeeze(takeAlong(logits, expandDims(targets, ax), ax), ax);
  Array loss = subtract(logSumExp(logits, ax), picked);
  switch (reduction) {
  case LossReduction::none: return loss;
  case LossReduction::mean: return mean(loss);
  case LossReduction::sum: return sum(loss);
  }
  return loss;
}

} // namespace tensor::nn
