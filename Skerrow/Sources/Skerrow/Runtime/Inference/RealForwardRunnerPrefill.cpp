// Chunked prefill of the Gemma 4 / Qwen 3.6 runner: the driver that cuts a prompt into spans,
// and the execution of one chunk through every layer. Per layer: input norm and token mixing
// (attention with the chunk's keys and values blitted into the cache, or the gated delta-net
// recurrence), post-attention setup and router in the layer's first command buffer; the routing
// is read back, the shared expert runs, then the routed experts run tile by tile with the next
// tile's experts read from the SSD while the previous tile runs; the reduction and layer tail
// close the layer.
#include "Skerrow/Runtime/Inference/RealForwardRunner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <set>

#include "Compute/BlitCommandEncoder.h"
#include "Compute/MetalError.h"
#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Prefill/PrefillChunkPlanner.h"
#include "Skerrow/Runtime/Prefill/PrefillChunkScratchLayout.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Skerrow/Vision/MultimodalPrefillInput.h"
#include "Skerrow/Vision/VisionRuntimeError.h"

namespace skerrow {

namespace {
// One epsilon serves the norm kernels, the attention epilogue, the layer tail and both output
// heads, so a change here moves the numerics of the whole prefill path.
constexpr float kEps = 1e-6f;
// Handed to the scratch layout as its chunk limit for text-only work. In a multimodal prompt it
// also caps the chunk size reported for text items: a configured 512 becomes 128.
constexpr int64_t kTextChunkTokenLimit = 128;
// Takes over as the layout's limit once a prompt contains an image, and is then also the smallest
// chunk size the scratch is requested for.
constexpr int64_t kImageChunkTokenLimit = 280;
// Goes into the scratch layout and is read back from there when a tile is encoded, so the routed
// scratch buffers and the dispatch that fills them agree on one value.
constexpr int64_t kRoutedPairMicrobatchRows = 32;
// One routed tile stays in flight while the next one is read: two tiles of eight experts must
// fit in a layer's expert cache at once.
constexpr int64_t kTileDepth = 1, kTileExperts = 8, kTileSlotRequirement = (kTileDepth + 1) * kTileExperts;

// Blocks the CPU until the GPU has finished and then turns a GPU error into an exception. Code
// that reads a result buffer on the CPU, such as the routing or the greedy token, relies on both
// halves.
void commitAndWait(const CommandBufferPtr& cb) {
  cb->commitAndWait();
  checkCommandBufferError(*cb);
}

uint32_t threads(const PipelinePtr& p) { return threadsPerGroup256(*p); }

// The kernels take 32-bit sizes. A plain cast would wrap silently, 4294967296 becoming 0, so a
// negative or too large value is refused with the caller's message.
uint32_t fits32(int64_t v, const char* what) {
  require(v >= 0 && v <= int64_t(UINT32_MAX), what);
  return static_cast<uint32_t>(v);
}

// Builds the message for a layer whose expert cache is too small; with depth 1 and 8 experts per
// tile the stated need is 16 slots.
std::string slotShortage(int64_t slots) {
  return "prefill routed tile depth " + std::to_string(kTileDepth) + " with " + std::to_string(kTileExperts) +
         " experts/tile needs " + std::to_string(kTileSlotRequirement) + " slots, has " + std::to_string(slots);
}

// A tile that has been committed but not yet waited for. It keeps the fetch result and argument
// buffer alive while the GPU may use them, and its assigned slots tell the next fetch what must
// not be overwritten.
struct PendingPrefillTile {
  int64_t tileIndex = 0;
  CommandBufferPtr commandBuffer;
  PrefillStreamedTileFetchResult fetch;
  PrefillStreamedTileArgumentBuffer argumentBuffer;
};
} // namespace

// Throws instead of returning null, which is why callers dereference the result without a check.
CommandBufferPtr RealForwardRunner::makeCommandBuffer() {
  CommandBufferPtr cb = ctx_.queue().makeCommandBuffer();
  if (!cb) throw ModelError::residentBufferWrapFailed();
  return cb;
}

// Builds the kernels on first use. If a constructor throws part way, tileExpertSource_ is still
// null, so the next call starts again from the top and replaces whatever had been built.
void RealForwardRunner::ensurePrefillKernels() {
  if (tileExpertSource_) return;
  // The same activation choice must reach both the shared expert and the routed experts, hence one
  // flag for the two constructors below.
  const bool silu = cfg_.hiddenActivation == "silu";
  prefillEmbed_ = std::make_unique<PrefillEmbedLookupInt4>(ctx_);
  prefillRMS_ = std::make_unique<PrefillRMSNorm>(ctx_);
  prefillQMM_ = std::make_unique<PrefillInt4QMM>(ctx_);
  prefillMPPAffineInt4_ = std::make_unique<MPPPrefillInt4QMM>(ctx_);
  prefillQKVEpilogue_ = std::make_unique<PrefillQKVEpilogue>(ctx_);
  prefillAttention_ = std::make_unique<PrefillAttention>(ctx_, false);
  prefillPostAttention_ = std::make_unique<PrefillPostAttentionSetup>(ctx_);
  prefillRouter_ = std::make_unique<PrefillRouter>(ctx_);
  prefillSharedExpert_ =
      std::make_unique<PrefillSharedExpert>(SharedExpertRuntime(ctx_, model_.sharedExpertWeightBits(), silu));
  prefillGroupedMoE_ = std::make_unique<PrefillGroupedRoutedMoE>(ctx_, silu, false);
  prefillMoE_ = std::make_unique<PrefillMoE>(ctx_);
  prefillLayerTail_ = std::make_unique<PrefillLayerTail>(ctx_);
  prefillFinalRowHead_ = std::make_unique<PrefillFinalRowHeadInt4>(ctx_, cfg_.hiddenSize);
  // Set last: its presence says every prefill kernel above exists.
  tileExpertSource_ = std::make_unique<ModelTileExpertSource>(model_);
}

// Returns the cached scratch when the layout is unchanged and reallocates otherwise. The reference
// refers to the member itself, so a later call with another layout invalidates the buffers a
// caller took from it; each prefill asks once and passes the reference down.
const PrefillChunkScratchBuffers& RealForwardRunner::ensurePrefillScratch(const PrefillRuntimeConfig& config,
                                                                          int64_t chunkTokenLimit) {
  PrefillChunkScratchLayout layout =
      PrefillChunkScratchLayout::make(cfg_, config.chunkTokens, kRoutedPairMicrobatchRows, chunkTokenLimit);
  // The whole layout is compared, not just the chunk size, so a change in any of its dimensions
  // leads to a new allocation.
  if (prefillScratch_ && prefillScratch_->layout == layout) return *prefillScratch_;
  // Allocated aside first: a failure keeps the scratch there was.
  PrefillChunkScratchBuffers buffers = PrefillChunkScratchBuffers::allocate(ctx_.device(), layout);
  // Old and new scratch exist side by side until this point, so a layout change briefly needs
  // memory for both.
  prefillScratch_.reset();
  prefillScratch_ = std::move(buffers);
  return *prefillScratch_;
}

// Runs a text prompt from the current cache position and returns the position after it, with
// either the greedy token or a note that the logits are in the caller's buffer. The argument
// checks come before kernels and scratch are built, so a refused call costs nothing and changes no
// state.
PrefillResult RealForwardRunner::prefillChunked(std::span<const int32_t> tokens, int64_t startPosition,
                                                PrefillOutputMode outputMode, const PrefillRuntimeConfig& config,
                                                LogitBuffer& into, const std::function<void(int64_t)>& onProgress) {
  // A chunk that throws midway leaves prefillChunkState_ in flight; this is where a later prefill
  // call runs into that.
  prefillChunkState_.requireClean("prefillChunked");
  requireNoFailedStep("prefillChunked");
  if (config.mode != PrefillRuntimeConfig::Mode::chunked)
    throw PrefillError::chunkedUnsupported("prefillChunked requires PrefillRuntimeConfig.mode == .chunked");
  if (startPosition < 0) throw PrefillError::chunkedUnsupported("chunked prefill startPosition must be non-negative");
  // A missing cache counts as position 0 here. A non-empty prompt is then refused by
  // executePrefillChunk, which needs the cache.
  const int64_t cursor = kv_ ? kv_->position() : 0;
  if (cursor != startPosition)
    throw PrefillError::chunkedUnsupported("chunked prefill cursor " + std::to_string(cursor) + " != startPosition " +
                                           std::to_string(startPosition));
  const int64_t count = static_cast<int64_t>(tokens.size());
  // Written as a subtraction because startPosition + count could overflow, while startPosition is
  // already known to be non-negative. With maxContext_ 4096 and a start of 4000, 96 tokens fit
  // exactly and 97 are refused.
  if (maxContext_ - startPosition < count)
    throw PrefillError::chunkedUnsupported("chunked prefill range starting at " + std::to_string(startPosition) +
                                           " with " + std::to_string(count) + " tokens exceeds maxContext " +
                                           std::to_string(maxContext_));
  // Placed after the cursor and range checks, so even an empty prompt is refused at a wrong
  // position; otherwise it returns without building kernels or scratch.
  if (count == 0) return {startPosition, PrefillSeed::logitsWritten()};

  // The same test is made in executePrefillChunk to choose the head. The two must stay identical,
  // or the result below would report a token that no head has produced.
  const bool greedy = outputMode == PrefillOutputMode::greedyIfAvailable && useFusedGreedyHead_;
  // Logits take two bytes each. The greedy head does not write this buffer, so its size matters
  // only on the other path.
  require(greedy || into.length() >= static_cast<size_t>(cfg_.vocabSize) * 2, "logits buffer too small");
  ensurePrefillKernels();
  const PrefillChunkScratchBuffers& scratch = ensurePrefillScratch(config, kTextChunkTokenLimit);
  // Every GPU wait happens inside the call, so a non-owning handle to the caller's buffer will do.
  BufferPtr logits(BufferPtr(), &into);
  // A span has an offset into tokens and an absolute start position. The spans must follow one
  // another without gaps, because each chunk is checked against the cursor its predecessor
  // advanced.
  const std::vector<PrefillChunkSpan> spans = PrefillChunkPlanner::spans(count, startPosition, config.chunkTokens);
  for (size_t i = 0; i < spans.size(); ++i) {
    const PrefillChunkSpan& span = spans[i];
    // Only the last span asks for the output head; the earlier ones exist to fill the cache and
    // the recurrent state.
    executePrefillChunk(tokens.subspan(static_cast<size_t>(span.tokenOffset), static_cast<size_t>(span.tokenCount)),
                        span.startPosition, outputMode, logits, scratch, config, i + 1 == spans.size());
    // Called once the chunk has advanced the cursor and its state is clean again, so an exception
    // from the callback does not leave a half-run chunk behind.
    if (onProgress) onProgress(span.completedCount);
  }
  if (greedy) return {startPosition + count, PrefillSeed::greedyToken(static_cast<int32_t>(lastGreedyToken_))};
  return {startPosition + count, PrefillSeed::logitsWritten()};
}

// Does the same job for a prompt with images: text items are embedded from their ids, while an
// image item replaces the embeddings with its projected features and runs as one block. Cursor,
// range and output rules match prefillChunked.
PrefillResult RealForwardRunner::prefillMultimodal(const MultimodalPrefillInput& input, int64_t startPosition,
                                                   PrefillOutputMode outputMode, const PrefillRuntimeConfig& config,
                                                   LogitBuffer& into, const std::function<void(int64_t)>& onProgress) {
  prefillChunkState_.requireClean("prefillMultimodal");
  requireNoFailedStep("prefillMultimodal");
  if (config.mode != PrefillRuntimeConfig::Mode::chunked)
    throw PrefillError::chunkedUnsupported("multimodal prefill requires the complete chunked prefill path");
  const auto& ids = input.embeddingTokenIDs();
  const int64_t n = static_cast<int64_t>(ids.size());
  // The sign test comes first, so the subtraction that follows works on a non-negative start and
  // cannot overflow.
  if (startPosition < 0 || maxContext_ - startPosition < n)
    throw PrefillError::chunkedUnsupported("multimodal prefill range exceeds maxContext " + std::to_string(maxContext_));
  const int64_t cursor = kv_ ? kv_->position() : 0;
  if (cursor != startPosition)
    throw PrefillError::chunkedUnsupported("multimodal prefill cursor " + std::to_string(cursor) +
                                           " != startPosition " + std::to_string(startPosition));
  if (n == 0) return {startPosition, PrefillSeed::logitsWritten()};

  const bool greedy = outputMode == PrefillOutputMode::greedyIfAvailable && useFusedGreedyHead_;
  require(greedy || into.length() >= static_cast<size_t>(cfg_.vocabSize) * 2, "logits buffer too small");
  // The two lists are filled in step: entry i of features belongs to entry i of imageRanges, and a
  // work item's imageIndex later selects from features.
  std::vector<TokenRange> imageRanges;
  std::vector<BufferPtr> features;
  for (const auto& span : input.imageSpans()) {
    imageRanges.push_back(span.tokenRange);
    features.push_back(span.features.buffer);
  }
  const std::vector<PrefillWorkItem> work = PrefillChunkPlanner::multimodalWork(n, imageRanges, config.chunkTokens);
  // The lambda yields the optional itself, and an optional is true when it holds a value, so image
  // index 0 counts as an image.
  const bool hasImage = std::any_of(work.begin(), work.end(), [](const PrefillWorkItem& w) { return w.imageIndex; });
  PrefillRuntimeConfig scratchConfig = config;
  // The scratch is made once for the whole prompt and must suit the larger kind of item. A
  // configured 64 is raised to 280 when an image is present; without an image it stays 64, and 0
  // becomes 1.
  scratchConfig.chunkTokens = hasImage ? std::max<int64_t>(config.chunkTokens, kImageChunkTokenLimit)
                                       : std::max<int64_t>(config.chunkTokens, 1);
  ensurePrefillKernels();
  const PrefillChunkScratchBuffers& scratch =
      ensurePrefillScratch(scratchConfig, hasImage ? kImageChunkTokenLimit : kTextChunkTokenLimit);
  BufferPtr logits(BufferPtr(), &into);
  // Clamped to 1 to 128: a configured 512 gives 128 and 0 gives 1. The work items are already cut,
  // so this size only feeds the ring capacity check in executePrefillChunk.
  const int64_t textChunk = std::min<int64_t>(std::max<int64_t>(config.chunkTokens, 1), kTextChunkTokenLimit);
  int64_t completed = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    const PrefillWorkItem& item = work[i];
    // The range becomes raw pointer arithmetic on ids below, so it is checked against the prompt
    // before use.
    require(item.range.lower >= 0 && item.range.lower <= item.range.upper && item.range.upper <= n,
            "multimodal work item outside the prompt");
    const int64_t length = item.range.upper - item.range.lower;
    PrefillRuntimeConfig chunkConfig = config;
    BufferPtr override;
    std::optional<std::pair<int64_t, int64_t>> block;
    if (item.imageIndex) {
      require(*item.imageIndex >= 0 && *item.imageIndex < static_cast<int64_t>(features.size()),
              "multimodal work item names no image");
      override = features[static_cast<size_t>(*item.imageIndex)];
      // An image runs as one chunk, so the ring capacity check has to see its real length and not
      // the text chunk size.
      chunkConfig.chunkTokens = std::max<int64_t>(length, 1);
      // The block is half-open and in absolute positions, as the attention kernel receives them.
      // With a start of 100, prompt range 4 to 260 becomes 104 to 360.
      block = std::make_pair(startPosition + item.range.lower, startPosition + item.range.upper);
    } else {
      chunkConfig.chunkTokens = textChunk;
    }
    // The ids are passed for image items too: they supply the row count and must still lie inside
    // the vocabulary, although the features replace their embeddings.
    executePrefillChunk(std::span<const int32_t>(ids.data() + item.range.lower, static_cast<size_t>(length)),
                        startPosition + item.range.lower, outputMode, logits, scratch, chunkConfig,
                        i + 1 == work.size(), override, block);
    completed += length;
    if (onProgress) onProgress(completed);
  }
  if (greedy) return {startPosition + n, PrefillSeed::greedyToken(static_cast<int32_t>(lastGreedyToken_))};
  return {startPosition + n, PrefillSeed::logitsWritten()};
}

