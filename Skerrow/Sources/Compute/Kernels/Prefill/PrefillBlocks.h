/*
 * Fetches the compute pipelines for the block kernels by name when a wrapper is built from a
 * MetalContext, and keeps them for the code that encodes a prefill pass. The names must match
 * those added by registerPrefillKernels, and the buffer and value indices an encoder binds must
 * match those the kernel bodies read. Nothing ties the two sides together at compile time, so
 * change both at once. Counts and strides are given in elements, while buffer offsets are separate
 * 64-bit arguments.
 */
#pragma once
// Wrappers of the prefill block kernels: a block of token rows per dispatch. Most only hold their
// pipeline (the runner binds them); the q/k epilogue, router, shared expert and final-row head
// encode themselves.
#include "Compute/Kernels/MoE/SharedExpert.h"
#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/MetalContext.h"

namespace skerrow {

// The kernel is given no table height; it sizes the quantized table from the largest token id in
// the block.
struct PrefillEmbedLookupInt4 {
  explicit PrefillEmbedLookupInt4(MetalContext& c) : pso(c.pipeline("prefill_embed_lookup_int4_block")) {}
  PipelinePtr pso;
};

struct PrefillRMSNorm {
  explicit PrefillRMSNorm(MetalContext& c) : psoBF16W(c.pipeline("prefill_rmsnorm_bf16w_block")) {}
  PipelinePtr psoBF16W;
};

// X and Y are packed blocks of half floats: the kernel asks for m × k values of X and m × n of Y,
// with no row stride.
struct PrefillInt4QMM {
  explicit PrefillInt4QMM(MetalContext& c) : pso(c.pipeline("prefill_dequant_int4_qmm_f16_block")) {}
  PipelinePtr pso;
  /// Y (m rows of n) = X (m rows of k) · Wᵀ, W an n × k int4 matrix.
  void encode(CommandBuffer& commandBuffer, const BufferPtr& weights, int64_t weightsOffset, const BufferPtr& scales,
              int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset, const BufferPtr& x, int64_t xOffset,
              const BufferPtr& y, int64_t yOffset, uint32_t m, uint32_t n, uint32_t k) const;
};

// The two pipelines do not share a binding layout. The weighted one has its weight at index 1 and
// its output at 2; the one without a scale has its output at 1, so its values also start one index
// earlier.
struct PrefillPerHeadNorm {
  explicit PrefillPerHeadNorm(MetalContext& c)
      : psoBF16W(c.pipeline("prefill_rmsnorm_bf16w_perhead_block")),
        psoNoScale(c.pipeline("prefill_rmsnorm_no_scale_perhead_block")) {}
  PipelinePtr psoBF16W, psoNoScale;
};

// All three rotate in place and take the number of rows from the depth of the thread grid, not
// from a bound value. The proportional and subdim kernels also read a value at index 6: a count of
// pairs for the first, a count of dimensions for the second.
struct PrefillRoPE {
  explicit PrefillRoPE(MetalContext& c)
      : psoDefaultNeox(c.pipeline("prefill_rope_default_neox_block")),
        psoProportionalNeox(c.pipeline("prefill_rope_proportional_neox_block")),
        psoNeoxSubdim(c.pipeline("prefill_rope_neox_subdim_block")) {}
  PipelinePtr psoDefaultNeox, psoProportionalNeox, psoNeoxSubdim;
};

class PrefillQKVEpilogue {
public:
  explicit PrefillQKVEpilogue(MetalContext& c) : perHeadNorm(c), rope(c) {}
  PrefillPerHeadNorm perHeadNorm;
  PrefillRoPE rope;

