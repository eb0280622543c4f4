#pragma once
// The expert epilogue as plain array operations: weighted combination of the routed experts'
// outputs, the short causal output convolution over the last three combined outputs, and the
// residual add.

#include "Tensor/Array.h"

#include <utility>

namespace pellucor {

/// outputs [R, KE, D], weights [R, KE], residual [R, D], state [R, 3, D] (oldest first),
/// convolutionWeight [D, 4]. Gives (hidden [R, D], new state [R, 3, D]) in outputs' dtype.
std::pair<tensor::Array, tensor::Array> zuruvod2ExpertEpilogue(const tensor::Array& outputs,
                                                               const tensor::Array& weights,
                                                               const tensor::Array& residual,
                                                               const tensor::Array& state,
                                                               const tensor::Array& convolutionWeight);

} // namespace pellucor
