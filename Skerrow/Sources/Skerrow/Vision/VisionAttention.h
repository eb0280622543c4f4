#pragma once
// The host side of the vision encoder's self-attention: full attention (no mask, scale 1) over
// the heads of one image. At creation it picks one of the kernel variants from the kernel
// environment, builds that variant's pipelines and allocates, once and at the largest image
// size, the padded scratch it needs; each encoder layer then encodes its attention in one go
// (`encode`) or pass by pass through a callback (`encodePhased`), which the stage profile uses
// to time the pad, core and unpad passes apart.
//
// The tensor-operation variant works on the padded head layout (Compute/Kernels/Vision/
// VisionHeadLayout.h): either the projections store Q, K and V straight into its buffers (the
// fused layout, one pass) or the inputs are padded and the output unpadded around the core (the
// round trip, three passes).
#include "Compute/MetalContext.h"
#include "Skerrow/Vision/VisionConfig.h"
#include "Skerrow/Vision/VisionKernelSwitches.h"
#include "Skerrow/Vision/VisionRuntimeRecords.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace skerrow {

class VisionAttention {
public:
  using Variant = VisionAttentionVariant;
  /// How the tensor-operation core computes its softmax (the third word of its record).
  enum class SoftmaxPhase : uint32_t { serial = 0, parallel = 1, parallelExp = 2 };
  /// The pass handed to the `encodePhased` callback.
  enum class Phase { pad, core, unpad };
  static std::string phaseName(Phase phase);  ///< "pad", "core", "unpad"

  static constexpr int64_t headDimension = 72;        ///< the tower's head width
  static constexpr int64_t paddedHeadDimension = 80;  ///< its width in the padded head layout
  /// n rounded up to a multiple of 64 (n ≤ INT64_MAX − 63).
  static constexpr int64_t paddedRowCount(int64_t n) { return (n + 63) / 64 * 64; }

  /// The parameter record of the 32 × 32-block steel attention kernel of a prebuilt kernel
  /// library (152 bytes; unaligned blocks, no mask, head width 80). Kept for the record's
  /// layout: no such library can be loaded here.
  struct MLXAttentionParameters {
    int32_t B = 1, H = 0, D = 80, qL = 0, kL = 0, gqa_factor = 1;
    float scale = 1.0f;
    int32_t NQ = 0, NK = 0, NQ_aligned = 0, NK_aligned = 0, qL_rem = 0, kL_rem = 0, qL_off = 0;
    int64_t Q_strides[3] = {}, K_strides[3] = {}, V_strides[3] = {}, O_strides[3] = {};
    MLXAttentionParameters(int64_t sequenceLength, int64_t heads);
  };

  /// Chooses the variant and builds it. "SKERROW_VISION_MLX_METALLIB" present (any value) asks
  /// for a kernel library file, which throws MetalError::libraryCompileFailed; pipeline errors
  /// pass through; a scratch buffer that cannot be made throws MetalError::noDevice.
  /// `allowFusedPaddedLayout`: the Q, K and V projections can store the padded head layout.
  /// `config` sizes the scratch (heads × padded rows of the largest image × padded head width).
  VisionAttention(MetalContext& context, const VisionEnvironment& environment, bool allowFusedPaddedLayout,
                  const VisionConfig& config = VisionConfig());

  /// Encodes the attention of S = sequenceLength rows of H = numHeads heads. q, k, v are in the
  /// row layout, or — fused layout with inputRowStride > 0 — in the padded head layout with that
  /// row capacity (≥ S); the output is always in the row layout. A pass whose compute encoder
  /// cannot be made is left out.
  void encode(CommandBuffer& commandBuffer, const BufferPtr& q, const BufferPtr& k, const BufferPtr& v,
              const BufferPtr& output, int64_t sequenceLength, int64_t numHeads, int64_t inputRowStride) const;
  /// The same passes, each handed to `run` (in the order pad, core, unpad) as a step that encodes
  /// it into the command buffer `run` gives it.
  using PassRunner = std::function<void(Phase, const std::function<void(CommandBuffer&)>&)>;
  void encodePhased(const BufferPtr& q, const BufferPtr& k, const BufferPtr& v, const BufferPtr& output,
                    int64_t sequenceLength, int64_t numHeads, int64_t inputRowStride, const PassRunner& run) const;
  /// With the fused layout, zeroes the padded Q, K and V buffers whole (one blit); else nothing.
  void encodeClearPadding(CommandBuffer& commandBuffer) const;

  Variant variant() const { return variant_; }
  int64_t queryTile() const { return queryTile_; }
  int64_t nativeQueryTile() const { return nativeQueryTile_; }
  bool mppPadded() const { return mppPadded_; }
  bool usesFusedPaddedLayout() const { return usesFusedPaddedLayout_; }
  SoftmaxPhase softmaxPhase() const { return softmaxPhase_; }
  bool usesParallelSoftmax() const { return softmaxPhase_ == SoftmaxPhase::parallel; }
  const PipelinePtr& pipeline() const { return pipeline_; }
  const PipelinePtr& mlxPipeline() const { return mlxPipeline_; }
  const PipelinePtr& padPipeline() const { return padPipeline_; }
  const PipelinePtr& unpadPipeline() const { return unpadPipeline_; }
  const BufferPtr& mlxQ() const { return mlxQ_; }
  const BufferPtr& mlxK() const { return mlxK_; }
  const BufferPtr& mlxV() const { return mlxV_; }
  const BufferPtr& mlxOutput() const { return mlxOutput_; }
  /// The padded buffers the projections store into (fused layout only, else null).
  BufferPtr fusedQ() const { return usesFusedPaddedLayout_ ? mlxQ_ : nullptr; }
  BufferPtr fusedK() const { return usesFusedPaddedLayout_ ? mlxK_ : nullptr; }
  BufferPtr fusedV() const { return usesFusedPaddedLayout_ ? mlxV_ : nullptr; }
  /// Bytes of the padded buffers that exist.
  int64_t additionalScratchBytes() const;
  /// The head width and its padded width for the configuration given at creation.
  int64_t headWidth() const { return headWidth_; }
  int64_t paddedHeadWidth() const { return paddedHeadWidth_; }

private:
  struct Pass {
    Phase phase;
    std::function<void(CommandBuffer&)> encode;
  };
  std::vector<Pass> passes(const BufferPtr& q, const BufferPtr& k, const BufferPtr& v, const BufferPtr& output,
                           int64_t sequenceLength, int64_t numHeads, int64_t inputRowStride) const;

  PipelinePtr pipeline_, mlxPipeline_, padPipeline_, unpadPipeline_;
  BufferPtr mlxQ_, mlxK_, mlxV_, mlxOutput_;
  bool mppPadded_ = false;
  int64_t queryTile_ = 16;
  Variant variant_ = Variant::native72Q16;
  bool usesFusedPaddedLayout_ = false;
  SoftmaxPhase softmaxPhase_ = SoftmaxPhase::serial;
  int64_t nativeQueryTile_ = 16;
  int64_t headWidth_ = headDimension, paddedHeadWidth_ = paddedHeadDimension;
};

} // namespace skerrow