// Gathers the weights of one layer according to its kind. Tensors the layer does not use stay
// empty, and the encoders test the optional ones they need before dereferencing them.
RealForwardRunner::LayerPrefillQKVViews RealForwardRunner::prefillViews(int64_t L) const {
  const ArchConfig& c = cfg_;
  require(L >= 0 && L < static_cast<int64_t>(c.fullAttentionLayerMask.size()), "layer outside the layer mask");
  const bool linear = c.layerIsLinear(L);
  LayerPrefillQKVViews v;
  v.inputNorm = model_.inputNorm(L);
  v.postAttention = model_.postAttnNorm(L);
  v.router = model_.router(L);
  if (!linear) {
    v.q = model_.qProj(L);
    v.k = model_.kProj(L);
    // With shared key and value weights, a full-attention layer projects its values with the key
    // tensor, and the model is not asked for a value projection.
    v.v = c.layerIsFull(L) && c.attentionKEqV ? *v.k : model_.vProj(L);
    v.o = model_.oProj(L);
    v.qNorm = model_.qNorm(L);
    v.kNorm = model_.kNorm(L);
  }
  // These norms belong together: with ffnSandwichNorms the post-attention kernel and the layer
  // tail use them, without it neither kernel is encoded.
  if (c.ffnSandwichNorms) {
    v.preFFN = model_.preFFN(L);
    v.preFFN2 = model_.preFFN2(L);
    v.postFFN2 = model_.postFFN2(L);
    v.postFFN = model_.postFFN(L);
    v.layerScalar = model_.layerScalar(L);
  }
  if (c.routerScaled) v.routerPerExpertScale = model_.routerPerExpertScale(L);
  if (linear) {
    v.linQKV = model_.linearInProjQKV(L);
    v.linZ = model_.linearInProjZ(L);
    v.linA = model_.linearInProjA(L);
    v.linB = model_.linearInProjB(L);
    v.linOut = model_.linearOutProj(L);
    v.linConv = model_.linearConv1d(L);
    v.linALog = model_.linearALog(L);
    v.linDtBias = model_.linearDtBias(L);
    v.linNorm = model_.linearNorm(L);
  }
  return v;
}

