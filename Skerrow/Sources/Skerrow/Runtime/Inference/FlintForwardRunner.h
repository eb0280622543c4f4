#pragma once
// The streaming engine's forward runner for Flint models: grouped-query attention with head
// dimension 128 and one sink logit per query head, on full-attention layers and on sliding-window
// layers (whose keys and values may live in a ring of window + rewind-margin rows), a few dense
// feed-forward layers first and then mixture-of-experts layers of a shared expert plus routed
// experts streamed from the SSD through the model's slot cache. A decode step waits for the
// device once per expert layer (to read the router scores) and once at its end; the next layer's
// experts are predicted from the same input and read in the background. Prompts pre-fill in
// chunks of up to 2048 tokens, fewer when the memory the process may still take holds fewer chunk
// buffers (FlintForwardRunnerPrefill.cpp).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Compute/Kernels/Attention/Attention.h"
#include "Skerrow/Infrastructure/Streaming/ExpertCacheSizing.h"
#include "Compute/Kernels/Fusions/Fusions.h"
#include "Compute/Kernels/MoE/MoE.h"
#include "Compute/Kernels/MoE/SharedExpert.h"
#include "Compute/Kernels/Prefill/PrefillBlocks.h"
#include "Compute/Kernels/Prefill/PrefillGroupedRoutedMoE.h"
#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/Kernels/TensorCore/MPPPrefillInt4QMM.h"
#include "Compute/MetalContext.h"
#include "Skerrow/Runtime/Generation/LogitProducer.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Runtime/Inference/RoutedExpertStreaming.h"

