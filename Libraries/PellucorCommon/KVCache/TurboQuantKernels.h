#pragma once
// The TurboQuant cache's kernels: the encoders that turn key or value vectors into packed
// codebook indices plus one norm per vector, the score and value kernels for attention with
// explicit weights, and the flash-attention kernels that attend straight over packed codes with a
// running softmax (one pass for short contexts, blocks merged by a second pass for long ones, a
// multi-query variant that decodes each token once for several query rows sharing a key-value
// head, and causal variants for query chunks).
//
// Each kernel is a named kernel of the array library (see Tensor/CustomKernel.h) with a fixed
// contract: input and output names, template values for what is fixed per model (bit widths,
// head size, block size, element types) and a "params" input of unsigned 32-bit values for what
// changes per call (token counts, repeat counts, block counts, offsets). Kernel objects are kept
// for the process in a registry keyed like "flash_p1_4_4_128".
#include "Tensor/CustomKernel.h"

#include <optional>
#include <utility>

namespace pellucor::TurboQuantKernelOps {

using tensor::Array;

/// input [rows, D] → (packed [rows, ceil(b·D/32)] uint32, norms [rows] float32), rotated by the
/// signed Walsh-Hadamard transform (D a power of two); the stored norm is ‖x‖.
std::pair<Array, Array> fusedEncodeWHT(const Array& input, const Array& whtSigns, const Array& boundaries,
                                       const Array& codebook, int bits, int dim);
/// The same with a dense rotation Π [D, D]; the stored norm is ‖x‖ / ‖codebook values‖.
std::pair<Array, Array> fusedEncode(const Array& input, const Array& rotation, const Array& boundaries,
                                    const Array& codebook, int bits, int dim);
/// Already rotated unit vectors divided per coordinate by `scale` [D] before quantizing; the
/// stored norm is rawNorm / ‖codebook values ⊙ scale‖.
std::pair<Array, Array> fusedQuantizePackScaled(const Array& rotated, const Array& rawNorms, const Array& scale,
                                                const Array& boundaries, const Array& codebook, int bits, int dim);

/// Scores [rows, tokens] of rotated queries over packed keys; params [tokens, repeat, L].
tensor::fast::CustomKernel scoreKernel(int bits, int dim);
/// Weighted packed values [rows, D] (still rotated); params [tokens, repeat, L].
tensor::fast::CustomKernel valueKernel(int bits, int dim);
/// Flash pass 1 over raw keys of element type `keyType` (block size 64).
tensor::fast::CustomKernel rawKeyPass1Kernel(int valueBits, int dim, tensor::Dtype keyType);
/// Flash pass 1 over 8-bit affine keys with group size `groupSize` (block size 64).
tensor::fast::CustomKernel affineKeyPass1Kernel(int valueBits, int dim, int groupSize, tensor::Dtype scaleType,
                                                tensor::Dtype biasType);

/// The variant a flash call takes (exposed for tests).
struct FlashPlan {
    bool singlePass = false;
    int blockSize = 64;
    int64_t blocks = 1;
    int nr0 = 1;
    bool multiQuery = false;
};
/// The block size of two-pass attention when the caller names none: 64 tokens, longer for
/// contexts past 4096 tokens so that a row never has more than 64 blocks.
int defaultBlockSize(int64_t tokenCount);
/// The block size of a causal chunk when the caller names none: the default, longer when the
/// partial results of `rows` query rows would pass 64 MiB.
int causalBlockSize(int64_t tokenCount, int64_t rows, int dim);
FlashPlan planFlashAttention(int64_t tokenCount, int64_t rows, int64_t repeatCount, int keyBits, int valueBits,
                             int dim, std::optional<int> blockSize, std::optional<bool> singleDispatch,
                             std::optional<int> nr0);
FlashPlan planFlashAttentionCausal(int64_t tokenCount, int64_t rows, int64_t repeatCount, std::optional<int> blockSize);

/// One query per row: rotatedQueries [Q, D] (pre-scaled), packed keys and values
/// [B·nKV, positions, W], norms [B·nKV, positions] with positions ≥ tokens (a cache passes its
/// whole buffers; only the first `tokenCount` positions of each row are read); query row q reads
/// key-value row q / repeatCount.
/// Returns [Q, D] float32, un-rotated when valRotation is given.
Array turboFlashAttention(const Array& rotatedQueries, const Array& keyPacked, const Array& keyNorms,
                          const Array& keyCodebook, const Array& valPacked, const Array& valNorms,
                          const Array& valCodebook, int64_t tokenCount, int64_t repeatCount, int keyBits,
                          int valueBits, int dim, const std::optional<Array>& valRotation = std::nullopt,
                          std::optional<int> blockSize = std::nullopt, std::optional<bool> singleDispatch = std::nullopt,
                          std::optional<int> nr0 = std::nullopt);
/// Rows [B, nQ, L] flattened; query i of the chunk sits at position queryOffset + i and sees the
/// keys up to it.
Array turboFlashAttentionCausal(const Array& rotatedQueries, const Array& keyPacked, const Array& keyNorms,
                                const Array& keyCodebook, const Array& valPacked, const Array& valNorms,
                                const Array& valCodebook, int64_t tokenCount, int64_t repeatCount, int keyBits,
                                int valueBits, int dim, int64_t queryChunkLength, int64_t queryOffset,
                                const std::optional<Array>& valRotation = std::nullopt,
                                std::optional<int> blockSize = std::nullopt);
/// Merges the partial results of pass 1; un-rotates when valRotation is given.
Array dispatchFlashPass2(const Array& oPartials, const Array& mPartials, const Array& lPartials, int dim,
                         int64_t numBlocks, int64_t totalQ, const std::optional<Array>& valRotation);

/// Rows per group from TURBO_FLASH_NR0: a power of two ≥ 1, read once; absent otherwise.
std::optional<int> flashNR0Override();
/// The parsing rule of that variable (exposed for tests).
std::optional<int> parseNR0(const char* text);

/// The params vector of a call, checked against the unsigned 32-bit range.
Array params(const std::vector<int64_t>& values);

} // namespace pellucor::TurboQuantKernelOps