// Runs one chunk through all layers and commits it by advancing the cursor. The work falls into
// three phases: checks that may throw with no state changed, layer execution with the chunk marked
// in flight, and the final advance that makes the new positions count.
void RealForwardRunner::executePrefillChunk(std::span<const int32_t> tokens, int64_t startPosition,
                                            PrefillOutputMode outputMode, const BufferPtr& logits,
                                            const PrefillChunkScratchBuffers& s, const PrefillRuntimeConfig& config,
                                            bool writeFinalHead, const BufferPtr& embeddingOverride,
                                            std::optional<std::pair<int64_t, int64_t>> block) {
  const ArchConfig& c = cfg_;
  const int64_t count = static_cast<int64_t>(tokens.size());
  // Returns before the state is marked, so an empty chunk is a true no-op.
  if (count == 0) return;
  if (!kv_) throw PrefillError::chunkedUnsupported("chunked prefill attention requires FP16 KV");
  // Repeated for every chunk although the drivers check too, because keys are written at
  // startPosition and a gap or overlap would corrupt the cached context.
  if (startPosition != kv_->position())
    throw PrefillError::chunkedUnsupported("chunked prefill cursor " + std::to_string(kv_->position()) +
                                           " != startPosition " + std::to_string(startPosition));
  if (startPosition < 0 || count > maxContext_ - startPosition)
    throw PrefillError::chunkedUnsupported("chunked prefill range [" + std::to_string(startPosition) + ", " +
                                           std::to_string(startPosition + count) + ") exceeds maxContext " +
                                           std::to_string(maxContext_));
  // The scratch buffers hold layout.chunkTokens rows, so a longer chunk would write past their
  // end.
  if (count > s.layout.chunkTokens)
    throw PrefillError::chunkedUnsupported("chunked prefill token count " + std::to_string(count) +
                                           " exceeds scratch chunk size " + std::to_string(s.layout.chunkTokens));
  if (kv_->fp16RingEnabled()) {
    // The chunk the rings must make room for is the one actually run, not a larger configured
    // size that the planner clamps.
    const int64_t chunk = std::max<int64_t>(1, std::min(config.chunkTokens, s.layout.chunkTokens));
    for (int64_t L = 0; L < c.numLayers; ++L) {
      // Only sliding-window layers that own storage are measured. The first one found decides for
      // the rest, which is why the loop ends with a break.
      if (kv_->layerKind(L) != LayerKind::swa || kv_->capacityTokens()[static_cast<size_t>(L)] <= 0) continue;
      // The whole chunk is copied into the ring before attention runs, so the ring must hold the
      // chunk and also the window its first row looks back on. Chunk 128 with window 1024 needs
      // 1152 tokens; a context of only 1000 lowers that to 1000, since no more positions can
      // exist.
      const int64_t required = std::min(chunk + c.slidingWindow, maxContext_), ring = kv_->ringCapacity(L);
      if (ring < required)
        throw PrefillError::chunkedUnsupported(
            "FP16 KV ring capacity " + std::to_string(ring) + " cannot hold required capacity " +
            std::to_string(required) + " for maxContext " + std::to_string(maxContext_) + ", slidingWindow " +
            std::to_string(c.slidingWindow) + ", and prefillChunkTokens " + std::to_string(config.chunkTokens));
      break;
    }
  }
  // A token outside the vocabulary would read past the embedding table: refused before the
  // runner is marked dirty. (An expert cache too small for the tile pipeline is found at the
  // first routed layer, once the chunk is in flight.)
  for (size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i] < 0 || tokens[i] >= c.vocabSize)
      throw PrefillError::chunkedUnsupported("chunked prefill token " + std::to_string(tokens[i]) + " at position " +
                                             std::to_string(startPosition + static_cast<int64_t>(i)) +
                                             " is outside the vocabulary of " + std::to_string(c.vocabSize));

  // Collected before the chunk is marked in flight, so a tensor that cannot be found fails the
  // call with the state still clean.
  std::vector<LayerPrefillQKVViews> views;
  views.reserve(static_cast<size_t>(c.numLayers));
  for (int64_t L = 0; L < c.numLayers; ++L) views.push_back(prefillViews(L));
  BufferPtr ids = ctx_.device()->makeBuffer(tokens.data(), tokens.size() * sizeof(int32_t));
  if (!ids) throw ModelError::residentBufferWrapFailed();
  const TensorView table = model_.embedding();

  // Dividing the buffer length gives the number of complete feature rows without a product that
  // might overflow. With 2048 values per row, 1048576 bytes hold 256 rows.
  if (embeddingOverride && embeddingOverride->length() / 2 / uint64_t(c.hiddenSize) < uint64_t(count))
    throw VisionRuntimeError::invalidInput("projected image feature buffer is too small");
  // From here on an exception leaves the mark standing. The GPU may by then have overwritten cache
  // rows or recurrent state, and nothing in this function undoes that.
  prefillChunkState_ = PrefillChunkCommitState::inFlight(startPosition, count);
  const uint32_t rows = fits32(count, "chunk rows exceed 32 bits"), H = fits32(c.hiddenSize, "hidden size");
  // The embedding pass shares this buffer with layer 0's attention and router, which saves a
  // separate commit and wait.
  CommandBufferPtr cb = makeCommandBuffer();
  if (embeddingOverride) {
    // Precomputed rows (an image's projected features) stand in for the token embeddings as
    // they are: no embedding scale.
    const uint64_t bytes = uint64_t(rows) * H * 2;
    auto blit = BlitCommandEncoder::make(*cb);
    if (embeddingOverride->length() < bytes || !blit)
      throw VisionRuntimeError::invalidInput("projected image feature buffer is too small");
    blit->copyFromBuffer(embeddingOverride, 0, s.hidden, 0, bytes);
    blit->endEncoding();
  } else if (auto* e = cb->makeComputeCommandEncoder()) {
    const float scale = embeddingScale(c);
    e->setComputePipelineState(prefillEmbed_->pso);
    // Weights, scales and biases of the quantized table sit in one buffer and are told apart by
    // offset only.
    e->setBuffer(table.buffer, table.offset, 0);
    e->setBuffer(table.buffer, table.scaleOffset, 1);
    e->setBuffer(table.buffer, table.biasOffset, 2);
    e->setBuffer(ids, 0, 3);
    e->setBuffer(s.hidden, 0, 4);
    e->setValue(rows, 5);
    e->setValue(H, 6);
    e->setValue(scale, 7);
    // One thread per output value: the grid is hidden size by token rows.
    e->dispatchThreads({H, rows, 1}, {16, 16, 1});
    e->endEncoding();
  }

  // Started before the layer's attention is encoded, so the expert file can be opening while the
  // CPU encodes and the GPU works; the experts are first needed after routing.
  model_.beginOpeningRoutedExpertStreamer(0);
  for (int64_t L = 0; L < c.numLayers; ++L) {
    if (L > 0) {
      // The previous layer's buffer was committed inside runPrefillExpertBlock and cannot take
      // more commands. Layer 0 skips this because its buffer already carries the embedding pass.
      cb = makeCommandBuffer();
      model_.beginOpeningRoutedExpertStreamer(L);
    }
    const LayerPrefillQKVViews& v = views[static_cast<size_t>(L)];
    encodePrefillRMS(*cb, s.hidden, v.inputNorm, s.normed, rows);
    // Either branch reads s.normed and leaves its result in s.h1, so the code below does not
    // depend on the layer kind.
    if (c.layerIsLinear(L)) encodePrefillLinearAttention(*cb, s, v, L, rows);
    else encodePrefillAttention(*cb, s, v, L, startPosition, rows, block);

    // With sandwich norms one kernel prepares separate inputs for the shared expert, the routed
    // experts and the router. Without them the attention result is added to s.hidden and a single
    // normed copy in s.routedX feeds all three.
    if (c.ffnSandwichNorms) {
      if (auto* e = cb->makeComputeCommandEncoder()) {
        e->setComputePipelineState(prefillPostAttention_->pso);
        const BufferPtr* io[5] = {&s.hidden, &s.h1, &s.denseX, &s.routedX, &s.routerX};
        for (int i = 0; i < 5; ++i) e->setBuffer(*io[i], 0, i);
        e->setBuffer(v.postAttention.buffer, v.postAttention.offset, 5);
        e->setBuffer(v.preFFN->buffer, v.preFFN->offset, 6);
        e->setBuffer(v.preFFN2->buffer, v.preFFN2->offset, 7);
        e->setValue(rows, 8);
        for (int i = 9; i <= 14; ++i) e->setValue(H, i);
        e->setValue(kEps, 15);
        e->dispatchThreadgroups({rows, 1, 1}, {threads(prefillPostAttention_->pso), 1, 1});
        e->endEncoding();
      }
    } else {
      // Must come before the norm below, which reads s.hidden with the attention result already
      // included.
      encodeElementwise(*cb, elementwise_->residualAddPSO, s.hidden, 0, s.h1, 0,
                        fits32(int64_t(rows) * H, "residual add exceeds 32 bits"));
      encodePrefillRMS(*cb, s.hidden, v.postAttention, s.routedX, rows);
    }
    // Commits cb, waits for it and finishes the layer, so on return s.hidden holds the layer's
    // output for the next pass.
    runPrefillExpertBlock(cb, s, v, L, rows);
  }

  // Only the last row of the last chunk predicts the next token, so the other rows never reach the
  // vocabulary projection.
  if (writeFinalHead) {
    const TensorView norm = model_.finalNorm(), w = model_.lmHead();
    const uint32_t V = fits32(c.vocabSize, "vocabulary exceeds 32 bits");
    CommandBufferPtr head = makeCommandBuffer();
    const bool greedy = outputMode == PrefillOutputMode::greedyIfAvailable && useFusedGreedyHead_;
    if (greedy) {
      // The fused head takes a byte offset to the last row where the logits head below takes a row
      // index. Five rows of 2048 half-precision values put the last one at 4 * 2048 * 2 = 16384.
      fusionHead_->encodeGreedyDecode(*head, s.hidden, (count - 1) * int64_t(H) * 2, norm.buffer, norm.offset, w.buffer,
                                      w.offset, w.buffer, w.scaleOffset, w.buffer, w.biasOffset, greedyTokenBuf_, H, V,
                                      kEps);
    } else {
      prefillFinalRowHead_->encodeLogits(*head, s.hidden, count - 1, H, norm.buffer, norm.offset, w.buffer, w.offset,
                                         w.buffer, w.scaleOffset, w.buffer, w.biasOffset, logits, 0, H, V, kEps);
    }
    commitAndWait(head);
    // Valid only after the wait above, since the GPU writes the token into this buffer.
    if (greedy) lastGreedyToken_ = *greedyTokenBuf_->at<uint32_t>(0);
  }
  // Done once, after every layer and the head have succeeded. During the layers the cache still
  // reports the old position, which is why startPosition is passed along explicitly.
  kv_->advance(count);
  prefillChunkState_ = PrefillChunkCommitState::clean();
}

