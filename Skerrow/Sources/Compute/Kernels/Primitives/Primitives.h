#pragma once
// Wrappers of the primitive kernels: element-wise operations, RMS norms, rotary embeddings, the
// int4/int8 dequantising matrix-vector products and the int4 embedding lookup.
#include "Compute/MetalContext.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace skerrow {

/// min(256, the pipeline's maximum threads per threadgroup).
uint32_t threadsPerGroup256(const ComputePipelineState& pipeline);

class Elementwise {
public:
  explicit Elementwise(MetalContext& context);
  PipelinePtr sigmoidGateMulPSO, sigmoidScalarMulPSO, residualAddPSO, splitQGatePSO;

  /// Splits `rows` packed query-and-gate rows (2 × heads × dim values each) into q and gate.
  void encodeSplitQGate(CommandBuffer& commandBuffer, const BufferPtr& packed, int64_t packedOffset, const BufferPtr& q,
                        int64_t qOffset, const BufferPtr& gate, int64_t gateOffset, int64_t heads, int64_t dim,
                        int64_t rows) const;
};

class RMSNorm {
public:
  explicit RMSNorm(MetalContext& context);
  PipelinePtr psoBF16, psoNoScale, psoBF16PerHead, psoNoScalePerHead, psoBF16D2816, psoNoScaleD2816,
      psoBF16PerHead256, psoBF16PerHead512, psoNoScalePerHead256, psoNoScalePerHead512;

  /// out = RMS-normalised x times the bfloat16 weight (out may be x).
  void encodeBF16W(CommandBuffer& commandBuffer, const BufferPtr& x, int64_t xOffset, const BufferPtr& weight,
                   int64_t weightOffset, const BufferPtr& out, int64_t outOffset, uint32_t d, float eps) const;
  /// The per-head weighted norm's pipeline for a head dimension.
  const PipelinePtr& perHeadPipeline(uint32_t headDim) const;
};

class RoPE {
public:
  explicit RoPE(MetalContext& context);
  PipelinePtr defaultNeox, proportionalNeox, neoxSubdim, defaultNeoxSWAQ, defaultNeoxSWAK, proportionalNeoxFullQ,
      proportionalNeoxFullK;
  /// The default rotary's pipeline for a shape.
  const PipelinePtr& defaultPipeline(uint32_t headDim, uint32_t heads) const;
};

struct GemvShape {
  uint32_t m = 0, n = 0;
  auto operator<=>(const GemvShape&) const = default;
};

class DequantInt4GEMV {
public:
  using Shape = GemvShape;
  DequantInt4GEMV(MetalContext& context, const std::vector<std::pair<int64_t, int64_t>>& additionalShapes = {});
  PipelinePtr pipeline;
  std::map<Shape, PipelinePtr> specializedPipelines;

  const PipelinePtr& pipelineFor(uint32_t m, uint32_t n) const;
  /// y (m values) = W (m × n int4) · x (n values); `rowBlocks` as for encodeGemv.
  void encode(CommandBuffer& commandBuffer, const BufferPtr& weights, int64_t weightsOffset, const BufferPtr& scales,
              int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset, const BufferPtr& x, int64_t xOffset,
              const BufferPtr& y, int64_t yOffset, uint32_t m, uint32_t n, const BufferPtr& rowBlocks = nullptr) const;
};

class DequantInt8GEMV {
public:
  using Shape = GemvShape;
  DequantInt8GEMV(MetalContext& context, const std::vector<std::pair<int64_t, int64_t>>& additionalShapes = {});
  PipelinePtr pso;
  std::map<Shape, PipelinePtr> specializedPSOs;

  const PipelinePtr& pipelineFor(uint32_t m, uint32_t n) const;
  void encode(CommandBuffer& commandBuffer, const BufferPtr& weights, int64_t weightsOffset, const BufferPtr& scales,
              int64_t scalesOffset, const BufferPtr& biases, int64_t biasesOffset, const BufferPtr& x, int64_t xOffset,
              const BufferPtr& y, int64_t yOffset, uint32_t m, uint32_t n) const;
};

class EmbedLookupInt4 {
public:
  explicit EmbedLookupInt4(MetalContext& context);
  PipelinePtr pso;
};

/// Encodes a matrix-vector product with the binding shared by both widths (buffers 0-4, bytes 5-6,
/// ⌈m/8⌉ threadgroups of 256), and at 7 the weight's copy in row blocks (kern::rowBlockCopy) when
/// given: the product then reads that.
void encodeGemv(CommandBuffer& commandBuffer, const PipelinePtr& pipeline, const BufferPtr& weights,
                int64_t weightsOffset, const BufferPtr& scales, int64_t scalesOffset, const BufferPtr& biases,
                int64_t biasesOffset, const BufferPtr& x, int64_t xOffset, const BufferPtr& y, int64_t yOffset,
                uint32_t m, uint32_t n, const BufferPtr& rowBlocks = nullptr);

} // namespace skerrow
