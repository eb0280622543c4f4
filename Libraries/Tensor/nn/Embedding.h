#pragma once
// Token embeddings: rows of a [vocabulary, dims] table, in float or packed form. `asLinear`
// uses the same table as the output head of tied models (logits = h·Eᵀ).
#include "Tensor/nn/Module.h"
#include "Tensor/nn/Quantize.h"

#include <optional>

namespace tensor::nn {

class Embedding : public Module, public Quantizable {
public:
  /// Fresh rows, normal with deviation 1/√dims.
  Embedding(int64_t embeddingCount, int64_t dimensions, Dtype dtype = float32);
  explicit Embedding(Array weight);
  const char* kind() const override { return "Embedding"; }

  /// The rows of `ids` (any integer shape): result shape ids.shape + [dims].
  virtual Array operator()(const Array& ids) const;
  /// x·Eᵀ: hidden states [..., dims] to scores [..., vocabulary].
  virtual Array asLinear(const Array& x) const;
  /// asLinear as a model's logits: a packed table's in float32, its products' sums unrounded
  /// (in bfloat16 two logits up to a quarter apart tie where they are above 32).
  virtual Array scores(const Array& x) const { return asLinear(x); }
  /// The rows of `ids` in type `t`.
  virtual Array rows(const Array& ids, Dtype t) const;

  bool canQuantize(int groupSize) const override;
  ModulePtr toQuantized(int groupSize, int bits, QuantizationMode mode) const override;

  Array weight;

protected:
  struct Unset {};
  explicit Embedding(Unset);
};

class QuantizedEmbedding : public Embedding, public Quantized {
public:
  QuantizedEmbedding(const Array& floatWeight, int groupSize, int bits,
                     QuantizationMode mode = QuantizationMode::affine);
  QuantizedEmbedding(Array packedWeight, Array scales, Array biases, int groupSize, int bits,
                     QuantizationMode mode = QuantizationMode::affine);
  const char* kind() const override { return "QuantizedEmbedding"; }

  Array operator()(const Array& ids) const override;
  Array asLinear(const Array& x) const override;
  Array scores(const Array& x) const override;
  /// Codes times scales plus biases computed in float32 and given in `t`, rounded once.
  Array rows(const Array& ids, Dtype t) const override;

  bool canQuantize(int) const override { return false; }

  Array scales;
  Array biases;
};

/// The scales' 16-bit type when `e` is a packed table of affine codes with 16-bit scales (a 16-bit
/// model quantized), else none.
std::optional<Dtype> sixteenBitScaleType(const Embedding& e);

} // namespace tensor::nn