// Normalizes each row of x with one threadgroup per row. The output may be the input buffer: the
// shared expert's norm runs s.h1 onto itself.
void RealForwardRunner::encodePrefillRMS(CommandBuffer& cb, const BufferPtr& x, const TensorView& weight,
                                         const BufferPtr& out, uint32_t rows) {
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  const PipelinePtr& p = prefillRMS_->psoBF16W;
  e->setComputePipelineState(p);
  e->setBuffer(x, 0, 0);
  e->setBuffer(weight.buffer, weight.offset, 1);
  e->setBuffer(out, 0, 2);
  e->setValue(rows, 3);
  e->setValue(static_cast<uint32_t>(cfg_.hiddenSize), 4);
  e->setValue(kEps, 5);
  e->dispatchThreadgroups({rows, 1, 1}, {threads(p), 1, 1});
  e->endEncoding();
}

// Runs a two-buffer kernel over count values. Callers go on to read the first buffer, so it is
// both operand and result; offsets are in bytes, not elements.
void RealForwardRunner::encodeElementwise(CommandBuffer& cb, const PipelinePtr& p, const BufferPtr& a, int64_t aOffset,
                                          const BufferPtr& b, int64_t bOffset, uint32_t count) {
  require(elementwise_ != nullptr, "element-wise kernels missing");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  e->setBuffer(a, static_cast<uint64_t>(aOffset), 0);
  e->setBuffer(b, static_cast<uint64_t>(bOffset), 1);
  e->setValue(count, 2);
  e->dispatchThreads({count, 1, 1}, {threads(p), 1, 1});
  e->endEncoding();
}