namespace skerrow {

class FlintForwardRunner final : public ContinuableLogitProducer,
                                 public ChunkedPrefillRunner,
                                 public ContextWindowReporting {
public:
  struct Profile {
    uint64_t tokens = 0, gpuWaitNanos = 0, expertIONanos = 0, routerNanos = 0, totalNanos = 0, gpuBusyNanos = 0,
             expertHits = 0, expertMisses = 0, speculatedCorrect = 0, speculatedTotal = 0, prefetchWaitNanos = 0,
             missFetches = 0;
    std::map<std::string, uint64_t> gpuByStage;
  };

  /// Throws ModelError (family, shape, context, allocation, missing tensors) or MetalError.
  FlintForwardRunner(Model model, MetalContext& context, int64_t maxContext, int64_t slidingRewindMargin);
  FlintForwardRunner(const FlintForwardRunner&) = delete;
  FlintForwardRunner& operator=(const FlintForwardRunner&) = delete;
  ~FlintForwardRunner() override;

  int64_t maxContext() const override { return maxContext_; }
  int64_t position() const { return position_; }
  int64_t highWaterPosition() const { return highWaterPosition_; }
  bool supportsRewind() const { return true; }
  int64_t continuationPosition() const override { return position_; }
  int64_t slidingRingCapacity() const { return slidingRingCapacity_; }
  /// How far behind the high-water mark a continuation may start.
  int64_t maxRewindDistance() const;

  /// The most tokens a prompt chunk may take (1 … 2048); each prompt's chunk is sized from
  /// `memoryHeadroom` under it.
  int64_t prefillChunkTokens() const { return prefillChunkTokens_; }
  void setPrefillChunkTokens(int64_t tokens);
  MemoryHeadroom memoryHeadroom = systemMemoryHeadroom();
  /// What a chunk's buffers take, from the model's shapes.
  PrefillChunkRequest prefillChunkRequest() const;
  /// The chunk the last batched prompt was pre-filled in (0 before the first).
  int64_t lastPrefillChunkTokens() const { return lastPrefillChunkTokens_; }
  int64_t batchedPrefillMinimumTokens() const { return batchedPrefillMinimumTokens_; }
  void setBatchedPrefillMinimumTokens(int64_t tokens) { batchedPrefillMinimumTokens_ = tokens; }
  bool prefetchesNextLayer() const { return prefetchesNextLayer_; }
  void setPrefetchesNextLayer(bool on) { prefetchesNextLayer_ = on; }
  int64_t prefetchWidth() const { return prefetchWidth_; }
  void setPrefetchWidth(int64_t width);

  void reset() override;
  /// Moves the position back to `expectedPosition` when 0 ≤ it ≤ position and the ring still
  /// holds what it needs; else throws PrefillError::prefillCursorMismatch and changes nothing.
  void prepareForContinuation(int64_t expectedPosition) override;
  /// A copy of one cached key row (every key-value head), or nothing when it is not held.
  std::optional<std::vector<uint16_t>> keyCacheRow(int64_t layer, int64_t position) const;

  const Profile& profile() const { return profile_; }
  void resetProfile() { profile_ = Profile{}; }
  const ArchConfig& config() const { return cfg_; }
  size_t pendingCommandCount() const { return pendingCommands_.size(); }

  /// The resident tensor `name`, checked to hold at least `bytes` bytes inside its buffer.
  static TensorView checkedTensor(const Model& model, const std::string& name, uint64_t bytes);

  /// Runs `token` at `position` (the runner's position) and writes the next token's logits.
  void produce(int32_t token, int64_t position, LogitBuffer& into) override;
  /// Pre-fills `tokens` from `startPosition` (the runner's position) and writes the last token's
  /// logits; `outputMode` and `config` are accepted and ignored.
  PrefillResult prefillChunked(std::span<const int32_t> tokens, int64_t startPosition, PrefillOutputMode outputMode,
                               const PrefillRuntimeConfig& config, LogitBuffer& into,
                               const std::function<void(int64_t)>& onProgress) override;

private:
  struct PrefillBuffers {
    int64_t capacity = 0;
    BufferPtr tokens, hidden, normed, query, key, value, attn, projected, shared, routed, gate, up, act, scores,
        weights, partials, gateUpAct, down;
  };

  static std::vector<float> loadRouterBias(const Model& model, int64_t layer, int64_t experts);
  BufferPtr makeBuffer(uint64_t bytes, const std::string& label) const;
  TensorView tensor(const std::string& name) const { return model_.resident(name); }
  std::string nextNormName(int64_t layer) const;
  bool isSliding(int64_t layer) const { return cfg_.fullAttentionLayerMask[size_t(layer)] != fullAttentionLayer; }
  int64_t ringFor(int64_t layer) const { return isSliding(layer) ? slidingRingCapacity_ : 0; }

  // Decode step (FlintForwardRunner.cpp).
  void step(int32_t token, Buffer* into, bool emitsLogits);
  CommandBufferPtr makeCommandBuffer(const std::string& stage);
  void commitAndWait(const CommandBufferPtr& cb);
  void drainPendingCommands();
  void recordGPU(const CommandBuffer& cb);
  void encodeClamp(CommandBuffer& cb, const std::vector<std::pair<BufferPtr, uint32_t>>& entries);
  void encodeInt4(CommandBuffer& cb, const DequantInt4GEMV& wrapper, const TensorView& w, const BufferPtr& x,
                  const BufferPtr& y, uint32_t rows, uint32_t cols);
  void encodeEmbedding(CommandBuffer& cb, int32_t token);
  void encodeAttention(CommandBuffer& cb, int64_t layer);
  void encodeResidualNorm(CommandBuffer& cb, const BufferPtr& delta, const std::string& weight);
  bool encodeRouter(CommandBuffer& cb, int64_t layer);
  void encodeDenseFFN(CommandBuffer& cb, int64_t width, const std::string& prefix, const BufferPtr& destination);
  std::vector<int64_t> route(int64_t layer, bool didSpeculate);
  void startPrefetch(int64_t layer, const std::vector<int64_t>& experts);
  void encodeRoutedExperts(CommandBuffer& cb, int64_t layer, const std::vector<int64_t>& experts);

  // Chunked prefill (FlintForwardRunnerPrefill.cpp).
  void prefillChunk(const std::vector<int32_t>& tokens, Buffer* into, bool emitsLogits,
                    const std::function<void(int64_t)>& progress);
  void prefillChunkLayers(PrefillBuffers& b, int64_t count, Buffer* into, bool emitsLogits,
                          const std::function<void(int64_t)>& progress);
  PrefillBuffers& prefillBuffersFor(int64_t count);
  template <class Make>
  PrefillBuffers layoutPrefillBuffers(int64_t count, Make&& make) const;
  void encodeProjection(CommandBuffer& cb, const TensorView& w, const BufferPtr& x, const BufferPtr& y, uint32_t m,
                        uint32_t n, uint32_t k);
  void encodeEmbeddingBlock(CommandBuffer& cb, const PrefillBuffers& b, uint32_t count);
  void encodeAttentionBlock(CommandBuffer& cb, int64_t layer, const PrefillBuffers& b, uint32_t count);
  void encodeDenseFFNBlock(CommandBuffer& cb, const std::string& prefix, int64_t width, const PrefillBuffers& b,
                           const BufferPtr& destination, uint32_t count);
  void encodeRouterBlock(CommandBuffer& cb, int64_t layer, const PrefillBuffers& b, uint32_t count);
  void encodeResidualNormBlock(CommandBuffer& cb, const PrefillBuffers& b, const BufferPtr& delta,
                               const BufferPtr* delta2, const std::string& weight, uint32_t count);
  PrefillMoEGroupedRoutes prefillRoutes(int64_t layer, const PrefillBuffers& b, int64_t count);
  void encodeRoutedTiles(int64_t layer, const PrefillMoEGroupedRoutes& routes, const PrefillBuffers& b);

  int64_t maxContext_;
  int64_t position_ = 0, highWaterPosition_ = 0;
  Model model_;
  MetalContext& ctx_;
  ArchConfig cfg_;
  std::unique_ptr<RMSNorm> rms_;
  std::unique_ptr<DequantInt4GEMV> int4_;
  std::unique_ptr<MoE> moe_;
  std::unique_ptr<SharedExpertInt4> dense_;
  PipelinePtr embedQ8_;
  std::unique_ptr<FlintDecodeAttention> attention_;
  std::unique_ptr<FusedQKVGEMV> fusedQKV_;
  PipelinePtr qkNormRope_, residualNorm_, routerGemv_, clampInf_;
  std::unique_ptr<PrefillInt4QMM> prefillQMM_;
  std::unique_ptr<MPPPrefillInt4QMM> prefillTensorQMM_;
  std::unique_ptr<PrefillRMSNorm> prefillRMS_;
  std::unique_ptr<PrefillGroupedRoutedMoE> groupedMoE_;
  std::unique_ptr<PrefillMoE> moeReduce_;
  PipelinePtr embedBlock_, qkNormRopeBlock_, routerGemvBlock_, siluMul_, residualNormBlock_, attentionPrefill_;
  std::optional<PrefillBuffers> prefillBuffers_;
  int64_t prefillChunkTokens_ = 2048, lastPrefillChunkTokens_ = 0;
  int64_t batchedPrefillMinimumTokens_ = 0;
  BufferPtr hidden_, normed_, query_, attnOut_, operatorOut_, ffnOut_, sharedOut_, moeActs_, routingWeights_,
      routerScoresBuffer_, prefetchScoresBuffer_;
  std::map<int64_t, std::vector<float>> routerBias_;
  std::vector<int64_t> routerIndices_;
  std::vector<float> routerWeights_;
  BufferPtr activeSlotsBuffer_;
  std::vector<uint32_t> activeSlotIndices_;
  BufferPtr scratchGate_, scratchUp_, scratchAct_;
  std::vector<BufferPtr> kCache_, vCache_;
  int64_t slidingRingCapacity_ = 0;
  std::vector<CommandBufferPtr> pendingCommands_;
  bool prefetchesNextLayer_ = true;
  int64_t prefetchWidth_ = 8;
  std::vector<int64_t> speculated_;
  ExpertPrefetches prefetches_;
  Profile profile_;
  float eps_ = 1e-6f;
  int64_t queriesPerKV_ = 0;
};

} // namespace skerrow
