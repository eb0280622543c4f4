#pragma once
// The streaming engine's forward runner for LFM2-MoE models: layers of gated short convolutions
// or grouped-query attention (per-head query/key norms, rotary embedding), a dense SwiGLU block
// on the first layers and routed experts streamed from the SSD on the others, a 6-bit embedding
// table that is also the head. The router runs on the CPU in 32-bit floats after each expert
// layer's wait. Rewinds restore a conv-state snapshot (kept every 8 positions below 1024, every 64
// above) and replay the tokens after it. Prompts pre-fill in chunks of up to 2048 tokens, fewer
// when the memory the process may still take holds fewer chunk buffers, where the expert cache
// holds every expert; otherwise layer by layer over spans of the prompt, each routed expert read
// once a span, most of the spans' rows in a file the kernel may drop where spillsPromptRows
// (LFM2MoEForwardRunnerPrefill.cpp).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Compute/Kernels/Attention/Attention.h"
#include "Compute/Kernels/MoE/MoE.h"
#include "Compute/Kernels/MoE/SharedExpert.h"
#include "Compute/Kernels/Prefill/PrefillBlocks.h"
#include "Compute/Kernels/Prefill/PrefillGroupedRoutedMoE.h"
#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/Kernels/TensorCore/MPPPrefillInt4QMM.h"
#include "Compute/MetalContext.h"
#include "Skerrow/Infrastructure/Streaming/ExpertCacheSizing.h"
#include "Skerrow/Infrastructure/Streaming/SpillFile.h"
#include "Skerrow/Runtime/Generation/LogitProducer.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Runtime/Inference/RoutedExpertStreaming.h"