// Projects tokenCount vectors from x to y. Here rows and columns are the weight matrix's output
// and input widths, not the chunk's token rows, which arrive as tokenCount. Three kernels can do
// the work, and the choice depends on chunk length, alignment and projection family.
void RealForwardRunner::encodeInt4Projection(CommandBuffer& cb, ProjectionFamily family, const TensorView& w,
                                             const BufferPtr& x, const BufferPtr& y, uint32_t rows, uint32_t columns,
                                             uint32_t tokenCount) {
  if (tokenCount == 0 || rows == 0) return;
  // Shorter chunks skip both matrix kernels and go straight to the loop at the end, one
  // matrix-vector product per token.
  if (tokenCount >= 32) {
    // One matrix product for the whole chunk: the tiled kernel where it exists, else the block
    // kernel for every projection but the query side.
    if (prefillMPPAffineInt4_->pipeline && columns % 64 == 0 && w.scaleOffset % 2 == 0 && w.biasOffset % 2 == 0) {
      // Reached only when the tiled pipeline was created, the input width is a multiple of 64 and
      // the scale and bias offsets are even; otherwise the choice falls through to the next
      // kernel.
      prefillMPPAffineInt4_->encode(cb, w.buffer, int64_t(w.offset), w.buffer, int64_t(w.scaleOffset), w.buffer,
                                    int64_t(w.biasOffset), x, 0, y, 0, tokenCount, rows, columns);
      return;
    }
    // A query-family projection, which includes the joint projection of the linear layers, falls
    // through to the per-token loop even for a long chunk.
    if (family != ProjectionFamily::query) {
      prefillQMM_->encode(cb, w.buffer, int64_t(w.offset), w.buffer, int64_t(w.scaleOffset), w.buffer,
                          int64_t(w.biasOffset), x, 0, y, 0, tokenCount, rows, columns);
      return;
    }
  }
  // Guards the per-token path only, as the two matrix kernels have already returned.
  require(columns % 64 == 0 && w.offset % 2 == 0, "int4 projection: columns not a multiple of 64 or odd offset");
  const PipelinePtr& p = int4_->pipelineFor(rows, columns);
  // Rows are packed half-precision values, so token t starts at t times the width times 2. With
  // 2048 inputs and 1024 outputs, token 3 reads at byte 12288 and writes at byte 6144.
  for (uint32_t t = 0; t < tokenCount; ++t)
    encodeGemv(cb, p, w.buffer, int64_t(w.offset), w.buffer, int64_t(w.scaleOffset), w.buffer, int64_t(w.biasOffset), x,
               int64_t(t) * columns * 2, y, int64_t(t) * rows * 2, rows, columns);
}

// Copies the chunk's keys and values from the staging buffers into the layer's cache, splitting
// the copy in two where it crosses the end of a ring.
void RealForwardRunner::copyPrefillKVToCache(CommandBuffer& cb, int64_t L, int64_t startPosition, int64_t tokenCount,
                                             const BufferPtr& keySource, const BufferPtr& valueSource,
                                             int64_t bytesPerToken) {
  const int64_t capacity = kv_->capacity(L);
  // A chunk longer than the capacity would wrap onto its own first rows. The test also rules out a
  // zero capacity before the modulo below.
  require(capacity > 0 && tokenCount <= capacity, "KV copy into a layer without room for the chunk");
  // The number of tokens that fit before the ring's end. With capacity 1152, start 1100 and 128
  // tokens, 52 go to the end and the other 76 continue from slot 0.
  const int64_t first = std::min(capacity - startPosition % capacity, tokenCount);
  // Each copy gets its own encoder, closed at once, so nothing is left open when the caller
  // encodes the attention pass into the same command buffer.
  auto blit = [&](const BufferPtr& source, int64_t sourceOffset, const KVRange& to, int64_t tokens) {
    std::optional<BlitCommandEncoder> e = BlitCommandEncoder::make(cb);
    if (!e) throw ModelError::residentBufferWrapFailed();
    e->copyFromBuffer(source, uint64_t(sourceOffset), to.buffer, uint64_t(to.offset), uint64_t(tokens * bytesPerToken));
    e->endEncoding();
  };
  if (first > 0) {
    blit(keySource, 0, kv_->kRange(L, startPosition, first), first);
    blit(valueSource, 0, kv_->vRange(L, startPosition, first), first);
  }
  if (tokenCount > first) {
    const int64_t rest = tokenCount - first;
    // The source continues behind the first part, while the target is asked for by absolute
    // position; the cache maps that position back to the start of the ring.
    blit(keySource, first * bytesPerToken, kv_->kRange(L, startPosition + first, rest), rest);
    blit(valueSource, first * bytesPerToken, kv_->vRange(L, startPosition + first, rest), rest);
  }
}

// Encodes projection, head norms with rotary positions, the cache copy, attention and the output
// projection, in that order. Each stage reads what the one before wrote, and the result ends in
// s.h1.
void RealForwardRunner::encodePrefillAttention(CommandBuffer& cb, const PrefillChunkScratchBuffers& s,
                                               const LayerPrefillQKVViews& v, int64_t L, int64_t startPosition,
                                               uint32_t rows, std::optional<std::pair<int64_t, int64_t>> block) {
  const ArchConfig& c = cfg_;
  require(v.q && v.k && v.v && v.o && v.qNorm && v.kNorm, "attention layer without its projections");
  // Full and sliding-window layers may differ in head width and key/value head count, while the
  // number of query heads is common to both.
  const bool full = c.layerIsFull(L);
  const uint32_t H = static_cast<uint32_t>(c.hiddenSize);
  const uint32_t hd = static_cast<uint32_t>(full ? c.fullHeadDim : c.headDim);
  const uint32_t kvh = static_cast<uint32_t>(full ? c.numFullKVHeads : c.numKVHeads);
  const uint32_t heads = static_cast<uint32_t>(c.numHeads);
  // An output gate is projected together with the query, doubling that projection's width: 16
  // heads of 128 give 2048 query values and 4096 projected rows.
  const uint32_t qElems = heads * hd, kvElems = kvh * hd, qRows = c.attnOutputGate ? 2 * qElems : qElems;
  const uint32_t start = fits32(startPosition, "prefill position exceeds 32 bits");

  encodeInt4Projection(cb, ProjectionFamily::query, *v.q, s.normed, s.q, qRows, H, rows);
  encodeInt4Projection(cb, ProjectionFamily::keyValue, *v.k, s.normed, s.kStage, kvElems, H, rows);
  encodeInt4Projection(cb, ProjectionFamily::keyValue, *v.v, s.normed, s.vStage, kvElems, H, rows);
  BufferPtr query = s.q;
  if (c.attnOutputGate) {
    require(elementwise_ != nullptr, "gated attention without the element-wise kernels");
    // Separates the joint projection into query and gate. The stages below step through queries by
    // qElems and would land in gate values if they read s.q directly.
    elementwise_->encodeSplitQGate(cb, s.q, 0, s.attnQ, 0, s.attnGate, 0, heads, hd, rows);
    query = s.attnQ;
  }
  const TensorView &qn = *v.qNorm, &kn = *v.kNorm;
  if (c.ropeNeoxSubdim) {
    const double rotary = c.partialRotaryFactor * hd;
    // Checked before the conversion to an unsigned integer, which is undefined in C++ for a NaN or
    // an out-of-range value.
    require(std::isfinite(rotary) && rotary >= 0 && rotary <= hd, "rotary dimensions outside the head");
    // This variant is given no value buffer, so the values go to the cache as projected. It takes
    // the number of rotated dimensions: a head of 256 with factor 0.25 gives 64.
    prefillQKVEpilogue_->encodeNeoxSubdimNoVNorm(cb, query, 0, s.kStage, 0, qn.buffer, qn.offset, kn.buffer, kn.offset,
                                                 start, rows, hd, heads, kvh, qElems, kvElems,
                                                 static_cast<float>(c.fullRopeTheta), static_cast<uint32_t>(rotary), kEps);
  } else {
    // This variant counts rotated pairs, not dimensions. A full layer with heads of 256 and factor
    // 0.25 rotates 32 pairs; a sliding layer rotates the whole head, so 256 gives 128.
    const double pairs = full ? c.partialRotaryFactor * static_cast<double>(c.fullHeadDim) * 0.5 : hd / 2;
    require(std::isfinite(pairs) && pairs >= 0 && pairs <= hd / 2.0, "rotated pair count outside the head");
    prefillQKVEpilogue_->encode(cb, query, 0, s.kStage, 0, s.vStage, 0, qn.buffer, qn.offset, kn.buffer, kn.offset, start,
                                rows, hd, heads, kvh, qElems, kvElems,
                                static_cast<float>(full ? c.fullRopeTheta : c.ropeTheta), static_cast<uint32_t>(pairs),
                                kEps);
  }
  // Follows the epilogue because the cache must hold keys that are already normed and rotated;
  // later chunks read them without repeating that step.
  copyPrefillKVToCache(cb, L, startPosition, rows, s.kStage, s.vStage, int64_t(kvElems) * 2);

  // Includes the chunk's own rows, so its tokens can attend to one another as well as to the
  // earlier context.
  const int64_t valid = startPosition + rows;
  const BufferPtr& keys = kv_->keyBuffer(L, valid);
  const BufferPtr& values = kv_->valueBuffer(L, valid);
  const int64_t ring = kv_->ringCapacity(L);
  // Zero tells the kernel that slot and position are the same. With a ring of 1152, 1000 or
  // exactly 1152 valid tokens still give 0; at 1228 the ring has wrapped and its capacity is
  // passed.
  const uint32_t ringCapacity = ring >= 1 && ring < valid ? static_cast<uint32_t>(ring) : 0;
  PrefillAttentionParams p;
  p.startPosition = start;
  p.queryCount = rows;
  p.headDim = hd;
  p.numQHeads = heads;
  p.numKVHeads = kvh;
  p.kvLength = fits32(valid, "prefill position exceeds 32 bits");
  // In a full-attention layer the window equals everything cached so far, so it excludes nothing.
  p.window = full ? p.kvLength : static_cast<uint32_t>(c.slidingWindow);
  p.kvTokenStride = kvElems;
  p.qTokenStride = qElems;
  p.outTokenStride = qElems;
  p.scale = static_cast<float>(c.attentionScale);
  if (block && !full) {
    // Image positions attend to each other in both directions in the sliding-window layers.
    p.bidirStart = fits32(block->first, "bidirectional block exceeds 32 bits");
    p.bidirEnd = fits32(block->second, "bidirectional block exceeds 32 bits");
  }
  prefillAttention_->encodeCausal(cb, query, 0, keys, 0, values, 0, s.attentionOutput, 0, p, ringCapacity,
                                  full ? PrefillAttentionLayerKind::full : PrefillAttentionLayerKind::sliding,
                                  prefillAttentionPath_);
  // The gate scales the attention output in place, before the output projection mixes the heads
  // together.
  if (c.attnOutputGate)
    encodeElementwise(cb, elementwise_->sigmoidGateMulPSO, s.attentionOutput, 0, s.attnGate, 0,
                      fits32(int64_t(rows) * qElems, "gate count exceeds 32 bits"));
  encodeInt4Projection(cb, ProjectionFamily::output, *v.o, s.attentionOutput, s.h1, H, qElems, rows);
}

