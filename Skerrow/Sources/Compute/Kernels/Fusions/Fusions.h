/*
 * Declares classes that hold Metal pipelines for fused decode passes, most of them with variants
 * specialised for fixed shapes. An object is built once from a context, which requests its
 * pipelines, and its const methods then encode a pass or return the pipeline to use. Specialised
 * variants are looked up by exact shape and the generic one covers the rest.
 */
#pragma once
// Fused decode kernels of one token: the three q/k/v projections in one dispatch, the q/k/v
// norms with rotary, the post-attention setup, the layer tail and the greedy int4 head.
#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/MetalContext.h"

#include <map>

namespace skerrow {

class FusedQKVGEMV {
public:
  // Key of the pipeline map. The defaulted comparison orders by qRows, then kvRows, then n, which
  // std::map needs; the constructor fills the fields by position, so their order matters.
  struct Shape {
    uint32_t qRows = 0, kvRows = 0, n = 0;
    auto operator<=>(const Shape&) const = default;
  };
  explicit FusedQKVGEMV(MetalContext& context);
  PipelinePtr pso;
  // Filled by the constructor and only read by encode; a shape not found here uses pso.
  std::map<Shape, PipelinePtr> specializedPSOs;

  void encode(CommandBuffer& commandBuffer, const BufferPtr& qWeights, int64_t qWeightsOffset, const BufferPtr& qScales,
              int64_t qScalesOffset, const BufferPtr& qBiases, int64_t qBiasesOffset, const BufferPtr& kWeights,
              int64_t kWeightsOffset, const BufferPtr& kScales, int64_t kScalesOffset, const BufferPtr& kBiases,
              int64_t kBiasesOffset, const BufferPtr& vWeights, int64_t vWeightsOffset, const BufferPtr& vScales,
              int64_t vScalesOffset, const BufferPtr& vBiases, int64_t vBiasesOffset, const BufferPtr& x,
              const BufferPtr& qOut, int64_t qOutOffset, const BufferPtr& kOut, int64_t kOutOffset, const BufferPtr& vOut,
              int64_t vOutOffset, uint32_t qRows, uint32_t kvRows, uint32_t n) const;
};

class FusedQKVEpilogue {
public:
  // Map key compared field by field in declaration order. All four values are baked into the
  // matching pipeline, so a difference in any one selects pso.
  struct Shape {
    uint32_t headDim = 0, numQHeads = 0, numKVHeads = 0, rotatedPairs = 0;
    auto operator<=>(const Shape&) const = default;
  };
  explicit FusedQKVEpilogue(MetalContext& context);
  PipelinePtr pso;
  std::map<Shape, PipelinePtr> specializedPSOs;

  void encode(CommandBuffer& commandBuffer, const BufferPtr& q, int64_t qOffset, const BufferPtr& k, int64_t kOffset,
              const BufferPtr& v, int64_t vOffset, const BufferPtr& qWeight, int64_t qWeightOffset,
              const BufferPtr& kWeight, int64_t kWeightOffset, uint32_t headDim, uint32_t numQHeads, uint32_t numKVHeads,
              uint32_t position, float theta, uint32_t rotatedPairs, float eps) const;
};

class FusedPostAttentionSetup {
public:
  explicit FusedPostAttentionSetup(MetalContext& context);
  PipelinePtr pso, specializedPSO;  // specializedPSO may be null
  // Rejects d above 4096 and returns a reference to one of the two members above, so the object
  // must outlive its use.
  const PipelinePtr& pipelineFor(uint32_t d) const;
};

class FusedLayerTail {
public:
  explicit FusedLayerTail(MetalContext& context);
  PipelinePtr pso, specializedPSO;  // specializedPSO may be null
  const PipelinePtr& pipelineFor(uint32_t d) const;
};

class LMHeadChainInt4 {
public:
  LMHeadChainInt4(MetalContext& context, int64_t maxD, int64_t maxVocab);

  // The maxima narrowed to 32 bits. rowGreedySpecialized is used only when a call's d and vocab
  // equal both.
  uint32_t specializedD, specializedVocab;
  RMSNorm rms;
  PipelinePtr rowGreedy, rowGreedySpecialized, rowReducer;
  // Scratch shared by every call: the normalised hidden row, then the per-group results that
  // rowReducer reads.
  BufferPtr xNormedBuffer, rowSummariesBuffer;
  int64_t maxD, maxVocab;

  /// Writes the arg-max token of head · RMS-norm(hidden) to outToken[0] (u32).
  void encodeGreedyDecode(CommandBuffer& commandBuffer, const BufferPtr& hidden, int64_t hiddenOffset,
                          const BufferPtr& normWeight, int64_t normOffset, const BufferPtr& weights, int64_t weightsOffset,
                          const BufferPtr& scales, int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset,
                          const BufferPtr& outToken, uint32_t d, uint32_t vocab, float rmsEps) const;
};

} // namespace skerrow
