#pragma once
// Activation functions and losses.
#include "Tensor/Array.h"

namespace tensor::nn {

/// x · sigmoid(x).
Array silu(const Array& x);
/// silu(gate) · up, the gated MLP's activation, as one operation when gate and up are float
/// arrays of one shape and dtype (else as written). Its values are those of the separate
/// operations, rounded to the dtype at the same points.
Array siluMultiply(const Array& gate, const Array& up);
/// x · Φ(x), with the error function.
Array gelu(const Array& x);
/// The tanh approximation of gelu.
Array geluApprox(const Array& x);
/// x · sigmoid(1.702 x).
Array geluFastApprox(const Array& x);
Array relu(const Array& x);
/// relu(x)².
Array reluSquared(const Array& x);
Array sigmoid(const Array& x);
/// log(1 + eˣ), computed stably.
Array softplus(const Array& x);
/// The first half of `axis` times the sigmoid of the second half.
Array glu(const Array& x, int axis = -1);

enum class LossReduction { none, mean, sum };

/// −log softmax(logits)[target] along `axis`; targets hold class indices (logits' shape
/// without that axis).
Array crossEntropy(const Array& logits, const Array& targets, int axis = -1,
                   LossReduction reduction = LossReduction::none);

} // namespace tensor::nn