  void encode(CommandBuffer& commandBuffer, const BufferPtr& q, int64_t qOffset, const BufferPtr& k, int64_t kOffset,
              const BufferPtr& v, int64_t vOffset, const BufferPtr& qWeight, int64_t qWeightOffset,
              const BufferPtr& kWeight, int64_t kWeightOffset, uint32_t startPosition, uint32_t queryCount,
              uint32_t headDim, uint32_t numQHeads, uint32_t numKVHeads, uint32_t qTokenStrideElements,
              uint32_t kvTokenStrideElements, float theta, uint32_t rotatedPairs, float eps) const;
  // Takes no v buffer at all, and a rotary dimension where encode takes a number of rotated pairs.
  // For a rotary dimension of 32 the subdim kernel turns 16 pairs.
  void encodeNeoxSubdimNoVNorm(CommandBuffer& commandBuffer, const BufferPtr& q, int64_t qOffset, const BufferPtr& k,
                               int64_t kOffset, const BufferPtr& qWeight, int64_t qWeightOffset, const BufferPtr& kWeight,
                               int64_t kWeightOffset, uint32_t startPosition, uint32_t queryCount, uint32_t headDim,
                               uint32_t numQHeads, uint32_t numKVHeads, uint32_t qTokenStrideElements,
                               uint32_t kvTokenStrideElements, float theta, uint32_t rotaryDim, float eps) const;

private:
  // The weight is a pointer, not a reference, so that it can be left out, which is what the
  // pipeline without a scale calls for.
  void encodeNorm(CommandBuffer& cb, const BufferPtr& x, int64_t offset, const BufferPtr* weight, int64_t weightOffset,
                  uint32_t rows, uint32_t headDim, uint32_t heads, uint32_t stride, float eps) const;
  void encodeRope(CommandBuffer& cb, const PipelinePtr& pipeline, const BufferPtr& x, int64_t offset, uint32_t start,
                  uint32_t rows, uint32_t headDim, uint32_t heads, uint32_t stride, float theta, uint32_t extra,
                  uint32_t width) const;
};

// The kernel fails for a hidden size of 0 or above 4096, and expects its blocks packed, with no
// stride between rows.
struct PrefillPostAttentionSetup {
  explicit PrefillPostAttentionSetup(MetalContext& c) : pso(c.pipeline("prefill_post_attn_setup_block")) {}
  PipelinePtr pso;
};

// The kernel accepts a topK of 1 to 64 that does not exceed the number of experts, at most 256
// experts, and a hidden stride no smaller than d.
class PrefillRouter {
public:
  explicit PrefillRouter(MetalContext& c) : pso(c.pipeline("prefill_router_gemma4_block")) {}
  PipelinePtr pso;

  /// The router of a block of rows; its weights are affine codes of `weightBits` (4 or 8) bits.
  void encodeGemma4Block(CommandBuffer& commandBuffer, const BufferPtr& weights, int64_t weightsOffset,
                         const BufferPtr& scales, int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset,
                         const BufferPtr& hidden, int64_t hiddenOffset, const BufferPtr& effectiveScale,
                         int64_t effectiveScaleOffset, const BufferPtr& perExpertScale, int64_t perExpertScaleOffset,
                         const BufferPtr& outIndices, int64_t outIndicesOffset, const BufferPtr& outWeights,
                         int64_t outWeightsOffset, uint32_t queryCount, uint32_t numExperts, uint32_t d, uint32_t topK,
                         uint32_t hiddenStrideElements, uint32_t weightBits = 4) const;
};

class PrefillSharedExpert {
public:
  // Inside the initializer `shared` is the parameter, which hides the member; it is taken by value
  // and then moved into place.
  explicit PrefillSharedExpert(SharedExpertRuntime shared) : shared(std::move(shared)) {}
  SharedExpertRuntime shared;

  void encodeBlock(CommandBuffer& commandBuffer, const BufferPtr& x, int64_t xOffset, const BufferPtr& y, int64_t yOffset,
                   const SharedExpertProjection& gate, const SharedExpertProjection& up,
                   const SharedExpertProjection& down, const BufferPtr& scratchGate, int64_t scratchGateOffset,
                   const BufferPtr& scratchUp, int64_t scratchUpOffset, const BufferPtr& scratchAct,
                   int64_t scratchActOffset, int64_t queryCount, int64_t d, int64_t intermediate, int64_t xStrideElements,
                   int64_t yStrideElements) const;
};

// Expects the partials at row (token × topK + rank), which is where the down pass of the routed
// experts puts them.
struct PrefillMoE {
  explicit PrefillMoE(MetalContext& c) : reducePSO(c.pipeline("prefill_moe_reduce_token_major")) {}
  PipelinePtr reducePSO;
};

struct PrefillLayerTail {
  explicit PrefillLayerTail(MetalContext& c) : pso(c.pipeline("prefill_layer_tail_block")) {}
  PipelinePtr pso;
};

class PrefillFinalRowHeadInt4 {
public:
  PrefillFinalRowHeadInt4(MetalContext& context, int64_t maxD);
  RMSNorm rms;
  DequantInt4GEMV int4;
  BufferPtr normed;
  int64_t maxD;

  // Works on a single row of the block, picked by `row` and its stride, so the logits are those of
  // one position and not of the whole block.
  void encodeLogits(CommandBuffer& commandBuffer, const BufferPtr& hiddenBlock, int64_t row, int64_t rowStrideElements,
                    const BufferPtr& normWeight, int64_t normWeightOffset, const BufferPtr& weights, int64_t weightsOffset,
                    const BufferPtr& scales, int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset,
                    const BufferPtr& logits, int64_t logitsOffset, uint32_t d, uint32_t vocab, float rmsEps) const;
};

} // namespace skerrow
