#pragma once
// The streaming engine's forward runner for the Gemma 4 shape (sliding-window and full attention,
// sandwich norms, routed experts plus a shared expert) and the Qwen 3.6 shape (gated delta-net
// layers, gated full attention, gated shared expert); every difference follows from the model's
// architecture flags and layer kinds. One token per
// call: the dense work of a layer runs as one command buffer, the router's choice is read back,
// the chosen experts are planned against the layer's slot cache and the misses read from the
// SSD, then the shared expert, the routed experts and the layer tail run as a second buffer.
// Prompts are pre-filled in chunks of up to 128 tokens: every row of a chunk shares each weight
// read, and the chunk's routed experts stream from the SSD tile by tile while the previous tile
// runs (RealForwardRunnerPrefill.cpp).
#include <cstdint>
#include <functional>
#include <span>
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
#include "Compute/Kernels/Prefill/PrefillBlocks.h"
#include "Compute/Kernels/Prefill/PrefillGroupedRoutedMoE.h"
#include "Compute/Kernels/TensorCore/MPPPrefillInt4QMM.h"
#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/MetalContext.h"
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"
#include "Skerrow/Runtime/Generation/LogitProducer.h"
#include "Skerrow/Runtime/Inference/DecodeRoutedPhases.h"
#include "Skerrow/Runtime/Inference/ForwardRunnerError.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Runtime/Inference/ModelTileExpertSource.h"
#include "Skerrow/Runtime/Inference/NextLayerExpertPrefetcher.h"
#include "Skerrow/Runtime/Inference/ReadAdvicePolicy.h"
#include "Skerrow/Runtime/KVCache/GDNStateManager.h"
#include "Skerrow/Runtime/KVCache/KVCacheManager.h"
#include "Skerrow/Runtime/Prefill/PrefillChunkCommitState.h"
#include "Skerrow/Runtime/Prefill/PrefillChunkScratchBuffers.h"

