#pragma once
// Fused operations: one kernel each where the plain composition would make several passes over
// memory. Results are in the input's dtype; the arithmetic is float32.
#include "Tensor/Array.h"
#include "Tensor/kernels/FloatStaging.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace tensor::fast {

/// x / sqrt(mean(x², last axis) + eps), times `weight` (shape [last axis]) when given.
Array rmsNorm(const Array& x, const std::optional<Array>& weight, float eps);
/// (x − mean) / sqrt(var + eps) over the last axis, times `weight`, plus `bias` when given.
Array layerNorm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps);

/// Rotary position embedding of x [..., L, D] (the second-to-last axis is the position): the
/// first `dims` features are rotated, the rest pass through. `traditional` rotates adjacent
/// pairs, otherwise the two halves. Angles are (offset + position)·scale·base^(−2i/dims), or
/// (offset + position)·scale / freqs[i] with custom `freqs` (dims/2 wavelengths; base is then
/// ignored). The offset is an integer or an integer array with one value per entry of x's first
/// axis (or a single value).
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           int offset, const std::optional<Array>& freqs = std::nullopt);
Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const Array& offset, const std::optional<Array>& freqs = std::nullopt);

/// How attention scores are masked.
struct AttentionMask {
  enum class Kind { none, causal, array, arrays };
  Kind kind = Kind::none;
  std::vector<Array> arrays;  // one for `array`; any number for `arrays` (the first is used)

  static AttentionMask none() { return {}; }
  static AttentionMask causal() { return {Kind::causal, {}}; }
  /// A Boolean mask (true keeps the score) or an additive one, broadcastable to [B, H, L, S].
  static AttentionMask array(Array m) { return {Kind::array, {std::move(m)}}; }
  static AttentionMask list(std::vector<Array> ms) { return {Kind::arrays, std::move(ms)}; }
};

/// softmax(q·kᵀ·scale + mask)·v for q [B, H, L, D], k [B, Hkv, S, D], v [B, Hkv, S, Dv] with H a
/// multiple of Hkv (grouped-query heads share their key-value head). `sinks` [H] adds one logit
/// per head to every row's softmax (attending to nothing). The causal mask lets query i see key
/// j when j <= i + S − L. Memory beyond the output stays one block of scores per row.
Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale,
                                const AttentionMask& mask = AttentionMask::none(),
                                const std::optional<Array>& sinks = std::nullopt);

/// Keys or values quantized to 8 bits as quantize(…, groupSize, 8, affine) gives them: codes
/// [B, Hkv, S, width / 4] uint32 (four codes a word, the first in the lowest byte), scales and
/// biases [B, Hkv, S, width / groupSize] of one float type.
struct QuantizedRows {
  Array codes, scales, biases;
};
/// scaledDotProductAttention over 8-bit keys and values, widened a block of positions at a time
/// as they are read: nothing of the size of the cache is made. The arrays may be views of
/// longer buffers (positions cut off at S).
Array quantizedAttention(const Array& q, const QuantizedRows& k, const QuantizedRows& v, int groupSize, float scale,
                         const AttentionMask& mask = AttentionMask::none());

/// New positions written into a key-value cache's buffers and attention over all positions the
/// buffers then hold, as one operation: keys [B, Hkv, L, D] and values [B, Hkv, L, Dv] go to
/// positions [at, at + L) of keyBuffer [B, Hkv, capacity, D] and valueBuffer [B, Hkv, capacity, Dv],
/// and q [B, H, L, D] attends over their first at + L positions as scaledDotProductAttention does
/// (no mask or the causal one). Returns the attention and the buffers with the rows written (in
/// place of the given ones, whose storage they take over when nothing else holds it).
struct AppendAttention {
  Array out, keyBuffer, valueBuffer;
};
AppendAttention appendAndAttend(const Array& q, const Array& keys, const Array& values, const Array& keyBuffer,
                                const Array& valueBuffer, int64_t at, float scale,
                                const AttentionMask& mask = AttentionMask::none());

/// The gated delta rule over a block of tokens: q, k [B, T, Hk, Dk], v [B, T, Hv, Dv], g [B, T, Hv]
/// (or [B, T, Hv, Dk] per key), beta [B, T, Hv], state [B, Hv, Dv, Dk] (float32; absent = zeros),
/// mask [B, T] (true where the token is real). For every token: S ← g·S; S ← S + ((v − S·k)·beta)⊗k;
/// y = S·q. A masked token leaves S untouched and gives y = 0. Returns (y in q's dtype, state).
std::pair<Array, Array> gatedDelta(const Array& q, const Array& k, const Array& v, const Array& g,
                                   const Array& beta, const std::optional<Array>& state,
                                   const std::optional<Array>& mask = std::nullopt);

/// The weighted sum over the second-last axis of x [..., k, d] with weights [..., k] (a token's
/// expert outputs and their routing weights) → [..., d], as one operation: the values of
/// sum(multiply(x, expandDims(weights, -1)), -2), each product rounded to the element type and the
/// k of them added in order in float32. Arrays of other types or shapes take those operations.
Array weightedSum(const Array& x, const Array& weights);

namespace fused {
/// The parts of `y` when it is an unevaluated rmsNorm with a weight (its output of its input's
/// type), or a 16-bit asType of a float32 one (`narrow` then names that type: a float32 residual
/// stream's norm, rounded for the 16-bit products it feeds): an operation reading y may then take
/// the norm into its own pass over the rows.
struct PendingRmsNorm {
  Array x, weight;
  float eps = 0;
  std::optional<Dtype> narrow;
};
std::optional<PendingRmsNorm> pendingRmsNorm(const Array& y);
/// rmsNorm(x)·weight of the rows of x (evaluated; n its last axis) as float32, the same values
/// the norm gives (rounded to x's type first when that is 16-bit, or to `narrow` when given, as
/// an asType of the norm rounds them). Made inside evalCpu; the call writes the rows to `out` on
/// any thread while this lives (it touches no array's graph).
class RmsNormRows {
public:
  RmsNormRows(const Array& x, const Array& weight, float eps, std::optional<Dtype> narrow = std::nullopt);
  void operator()(float* out) const { rows(out, 0, rows_); }
  /// Rows [b, e) alone into the same rows of out (each row's values whatever rows it is made with).
  void rows(float* out, int64_t b, int64_t e) const;

private:
  Array x_, w_;  // contiguous; x_ float32 when x is, and then w_ set only for a 16-bit weight
  std::optional<kernels::FloatInput> wide_;  // the weight as float32, for a float32 x and w_ unset
  float eps_;
  int64_t rows_, n_;
  std::optional<Dtype> narrow_;  // 16-bit type the float32 norm's values are rounded to
};
} // namespace fused

} // namespace tensor::fast
