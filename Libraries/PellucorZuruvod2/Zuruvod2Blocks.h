#pragma once
// The building blocks of a Zuruvod2 decoder layer: per-head L2 clips with a learned scale,
// relative-position logits, causal depthwise short convolutions (static and input-dependent)
// with their carried states, the depth readout over block summaries, and the message gates that
// carry information between passes of the looped core. Element-wise chains compute in float32
// and round once at the end.
#include "Tensor/Array.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Module.h"

#include <functional>
#include <optional>
#include <utility>

namespace pellucor {

/// A constant kept beside a module, outside its parameter tree (never loaded, saved or trained).
struct ConstantBox {
  tensor::Array value;
};

// ---- Element-wise functions -------------------------------------------------------------------

/// x·scale (float32), shrunk per vector of the last axis to L2 norm at most `threshold`; in x's dtype.
tensor::Array l2Clip(const tensor::Array& x, const tensor::Array& scale, const tensor::Array& threshold);
/// The clipped x (rounded to x's dtype) times tau, in x's dtype.
tensor::Array l2ClipScaled(const tensor::Array& x, const tensor::Array& scale, const tensor::Array& threshold,
                           const tensor::Array& tau);
/// x · sigmoid(gate), computed in float32, in gate's dtype.
tensor::Array sigmoidGate(const tensor::Array& x, const tensor::Array& gate);
/// x / √(mean(x²) + 1e-6) over the last axis, in x's dtype.
tensor::Array valueNorm(const tensor::Array& x);
/// RMS normalisation over the last axis without a weight, in float32.
tensor::Array rmsNormalized(const tensor::Array& x, float eps = 1e-6f);
using GatedActivation = std::function<tensor::Array(const tensor::Array& gate, const tensor::Array& up)>;
/// a·tanh(g/a) · sigmoid(g) · b·tanh(u/b) in float32, in gate's dtype (the caps are captured; a cap
/// of 0 leaves its input uncapped).
GatedActivation softcappedSwiGLU(float gateSoftcap, float upSoftcap);
/// outputs [.., E, D] times weights [.., E, 1] summed over the expert axis, in outputs' dtype.
tensor::Array weightedExperts(const tensor::Array& outputs, const tensor::Array& weights);
/// stream + branch in float32, in branch's dtype.
tensor::Array residualAdd(const tensor::Array& stream, const tensor::Array& branch);

// ---- Modules ----------------------------------------------------------------------------------

class Zuruvod2ScaledL2Clip : public tensor::nn::Module {
public:
  Zuruvod2ScaledL2Clip(int64_t heads, int64_t headDim, float threshold);
  const char* kind() const override { return "Zuruvod2ScaledL2Clip"; }
  /// x [.., heads, headDim], clipped per head vector; times tau when given.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& tau) const;
  tensor::Array scale;
  ConstantBox threshold;
};

class Zuruvod2RelativeLogits : public tensor::nn::Module {
public:
  Zuruvod2RelativeLogits(int64_t relativeDim, int64_t extent);
  const char* kind() const override { return "Zuruvod2RelativeLogits"; }
  tensor::Array proj; // [relativeDim, extent]
};

class Zuruvod2DepthwiseWeight : public tensor::nn::Module {
public:
  Zuruvod2DepthwiseWeight(int64_t channels, int64_t kernelSize);
  const char* kind() const override { return "Zuruvod2DepthwiseWeight"; }
  tensor::Array weight; // [C, K, 1]; tap K − 1 multiplies the newest input
};

/// The window [B, K − 1 + T, C]: the state (zeros without one) followed by x, masked tokens zeroed.
tensor::Array convolutionWindow(const tensor::Array& x, const std::optional<tensor::Array>& state,
                                const std::optional<tensor::Array>& mask, int64_t kernelSize);
/// The next state [B, count, C] of a window: its last `count` rows, or per row the `count` rows
/// before that row's valid length.
tensor::Array convolutionState(const tensor::Array& window, const std::optional<tensor::Array>& lengths,
                               int64_t count);

/// Causal depthwise convolution with an identity skip, divided by √(K + 1).
class Zuruvod2ShortConvolution : public tensor::nn::Module {
public:
  Zuruvod2ShortConvolution(int64_t channels, int64_t kernelSize);
  const char* kind() const override { return "Zuruvod2ShortConvolution"; }
  /// (output [B, T, C] in x's dtype, the window for `convolutionState`).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x, const std::optional<tensor::Array>& state,
                                                     const std::optional<tensor::Array>& mask) const;
  std::shared_ptr<Zuruvod2DepthwiseWeight> conv1d;
  int64_t kernelSize;
};

/// Static taps plus per-token taps of `heads` channel groups, divided by √(2K + 1).
class Zuruvod2DynamicShortConvolution : public tensor::nn::Module {
public:
  Zuruvod2DynamicShortConvolution(int64_t inputDims, int64_t channels, int64_t kernelSize, int64_t heads);
  const char* kind() const override { return "Zuruvod2DynamicShortConvolution"; }
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x, const tensor::Array& dynamicWeights,
                                                     const std::optional<tensor::Array>& state,
                                                     const std::optional<tensor::Array>& mask) const;
  tensor::Array staticWeight; // [K, C]; row 0 multiplies the newest input
  std::shared_ptr<tensor::nn::Linear> weightProj;
  int64_t kernelSize;
  int64_t heads;
};

