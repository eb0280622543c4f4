#pragma once
// Gradients with respect to a module's trainable parameters.
#include "Tensor/nn/Module.h"

#include <functional>
#include <utility>
#include <vector>

namespace tensor::nn {

/// Calls `fn` (which runs `model`) and returns its outputs together with the gradients of the
/// first one, a scalar, with respect to the model's trainable parameters, by dotted path.
/// Nothing is evaluated: evaluate the gradients (or what is computed from them, such as the
/// optimizer's update) together with the outputs, so the forward and backward passes run as
/// one graph. Frozen parameters get no gradient.
std::pair<std::vector<Array>, ArrayMap> valueAndGrad(const Module& model, const std::function<std::vector<Array>()>& fn);

/// The gradients scaled so their global L2 norm is at most `maxNorm`, and that norm (before
/// scaling). Lazy.
std::pair<ArrayMap, Array> clipGradNorm(const ArrayMap& gradients, float maxNorm);

} // namespace tensor::nn