// Encodes the recurrent counterpart of attention. It has no per-position cache: the past lives in
// a convolution tail and a state buffer that the GPU updates in place. Chunks must therefore run
// in order and exactly once, as running one again would apply its tokens twice.
void RealForwardRunner::encodePrefillLinearAttention(CommandBuffer& cb, const PrefillChunkScratchBuffers& s,
                                                     const LayerPrefillQKVViews& v, int64_t L, uint32_t rows) {
  require(gdn_ && gdnState_ && gdnState_->isLinear(L), "linear attention without its state");
  require(v.linQKV && v.linZ && v.linA && v.linB && v.linOut && v.linConv && v.linALog && v.linDtBias && v.linNorm,
          "linear attention layer without its tensors");
  const LinearAttentionConfig& la = cfg_.linearAttention;
  const uint32_t H = static_cast<uint32_t>(cfg_.hiddenSize), qkvDim = fits32(la.qkvDim(), "qkv width"),
                 valueDim = fits32(la.valueDim(), "value width"), Hv = static_cast<uint32_t>(la.numVHeads),
                 Hk = static_cast<uint32_t>(la.numKHeads), dk = static_cast<uint32_t>(la.keyHeadDim),
                 dv = static_cast<uint32_t>(la.valueHeadDim), kernel = static_cast<uint32_t>(la.convKernelSize);
  // Both buffers belong to the layer, not to the scratch, and carry over from chunk to chunk.
  const BufferPtr& tail = gdnState_->convTailBuffer(L);
  const BufferPtr& state = gdnState_->stateBuffer(L);

  // Query, key and value come out of one projection into s.q, and the convolution and tail update
  // both read them there.
  encodeInt4Projection(cb, ProjectionFamily::query, *v.linQKV, s.normed, s.q, qkvDim, H, rows);
  encodeInt4Projection(cb, ProjectionFamily::keyValue, *v.linZ, s.normed, s.gdnZ, valueDim, H, rows);
  encodeInt4Projection(cb, ProjectionFamily::keyValue, *v.linA, s.normed, s.gdnA, Hv, H, rows);
  encodeInt4Projection(cb, ProjectionFamily::keyValue, *v.linB, s.normed, s.gdnB, Hv, H, rows);
  // The convolution looks back over earlier rows; for the first rows of the chunk those come from
  // the tail the previous chunk left.
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->convPrefillPSO);
    e->setBuffer(tail, 0, 0);
    e->setBuffer(s.q, 0, 1);
    e->setBuffer(v.linConv->buffer, v.linConv->offset, 2);
    e->setBuffer(s.gdnConvOut, 0, 3);
    e->setValue(qkvDim, 4);
    e->setValue(kernel, 5);
    e->setValue(rows, 6);
    e->dispatchThreads({qkvDim, rows, 1}, {threads(gdn_->convPrefillPSO), 1, 1});
    e->endEncoding();
  }
  // Must come after the convolution, which still needs the old tail. It stores kernel - 1 rows for
  // the next chunk, taken from the projection and not from the convolved output; a kernel of 4
  // keeps 3.
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->convTailUpdatePSO);
    e->setBuffer(tail, 0, 0);
    e->setBuffer(s.q, 0, 1);
    e->setValue(qkvDim, 2);
    e->setValue(kernel, 3);
    e->setValue(rows, 4);
    e->dispatchThreads({qkvDim, kernel - 1, 1}, {threads(gdn_->convTailUpdatePSO), 1, 1});
    e->endEncoding();
  }
  // Works in place on the convolved rows, with two groups per key head and row: one for the query
  // head, one for the key head.
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->qkNormPSO);
    e->setBuffer(s.gdnConvOut, 0, 0);
    e->setValue(Hk, 1);
    e->setValue(dk, 2);
    e->setValue(qkvDim, 3);
    e->dispatchThreadgroups({2 * Hk, rows, 1}, {128, 1, 1});
    e->endEncoding();
  }
  // The token count is passed as a value and is not a grid dimension, because each token's step
  // needs the state left by the one before. The grid spreads over heads and value columns instead.
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->deltaPrefillPSO);
    e->setBuffer(s.gdnConvOut, 0, 0);
    e->setBuffer(s.gdnA, 0, 1);
    e->setBuffer(s.gdnB, 0, 2);
    e->setBuffer(v.linALog->buffer, v.linALog->offset, 3);
    e->setBuffer(v.linDtBias->buffer, v.linDtBias->offset, 4);
    e->setBuffer(state, 0, 5);
    e->setBuffer(s.gdnY, 0, 6);
    // Binds the head dimensions from slot 7 on; the slots up to 10 are left to it and the
    // remaining values resume at 11.
    gdn_->setHeadDims(*e, 7);
    e->setValue(rows, 11);
    e->setValue(qkvDim, 12);
    // Groups of 4 threads cover the value width, so 128 columns take 32 groups; the width has to
    // be a multiple of 4 for the grid to reach all of it.
    e->dispatchThreadgroups({Hv, dv / 4, 1}, {32, 4, 1});
    e->endEncoding();
  }
  // Combines the recurrence output with the gate projection and writes to s.attentionOutput, the
  // same buffer that attention layers hand to their output projection.
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->gatedNormPSO);
    e->setBuffer(s.gdnY, 0, 0);
    e->setBuffer(s.gdnZ, 0, 1);
    e->setBuffer(v.linNorm->buffer, v.linNorm->offset, 2);
    e->setBuffer(s.attentionOutput, 0, 3);
    e->setValue(Hv, 4);
    e->setValue(dv, 5);
    e->dispatchThreadgroups({Hv, rows, 1}, {128, 1, 1});
    e->endEncoding();
  }
  encodeInt4Projection(cb, ProjectionFamily::output, *v.linOut, s.attentionOutput, s.h1, H, valueDim, rows);
}