/// Expert rows to combine before a row convolution: weights [B, L, K] (float32) and, when the
/// rows were sorted by expert, the position of each (token, slot) pair's row.
struct Zuruvod2ExpertWeighting {
  tensor::Array weights;
  std::optional<tensor::Array> order;
};

/// The four-tap causal convolution of x [B, L, C] with a static weight [C, 4, 1] through the row
/// convolution kernel: ((taps rounded to x's type) + x) / √5 in x's type, plus `base` [B, L, C]
/// when given, in `outputType`; and the next state [B, 3, C] (the last three inputs). `state`
/// [B, 3, C] holds the three inputs before x (zeros when absent). With `experts`, x holds one
/// expert output row [B·L·K, C] per (token, slot) pair and the input of a token is their
/// weighted sum, rounded to x's type.
std::pair<tensor::Array, tensor::Array> zuruvod2RowConvolution(const tensor::Array& x,
                                                               const std::optional<tensor::Array>& state,
                                                               const tensor::Array& weight,
                                                               const std::optional<tensor::Array>& base,
                                                               tensor::Dtype outputType,
                                                               const std::optional<Zuruvod2ExpertWeighting>& experts = std::nullopt);

class Zuruvod2BlockAttentionResidual : public tensor::nn::Module {
public:
  Zuruvod2BlockAttentionResidual(int64_t dimensions, int64_t queries);
  const char* kind() const override { return "Zuruvod2BlockAttentionResidual"; }
  /// The queries as [Q, D].
  tensor::Array queries() const;
  tensor::Array query;
};

/// Each of Q queries attends over the N block summaries and the partial state of the same
/// position: blocks [N, …, D], partial […, D], queries [Q, D] → […, Q, D] in float32.
tensor::Array zuruvod2DepthReadout(const std::optional<tensor::Array>& blocks, const tensor::Array& partial,
                                   const tensor::Array& queries);

/// The short convolution a decoding depth mix folds into the residual: its input x [rows, D],
/// the three previous inputs [rows, 3, D] (oldest first) and the weight ([D, 4] or [D, 4, 1]).
struct Zuruvod2MixConvolution {
  tensor::Array x, state, weight;
};

/// One decoding step's depth mix of a row.
struct Zuruvod2DepthMix {
  tensor::Array residual; ///< [rows, D] float32: the base plus the convolved input
  tensor::Array normed;   ///< [rows, D] float32: the residual over its root mean square (with eps)
  tensor::Array readout;  ///< [rows, Q, D]: normalised and weighted in T with a norm weight, else float32
  std::optional<tensor::Array> readoutF32; ///< the readout as float32, when asked for
  std::optional<tensor::Array> state;      ///< [rows, 3, D] in T: the convolution's next state
};

/// In one kernel pass per row: the new residual (base, when given, plus the four-tap convolution
/// of `convolution`, when given), its RMS statistics with `eps`, and the readout of each query
/// [Q, D] over the blocks [K, rows, D] and the normalised residual; with `normWeight` [NW, D]
/// each readout row is RMS-normalised with `eps` and weighted by its row (row 0 when NW is 1).
/// T is the convolution input's dtype, else the base's (bfloat16 when neither is given).
Zuruvod2DepthMix zuruvod2DepthMix(const tensor::Array& blocks, const std::optional<tensor::Array>& base,
                                  const std::optional<Zuruvod2MixConvolution>& convolution,
                                  const tensor::Array& queries, const std::optional<tensor::Array>& normWeight,
                                  bool f32Copy, float eps);

/// One decoding step of S message gates followed by their input norms, in three kernel passes:
/// inputs [S or 1, rows, D] (float32; one stream is shared by all), messages [rows, M, D] with
/// stream s reading row first + s, the stacked controllers down [S, R, 2D], forget and gain
/// [S, R, D], norm weights [NW, D] (row s, or row 0 for all when NW is 1). Gives the normalised
/// blends [S, rows, D] in down's dtype and, with f32Copy, the same values as float32.
std::pair<tensor::Array, std::optional<tensor::Array>>
zuruvod2MessageControllers(const tensor::Array& inputs, const tensor::Array& messages, int64_t first,
                           const tensor::Array& down, const tensor::Array& forget, const tensor::Array& gain,
                           const tensor::Array& normWeight, float eps, bool f32Copy);

/// The same gates and norms over a prompt chunk, through the prompt message kernels: input
/// [rows, Q, D] (float32; Q is 1, shared by all streams, or S), messages and controllers as
/// above (S = down's first axis). The gates' products run as batched matrix products in down's
/// dtype between the two kernels. Gives [S, rows, D] in down's dtype.
tensor::Array zuruvod2PromptMessages(const tensor::Array& input, const tensor::Array& messages, int64_t first,
                                     const tensor::Array& down, const tensor::Array& forget, const tensor::Array& gain,
                                     const tensor::Array& normWeight, float eps);

class Zuruvod2MessageInput : public tensor::nn::Module {
public:
  Zuruvod2MessageInput(int64_t dimensions, int64_t layers);
  const char* kind() const override { return "Zuruvod2MessageInput"; }
  tensor::Array query; // [layers, 4, D]
};

class Zuruvod2MessageGate : public tensor::nn::Module {
public:
  Zuruvod2MessageGate(int64_t dimensions, int64_t rank);
  const char* kind() const override { return "Zuruvod2MessageGate"; }
  /// (1 − tanh f)·x + tanh g·m with f, g from the normalised pair; float32.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& message) const;
  std::shared_ptr<tensor::nn::Linear> downProj, forgetProj, gainProj;
};

} // namespace pellucor
