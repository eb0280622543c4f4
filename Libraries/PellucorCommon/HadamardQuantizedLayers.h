#pragma once
// The layers of Hadamard-rotated quantized checkpoints. Such a checkpoint quantized each listed
// linear layer (and the token embedding) after rotating its input space with a signed,
// block-diagonal Hadamard transform; the rotated layers apply the same rotation to the
// activations before the quantized product (and its inverse after the embedding lookup).
// "signs" [input width] (entries −1 or +1) is a parameter, so loading fills it from the
// checkpoint tensor "<module path>.signs".
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"

namespace pellucor {

/// The orthonormal block Hadamard transform of the last axis, with per-feature signs.
struct SignedBlockHadamard {
  int64_t blockSize = 1;
  float scale = 1.0f; // 1/√blockSize

  /// A block size that is not a positive power of two is a programmer error.
  explicit SignedBlockHadamard(int64_t blockSize);
  static bool isValidBlockSize(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

  /// H(x · signs), in x's dtype (computed in float32).
  tensor::Array forward(const tensor::Array& x, const tensor::Array& signs) const;
  /// H(x) · signs: the inverse of forward.
  tensor::Array inverse(const tensor::Array& x, const tensor::Array& signs) const;
  /// The transform alone; the last axis must be a multiple of the block size.
  tensor::Array transform(const tensor::Array& x) const;
};

class HadamardQuantizedLinear : public tensor::nn::QuantizedLinear {
public:
  HadamardQuantizedLinear(tensor::Array weight, tensor::Array bias, tensor::Array scales, tensor::Array biases,
                          tensor::Array signs, int groupSize, int bits, tensor::QuantizationMode mode,
                          SignedBlockHadamard rotation);
  /// Placeholders of the right shapes for a plain linear layer (loading overwrites them):
  /// packed zeros, the layer's bias, float16 zero scales (and biases in affine mode), signs 1.
  static std::shared_ptr<HadamardQuantizedLinear> replacing(const tensor::nn::Linear& layer, int groupSize, int bits,
                                                            tensor::QuantizationMode mode, SignedBlockHadamard rotation);
  const char* kind() const override { return "HadamardQuantizedLinear"; }
  tensor::Array operator()(const tensor::Array& x) const override;

  SignedBlockHadamard rotation;
  tensor::Array signs;
};

class HadamardQuantizedEmbedding : public tensor::nn::QuantizedEmbedding {
public:
  /// Quantizes the embedding's current table; signs start at 1 (loading supplies both).
  HadamardQuantizedEmbedding(const tensor::nn::Embedding& embedding, int groupSize, int bits,
                             tensor::QuantizationMode mode, SignedBlockHadamard rotation);
  const char* kind() const override { return "HadamardQuantizedEmbedding"; }
  /// The rows, rotated back: inverse(lookup(ids)).
  tensor::Array operator()(const tensor::Array& ids) const override;
  /// The tied output head: the quantized projection of forward(x).
  tensor::Array asLinear(const tensor::Array& x) const override;

  tensor::Array signs;
  SignedBlockHadamard rotation;
};

} // namespace pellucor