namespace skerrow {

class LFM2MoEForwardRunner final : public ContinuableLogitProducer,
                                   public ChunkedPrefillRunner,
                                   public ContextWindowReporting {
public:
  /// Throws ModelError (family, shape, context, allocation, missing tensors) or MetalError.
  /// `readsExpertsEarly`: where the expert cache holds every expert (none of its slots withheld),
  /// its slots are filled in the background from here on (BackgroundLayerFill), for the first
  /// prompt.
  LFM2MoEForwardRunner(Model model, MetalContext& context, int64_t maxContext, bool readsExpertsEarly = true);
  LFM2MoEForwardRunner(const LFM2MoEForwardRunner&) = delete;
  LFM2MoEForwardRunner& operator=(const LFM2MoEForwardRunner&) = delete;

  int64_t maxContext() const override { return maxContext_; }
  int64_t position() const { return position_; }
  bool supportsRewind() const { return true; }
  int64_t continuationPosition() const override { return position_ + int64_t(pendingReplay_.size()); }
  const std::vector<int32_t>& fedTokens() const { return fedTokens_; }
  const std::deque<int32_t>& pendingReplay() const { return pendingReplay_; }
  std::vector<int64_t> snapshotPositions() const;

  /// The most tokens a prompt chunk may take (1 … 2048); each prompt's chunk is sized from
  /// `memoryHeadroom` under it.
  int64_t prefillChunkTokens() const { return prefillChunkTokens_; }
  void setPrefillChunkTokens(int64_t tokens);
  MemoryHeadroom memoryHeadroom = systemMemoryHeadroom();
  /// What the expert cache may still take (counting mapped file pages as taken). After each prompt
  /// and every 16 decode positions the cache gives slots back while this is below
  /// expertCacheFloor(), and takes withheld ones again while a slot more leaves it a slot above the
  /// floor (where the cache holds three quarters of the experts or more) or the margin; a prompt
  /// whose chunk would be cut short by the slots still to fill has slots withheld for it first.
  MemoryHeadroom expertCacheRoom = systemExpertCacheHeadroom();
  /// What a chunk's buffers take, from the model's shapes.
  PrefillChunkRequest prefillChunkRequest() const;
  /// What the buffers and products' scratch of a chunk of `count` tokens take.
  uint64_t promptChunkBytes(int64_t count) const;
  /// What the prompt chunks' buffers hold now: nothing between prompts.
  uint64_t promptBufferBytes() const;
  /// The chunk the last prompt was pre-filled in (0 before the first), and the span it was read
  /// in layer by layer (0: in chunks, every expert held).
  int64_t lastPrefillChunkTokens() const { return lastPrefillChunkTokens_; }
  int64_t lastPromptSpanTokens() const { return lastPromptSpanTokens_; }
  /// What a span keeps for each of its tokens while it runs (its rows, routes, expert outputs and
  /// the buffer of the conv snapshots it takes; `spilled`: what of it stays in memory where a file
  /// holds the rest, see spillsPromptRows), and what `count` tokens of a prompt from the
  /// current position add to the context for good (key-value rows, the snapshots kept).
  uint64_t spanBytesPerToken(bool spilled = false) const;
  uint64_t promptContextBytes(int64_t count) const;
  /// Where the memory left holds fewer of a span's rows than the prompt has, most of them may go to
  /// a file the kernel can write back and drop (SpillFile), in the model's folder or a temporary
  /// one: a span then keeps in memory what spanBytesPerToken(true) counts and the file's window,
  /// and takes the whole prompt (one read of each routed expert) where those fit. Off by default:
  /// on the 8-layer pack at 30 % of its size an 8,192-token prompt in two spans with the file read
  /// 12.4 GB where five spans in memory read 9.7 GB, and at 40 % one span with it 5.3 GB against
  /// two spans' 4.0 GB, both slower: the file's pages came back from the disk several times over.
  bool spillsPromptRows = false;
  /// The file's pages a span keeps in memory: its rows of that many tokens (16 MB on the 24B
  /// model's shapes: a chunk's rows as the kernels go through them, what the writeback has yet to
  /// take).
  int64_t promptSpillWindowRows = 768;
  uint64_t promptSpillWindow() const { return uint64_t(promptSpillWindowRows) * (spanBytesPerToken() - spanBytesPerToken(true)); }
  /// The bytes of the file for a span of `count` tokens and `snapshots` conv snapshots.
  uint64_t spanSpillBytes(int64_t count, int64_t snapshots) const;
  /// Whether the last prompt's span rows went to a file.
  bool lastPromptSpilled() const { return lastPromptSpilled_; }
  /// What the array library's allocator may keep of freed scratch while a prompt runs in spans
  /// under a limit, and where the limit leaves no room for that (chunks of a few tokens).
  static constexpr uint64_t promptScratchKept = uint64_t(32) << 20, promptScratchKeptLeast = uint64_t(8) << 20;
  /// The least chunk a prompt read in spans goes down to before it is refused.
  static constexpr int64_t kPromptChunkLeast = 4;
  bool usesTensorQMM = true;
  std::set<std::string> exactQMMKinds = {"conv", "dense"};
  bool prefetchesNextLayer = true;
  int64_t prefetchWidth() const { return prefetchWidth_; }
  void setPrefetchWidth(int64_t width);
  /// Decode steps' routed experts found in the slot cache and read from the disk, and the next
  /// layer's guesses read early and used.
  uint64_t expertHits() const { return expertHits_; }
  uint64_t expertMisses() const { return expertMisses_; }
  /// Experts the prompts' tiles read from the disk (early reads and the fill after a prompt apart).
  uint64_t promptExpertReads() const { return promptExpertReads_; }
  /// Experts read into the slots in the background since the runner was made, and a wait until
  /// that is over (every layer read, or claimed by a prompt or step).
  uint64_t backgroundExpertReads() const { return layerFill_.expertsRead(); }
  void awaitBackgroundExpertReads() { layerFill_.wait(); }
  const ExpertPrefetchStats& prefetchStats() const { return prefetches_.stats(); }
  /// Nanoseconds decode steps waited for their experts (early reads and misses), and the part of
  /// it spent waiting for early reads.
  uint64_t expertWaitNanos() const { return expertWaitNanos_; }
  uint64_t prefetchWaitNanos() const { return prefetchWaitNanos_; }
  /// Bytes of the decode step's 4-bit matrices copied into row blocks (see fitDecodeRowBlocks);
  /// those the load converted in place (Model::residentRowBlockBytes) take no copy.
  uint64_t decodeRowBlockBytes() const { return rowBlockBytes_; }

  void reset() override;
  /// Rewinds so that the next supplied token is computed at `expectedPosition` (1 … the
  /// continuation position): restores the last snapshot at or before it and queues the tokens
  /// after the snapshot for replay. Throws PrefillError::prefillCursorMismatch.
  void prepareForContinuation(int64_t expectedPosition) override;
  /// Without a position: the layer's whole conv state; with one: its key row at that position.
  std::optional<std::vector<uint16_t>> debugCacheRow(int64_t layer, std::optional<int64_t> position) const;

  void produce(int32_t token, int64_t position, LogitBuffer& into) override;
  PrefillResult prefillChunked(std::span<const int32_t> tokens, int64_t startPosition, PrefillOutputMode outputMode,
                               const PrefillRuntimeConfig& config, LogitBuffer& into,
                               const std::function<void(int64_t)>& onProgress) override;

  void resetConvState();
  std::vector<uint8_t> snapshotConvState() const;
  void restoreConvState(const std::vector<uint8_t>& snapshot);
  /// Whether `position` is one at which conv-state snapshots are kept.
  static bool isSnapshotPosition(int64_t position);

private:
  struct PrefillBuffers {
    BufferPtr tokens, hidden, normed, projected, bcx, conv, query, key, value, attn, gate, up, act, scores, weights,
        partials, gateUpAct, down, snapshotSlots, snapshots;
  };

  BufferPtr makeBuffer(uint64_t bytes, const std::string& label) const;
  TensorView tensor(const std::string& name) const { return model_.resident(name); }
  CommandBufferPtr makeCommandBuffer(const std::string& label);
  void abandonPrompt(const std::vector<uint8_t>& before, const std::vector<CommandBufferPtr>& tiles);
  void commitAndWait(const CommandBufferPtr& cb);
  void encodeInt4(CommandBuffer& cb, const TensorView& w, const BufferPtr& x, const BufferPtr& y, int64_t yOffset,
                  uint32_t rows, uint32_t cols);
  void encodeRMS(CommandBuffer& cb, const BufferPtr& x, const TensorView& w, const BufferPtr& out);
  void encodeResidualAdd(CommandBuffer& cb, const BufferPtr& hidden, const BufferPtr& addend, uint32_t count);

  // Decode step (LFM2MoEForwardRunner.cpp).
  void step(int32_t token, Buffer* into, bool emitsLogits);
  void encodeEmbedding(CommandBuffer& cb, const TensorView& table, int32_t token);
  void encodeShortConv(CommandBuffer& cb, int64_t layer);
  void encodeAttention(CommandBuffer& cb, int64_t layer);
  void encodeDenseFFN(CommandBuffer& cb, int64_t layer);
  void selectExperts(const float* scores, int64_t layer, int64_t count);
  /// Whether a decode step guesses the experts of layer `layer`, the next (to be read early into
  /// its empty slots).
  bool guessesNextLayer(int64_t layer) const;
  struct Routing {
    std::vector<int64_t> chosen, next;  // this layer's experts and guesses for the next
  };
  Routing route(int64_t layer, bool guessesNext);
  CommandBufferPtr encodeResidentExpertsEarly(int64_t layer, const std::vector<int64_t>& experts,
                                              std::vector<uint32_t>& early);
  void encodeRoutedExperts(CommandBuffer& cb, int64_t layer, const std::vector<int64_t>& experts);
  void encodeLMHead(CommandBuffer& cb, const TensorView& table, const BufferPtr& logits);

  // Chunked prefill (LFM2MoEForwardRunnerPrefill.cpp).
  void prefillChunk(const std::vector<int32_t>& tokens, Buffer* into, bool emitsLogits,
                    const std::function<void(int64_t)>& progress);
  /// A span of the prompt layer by layer (see prefillChunked): each layer's operator over the span
  /// in chunks of `chunk` tokens, then its routed experts once for the whole span.
  void prefillSpan(const std::vector<int32_t>& tokens, Buffer* into, bool emitsLogits, int64_t chunk, SpillFile* spill,
                   const std::function<void(int64_t)>& progress);
  /// The span's own rows (those a file may take), each handed to `make` with its bytes.
  template <class Make>
  void layoutSpanRows(PrefillBuffers& s, int64_t count, int64_t snapshots, Make&& make) const;
  struct PromptSpans {
    int64_t span = 0, chunk = 0;
    uint64_t scratchKept = 0;  // what the array library's allocator may keep meanwhile
    std::shared_ptr<SpillFile> spill;  // where the spans' rows go (null: memory)
  };
  /// Spans as long as the memory holds (slots beyond what the tiles need given back for them
  /// first), the operator's chunk and what the allocator may keep, for a prompt of `total` tokens.
  /// Throws GeneratorError::promptOutgrowsMemory where not even a span of a few tokens fits.
  PromptSpans planPromptSpans(int64_t total, const PrefillChunkRequest& request);
  bool cacheHoldsEveryExpert() const;
  void checkPromptTokens(const std::vector<int32_t>& tokens) const;
  PrefillBuffers makePrefillBuffers(int64_t count, int64_t snapshots);
  /// Snapshot slots of `count` tokens from the current position (-1, or the index into
  /// `snapshotAt`, which it fills) and the buffer the conv kernels write the snapshots into.
  std::vector<int64_t> snapshotsAhead(int64_t count) const;
  void markSnapshots(PrefillBuffers& b, int64_t count, const std::vector<int64_t>& snapshotAt);
  void keepSnapshots(const PrefillBuffers& b, const std::vector<int64_t>& snapshotAt);
  void encodeEmbeddingBlock(CommandBuffer& cb, const PrefillBuffers& b, uint32_t rows);
  /// The weighted sum of each row's expert outputs into `out`, added to the rows.
  void encodeExpertReduce(CommandBuffer& cb, const PrefillBuffers& b, const BufferPtr& out, uint32_t rows);
  /// Commits `cb` (after the head for row `headRow`, when there are logits to write `into`) and
  /// waits for it and the tiles.
  void finishPrompt(const CommandBufferPtr& cb, const std::vector<CommandBufferPtr>& tiles, const PrefillBuffers& b,
                    uint64_t headRow, Buffer* into);
  void releasePromptMemory();
  /// See expertCacheRoom. After a prompt, the slots it readmits are filled at once with the
  /// prompt's most used experts that have none.
  void fitExpertCache(bool afterPrompt = false);
  /// The decode step's one-row products (and the prompt's) read their 4-bit weights in row blocks
  /// (the in-memory engine's layout: four rows from one stream, some 20 % faster a step on Zen 3):
  /// where the load converted a matrix in place (ResidentRowBlocks.h), always; the others from
  /// copies made while every expert has its slot and the room left holds the copies beside the
  /// margin, which go when the room falls below the floor or slots are given back. Checked after
  /// each prompt, at the first decode step and every 16 positions, beside fitExpertCache.
  void fitDecodeRowBlocks();
  void viewResidentRowBlocks();
  /// A resident matrix's row blocks, in place or a copy (null: none).
  BufferPtr rowBlocksOf(const TensorView& w) const;
  int64_t usableSlotsKept() const;
  template <class Make>
  PrefillBuffers layoutPrefillBuffers(int64_t count, int64_t snapshots, Make&& make) const;
  void encodeProjection(CommandBuffer& cb, const char* kind, const TensorView& w, const BufferPtr& x, uint64_t xOffset,
                        const BufferPtr& y, uint64_t yOffset, uint32_t m, uint32_t n, uint32_t k);
  void encodePrefillRMS(CommandBuffer& cb, const PrefillBuffers& b, const std::string& weight, uint32_t count);
  void encodeShortConvBlock(CommandBuffer& cb, int64_t layer, const PrefillBuffers& b, uint32_t count);
  void encodeAttentionBlock(CommandBuffer& cb, int64_t layer, const PrefillBuffers& b, uint32_t count);
  void encodeDenseFFNBlock(CommandBuffer& cb, int64_t layer, const PrefillBuffers& b, uint32_t count);
  void encodeRouterBlock(CommandBuffer& cb, int64_t layer, const PrefillBuffers& b, uint32_t count);
  /// Float scores of `count` rows of `x` against the layer's router, E a row, into `scores`.
  void encodeRouter(CommandBuffer& cb, int64_t layer, const BufferPtr& x, const BufferPtr& scores, uint64_t scoresOffset,
                    uint32_t count);
  PrefillMoEGroupedRoutes prefillRoutes(int64_t layer, const PrefillBuffers& b, int64_t count);
  std::vector<CommandBufferPtr> encodeRoutedTiles(int64_t layer, const PrefillMoEGroupedRoutes& routes,
                                                  const PrefillBuffers& b);
  /// Routes `rows` rows of `b` (their scores made) through the layer's experts in tiles, appended to
  /// `tiles`, and reads the next layer's experts early where a prompt of `tokens` tokens routes to
  /// nearly all of them.
  void streamRoutedLayer(int64_t layer, const PrefillBuffers& b, int64_t rows, int64_t tokens,
                         std::vector<CommandBufferPtr>& tiles);

  int64_t maxContext_;
  int64_t position_ = 0;
  std::vector<int32_t> fedTokens_;
  std::deque<int32_t> pendingReplay_;
  std::map<int64_t, std::vector<uint8_t>> convSnapshots_;
  Model model_;
  MetalContext& ctx_;
  ArchConfig cfg_;
  std::unique_ptr<RMSNorm> rms_;
  std::unique_ptr<DequantInt4GEMV> int4_;
  std::unique_ptr<RoPE> rope_;
  std::unique_ptr<MoE> moe_;
  std::unique_ptr<SharedExpertInt4> dense_;
  std::unique_ptr<Elementwise> elementwise_;
  PipelinePtr embedQ6_, gemvQ6_, shortConv_;
  std::unique_ptr<PrefillInt4QMM> prefillQMM_;
  std::unique_ptr<MPPPrefillInt4QMM> prefillTensorQMM_;
  std::unique_ptr<PrefillRMSNorm> prefillRMS_;
  std::unique_ptr<PrefillPerHeadNorm> prefillHeadNorm_;
  std::unique_ptr<PrefillRoPE> prefillRoPE_;
  std::unique_ptr<PrefillGroupedRoutedMoE> groupedMoE_;
  std::unique_ptr<PrefillMoE> moeReduce_;
  PipelinePtr embedBlock_, convBlock_, attentionPrefill_, routerBlock_, siluMul_;
  int64_t prefillChunkTokens_ = 2048, lastPrefillChunkTokens_ = 0, lastPromptSpanTokens_ = 0;
  bool lastPromptSpilled_ = false;
  // The prompt chunks' buffers by name, reused by the prompt's next chunk (fresh mappings faulted
  // every page in again); they go when the prompt ends.
  std::map<std::string, BufferPtr> promptBuffers_;
  int64_t prefetchWidth_ = 8;
  BufferPtr hidden_, normed_, bcx_, convOut_, operatorOut_, query_, attnOut_, ffnOut_, zeroResidual_, moeActs_,
      activeSlots_, earlyActiveSlots_, earlyArguments_, routingWeights_, denseGate_, denseUp_, denseAct_, stepScores_;
  std::vector<uint32_t> activeSlotIndices_;
  std::map<int64_t, BufferPtr> kCache_, vCache_, convState_;
  float eps_ = 1e-5f;
  ExpertPrefetches prefetches_;
  uint64_t expertHits_ = 0, expertMisses_ = 0, promptExpertReads_ = 0, expertWaitNanos_ = 0, prefetchWaitNanos_ = 0;
  std::vector<int64_t> routerIndices_;
  std::vector<float> routerWeights_;
  // Row blocks by the address of the matrix's codes: in place (for the runner's life) and copies.
  std::map<const void*, BufferPtr> residentBlocks_, rowBlocks_;
  uint64_t rowBlockBytes_ = 0;
  bool rowBlocksChecked_ = false;
  // Last, so that its reads end before anything else of the runner goes.
  BackgroundLayerFill layerFill_;
};

} // namespace skerrow
