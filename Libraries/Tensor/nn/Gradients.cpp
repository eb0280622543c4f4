/*
 * Pairs a model's trainable parameters with their gradients by path, and scales such a set of
 * gradients by one common factor.
 */
#include "Tensor/nn/Gradients.h"

#include "Tensor/Autograd.h"
#include "Tensor/Ops.h"

namespace tensor::nn {

std::pair<std::vector<Array>, ArrayMap> valueAndGrad(const Module& model, const std::function<std::vector<Array>()>& fn) {
  // Collected before fn runs, so the leaves are the arrays held at the time of the call.
  ArrayMap params = model.trainableParameters();
  std::vector<Array> outputs = fn();
  if (outputs.empty() || !outputs[0].valid() || outputs[0].size() != 1)
    throw Error("valueAndGrad", "The first output must be one value (the loss)");
  std::vector<Array> leaves;
  for (const auto& [path, a] : params) leaves.push_back(a);
  std::vector<Array> grads = vjp(outputs[0], leaves);
  ArrayMap byPath;
  size_t i = 0;
  // Walks the same unchanged map as the loop that filled leaves, so grads[i] belongs to this path.
  for (const auto& [path, a] : params) byPath.emplace(path, grads[i++]);
  return {std::move(outputs), std::move(byPath)};
}

std::pair<ArrayMap, Array> clipGradNorm(const ArrayMap& gradients, float maxNorm) {
  // Written as a negation so that NaN is refused too.
  if (!(maxNorm > 0)) throw Error("clipGradNorm", "The largest norm must be positive");
  Array total = zeros({}, float32);
  // Squares are summed in float32 because float16 would overflow: 300² = 90000 is above its
  // largest value, 65504.
  for (const auto& [path, g] : gradients) total = add(total, sum(square(asType(g, float32))));
  total = sqrt(total);
  // A factor of 1 below the limit; 1e-6 keeps a zero norm finite.
  Array factor = minimum(divide(Array(maxNorm), add(total, 1e-6f)), Array(1.0f));
  // With norm 5 and maxNorm 1 the factor is about 0.2 for every gradient, which keeps their
  // direction; each returns to its own dtype.
  ArrayMap clipped;
  for (const auto& [path, g] : gradients) clipped.emplace(path, asType(multiply(g, factor), g.dtype()));
  return {std::move(clipped), total};
}

} // namespace tensor::nn
