#pragma once
// Routed mixture-of-experts of one decode token: router product, top-8 selection, phase 1 over
// the eight (or a subset of the) expert slots reached through an argument buffer, and phase 2.
#include "Compute/MetalContext.h"
#include "Compute/MoEExpertOffsets.h"

#include <memory>
#include <vector>

namespace skerrow {

class MoE {
public:
  static constexpr uint32_t topK = 8;

  MoE(MetalContext& context, bool siluActivation, uint32_t specializedD, uint32_t specializedF,
      uint32_t specializedNumExperts);

  uint32_t realDecodeD, realDecodeF, realDecodeNumExperts;
  PipelinePtr routerGemvPSO, routerGemvSpecializedPSO, routerSelectK8PSO, routerSelectK8SpecializedPSO;
  BufferPtr routerLogits;
  PipelinePtr phase1U16PSO, phase1U16SpecializedPSO, phase1SubsetU16PSO, phase1SubsetU16SpecializedPSO,
      phase2ReduceK8PSO, phase2ReduceK8SpecializedPSO, gateUpDownK8PSO, gateUpDownK8SpecializedPSO;
  std::shared_ptr<ArgumentEncoder> routedArgEncoder;
  BufferPtr reusableRoutedArgBuffer;

  bool routerSpecialized(uint32_t numExperts, uint32_t d) const {
    return numExperts == realDecodeNumExperts && d == realDecodeD;
  }
  bool expertsSpecialized(uint32_t d, uint32_t f) const { return d == realDecodeD && f == realDecodeF; }

  /// The router's logits; its weights are affine codes of `weightBits` (4 or 8) bits.
  void encodeRouterLogitsGemma4(CommandBuffer& commandBuffer, const BufferPtr& weights, int64_t weightsOffset,
                                const BufferPtr& scales, int64_t scalesOffset, const BufferPtr& biases,
                                int64_t biasesOffset, const BufferPtr& hidden, const BufferPtr& effectiveScale,
                                int64_t effectiveScaleOffset, const BufferPtr& outLogits, uint32_t numExperts,
                                uint32_t d, uint32_t weightBits = 4) const;
  /// Top-8 selection into indices (8 u32) and routing weights (8 halves).
  void encodeSelectTopK8(CommandBuffer& commandBuffer, const BufferPtr& logits, const BufferPtr& perExpertScale,
                         int64_t perExpertScaleOffset, const BufferPtr& indices, const BufferPtr& weights,
                         uint32_t numExperts, uint32_t d) const;

  BufferPtr makeRoutedArgumentBuffer(const std::vector<BufferPtr>& routedBlobs, uint32_t topK) const;
  void encodeRoutedArgumentBuffer(const BufferPtr& argumentBuffer, const std::vector<BufferPtr>& routedBlobs) const;

  /// Phase 1 for all eight slots: acts[j·F + r] = act(gate_j x)[r] · (up_j x)[r].
  void encodePhase1(CommandBuffer& commandBuffer, const BufferPtr& routedArgBuffer,
                    const std::vector<BufferPtr>& routedBlobs, const MoEExpertOffsets& offsets, const BufferPtr& x,
                    const BufferPtr& acts, uint32_t d, uint32_t f) const;
  /// Phase 1 for the listed slots only (nothing is encoded for an empty list).
  void encodePhase1Subset(CommandBuffer& commandBuffer, const BufferPtr& routedArgBuffer,
                          const std::vector<BufferPtr>& routedBlobs, const MoEExpertOffsets& offsets, const BufferPtr& x,
                          const BufferPtr& acts, const BufferPtr& activeSlots, const std::vector<uint32_t>& slots,
                          uint32_t d, uint32_t f) const;
  void encodeRoutedPersistentPhase2Reduce(CommandBuffer& commandBuffer, const BufferPtr& routedArgBuffer,
                                          const std::vector<BufferPtr>& routedBlobs, const MoEExpertOffsets& routedOffsets,
                                          const BufferPtr& acts, const BufferPtr& routingWeights,
                                          const BufferPtr& residual, const BufferPtr& y, uint32_t d, uint32_t f,
                                          uint32_t topK) const;
  /// Phase 1 for the listed slots and phase 2 as one dispatch (the listed slots must hold every
  /// entry of non-zero routing weight): the values of encodePhase1Subset then
  /// encodeRoutedPersistentPhase2Reduce, with one hand-off to the thread pool where they take two.
  void encodeGateUpDownReduce(CommandBuffer& commandBuffer, const BufferPtr& routedArgBuffer,
                              const std::vector<BufferPtr>& routedBlobs, const MoEExpertOffsets& offsets,
                              const BufferPtr& x, const BufferPtr& acts, const BufferPtr& activeSlots,
                              const std::vector<uint32_t>& slots, const BufferPtr& routingWeights,
                              const BufferPtr& residual, const BufferPtr& y, uint32_t d, uint32_t f) const;
};

} // namespace skerrow
