#pragma once
// Affine layers: y = x·Wᵀ + b, in float or in packed quantized form, and the per-head variant.
#include "Tensor/nn/Module.h"
#include "Tensor/nn/Quantize.h"

namespace tensor::nn {

/// weight [out, in], optional bias [out] (keys "weight", "bias").
class Linear : public Module, public Quantizable {
public:
  /// Fresh weights, uniform in ±1/√inputDims.
  Linear(int64_t inputDims, int64_t outputDims, bool bias = true, Dtype dtype = float32);
  /// Given weights (bias may be an empty Array).
  explicit Linear(Array weight, Array bias = Array());
  const char* kind() const override { return "Linear"; }

  virtual Array operator()(const Array& x) const;
  /// The layer as a model's output head (logits): packed weights give float32, their products'
  /// sums unrounded (see Embedding::scores); float weights the layer's own result.
  virtual Array scores(const Array& x) const { return (*this)(x); }
  virtual int64_t inputDims() const { return weight.shape(-1); }
  int64_t outputDims() const { return weight.shape(0); }

  bool canQuantize(int groupSize) const override;
  ModulePtr toQuantized(int groupSize, int bits, QuantizationMode mode) const override;

  Array weight;
  Array bias;

protected:
  struct Unset {};
  explicit Linear(Unset);
};

/// Packed weight [out, in·bits/32] with "scales", "biases" (affine only) and an optional
/// "bias"; `globalScale` for the fp modes that have one.
class QuantizedLinear : public Linear, public Quantized {
public:
  /// Quantizes a float weight.
  QuantizedLinear(const Array& floatWeight, Array bias, int groupSize, int bits,
                  QuantizationMode mode = QuantizationMode::affine);
  /// Fresh (random) weights of the given shape, quantized.
  QuantizedLinear(int64_t inputDims, int64_t outputDims, bool bias, int groupSize, int bits,
                  QuantizationMode mode = QuantizationMode::affine);
  /// Already packed weights, e.g. straight from a checkpoint.
  QuantizedLinear(Array packedWeight, Array scales, Array biases, Array bias, int groupSize,
                  int bits, QuantizationMode mode = QuantizationMode::affine,
                  Array globalScale = Array());
  const char* kind() const override { return "QuantizedLinear"; }

  Array operator()(const Array& x) const override;
  Array scores(const Array& x) const override;
  /// The layer's product with its bias, the result in `resultType` (the input's type when none),
  /// a prompt's rows kept to two bytes an element where `twoBytePromptInput` (quantizedMatmul's).
  Array apply(const Array& x, std::optional<Dtype> resultType, bool twoBytePromptInput) const;
  int64_t inputDims() const override;
  /// The float weight these packed values stand for.
  Array dequantizedWeight() const;

  bool canQuantize(int) const override { return false; }

  Array scales;
  Array biases;
  Array globalScale;

private:
  void registerQuantized();
};

/// Each layer applied to the same input, in order. When the layers are plain quantized layers of
/// one format (no global scale), or plain float layers with 16-bit weights of the input's type
/// and the input has a few rows (a decode step), their products share one pass over the thread
/// pool; the results are the same as calling each layer. `kept` (one flag a layer, or empty)
/// marks the layers whose outputs a cache keeps, the keys and values of attention: their
/// quantized products of a prompt's rows keep the input's 16 bits (or two bytes an element, on a
/// CPU without bfloat16 dot products) where a layer of its own rounds them to one byte
/// (qk::QMatrix::exactPromptInput), since every later step reads those outputs.
/// `keptType`, when given, is the type of the kept layers' outputs (the cache's, for a model's
/// float32 activations under SixteenBitModel); the others' are the input's. `twoBytes` (one flag
/// a layer, or empty) marks the layers whose products keep a prompt's rows on two bytes where they
/// round them to bytes (quantizedMatmul's twoBytePromptInput).
std::vector<Array> applySharedInput(const Array& x, const std::vector<const Linear*>& layers,
                                    const std::vector<bool>& kept = {}, std::optional<Dtype> keptType = {},
                                    const std::vector<bool>& twoBytes = {});

/// layer(x) for a layer whose output a cache keeps (attention's keys or values): applySharedInput
/// of the one layer, kept.
Array applyKept(const Array& x, const Linear& layer);

/// Keys or values of a 16-bit model that keeps float32 activations (SixteenBitModel), computed in
/// float32, as its cache keeps them: float16, saturated at ±65504 so that an element beyond its
/// range stays finite. Its ten bits of fraction keep a key eight times nearer than bfloat16's
/// seven in the same two bytes: in bfloat16 the keys' rounding was most of such a model's error
/// (SmolLM2-360M in 8 bits: 0.03 logits at a typical step, 0.2-0.3 at a few where the attention
/// is sharp; 0.003 and under 0.02 in float16).
Array sixteenBitCacheRows(const Array& a);

/// layer(x) for a gated MLP's down projection, over silu(gate)·up: a plain quantized layer's
/// products of a prompt's rows keep two bytes an element where they would round them to one
/// (quantizedMatmul's twoBytePromptInput). That input is heavy-tailed, a group's largest values
/// many times the rest, which one byte leaves a few steps; its product moved a real model's
/// answers more than any other. Any other layer: layer(x).
Array applyDown(const Array& x, const Linear& layer);

/// layer(x) for a mixture-of-experts router, whose logits choose a token's experts: a plain
/// quantized layer's products of a prompt's rows keep two bytes an element where they would round
/// them to one, as a decoding step's do. One byte moved the logits by about 1.5 % of their spread,
/// several times the router's own 16-bit rounding, and changed the chosen set of experts where the
/// float router over the same weights separates them clearly (and where a decoding step of the
/// same token would choose as that router does). The router is a small product beside its experts.
/// Any other layer: layer(x).
Array applyRouter(const Array& x, const Linear& layer);

/// siluMultiply(gate(x), up(x)), the gated MLP's hidden state. For two plain quantized layers of
/// one format and shape without a bias, one fused product (quantizedGatedSilu); the same values
/// either way.
Array applyGatedSilu(const Array& x, const Linear& gate, const Linear& up);

/// One linear map per head: weight [heads, out, in]. Called with x [..., heads, L, in] (or
/// [..., heads, L, out] with transpose false, giving [..., in]).
class MultiLinear : public Module, public Quantizable {
public:
  MultiLinear(int64_t inputDims, int64_t outputDims, int64_t numHeads, bool bias = false,
              Dtype dtype = float32);
  const char* kind() const override { return "MultiLinear"; }
  virtual Array operator()(const Array& x, bool transpose = true) const;

  bool canQuantize(int groupSize) const override;
  ModulePtr toQuantized(int groupSize, int bits, QuantizationMode mode) const override;

  Array weight;
  Array bias;

protected:
  struct Unset {};
  explicit MultiLinear(Unset);
};

class QuantizedMultiLinear : public MultiLinear, public Quantized {
public:
  QuantizedMultiLinear(const Array& floatWeight, Array bias, int groupSize, int bits,
                       QuantizationMode mode = QuantizationMode::affine);
  const char* kind() const override { return "QuantizedMultiLinear"; }
  Array operator()(const Array& x, bool transpose = true) const override;
  Array dequantizedWeight() const;

  bool canQuantize(int) const override { return false; }

  Array scales;
  Array biases;
};

} // namespace tensor::nn
