#pragma once
// The selective state-space scan of the Mamba-2 style mixers. Per batch row and head the state
// S [dh, ds] evolves, position by position, as
//   S ← exp(A·Δ)·S + Δ·x ⊗ B;   y = S·C + D·x,   A = −exp(A_log), Δ = clip(softplus(dt + dtBias))
// with B and C shared by the heads of one group (heads are laid out group-major). Two engines
// behind `ssmUpdate`: the "ssm_kernel" CPU kernel for a one-token step with a carried state, and
// the chunked matrix form `ssmAttn` for prompts.
#include "Tensor/Array.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace pellucor {

struct SSMTimeStepLimit {
  float low = 0.0f;
  float high = std::numeric_limits<float>::infinity();

  /// A configuration's "time_step_limit" list: low = its first value (0 when empty), high = its
  /// second (+∞ when there is none); further values are ignored.
  static SSMTimeStepLimit fromList(const std::vector<float>& values) {
    SSMTimeStepLimit limit;
    if (!values.empty()) limit.low = values[0];
    if (values.size() >= 2) limit.high = values[1];
    return limit;
  }
  /// False for a NaN bound or a lower bound above the upper one.
  bool ordered() const { return low <= high; }
};

/// The effective time step clip(softplus(dt + dtBias), low, high), float32 [b, l, h].
tensor::Array computeDt(const tensor::Array& dt, const tensor::Array& dtBias, SSMTimeStepLimit limit);

/// Segment sums of one chunk: x [b, h, c] → S [b, h, c, c] with S[i, j] = Σ x[j+1 … i] below the
/// diagonal and 0 on and above it; with a mask [b, c], masked positions add nothing and every
/// pair touching one is −∞.
tensor::Array segsum(const tensor::Array& x, const std::optional<tensor::Array>& mask);

/// The chunked scan. x [b, l, h, dh], aLog, d, dtBias [h], B and C [b, l, g, ds], dt [b, l, h],
/// state [b, h, dh, ds] (absent: zero), mask [b, l], lengths [b] (valid positions per row from
/// the first of this call). Returns (y [b, l, h, dh] in x's dtype, the new state in the incoming
/// state's dtype, or x's without one). Needs l ≥ 1, g ≥ 1 dividing h and step ≥ 1.
std::pair<tensor::Array, tensor::Array> ssmAttn(const tensor::Array& x, const tensor::Array& aLog,
                                                const tensor::Array& B, const tensor::Array& C,
                                                const tensor::Array& d, const tensor::Array& dt,
                                                const tensor::Array& dtBias,
                                                const std::optional<tensor::Array>& state,
                                                SSMTimeStepLimit limit, const std::optional<tensor::Array>& mask,
                                                const std::optional<tensor::Array>& lengths, int64_t step);

/// The one-token step through the "ssm_kernel" kernel (state required, l = 1). y in x's dtype,
/// state in the incoming state's dtype.
std::pair<tensor::Array, tensor::Array> ssmStep(const tensor::Array& x, const tensor::Array& aLog,
                                                const tensor::Array& B, const tensor::Array& C,
                                                const tensor::Array& d, const tensor::Array& dt,
                                                const tensor::Array& dtBias, const tensor::Array& state,
                                                SSMTimeStepLimit limit);

/// The mixers' entry point: the kernel step for one position with a carried state, the chunked
/// scan otherwise (mask, lengths and step are ignored by the kernel step).
std::pair<tensor::Array, tensor::Array> ssmUpdate(const tensor::Array& hiddenStates, const tensor::Array& aLog,
                                                  const tensor::Array& B, const tensor::Array& C,
                                                  const tensor::Array& d, const tensor::Array& dt,
                                                  const tensor::Array& dtBias,
                                                  const std::optional<tensor::Array>& state,
                                                  SSMTimeStepLimit limit, const std::optional<tensor::Array>& mask,
                                                  const std::optional<tensor::Array>& lengths, int64_t step);

namespace ssmkernel {
/// One state row of the step: s_out[k] = dA·s_in[k] + xdt·B[k]; returns Σ s_out[k]·C[k].
float rowPortable(const float* stateIn, float* stateOut, const float* b, const float* c, float dA, float xdt,
                  int n);
#if defined(__x86_64__)
float rowAvx2(const float* stateIn, float* stateOut, const float* b, const float* c, float dA, float xdt, int n);
#endif
} // namespace ssmkernel

} // namespace pellucor
