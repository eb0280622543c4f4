#pragma once
// Quantized weights and the products that read them directly: the packed layout of quantized
// hub checkpoints (uint32 words of little-endian codes along the last axis, one scale and, for
// affine, one bias per group), the gathered products of mixture-of-experts layers and the
// Hadamard transform of rotated checkpoints.
//
// Modes: affine (bits 2, 3, 4, 5, 6, 8; groups 32, 64, 128; w ≈ scale·q + bias, scales and biases
// in the weight's float type), mxfp4 (E2M1 codes, groups of 32, E8M0 scale bytes), mxfp8 (E4M3
// codes, groups of 32, E8M0 scales) and nvfp4 (E2M1 codes, groups of 16, E4M3 scale bytes). The fp
// modes have no biases; an optional global scale g multiplies their values by g / 2688 (448·6).
#include "Tensor/Array.h"

#include <optional>
#include <string>

namespace tensor {

enum class QuantizationMode { affine, mxfp4, mxfp8, nvfp4 };

/// "affine", "mxfp4", "mxfp8", "nvfp4".
const char* quantizationModeName(QuantizationMode mode);
/// The mode of that name; throws Error for any other text.
QuantizationMode quantizationModeFromString(const std::string& name);

/// The group size and bit width a mode uses when none is given: affine 64 and 4, mxfp4 32 and 4,
/// mxfp8 32 and 8, nvfp4 16 and 4.
int defaultQuantizationGroupSize(QuantizationMode mode);
int defaultQuantizationBits(QuantizationMode mode);

/// The packed triple of a quantized weight; `biases` only for affine.
struct QuantizedWeight {
  Array weight;
  Array scales;
  std::optional<Array> biases;
  /// In quantizedMatmulShared: many input rows (a prompt) keep their 16 bits, as the products of a
  /// layer's keys and values do, whose outputs a cache keeps and every later step reads (see
  /// qk::QMatrix::exactPromptInput). Other products ignore it.
  bool exactPromptInput = false;
  /// In quantizedMatmulShared: a prompt's rows that the product rounds to bytes keep a second
  /// byte (quantizedMatmul's twoBytePromptInput). Other products ignore it.
  bool twoBytePromptInput = false;
  /// In quantizedMatmulShared: the output's type where it is not the input's (float32 activations
  /// of a 16-bit model whose cache keeps its keys and values in 16 bits). Other products ignore it.
  std::optional<Dtype> resultType = std::nullopt;
};

/// Quantizes `w` (float, at least 2-D) along its last axis. `globalScale` (fp modes only) is a
/// float scalar the group scales are relative to.
QuantizedWeight quantize(const Array& w, int groupSize = 64, int bits = 4,
                         QuantizationMode mode = QuantizationMode::affine,
                         const std::optional<Array>& globalScale = std::nullopt);
/// Same as `quantize` (the name the model code uses).
inline QuantizedWeight quantized(const Array& w, int groupSize = 64, int bits = 4,
                                 QuantizationMode mode = QuantizationMode::affine,
                                 const std::optional<Array>& globalScale = std::nullopt) {
  return quantize(w, groupSize, bits, mode, globalScale);
}

/// The float weight of a packed triple, in `dtype` (default: the scales' type for affine,
/// bfloat16 for the fp modes).
Array dequantize(const Array& w, const Array& scales, const std::optional<Array>& biases,
                 int groupSize = 64, int bits = 4, QuantizationMode mode = QuantizationMode::affine,
                 const std::optional<Array>& globalScale = std::nullopt,
                 std::optional<Dtype> dtype = std::nullopt);

/// x · Wᵀ (transpose, W [..., out, in] packed) or x · W (W [..., in, out] packed) without
/// dequantizing W. x is [..., M, K] or a vector [K]; batch axes broadcast. Result in x's dtype,
/// or in `resultType` float32: the products' float sums as they are, not rounded to a 16-bit x's
/// type (a model's logits, whose top two a bfloat16 result ties up to a quarter apart).
/// `twoBytePromptInput` (x · Wᵀ only): where a prompt's rows of 16-bit input are rounded to bytes
/// (the byte products), each keeps a second byte, about 15 bits a group, at one
/// more byte product an element (qk::QMatrix::twoBytePromptInput): for a gated MLP's down
/// projection, whose input one byte rounds most coarsely. Other inputs and CPUs ignore it.
Array quantizedMatmul(const Array& x, const Array& w, const Array& scales,
                      const std::optional<Array>& biases, bool transpose = true, int groupSize = 64,
                      int bits = 4, QuantizationMode mode = QuantizationMode::affine,
                      const std::optional<Array>& globalScale = std::nullopt,
                      std::optional<Dtype> resultType = std::nullopt, bool twoBytePromptInput = false);

/// Makes ready ahead of time what products x · Wᵀ of 16-bit inputs read of a weight mapped from a
/// file (its rows repacked for the integer kernels, which otherwise happens at the first such
/// product): a model load calls it so that the first reply does not wait for the copy. Does
/// nothing where the products would not read it (other formats, CPUs, weights held in memory).
void prepareQuantizedWeight(const Array& w, const Array& scales, const std::optional<Array>& biases, int groupSize = 64,
                            int bits = 4, QuantizationMode mode = QuantizationMode::affine);

/// x · Wᵢᵀ for several 2-D packed matrices of one format that read the same input, computed
/// together: entry i equals quantizedMatmul(x, weights[i].weight, ...) exactly, but the products
/// share one pass over the thread pool (except that a weight's `exactPromptInput` keeps the input
/// of a prompt as it is, which quantizedMatmul of 16-bit input rounds to bytes on some CPUs).
std::vector<Array> quantizedMatmulShared(const Array& x, const std::vector<QuantizedWeight>& weights,
                                         int groupSize = 64, int bits = 4,
                                         QuantizationMode mode = QuantizationMode::affine);

/// silu(x · Gᵀ) · (x · Uᵀ) for a gate and an up matrix of one shape and format: the same bits as
/// siluMultiply of quantizedMatmulShared(x, {gate, up}), computed in one pass over the pool.
Array quantizedGatedSilu(const Array& x, const QuantizedWeight& gate, const QuantizedWeight& up, int groupSize = 64,
                         int bits = 4, QuantizationMode mode = QuantizationMode::affine);

/// silu(x · Gₑᵀ) · (x · Uₑᵀ) for a gathered batch (gatherQuantizedMM's shapes, transposed weights,
/// no global scale): the same bits as siluMultiply of the two gatherQuantizedMM products, in one
/// piece of work on the pool.
Array gatherQuantizedGatedSilu(const Array& x, const QuantizedWeight& gate, const QuantizedWeight& up,
                               const Array& rhsIndices, int groupSize = 64, int bits = 4,
                               QuantizationMode mode = QuantizationMode::affine);

/// fast::weightedSum(squeeze(gatherQuantizedMM(x, w, …, rhsIndices), -2), weights) for transposed
/// weights and one input row an entry (x [..., k, 1, K], rhsIndices and weights [..., k], the
/// result [..., N]): a token's chosen experts' products summed with their router weights, the
/// same bits in one operation.
Array gatherQuantizedMMWeightedSum(const Array& x, const QuantizedWeight& w, const Array& rhsIndices,
                                   const Array& weights, int groupSize = 64, int bits = 4,
                                   QuantizationMode mode = QuantizationMode::affine);

/// Batched a · b where output entry i multiplies a's batch entry lhsIndices[i] with b's batch
/// entry rhsIndices[i] (absent: every batch entry in order); index arrays broadcast together
/// and give the output's batch shape. `sortedIndices` says rhsIndices are grouped already.
Array gatherMM(const Array& a, const Array& b, const std::optional<Array>& lhsIndices,
               const std::optional<Array>& rhsIndices, bool sortedIndices = false);

/// gatherMM with a packed right-hand side (W [E, out, in] packed when transposed). A global
/// scale, when given, is one scalar or one per expert.
Array gatherQuantizedMM(const Array& x, const Array& w, const Array& scales,
                        const std::optional<Array>& biases, const std::optional<Array>& lhsIndices,
                        const std::optional<Array>& rhsIndices, bool transpose = true,
                        int groupSize = 64, int bits = 4,
                        QuantizationMode mode = QuantizationMode::affine, bool sortedIndices = false,
                        const std::optional<Array>& globalScale = std::nullopt);

/// The Walsh–Hadamard transform (natural order) of the last axis, whose size must be a power of
/// two, times `scale` (default 1/√n). Result in x's dtype.
Array hadamardTransform(const Array& x, std::optional<float> scale = std::nullopt);

/// The bit width of a packed weight: packed width × 32 / input width, when that is one of the
/// supported widths; throws Error otherwise.
int quantizedBits(int64_t packedWidth, int64_t inputDims);

namespace detail {
/// a + b as one operation with the product among them, when one of them is an unevaluated
/// quantized product of one matrix that no other handle holds, of the other's shape and 16-bit
/// or float32 type: the product adds it to each band of its output where it computes it (the
/// same values as the add); likewise an unevaluated gatherQuantizedMMWeightedSum that no other
/// handle holds, which adds it to its sum. Nothing otherwise.
std::optional<Array> addIntoQuantizedProduct(const Array& a, const Array& b);
/// Whether a matrix of w's buffer was repacked into panel blocks (for tests).
bool repackedIntoPanelBlocks(const Array& w);
} // namespace detail

} // namespace tensor