// Finishes a layer from the router onward. The CPU has to see the routing before it can choose
// which experts to load, so the layer is split over several command buffers: cb is committed here,
// followed by the shared expert, the tiles and the tail.
void RealForwardRunner::runPrefillExpertBlock(CommandBufferPtr& cb, const PrefillChunkScratchBuffers& s,
                                              const LayerPrefillQKVViews& v, int64_t L, uint32_t rows) {
  const ArchConfig& c = cfg_;
  const uint32_t H = static_cast<uint32_t>(c.hiddenSize), E = fits32(c.numExperts, "expert count"),
                 topK = fits32(c.topKExperts, "top-k"), f = static_cast<uint32_t>(c.moeIntermediateSize);
  require(E >= 1 && topK >= 1, "no experts to route to");

  // Router, into the layer's first command buffer; the wait covers the attention work too.
  const TensorView& r = v.router;
  // An unscaled router gets a buffer of ones, so the same kernel serves both kinds of model.
  const BufferPtr& perExpert = c.routerScaled ? v.routerPerExpertScale->buffer : onesPerExpertScale_;
  const int64_t perExpertOffset = c.routerScaled ? int64_t(v.routerPerExpertScale->offset) : 0;
  // Without sandwich norms no separate router input was produced, so the router reads the same
  // normed rows as the experts.
  prefillRouter_->encodeGemma4Block(*cb, r.buffer, int64_t(r.offset), r.buffer, int64_t(r.scaleOffset), r.buffer,
                                    int64_t(r.biasOffset), c.ffnSandwichNorms ? s.routerX : s.routedX, 0,
                                    effectiveScaleBuffers_[static_cast<size_t>(L)], 0, perExpert, perExpertOffset,
                                    s.routeIDs, 0, s.routeWeights, 0, rows, E, H, topK, H, routerBits_);
  commitAndWait(cb);

  // One entry per token and chosen expert: 128 rows with top-8 routing give 1024 pairs.
  const size_t pairCount = size_t(rows) * topK;
  std::vector<uint32_t> indices(s.routeIDs->at<uint32_t>(0), s.routeIDs->at<uint32_t>(0) + pairCount);
  std::vector<uint16_t> weights(s.routeWeights->at<uint16_t>(0), s.routeWeights->at<uint16_t>(0) + pairCount);
  // An id past the last expert is pulled back to it, so the lookups by expert stay in range: of
  // 128 experts, id 200 becomes 127. E - 1 cannot wrap because E is at least 1.
  for (uint32_t& id : indices) id = std::min(id, E - 1);
  std::vector<PrefillTokenExpertPair> pairs = makeTokenExpertPairs(indices, weights, rows, topK);
  // A layer that reports no slot count is treated as having none and is refused by the next line.
  const int64_t slots = model_.routedExpertCacheSlotCount(L).value_or(0);
  // 16 slots are enough and 15 are not: 8 for the tile that runs and 8 for the tile being read.
  if (slots < kTileSlotRequirement) throw PrefillError::chunkedUnsupported(slotShortage(slots));
  // Gathers the pairs by expert so that tokens sharing an expert run together, and cuts the result
  // into tiles of at most 8 experts. A tile refers to a stretch of sortedPairs by its start and
  // count.
  const PrefillMoEGroupedRoutes routes = PrefillMoEGrouping::groupTokenExpertPairs(
      pairs, rows, topK, E, kTileExperts, model_.routedExpertPhysicalOffsets(L));

  // Shared expert.
  const LayerSharedExpertProjections& sp = sharedExpertProjections_[static_cast<size_t>(L)];
  CommandBufferPtr shared = makeCommandBuffer();
  // The output overwrites s.h1. That is allowed because the attention result it held has already
  // been taken up by the post-attention step in the first command buffer.
  prefillSharedExpert_->encodeBlock(*shared, c.ffnSandwichNorms ? s.denseX : s.routedX, 0, s.h1, 0, sp.gate, sp.up,
                                    sp.down, s.sharedGateScratch, 0, s.sharedUpScratch, 0, s.sharedActScratch, 0, rows,
                                    c.hiddenSize, c.intermediateSize, c.hiddenSize, c.hiddenSize);
  if (c.ffnSandwichNorms) {
    require(sp.postF1.has_value(), "sandwich norms without the shared expert's norm");
    encodePrefillRMS(*shared, s.h1, *sp.postF1, s.h1, rows);
  } else if (c.sharedExpertGated) {
    require(sp.scalarGate && int8ScalarGate_ && elementwise_, "gated shared expert without its gate");
    const TensorView& g = *sp.scalarGate;
    // Computes one scalar per token, a projection with a single output row, stored two bytes
    // apart.
    for (uint32_t t = 0; t < rows; ++t)
      int8ScalarGate_->encode(*shared, g.buffer, int64_t(g.offset), g.buffer, int64_t(g.scaleOffset), g.buffer,
                              int64_t(g.biasOffset), s.routedX, int64_t(t) * H * 2, s.sharedScalarGate, int64_t(t) * 2, 1,
                              H);
    // Scales each token's shared expert output by its own gate; this reads the scalars encoded by
    // the loop above.
    for (uint32_t t = 0; t < rows; ++t)
      encodeElementwise(*shared, elementwise_->sigmoidScalarMulPSO, s.h1, int64_t(t) * H * 2, s.sharedScalarGate,
                        int64_t(t) * 2, H);
  }
  commitAndWait(shared);

  // Routed experts, tile by tile: while one tile runs, the next one's experts are read into
  // slots the running tile does not use.
  const PrefillGroupedRoutedMoEStreamedMetadataBuffers metadata =
      prefillGroupedMoE_->makeStreamedMetadataBuffers(*ctx_.device(), routes);
  const MoEExpertOffsets offsets = model_.routedExpertOffsets(L);
  // Declared before the guard below, so it is destroyed after it and the guard's destructor still
  // finds the queue intact.
  std::deque<PendingPrefillTile> pending;
  // When the layer fails, tiles still queued keep reading their slots; they are waited for
  // before the error leaves, so no later read can overwrite a slot under them.
  struct WaitForAbandonedTiles {
    std::deque<PendingPrefillTile>& tiles;
    ~WaitForAbandonedTiles() {
      // Only waits and does not check for errors, since throwing during unwinding would end the
      // program. On the normal path the queue is already empty here.
      for (PendingPrefillTile& t : tiles) t.commandBuffer->waitUntilCompleted();
    }
  } waitForAbandoned{pending};
  // Tracks the slots that newly read experts occupy. Only tiles with misses are registered, so
  // begin and complete have to apply the same test.
  PrefillStreamedTileSlotLifetime lifetime;
  // Takes the oldest tile off the queue before waiting for it. If its error check throws, the GPU
  // is already done with that tile and the guard has only the others to wait for.
  auto drainOldest = [&] {
    if (pending.empty()) return;
    PendingPrefillTile tile = std::move(pending.front());
    pending.pop_front();
    tile.commandBuffer->waitUntilCompleted();
    checkCommandBufferError(*tile.commandBuffer);
    if (!tile.fetch.plannedMissSlots.empty()) lifetime.complete(tile.tileIndex);
  };
  // Counts slots of experts that were already cached as well as newly read ones, because the
  // running tile reads both.
  auto pendingSlots = [&] {
    std::vector<int64_t> out;
    for (const PendingPrefillTile& p : pending)
      out.insert(out.end(), p.fetch.plannedAssignedSlots.begin(), p.fetch.plannedAssignedSlots.end());
    return out;
  };
  using Decision = PrefillRoutedTileSchedulerDecision::Kind;
  // Before a tile is fetched, the tile in flight decides the path: none pending, fetch around its
  // slots, or wait for it first. The scheduler is asked in each case and a contradictory answer is
  // treated as an error.
  for (int64_t t = 0; t < static_cast<int64_t>(routes.tiles.size()); ++t) {
    const PrefillMoETile& tile = routes.tiles[static_cast<size_t>(t)];
    const std::vector<int64_t> experts = PrefillStreamedTileBinding::expertIDsForTile(t, routes);
    std::optional<TileFetchPlan> plan;
    const std::vector<int64_t> held = pendingSlots();
    if (pending.empty()) {
      if (PrefillRoutedTileScheduler::decide({false, 0, {}, false, kTileDepth, kTileExperts}).kind !=
          Decision::noPendingTile)
        throw ModelError::indexCorrupt("routed tile scheduler requested pending action without pending tile");
    } else if (!held.empty()) {
      // Plans a placement that avoids the slots in use. The plan may come back empty, and the
      // scheduler is told whether there is one.
      plan = tileExpertSource_->planRoutedExperts(L, experts, std::set<int64_t>(held.begin(), held.end()));
      PrefillRoutedTileSchedulerDecision d = PrefillRoutedTileScheduler::decide(
          {true, static_cast<int64_t>(pending.size()), held, plan.has_value(), kTileDepth, kTileExperts});
      if (d.kind == Decision::prefetchAvoiding) {
        if (!plan) throw ModelError::indexCorrupt("routed tile scheduler requested missing plan");
        ++prefillTileStats_.overlappedFetches;
      } else if (d.kind == Decision::drainOldest) {
        drainOldest();
        // The plan was made around slots that have just been released, so it is dropped and the
        // fetch below works without it.
        plan.reset();
        ++prefillTileStats_.drainedBeforeFetch;
      } else {
        throw ModelError::indexCorrupt("routed tile scheduler ignored pending tile");
      }
    } else {
      if (PrefillRoutedTileScheduler::decide(
              {true, static_cast<int64_t>(pending.size()), {}, false, kTileDepth, kTileExperts})
              .kind != Decision::drainOldest)
        throw ModelError::indexCorrupt("routed tile scheduler failed to drain empty-slot pending tile");
      drainOldest();
      ++prefillTileStats_.drainedBeforeFetch;
    }
    // Computed afresh because a drain above may have emptied the queue; the earlier list would
    // then reserve slots nobody uses.
    const std::vector<int64_t> stillHeld = pendingSlots();
    PrefillStreamedTileFetchResult fetch = fetchBindingForTile(*tileExpertSource_, L, t, routes, plan,
                                                               std::set<int64_t>(stillHeld.begin(), stillHeld.end()));
    // Confirms that each pair of this tile has its expert in the binding before the GPU is given
    // the work.
    fetch.binding.validateCoversPairs(routes.sortedPairs, tile.pairStart, tile.pairCount);
    // Registered before the tile is committed and ended by drainOldest once the GPU is done with
    // it.
    if (!fetch.plannedMissSlots.empty()) lifetime.begin(t, fetch.plannedMissSlots);
    PrefillStreamedTileArgumentBuffer argumentBuffer =
        prefillGroupedMoE_->makeStreamedArgumentBuffer(*ctx_.device(), fetch.binding);
    for (int64_t id : fetch.binding.expertIDs) fits32(id, "expert id exceeds 32 bits");
    const PrefillGroupedRoutedMoEStreamedParams params = makeStreamedParams(tile, fetch.binding, H, f, topK, offsets);
    CommandBufferPtr tileBuffer = makeCommandBuffer();
    prefillGroupedMoE_->encodeStreamedBatched(*tileBuffer, s.routedX, 0, metadata.sortedPairs, 0, s.routePartials, 0,
                                              s.routedGateUpActScratch, 0, s.routedDownScratch, 0, argumentBuffer.buffer,
                                              fetch.binding, params, s.layout.routedPairMicrobatchRows);
    // Not waited for, which creates the overlap: the loop goes on to read the next tile's experts
    // while this one runs.
    tileBuffer->commit();
    ++prefillTileStats_.tiles;
    // The queue entry now owns the buffers the GPU uses. With depth 1, tile 0 stays queued while
    // tile 1 is fetched; once tile 1 is committed there are two entries, and tile 0 is waited for.
    pending.push_back({t, std::move(tileBuffer), std::move(fetch), std::move(argumentBuffer)});
    while (static_cast<int64_t>(pending.size()) > kTileDepth) drainOldest();
  }
  while (!pending.empty()) drainOldest();

  // Reduction and layer tail.
  CommandBufferPtr tail = makeCommandBuffer();
  // Combines the partial results of each token's chosen experts, using the router weights, into
  // one row of s.h2. It has to follow the last tile, as a token's experts may be spread over
  // several tiles.
  if (auto* e = tail->makeComputeCommandEncoder()) {
    e->setComputePipelineState(prefillMoE_->reducePSO);
    e->setBuffer(s.routePartials, 0, 0);
    e->setBuffer(s.routeWeights, 0, 1);
    e->setBuffer(s.h2, 0, 2);
    e->setValue(rows, 3);
    e->setValue(topK, 4);
    e->setValue(H, 5);
    e->dispatchThreads({H, rows, 1}, {16, 16, 1});
    e->endEncoding();
  }
  if (c.ffnSandwichNorms) {
    require(v.postFFN2 && v.postFFN, "sandwich norms without the post feed-forward norms");
    // Takes both expert outputs and the running hidden state with the two closing norms and the
    // layer scalar, and leaves the layer's result in s.hidden.
    if (auto* e = tail->makeComputeCommandEncoder()) {
      e->setComputePipelineState(prefillLayerTail_->pso);
      e->setBuffer(s.h2, 0, 0);
      e->setBuffer(s.h1, 0, 1);
      e->setBuffer(s.hidden, 0, 2);
      e->setBuffer(v.postFFN2->buffer, v.postFFN2->offset, 3);
      e->setBuffer(v.postFFN->buffer, v.postFFN->offset, 4);
      e->setValue(rows, 5);
      for (int i = 6; i <= 9; ++i) e->setValue(H, i);
      e->setValue(kEps, 10);
      e->setValue(layerScalars_[static_cast<size_t>(L)], 11);
      e->dispatchThreadgroups({rows, 1, 1}, {threads(prefillLayerTail_->pso), 1, 1});
      e->endEncoding();
    }
  } else {
    const uint32_t n = fits32(int64_t(rows) * H, "residual add exceeds 32 bits");
    // s.hidden already contains the attention result, so adding the shared and then the routed
    // expert output completes the layer.
    encodeElementwise(*tail, elementwise_->residualAddPSO, s.hidden, 0, s.h1, 0, n);
    encodeElementwise(*tail, elementwise_->residualAddPSO, s.hidden, 0, s.h2, 0, n);
  }
  // Brings any GPU error of the tail to light before the next layer builds on s.hidden or the
  // cursor is advanced.
  commitAndWait(tail);
}

} // namespace skerrow
