#pragma once
// The streaming engine's forward runner for the Gemma 4 shape (sliding-window and full attention,
// sandwich norms, routed experts plus a shared expert) and the Qwen 3.6 shape (gated delta-net
// layers, gated full attention, gated shared expert); every difference follows from the model's
// architecture flags and layer kinds. One token per
// call: the dense work of a layer runs as one command buffer, the router's choice is read back,
// the chosen experts are planned against the layer's slot cache and the misses read from the
// SSD, then the shared expert, the routed experts and the layer tail run as a second buffer.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Compute/Kernels/Attention/Attention.h"
#include "Compute/Kernels/Fusions/Fusions.h"
#include "Compute/Kernels/GDN/GDN.h"
#include "Compute/Kernels/MoE/MoE.h"
#include "Compute/Kernels/MoE/SharedExpert.h"
#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/MetalContext.h"
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"
#include "Skerrow/Runtime/Inference/DecodeRoutedPhases.h"
#include "Skerrow/Runtime/Inference/ForwardRunnerError.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Runtime/Inference/NextLayerExpertPrefetcher.h"
#include "Skerrow/Runtime/Inference/ReadAdvicePolicy.h"
#include "Skerrow/Runtime/KVCache/GDNStateManager.h"
#include "Skerrow/Runtime/KVCache/KVCacheManager.h"
#include "Skerrow/Runtime/Prefill/PrefillChunkCommitState.h"

namespace skerrow {

class RealForwardRunner final {
public:
  /// Throws ModelError (context, allocation, missing tensors), MetalError (pipelines) or
  /// ForwardRunnerError (a model shape the runner does not take).
  /// `environment` is the process environment the early reads read their settings from.
  RealForwardRunner(Model model, MetalContext& context, int64_t maxContext,
                    const RuntimeConfiguration& runtimeConfiguration,
                    const std::map<std::string, std::string>& environment = {});
  RealForwardRunner(const RealForwardRunner&) = delete;
  RealForwardRunner& operator=(const RealForwardRunner&) = delete;

  int64_t maxContext() const { return maxContext_; }
  bool usesFusedGreedyHead() const { return useFusedGreedyHead_; }
  const KVCacheManager& kv() const { return *kv_; }
  const Model& model() const { return model_; }

  /// Decodes `token` at `position` (which must equal the cache position) and writes the
  /// vocabulary's logits as half values into `into`. Throws PrefillError when a chunked prefill
  /// was left uncommitted, ModelError/StreamerError/MetalError on failures.
  void produce(int32_t token, int64_t position, const BufferPtr& into);
  /// The same step with the fused greedy head: returns the arg-max token, writes no logits.
  uint32_t produceGreedy(int32_t token, int64_t position);

  /// Forgets the conversation: cache position 0, zero delta-net state, clean prefill state and
  /// read-advice pauses; counters are kept.
  void reset();
  int64_t continuationPosition() const { return kv_ ? kv_->position() : 0; }
  /// Re-arms the runner to go on after the `expectedPosition` tokens already cached; throws
  /// PrefillError::prefillCursorMismatch unless that is the (positive) cache position.
  void prepareForContinuation(int64_t expectedPosition);

  /// The early reads' statistics; absent when early reads are off.
  std::optional<EarlyExpertReadStats> earlyExpertReadStats() const {
    if (!earlyExpertReads_) return std::nullopt;
    return earlyExpertReads_->stats();
  }
  uint64_t lastGreedyToken() const { return lastGreedyToken_; }
  const ReadAdvicePolicy& readAdvice() const { return readAdvice_; }
  uint64_t totalIoNanos() const { return totalIoNanos_; }
  /// Routed experts read from the SSD (slot-cache misses) since construction.
  uint64_t totalExpertMisses() const { return totalExpertMisses_; }

private:
  struct LayerSharedExpertProjections {
    SharedExpertProjection gate, up, down;
    std::optional<TensorView> postF1, scalarGate;
  };

  void step(int32_t token, int64_t position, const BufferPtr* logits);
  void encodeEmbedding(CommandBuffer& cb, int32_t token);
  void encodeLayerDense(CommandBuffer& cb, int64_t layer, int64_t position);
  void encodeShared(CommandBuffer& cb, int64_t layer);
  void encodeRoutedTail(CommandBuffer& cb, int64_t layer, const BufferPtr& argBuffer,
                        const std::vector<BufferPtr>& routedBufs, const MoEExpertOffsets& offsets);
  void encodeLinearAttentionDecode(CommandBuffer& cb, int64_t layer);
  void encodeGatedFullAttentionDecode(CommandBuffer& cb, int64_t layer, int64_t position, uint32_t seqLen);
  void encodeResidualAdd(CommandBuffer& cb, const BufferPtr& into, const BufferPtr& add);
  void encodeRMS(CommandBuffer& cb, const BufferPtr& x, const TensorView& weight, const BufferPtr& out);
  void encodeInt4(CommandBuffer& cb, const TensorView& w, const BufferPtr& x, const BufferPtr& y, uint32_t m,
                  uint32_t n);
  BufferPtr makeBuffer(size_t bytes, const char* label);

  Model model_;
  MetalContext& ctx_;
  ArchConfig cfg_;
  int64_t maxContext_;
  std::unique_ptr<KVCacheManager> kv_;
  std::unique_ptr<EmbedLookupInt4> embedInt4_;
  std::unique_ptr<RMSNorm> rms_;
  std::unique_ptr<DequantInt4GEMV> int4_;
  std::unique_ptr<Attention> attention_;
  std::unique_ptr<SharedExpertRuntime> shared_;
  std::unique_ptr<MoE> moe_;
  std::unique_ptr<LMHeadChainInt4> fusionHead_;
  std::unique_ptr<FusedQKVGEMV> fusedQKVGEMV_;
  std::unique_ptr<FusedQKVEpilogue> fusedQKVEpilogue_;
  std::unique_ptr<FusedPostAttentionSetup> fusedPostAttentionSetup_;
  std::unique_ptr<FusedLayerTail> fusedTail_;
  std::unique_ptr<Elementwise> elementwise_;
  std::unique_ptr<GDN> gdn_;
  std::unique_ptr<GDNStateManager> gdnState_;
  std::unique_ptr<RoPE> rope_;
  std::unique_ptr<DequantInt8GEMV> int8ScalarGate_;
  std::unique_ptr<NextLayerExpertPrefetcher> earlyExpertReads_;
  BufferPtr nextLayerScores_;

  BufferPtr hidden_, normed_, attnOut_, qScratch_, kStage_, vStage_, oOut_, h1Buf_, h2Buf_, routedX_, denseX_,
      denseScratchGate_, denseScratchUp_, denseScratchAct_, routerInput_, zeroResidual_, outIndices_, outWeights_,
      moeActs_, greedyTokenBuf_, onesPerExpertScale_, qPackedScratch_, attnGateScratch_, gdnQKVRaw_, gdnConvOut_,
      gdnZ_, gdnA_, gdnB_, gdnY_, gdnOut_, sharedScalarGateBuf_, moeHitActiveSlots_, moeMissActiveSlots_;
  std::vector<BufferPtr> effectiveScaleBuffers_;
  std::vector<LayerSharedExpertProjections> sharedExpertProjections_;
  std::vector<float> layerScalars_;

  PrefillChunkCommitState prefillChunkState_;
  bool useFusedGreedyHead_ = false;
  ReadAdvicePolicy readAdvice_;
  uint64_t totalIoNanos_ = 0, totalExpertMisses_ = 0, totalCb2Nanos_ = 0;
  uint32_t lastGreedyToken_ = 0;
};

} // namespace skerrow
