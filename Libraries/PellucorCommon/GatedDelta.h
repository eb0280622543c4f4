#pragma once
// The gated delta-rule recurrence of the linear-attention layers. Per sequence and value head a
// [Dv, Dk] state is decayed by g, corrected by the delta rule with write strength beta and read
// by the query at every token:
//   S ← g·S;  delta = (v − S·k)·beta;  S ← S + delta ⊗ k;  y = S·q.
// A masked-out token leaves the state untouched. Three engines: the array library's fused
// operation for the common head layouts, the "gated_delta_step" kernel, and a loop of array
// operations in chunks of 16 tokens.
#include "Tensor/Array.h"

#include <optional>
#include <utility>

namespace pellucor {

/// g = exp(−exp(float32(aLog)) · softplus(a + dtBias)), in (0, 1].
tensor::Array computeGatedDeltaG(const tensor::Array& aLog, const tensor::Array& a, const tensor::Array& dtBias);

enum class GatedDeltaEngine { fast, kernel, operations };

/// The engine gatedDeltaUpdate takes for these shapes (q [B, T, Hk, Dk], v [B, T, Hv, Dv]).
GatedDeltaEngine gatedDeltaEngine(const tensor::Shape& qShape, const tensor::Shape& vShape, bool masked,
                                  bool useKernel);

/// q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; a, b [B, T, Hv]; aLog, dtBias [Hv]; state
/// [B, Hv, Dv, Dk] (absent: zeros; cast to float32); mask [B, T], true for real tokens.
/// Returns (y [B, T, Hv, Dv] in q's dtype, the new float32 state). Pass useKernel false while
/// training.
std::pair<tensor::Array, tensor::Array> gatedDeltaUpdate(const tensor::Array& q, const tensor::Array& k,
                                                         const tensor::Array& v, const tensor::Array& a,
                                                         const tensor::Array& b, const tensor::Array& aLog,
                                                         const tensor::Array& dtBias,
                                                         const std::optional<tensor::Array>& state = std::nullopt,
                                                         const std::optional<tensor::Array>& mask = std::nullopt,
                                                         bool useKernel = true);

/// The operation loop: q, k repeated to the value heads, tokens in chunks of 16, each chunk a
/// per-token step loop. g is [B, T, Hv] or per key [B, T, Hv, Dk]; beta [B, T, Hv]. Unlike the
/// kernel, y of a masked token is not zeroed.
std::pair<tensor::Array, tensor::Array> gatedDeltaOps(const tensor::Array& q, const tensor::Array& k,
                                                      const tensor::Array& v, const tensor::Array& g,
                                                      const tensor::Array& beta,
                                                      const std::optional<tensor::Array>& state,
                                                      const std::optional<tensor::Array>& mask = std::nullopt);

/// The kernel engine directly (Dk a multiple of 32): one pass over all T tokens per state row.
/// y of a masked token is 0.
std::pair<tensor::Array, tensor::Array> gatedDeltaKernel(const tensor::Array& q, const tensor::Array& k,
                                                         const tensor::Array& v, const tensor::Array& g,
                                                         const tensor::Array& beta, const tensor::Array& state,
                                                         const std::optional<tensor::Array>& mask = std::nullopt);

} // namespace pellucor