namespace skerrow {

class RealForwardRunner final : public ContinuableLogitProducer,
                                public ChunkedPrefillRunner,
                                public MultimodalPrefillRunner,
                                public ContextWindowReporting,
                                public FusedGreedyHead {
public:
  /// Throws ModelError (context, allocation, missing tensors), MetalError (pipelines) or
  /// ForwardRunnerError (a model shape the runner does not take).
  /// `environment` is the process environment the early reads read their settings from.
  RealForwardRunner(Model model, MetalContext& context, int64_t maxContext,
                    const RuntimeConfiguration& runtimeConfiguration,
                    const std::map<std::string, std::string>& environment = {});
  /// The factor of the token embeddings: the square root of the hidden size in bfloat16 (the
  /// published Gemma 4 takes it in its weights' type: 53.0 for 2816), or 1.
  static float embeddingScale(const ArchConfig& config);
  RealForwardRunner(const RealForwardRunner&) = delete;
  RealForwardRunner& operator=(const RealForwardRunner&) = delete;

  int64_t maxContext() const override { return maxContext_; }
  bool usesFusedGreedyHead() const { return useFusedGreedyHead_; }
  bool useFusedGreedyHead() const override { return useFusedGreedyHead_; }
  const KVCacheManager& kv() const { return *kv_; }
  const Model& model() const { return model_; }

  /// Decodes `token` at `position` (which must equal the cache position) and writes the
  /// vocabulary's logits as half values into `into`. Throws PrefillError when a chunked prefill
  /// was left uncommitted, ModelError/StreamerError/MetalError on failures.
  void produce(int32_t token, int64_t position, const BufferPtr& into);
  /// The same step with the fused greedy head: returns the arg-max token, writes no logits.
  uint32_t produceGreedy(int32_t token, int64_t position);
  /// The generation layer's step: with the fused greedy head on, the chosen token goes to
  /// `lastGreedyToken` and `into` is left alone; otherwise the logits are written into `into`.
  void produce(int32_t token, int64_t position, LogitBuffer& into) override;

  /// Forgets the conversation: cache position 0, zero delta-net state, clean prefill state and
  /// read-advice pauses; counters are kept.
  void reset() override;
  int64_t continuationPosition() const override { return kv_ ? kv_->position() : 0; }
  /// Re-arms the runner to go on after the `expectedPosition` tokens already cached, clearing a
  /// failed chunk's mark. A model without delta-net layers may also go back to an earlier
  /// position, within `maxRewindDistance()`. Throws PrefillError::prefillCursorMismatch for any
  /// other (or a non-positive) position, and PrefillError::chunkedRunnerDirty after a failed
  /// chunk on a model with delta-net layers, whose state that chunk advanced (only reset() helps
  /// then); a refusal changes nothing.
  void prepareForContinuation(int64_t expectedPosition) override;
  /// How many positions before the current one the runner can go back to: none with delta-net
  /// layers (their recurrent state cannot be rolled back); otherwise as far as every
  /// sliding-window ring still holds the window in front of the new position, and without rings
  /// as far as wanted.
  int64_t maxRewindDistance() const;

  /// Feeds `tokens` at `startPosition` (the cache position) onwards in chunks of
  /// `config.chunkTokens` (clamped to 1...128), calling `onProgress` with the tokens done after
  /// each chunk. The seed is the fused head's token when `outputMode` asks for it and the head is
  /// on, else the last token's logits are in `into`. Throws PrefillError for a refused request
  /// (nothing changes) and passes on the failures of a chunk, which leave the runner dirty until
  /// reset() (chunks committed before stay in the cache).
  PrefillResult prefillChunked(std::span<const int32_t> tokens, int64_t startPosition, PrefillOutputMode outputMode,
                               const PrefillRuntimeConfig& config, LogitBuffer& into,
                               const std::function<void(int64_t)>& onProgress) override;
  /// Prefills a prompt whose image spans take precomputed feature rows as embeddings: text in
  /// chunks of up to 128 tokens, each image as one chunk of its own (at most 280 tokens) whose
  /// tokens see each other in both directions in the sliding-window layers. Refusals and failures
  /// as for prefillChunked; a feature buffer shorter than its span throws VisionRuntimeError.
  PrefillResult prefillMultimodal(const MultimodalPrefillInput& input, int64_t startPosition,
                                  PrefillOutputMode outputMode, const PrefillRuntimeConfig& config, LogitBuffer& into,
                                  const std::function<void(int64_t)>& onProgress) override;
  /// The scratch of a chunk layout: the cached one when it matches, else newly allocated.
  const PrefillChunkScratchBuffers& ensurePrefillScratch(const PrefillRuntimeConfig& config, int64_t chunkTokenLimit);
  const PrefillChunkCommitState& prefillChunkState() const { return prefillChunkState_; }
  /// Routed tiles of all prefills since construction: how many ran, how many were read while the
  /// previous tile still ran, and how many waited for it first because no slots were free.
  struct PrefillTileStats {
    uint64_t tiles = 0, overlappedFetches = 0, drainedBeforeFetch = 0;
  };
  const PrefillTileStats& prefillTileStats() const { return prefillTileStats_; }
  /// The recurrent state and convolution tail of a delta-net layer (null for other layers).
  const GDNStateManager* gdnState() const { return gdnState_.get(); }

  /// The early reads' statistics; absent when early reads are off.
  std::optional<EarlyExpertReadStats> earlyExpertReadStats() const {
    if (!earlyExpertReads_) return std::nullopt;
    return earlyExpertReads_->stats();
  }
  int32_t lastGreedyToken() const override { return static_cast<int32_t>(lastGreedyToken_); }
  const ReadAdvicePolicy& readAdvice() const { return readAdvice_; }
  /// Diagnostic time counters of the decode step, in nanoseconds (additions wrap): building,
  /// submitting and checking the layer buffers (their waits excluded), building and submitting
  /// the routed buffers, suspended in expert fetches, and the two heads (waits included).
  uint64_t totalCb1Nanos() const { return totalCb1Nanos_; }
  uint64_t totalCb2Nanos() const { return totalCb2Nanos_; }
  uint64_t totalIoNanos() const { return totalIoNanos_; }
  uint64_t totalHeadNanos() const { return totalHeadNanos_; }
  uint64_t totalHeadFusedNanos() const { return totalHeadFusedNanos_; }
  /// Routed experts read from the SSD (slot-cache misses) since construction.
  uint64_t totalExpertMisses() const { return totalExpertMisses_; }

private:
  struct LayerSharedExpertProjections {
    SharedExpertProjection gate, up, down;
    std::optional<TensorView> postF1, scalarGate;
  };

  /// The resident views one prefill layer uses; absent fields are not used by its kind.
  struct LayerPrefillQKVViews {
    TensorView inputNorm, postAttention, router;
    std::optional<TensorView> q, k, v, o, qNorm, kNorm, preFFN, preFFN2, postFFN2, postFFN, layerScalar,
        routerPerExpertScale, linQKV, linZ, linA, linB, linOut, linConv, linALog, linDtBias, linNorm;
  };
  enum class ProjectionFamily : uint8_t { query = 0, keyValue = 1, output = 2 };

  void step(int32_t token, int64_t position, const BufferPtr* logits);
  void ensurePrefillKernels();
  LayerPrefillQKVViews prefillViews(int64_t layer) const;
  void executePrefillChunk(std::span<const int32_t> tokens, int64_t startPosition, PrefillOutputMode outputMode,
                           const BufferPtr& logits, const PrefillChunkScratchBuffers& scratch,
                           const PrefillRuntimeConfig& config, bool writeFinalHead,
                           const BufferPtr& embeddingOverride = nullptr,
                           std::optional<std::pair<int64_t, int64_t>> bidirectionalBlock = std::nullopt);
  void encodePrefillAttention(CommandBuffer& cb, const PrefillChunkScratchBuffers& s, const LayerPrefillQKVViews& v,
                              int64_t layer, int64_t startPosition, uint32_t rows,
                              std::optional<std::pair<int64_t, int64_t>> bidirectionalBlock = std::nullopt);
  void encodePrefillLinearAttention(CommandBuffer& cb, const PrefillChunkScratchBuffers& s,
                                    const LayerPrefillQKVViews& v, int64_t layer, uint32_t rows);
  void runPrefillExpertBlock(CommandBufferPtr& layerBuffer, const PrefillChunkScratchBuffers& s,
                             const LayerPrefillQKVViews& v, int64_t layer, uint32_t rows);
  void encodeInt4Projection(CommandBuffer& cb, ProjectionFamily family, const TensorView& weights, const BufferPtr& x,
                            const BufferPtr& y, uint32_t rows, uint32_t columns, uint32_t tokenCount);
  void copyPrefillKVToCache(CommandBuffer& cb, int64_t layer, int64_t startPosition, int64_t tokenCount,
                            const BufferPtr& keySource, const BufferPtr& valueSource, int64_t bytesPerToken);
  void encodePrefillRMS(CommandBuffer& cb, const BufferPtr& x, const TensorView& weight, const BufferPtr& out,
                        uint32_t rows);
  void encodeElementwise(CommandBuffer& cb, const PipelinePtr& pipeline, const BufferPtr& a, int64_t aOffset,
                         const BufferPtr& b, int64_t bOffset, uint32_t count);
  CommandBufferPtr makeCommandBuffer();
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
  // The furthest cache position reached since the last reset: ring rows up to it may have
  // overwritten older positions.
  int64_t highWaterPosition_ = 0;
  /// The position of a decode step that failed after a delta-net layer had run: the recurrent
  /// state and convolution tail moved on by its token, so nothing may run before reset().
  std::optional<int64_t> failedStepPosition_;
  void requireNoFailedStep(const std::string& operation) const;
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

  // Prefill kernels, built on the first prefill.
  std::unique_ptr<PrefillEmbedLookupInt4> prefillEmbed_;
  std::unique_ptr<PrefillRMSNorm> prefillRMS_;
  std::unique_ptr<PrefillInt4QMM> prefillQMM_;
  std::unique_ptr<MPPPrefillInt4QMM> prefillMPPAffineInt4_;
  std::unique_ptr<PrefillQKVEpilogue> prefillQKVEpilogue_;
  std::unique_ptr<PrefillAttention> prefillAttention_;
  std::unique_ptr<PrefillPostAttentionSetup> prefillPostAttention_;
  std::unique_ptr<PrefillRouter> prefillRouter_;
  std::unique_ptr<PrefillSharedExpert> prefillSharedExpert_;
  std::unique_ptr<PrefillGroupedRoutedMoE> prefillGroupedMoE_;
  std::unique_ptr<PrefillMoE> prefillMoE_;
  std::unique_ptr<PrefillLayerTail> prefillLayerTail_;
  std::unique_ptr<PrefillFinalRowHeadInt4> prefillFinalRowHead_;
  std::unique_ptr<ModelTileExpertSource> tileExpertSource_;
  std::optional<PrefillChunkScratchBuffers> prefillScratch_;
  RuntimePrefillAttentionPath prefillAttentionPath_ = RuntimePrefillAttentionPath::causalTiled;
  PrefillTileStats prefillTileStats_;

  PrefillChunkCommitState prefillChunkState_;
  bool useFusedGreedyHead_ = false;
  // The width of the routers' codes, as the pack declares it.
  uint32_t routerBits_ = 4;
  ReadAdvicePolicy readAdvice_;
  uint64_t totalIoNanos_ = 0, totalExpertMisses_ = 0, totalCb1Nanos_ = 0, totalCb2Nanos_ = 0, totalHeadNanos_ = 0,
           totalHeadFusedNanos_ = 0;
  uint32_t lastGreedyToken_ = 0;
};

} // namespace skerrow
