/*
 * Implements quantized linear and embedding layers whose weights live in a rotated basis.
 * SignedBlockHadamard flips signs and applies a Hadamard transform to each block of the last axis.
 * The linear layer rotates its input before the quantized product, and the embedding rotates its
 * looked-up rows back. Both register their sign vector under the name "signs", the suffix the
 * checkpoint policy looks for.
 */
#include "PellucorCommon/HadamardQuantizedLayers.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Ops.h"

#include <cmath>

namespace pellucor {

using tensor::Array;

SignedBlockHadamard::SignedBlockHadamard(int64_t block) : blockSize(block) {
  if (!isValidBlockSize(block)) fatalError("SignedBlockHadamard: the block size must be a positive power of two");
  // This scale makes the transform orthonormal and therefore its own inverse; a block of 4 gives
  // 0.5.
  scale = 1.0f / std::sqrt(float(block));
}

Array SignedBlockHadamard::transform(const Array& x) const {
  if (x.ndim() == 0 || x.shape(-1) % blockSize != 0)
    fatalError("SignedBlockHadamard: the last axis is not a multiple of the block size");
  // Blocks are transformed independently: [2, 8] with block 4 becomes [4, 4], then returns to its
  // own shape.
  Array blocks = tensor::reshape(x, {-1, blockSize});
  return tensor::reshape(tensor::hadamardTransform(blocks, scale), x.shape());
}

// Signs go first here and last in inverse(), so the two cancel for signs of -1 and +1. With block
// 2, {3, 1} and signs {1, -1} become {3, -1}, then about {1.41, 2.83}; inverse() transforms that
// to {3, -1} and flips it to {3, 1}. Both work in 32-bit floats and return the input's dtype.
Array SignedBlockHadamard::forward(const Array& x, const Array& signs) const {
  Array y = transform(tensor::multiply(x.asType(tensor::float32), signs));
  return y.asType(x.dtype());
}

Array SignedBlockHadamard::inverse(const Array& x, const Array& signs) const {
  Array y = tensor::multiply(transform(x.asType(tensor::float32)), signs);
  return y.asType(x.dtype());
}

HadamardQuantizedLinear::HadamardQuantizedLinear(Array w, Array bias, Array s, Array b, Array signs_, int groupSize,
                                                 int bits, tensor::QuantizationMode mode, SignedBlockHadamard r)
    : QuantizedLinear(std::move(w), std::move(s), std::move(b), std::move(bias), groupSize, bits, mode),
      rotation(r), signs(std::move(signs_)) {
  registerParameter("signs", signs);
  freeze();
}

std::shared_ptr<HadamardQuantizedLinear> HadamardQuantizedLinear::replacing(const tensor::nn::Linear& layer,
                                                                            int groupSize, int bits,
                                                                            tensor::QuantizationMode mode,
                                                                            SignedBlockHadamard rotation) {
  if (groupSize <= 0) fatalError("HadamardQuantizedLinear: the group size must be positive");
  const int64_t out = layer.outputDims(), in = layer.inputDims();
  // These are placeholders with the packed shapes, not a quantization of the layer's weight; only
  // its bias is carried over. For 4096 inputs at 4 bits and groups of 64, a row holds 512 words
  // and 64 scales.
  Array weight = tensor::zeros({out, in * bits / 32}, tensor::uint32);
  Array scales = tensor::zeros({out, in / groupSize}, tensor::float16);
  Array biases = mode == tensor::QuantizationMode::affine ? tensor::zeros({out, in / groupSize}, tensor::float16)
                                                          : Array();
  return std::make_shared<HadamardQuantizedLinear>(weight, layer.bias, scales, biases,
                                                   tensor::ones({in}, tensor::float32), groupSize, bits, mode,
                                                   rotation);
}

// An orthonormal rotation applied to both weight rows and input leaves their products unchanged,
// so the output needs no inverse.
Array HadamardQuantizedLinear::operator()(const Array& x) const {
  return QuantizedLinear::operator()(rotation.forward(x, signs));
}

HadamardQuantizedEmbedding::HadamardQuantizedEmbedding(const tensor::nn::Embedding& embedding, int groupSize,
                                                       int bits, tensor::QuantizationMode mode,
                                                       SignedBlockHadamard r)
    : QuantizedEmbedding(embedding.weight, groupSize, bits, mode), rotation(r) {
  signs = tensor::ones({embedding.weight.shape(-1)}, tensor::float32);
  registerParameter("signs", signs);
  freeze();
}

Array HadamardQuantizedEmbedding::operator()(const Array& ids) const {
  return rotation.inverse(QuantizedEmbedding::operator()(ids), signs);
}

// As an output head the layer rotates x to match the stored rows. The result runs over the
// vocabulary, so it is not rotated back.
Array HadamardQuantizedEmbedding::asLinear(const Array& x) const {
  return QuantizedEmbedding::asLinear(rotation.forward(x, signs));
}

} // namespace pellucor
