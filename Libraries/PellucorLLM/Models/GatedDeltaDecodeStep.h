#pragma once
// One decoding position of a gated delta net, after its input projections, as one kernel instead
// of a few dozen small array operations: the depthwise causal convolution over the stored window
// (whose state shifts by one), SiLU, the query/key RMS normalisation and scaling, the decay and
// write strength, the gated delta-rule update of the recurrent state and the gated output norm.
// Values are rounded to the activation dtype where the step-by-step computation rounds them, so
// both give the same results up to the order of float32 sums.
#include "Tensor/Array.h"

#include <vector>

namespace pellucor {

struct GatedDeltaDecodeInputs {
  tensor::Array qkv;        // [B, 1, convDim] (convDim = 2·Hk·Dk + Hv·Dv), the activation dtype
  tensor::Array z;          // [B, 1, Hv, Dv] output gate
  tensor::Array b, a;       // [B, 1, Hv] write strength and decay inputs
  tensor::Array convState;  // [B, K − 1, convDim]
  tensor::Array convWeight; // [convDim, K, 1]
  tensor::Array aLog, dtBias; // [Hv]
  tensor::Array recState;   // [B, Hv, Dv, Dk], float32
  tensor::Array normWeight; // [Dv]
  float normEps = 1e-6f;
  int64_t numKHeads = 0, headKDim = 0;
};

/// {gated, normalised output [B, 1, Hv·Dv] in qkv's dtype, new convolution state [B, K − 1,
/// convDim] in qkv's dtype, new float32 recurrent state}. Throws tensor::Error on shapes that
/// do not fit together.
std::vector<tensor::Array> gatedDeltaDecodeStep(const GatedDeltaDecodeInputs& inputs);

} // namespace pellucor
