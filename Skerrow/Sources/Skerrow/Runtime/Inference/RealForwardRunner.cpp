/*
 * Runs one decode step of a mixture-of-experts transformer on Metal, turning a token and its
 * position into logits or a greedy token. The constructor refuses unsupported shapes and allocates
 * scratch buffers that every step reuses; step then embeds the token and, for each layer, runs
 * attention and routing, reads the chosen expert ids on the CPU, fetches those experts and encodes
 * their share of the layer. hidden_ carries the running state from layer to layer, and the encode
 * methods hand results to one another through the shared scratch buffers, so their order is fixed
 * and steps must not overlap. A step must start at the KV cache's cursor, which moves only after
 * the whole step has succeeded. The remaining methods decide how far the runner may go back and
 * when it must be reset.
 */
#include "Skerrow/Runtime/Inference/RealForwardRunner.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

#include "Compute/MetalError.h"
#include "Skerrow/Infrastructure/ContractViolation.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Tensor/Dtype.h"

namespace skerrow {

namespace {
constexpr float kEps = 1e-6f;

uint64_t nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t u32(int64_t v, const char* what) {
  if (v < 0 || v > int64_t(UINT32_MAX)) throw ForwardRunnerError(std::string(what) + " does not fit 32 bits");
  return static_cast<uint32_t>(v);
}

// Rounds to the nearest bfloat16, ties to even, by adding just under half a unit plus the lowest
// kept bit before the cut. The tie 0x3F808000 becomes 0x3F80FFFF and yields 0x3F80, while the tie
// 0x3F818000 becomes 0x3F820000 and yields 0x3F82.
uint16_t bf16Round(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  bits += 0x7FFF + ((bits >> 16) & 1);
  return static_cast<uint16_t>(bits >> 16);
}

// Reads one element on the CPU. The length is checked first, so a short tensor throws instead of
// being read past its end, and memcpy avoids any demand on the alignment of the offset.
float bf16At(const TensorView& v, size_t index) {
  if (v.length < (index + 1) * 2) throw ModelError::tensorSizeMismatch("bfloat16 vector", (index + 1) * 2, v.length);
  uint16_t raw;
  std::memcpy(&raw, static_cast<const uint8_t*>(v.buffer->contents()) + v.offset + index * 2, 2);
  return tensor::bfloat16ToFloat(raw);
}

void commitAndWait(const CommandBufferPtr& cb) {
  cb->commitAndWait();
  checkCommandBufferError(*cb);
}

// Weights, scales and biases of a quantised tensor lie in one buffer at three offsets, which is
// why the same buffer appears three times.
SharedExpertProjection projection(const TensorView& v, int64_t rows, int64_t cols) {
  return {v.buffer, v.buffer, v.buffer, static_cast<int64_t>(v.offset), static_cast<int64_t>(v.scaleOffset),
          static_cast<int64_t>(v.biasOffset), u32(rows, "shared expert rows"), u32(cols, "shared expert columns")};
}
} // namespace

// The shape checks at the top run before the KV cache, the kernels and the scratch buffers are
// made. The encode methods rely on them and narrow sizes to 32 bits without checking again.
RealForwardRunner::RealForwardRunner(Model model, MetalContext& context, int64_t maxContext,
                                     const RuntimeConfiguration& runtimeConfiguration,
                                     const std::map<std::string, std::string>& environment)
    : model_(std::move(model)), ctx_(context), cfg_(model_.config()), maxContext_(maxContext),
      readAdvice_(runtimeConfiguration.rdadvisePolicy) {
  const ArchConfig& c = cfg_;
  // The shapes this runner's kernels take; a model outside them is refused, not run.
  if (c.ffnSandwichNorms && (c.attnOutputGate || c.sharedExpertGated || c.hasLinearAttentionLayers()))
    throw ForwardRunnerError("sandwich norms combined with gated or linear attention");
  // Eight is built into the code below: the top-k kernel, the size of outIndices_, the loops over
  // ranks and the argument buffers all assume it.
  if (c.topKExperts != 8) throw ForwardRunnerError("top-k must be 8");
  if (c.numExperts < 8 || c.numExperts > 256) throw ForwardRunnerError("expert count must lie in 8...256");
  if (c.hiddenSize <= 0 || c.hiddenSize % 64 != 0 || c.hiddenSize > 4096)
    throw ForwardRunnerError("hidden size must be a positive multiple of 64 up to 4096");
  if (c.moeIntermediateSize <= 0 || c.moeIntermediateSize % 64 != 0 || c.intermediateSize <= 0 ||
      c.intermediateSize % 64 != 0)
    throw ForwardRunnerError("intermediate sizes must be positive multiples of 64");
  if (c.numLayers < 1 || c.vocabSize < 1) throw ForwardRunnerError("no layers or no vocabulary");
  if (static_cast<int64_t>(c.fullAttentionLayerMask.size()) < c.numLayers)
    throw ForwardRunnerError("layer mask shorter than the layer count");
  for (int64_t L = 0; L < c.numLayers; ++L) {
    uint8_t code = c.fullAttentionLayerMask[static_cast<size_t>(L)];
    if (code != slidingWindowLayer && code != fullAttentionLayer && code != linearAttentionLayer)
      throw ForwardRunnerError("layer kind the runner does not know");
    // A window of 0 leaves a decoding step no key to attend, where a prompt's attention reads 0
    // as no window at all.
    if (code == slidingWindowLayer && c.slidingWindow < 1)
      throw ForwardRunnerError("sliding-window layers need a window of at least one position");
  }
  if (c.hasLinearAttentionLayers()) {
    const LinearAttentionConfig& la = c.linearAttention;
    // The test for at least one key head comes first because the next one divides by that count.
    // Key heads may be 32 to 256 wide in steps of 32. Value heads must be a multiple of 4, since
    // the delta pass dispatches valueHeadDim / 4 groups and a remainder would be dropped.
    if (la.numKHeads < 1 || la.numVHeads % la.numKHeads != 0 || la.keyHeadDim % 32 != 0 || la.keyHeadDim < 32 ||
        la.keyHeadDim >= 288 || la.valueHeadDim < 4 || la.valueHeadDim % 4 != 0 || la.valueDim() % 64 != 0 ||
        la.convKernelSize < 2)
      throw ForwardRunnerError("gated delta-net dimensions outside the kernels' limits");
  }
  if (c.attnOutputGate && (c.fullHeadDim * c.numHeads) % 64 != 0)
    throw ForwardRunnerError("gated attention width must be a multiple of 64");
  const int64_t maxHD = std::max(c.headDim, c.fullHeadDim);
  // The key/value head counts are tested for being at least 1 before they are used as divisors.
  // Head sizes must be even because rotary embedding works on pairs of elements.
  if (maxHD <= 0 || maxHD > Attention::kMaxHeadDim || c.headDim % 2 || c.fullHeadDim % 2 || c.numHeads < 1 ||
      c.numHeads > Attention::kMaxQueryHeads || c.numKVHeads < 1 || c.numFullKVHeads < 1 ||
      c.numHeads % c.numKVHeads || c.numHeads % c.numFullKVHeads)
    throw ForwardRunnerError("attention heads outside the decode kernels' limits");
  // The results of these two calls are dropped on purpose: they are range checks that keep the
  // plain casts in the encode methods from truncating.
  u32(c.numHeads * maxHD, "query rows");
  u32(c.slidingWindow, "sliding window");
  if (maxContext < 1) throw ForwardRunnerError("context must hold at least one token");
  // A step places all eight of a token's experts in the layer's slots at once.
  if (const int64_t slots = model_.routedExpertCacheSlotCount(0).value_or(0); slots < c.topKExperts)
    throw ForwardRunnerError("the expert cache holds " + std::to_string(slots) + " experts per layer; a token's " +
                             std::to_string(c.topKExperts) + " experts need " + std::to_string(c.topKExperts));

  // Decides what the LogitBuffer overload of produce does: with the fused head it computes a
  // greedy token and no logits.
  useFusedGreedyHead_ = runtimeConfiguration.headPath == RuntimeHeadPath::fusedRows;
  prefillAttentionPath_ = runtimeConfiguration.prefillAttentionPath;
  kv_ = std::make_unique<KVCacheManager>(ctx_.device(), c, maxContext, true, c.slidingWindow, 280);

  const bool silu = c.hiddenActivation == "silu";
  const uint32_t d = u32(c.hiddenSize, "hidden size");
  embedInt4_ = std::make_unique<EmbedLookupInt4>(ctx_);
  rms_ = std::make_unique<RMSNorm>(ctx_);
  int4_ = std::make_unique<DequantInt4GEMV>(ctx_, c.decodeInt4GEMVShapes());
  attention_ = std::make_unique<Attention>(ctx_);
  shared_ = std::make_unique<SharedExpertRuntime>(ctx_, model_.sharedExpertWeightBits(), silu);
  if (model_.routerWeightBits() != 4 && model_.routerWeightBits() != 8)
    throw ForwardRunnerError("routers of " + std::to_string(model_.routerWeightBits()) + " bits are not supported");
  routerBits_ = uint32_t(model_.routerWeightBits());
  moe_ = std::make_unique<MoE>(ctx_, silu, d, u32(c.moeIntermediateSize, "expert intermediate size"),
                               u32(c.numExperts, "expert count"));
  fusionHead_ = std::make_unique<LMHeadChainInt4>(ctx_, c.hiddenSize, c.vocabSize);
  fusedQKVGEMV_ = std::make_unique<FusedQKVGEMV>(ctx_);
  fusedQKVEpilogue_ = std::make_unique<FusedQKVEpilogue>(ctx_);
  fusedPostAttentionSetup_ = std::make_unique<FusedPostAttentionSetup>(ctx_);
  fusedTail_ = std::make_unique<FusedLayerTail>(ctx_);
  // Models with sandwich norms add their residuals inside fused kernels; the others need the
  // separate residual add, and gated models need the sigmoid products. A new use of elementwise_
  // must be matched by this condition, or the pointer is null there.
  if (c.attnOutputGate || c.sharedExpertGated || !c.ffnSandwichNorms || c.hasLinearAttentionLayers())
    elementwise_ = std::make_unique<Elementwise>(ctx_);
  if (c.hasLinearAttentionLayers()) {
    gdn_ = std::make_unique<GDN>(ctx_, c.linearAttention, c.hiddenSize);
    // Whether gdnState_ exists is also read as a sign that the model is recurrent:
    // maxRewindDistance then returns 0, and prepareForContinuation insists on a clean prefill
    // state.
    gdnState_ = std::make_unique<GDNStateManager>(ctx_.device(), c);
  }
  // Used by the gated attention path, which refuses to run without it. The ungated path passes its
  // rotation parameters to fusedQKVEpilogue_ instead.
  if (c.ropeNeoxSubdim) rope_ = std::make_unique<RoPE>(ctx_);
  if (c.sharedExpertGated) int8ScalarGate_ = std::make_unique<DequantInt8GEMV>(ctx_, c.decodeInt8GEMVShapes());

  const size_t H = static_cast<size_t>(c.hiddenSize);
  // Sized for the wider of the two head kinds, so that one buffer serves sliding and full layers
  // alike. With 16 heads of 128 and 256 elements this is 4096 elements, or 8192 bytes at two bytes
  // each.
  const size_t qElements = static_cast<size_t>(c.numHeads * maxHD);
  const size_t kvElements = static_cast<size_t>(std::max(c.numKVHeads * c.headDim, c.numFullKVHeads * c.fullHeadDim));
  const size_t inter = static_cast<size_t>(c.intermediateSize), K = 8;
  hidden_ = makeBuffer(H * 2, "hidden");
  normed_ = makeBuffer(H * 2, "normed");
  attnOut_ = makeBuffer(qElements * 2, "attnOut");
  qScratch_ = makeBuffer(qElements * 2, "qScratch");
  kStage_ = makeBuffer(kvElements * 2, "kStage");
  vStage_ = makeBuffer(kvElements * 2, "vStage");
  oOut_ = makeBuffer(H * 2, "oOut");
  h1Buf_ = makeBuffer(H * 2, "h1");
  h2Buf_ = makeBuffer(H * 2, "h2");
  routedX_ = makeBuffer(H * 2, "routedX");
  denseX_ = makeBuffer(H * 2, "denseX");
  denseScratchGate_ = makeBuffer(inter * 2, "denseScratchGate");
  denseScratchUp_ = makeBuffer(inter * 2, "denseScratchUp");
  denseScratchAct_ = makeBuffer(inter * 2, "denseScratchAct");
  routerInput_ = makeBuffer(H * 2, "routerInput");
  zeroResidual_ = makeBuffer(H * 2, "zeroResidual");
  outIndices_ = makeBuffer(K * 4, "outIndices");
  outWeights_ = makeBuffer(K * 2, "outWeights");
  moeActs_ = makeBuffer(K * static_cast<size_t>(c.moeIntermediateSize) * 2, "moeActs");
  greedyTokenBuf_ = makeBuffer(4, "greedyToken");
  // Cached and missing experts get separate slot lists because the list for the misses is written
  // while the command buffer that reads the other one may still be running.
  moeHitActiveSlots_ = makeBuffer(K * 4, "moeHitActiveSlots");
  moeMissActiveSlots_ = makeBuffer(K * 4, "moeMissActiveSlots");
  if (c.attnOutputGate) {
    // A gated model's query projection yields a query and a gate of equal width, hence twice the
    // elements.
    qPackedScratch_ = makeBuffer(2 * qElements * 2, "qPackedScratch");
    attnGateScratch_ = makeBuffer(qElements * 2, "attnGateScratch");
  }
  if (c.hasLinearAttentionLayers()) {
    const LinearAttentionConfig& la = c.linearAttention;
    gdnQKVRaw_ = makeBuffer(static_cast<size_t>(la.qkvDim()) * 2, "gdnQKVRaw");
    gdnConvOut_ = makeBuffer(static_cast<size_t>(la.qkvDim()) * 2, "gdnConvOut");
    gdnZ_ = makeBuffer(static_cast<size_t>(la.valueDim()) * 2, "gdnZ");
    gdnA_ = makeBuffer(static_cast<size_t>(la.numVHeads) * 2, "gdnA");
    gdnB_ = makeBuffer(static_cast<size_t>(la.numVHeads) * 2, "gdnB");
    gdnY_ = makeBuffer(static_cast<size_t>(la.valueDim()) * 2, "gdnY");
    gdnOut_ = makeBuffer(static_cast<size_t>(la.valueDim()) * 2, "gdnOut");
  }
  if (c.sharedExpertGated) sharedScalarGateBuf_ = makeBuffer(2, "sharedScalarGate");

  const float invSqrt = 1.0f / std::sqrt(static_cast<float>(c.hiddenSize));
  // The factor 1/sqrt(hidden size) is folded into each layer's router scale once, here, so the
  // kernel has a single vector to apply. With a hidden size of 1024 the factor is 0.03125, and a
  // stored scale of 2.0 becomes 0.0625.
  if (c.routerScaled) {
    for (int64_t L = 0; L < c.numLayers; ++L) {
      TensorView scale = model_.routerScale(L);
      BufferPtr b = makeBuffer(H * 2, "effective_scale");
      b->setLabel("effective_scale.L" + std::to_string(L));
      auto* out = b->at<uint16_t>(0);
      for (size_t j = 0; j < H; ++j) out[j] = bf16Round(bf16At(scale, j) * invSqrt);
      effectiveScaleBuffers_.push_back(std::move(b));
    }
  } else {
    // The router kernels take scale vectors in any case, so unscaled models get vectors of 1.0,
    // which is 0x3F80 in bfloat16. All layers share the one buffer; writing to it for one layer
    // would change the others.
    BufferPtr ones = makeBuffer(H * 2, "effective_scale.ones");
    std::fill_n(ones->at<uint16_t>(0), H, uint16_t(0x3F80));
    effectiveScaleBuffers_.assign(static_cast<size_t>(c.numLayers), ones);
    onesPerExpertScale_ = makeBuffer(static_cast<size_t>(c.numExperts) * 2, "per_expert_scale.ones");
    std::fill_n(onesPerExpertScale_->at<uint16_t>(0), c.numExperts, uint16_t(0x3F80));
  }
  for (int64_t L = 0; L < c.numLayers; ++L) {
    LayerSharedExpertProjections p;
    p.gate = projection(model_.sharedExpertGate(L), c.intermediateSize, c.hiddenSize);
    p.up = projection(model_.sharedExpertUp(L), c.intermediateSize, c.hiddenSize);
    p.down = projection(model_.sharedExpertDown(L), c.hiddenSize, c.intermediateSize);
    // These two optional tensors are set under the same conditions under which encodeShared
    // dereferences them. Change both places together.
    if (c.ffnSandwichNorms) p.postF1 = model_.postFFN1(L);
    if (c.sharedExpertGated) p.scalarGate = model_.sharedExpertScalarGate(L);
    sharedExpertProjections_.push_back(std::move(p));
    layerScalars_.push_back(c.ffnSandwichNorms ? bf16At(model_.layerScalar(L), 0) : 1.0f);
  }
  // The prefetcher and its score buffer are made together; elsewhere a null earlyExpertReads_
  // means that the feature is off, and the buffer is then not touched.
  if (runtimeConfiguration.earlyExpertRead == RuntimeEarlyExpertRead::router) {
    nextLayerScores_ = makeBuffer(static_cast<size_t>(c.numExperts) * 4, "nextLayerScores");
    earlyExpertReads_ = std::make_unique<NextLayerExpertPrefetcher>(model_, environment);
  }
}

// The square root is rounded to bfloat16 before use, so the scale is coarser than a float: a
// hidden size of 2816 gives 53.066, which becomes 53.0.
float RealForwardRunner::embeddingScale(const ArchConfig& config) {
  if (!config.embeddingScaledBySqrtHidden) return 1.0f;
  return tensor::bfloat16ToFloat(bf16Round(std::sqrt(static_cast<float>(config.hiddenSize))));
}

// Asks for at least two bytes, so that a size of zero still yields a buffer that can be bound. A
// failed allocation throws, which spares the callers a null check.
BufferPtr RealForwardRunner::makeBuffer(size_t bytes, const char* label) {
  BufferPtr b = ctx_.device()->makeBuffer(std::max<size_t>(bytes, 2));
  if (!b) throw ModelError::residentBufferWrapFailed();
  b->setLabel(label);
  return b;
}

void RealForwardRunner::requireNoFailedStep(const std::string& operation) const {
  if (failedStepPosition_)
    throw PrefillError::chunkedRunnerDirty(operation + " rejected because a failed decode step at position " +
                                           std::to_string(*failedStepPosition_) +
                                           " had moved the delta-net state on; call reset() before reusing the runner");
}

// Starts over completely. Clearing the recurrent state is what allows the failed-step mark to be
// dropped here, and with no cached rows left to protect, the high-water mark can return to 0. The
// timing and miss totals keep counting.
void RealForwardRunner::reset() {
  if (kv_) kv_->reset();
  if (gdnState_) gdnState_->reset();
  highWaterPosition_ = 0;
  failedStepPosition_.reset();
  prefillChunkState_ = PrefillChunkCommitState::clean();
  readAdvice_.resetState();
}

// Returns 0 for recurrent models, whose state cannot be taken back. The largest int64 value means
// that no layer sets a limit.
int64_t RealForwardRunner::maxRewindDistance() const {
  if (!kv_ || gdnState_) return 0;
  // A sliding-window ring keeps position p in row p mod capacity. Going back to e needs the
  // window in front of e intact, which every position written up to the high-water mark may
  // have overwritten; one row is kept in reserve.
  const int64_t position = kv_->position();
  const int64_t reached = std::max(highWaterPosition_, position);
  int64_t distance = std::numeric_limits<int64_t>::max();
  for (int64_t L = 0; L < cfg_.numLayers; ++L) {
    const int64_t ring = kv_->ringCapacity(L);
    // A ring as long as the whole context never wraps, so it overwrites nothing that a rewind
    // could need.
    if (ring <= 0 || ring >= kv_->maxContext()) continue;
    const int64_t fromHighWater = std::max<int64_t>(0, ring - cfg_.slidingWindow - 1);
    // The distance already rewound is subtracted, because the rows were overwritten up to the
    // furthest position reached. With a ring of 1304 and a window of 1024, 279 positions are
    // available from the high-water mark; after going from 2000 back to 1900, 179 are left.
    distance = std::min(distance, std::max<int64_t>(0, fromHighWater - (reached - position)));
  }
  return distance;
}

void RealForwardRunner::prepareForContinuation(int64_t expectedPosition) {
  if (!kv_) throw PrefillError::prefillCursorMismatch("continuation requires an initialized KV cache");
  const int64_t position = kv_->position();
  // Continuing at exactly the current position passes without asking for the rewind distance, so
  // recurrent models can continue too, though they can never go back. Position 0 is refused: that
  // is a fresh start, not a continuation.
  if (expectedPosition <= 0 || expectedPosition > position ||
      (expectedPosition < position && position - expectedPosition > maxRewindDistance()))
    throw PrefillError::prefillCursorMismatch("continuation expected KV position " + std::to_string(expectedPosition) +
                                              ", current " + std::to_string(position));
  // Key/value rows past the committed position are rewritten before they are read, but a failed
  // chunk's delta-net layers have already advanced their recurrent state and convolution tail,
  // which cannot be rolled back: such a runner must start over.
  if (gdnState_) prefillChunkState_.requireClean("prepareForContinuation");
  requireNoFailedStep("prepareForContinuation");
  if (expectedPosition < position) {
    // Must be noted before the rewind, which moves the cursor back; maxRewindDistance would
    // otherwise forget how far the rings had been overwritten.
    highWaterPosition_ = std::max(highWaterPosition_, position);
    kv_->rewind(expectedPosition);
  }
  prefillChunkState_ = PrefillChunkCommitState::clean();
  readAdvice_.resetState();
}

// Needs two bytes for each vocabulary entry. The size is checked before the step starts, so a
// short buffer leaves the runner's state as it was.
void RealForwardRunner::produce(int32_t token, int64_t position, const BufferPtr& into) {
  require(into && into->length() >= static_cast<size_t>(cfg_.vocabSize) * 2, "logits buffer too small");
  step(token, position, &into);
}

void RealForwardRunner::produce(int32_t token, int64_t position, LogitBuffer& into) {
  // On this path the caller's buffer is neither checked nor written; the result is left in
  // lastGreedyToken_.
  if (useFusedGreedyHead_) {
    step(token, position, nullptr);
    return;
  }
  // The step waits for all of its work, so a non-owning handle to the caller's buffer will do.
  BufferPtr logits(BufferPtr(), &into);
  produce(token, position, logits);
}

uint32_t RealForwardRunner::produceGreedy(int32_t token, int64_t position) {
  step(token, position, nullptr);
  return lastGreedyToken_;
}

// The input and output may be the same buffer: encodeShared normalises h1Buf_ in place this way.
void RealForwardRunner::encodeRMS(CommandBuffer& cb, const BufferPtr& x, const TensorView& weight,
                                  const BufferPtr& out) {
  rms_->encodeBF16W(cb, x, 0, weight.buffer, static_cast<int64_t>(weight.offset), out, 0,
                    static_cast<uint32_t>(cfg_.hiddenSize), kEps);
}

// Encodes y = w * x, where m is the number of outputs and n the number of inputs. Swapping them
// would read the packed weights with the wrong row length.
void RealForwardRunner::encodeInt4(CommandBuffer& cb, const TensorView& w, const BufferPtr& x, const BufferPtr& y,
                                   uint32_t m, uint32_t n) {
  int4_->encode(cb, w.buffer, static_cast<int64_t>(w.offset), w.buffer, static_cast<int64_t>(w.scaleOffset), w.buffer,
                static_cast<int64_t>(w.biasOffset), x, 0, y, 0, m, n);
}

// Overwrites hidden_ with the scaled embedding row, which starts the step. The token is used as a
// row index without a check here; step has already compared it with the vocabulary size.
void RealForwardRunner::encodeEmbedding(CommandBuffer& cb, int32_t token) {
  TensorView e = model_.embedding();
  auto* enc = cb.makeComputeCommandEncoder();
  if (!enc) return;
  const uint32_t d = static_cast<uint32_t>(cfg_.hiddenSize);
  const float scale = embeddingScale(cfg_);
  enc->setComputePipelineState(embedInt4_->pso);
  enc->setBuffer(e.buffer, e.offset, 0);
  enc->setBuffer(e.buffer, e.scaleOffset, 1);
  enc->setBuffer(e.buffer, e.biasOffset, 2);
  enc->setBuffer(hidden_, 0, 3);
  enc->setValue(token, 4);
  enc->setValue(d, 5);
  enc->setValue(scale, 6);
  uint32_t t = threadsPerGroup256(*embedInt4_->pso);
  enc->dispatchThreads({d, 1, 1}, {t, 1, 1});
  enc->endEncoding();
}

// Encodes the part of layer L that does not depend on which experts are chosen: attention, its
// residual, the norms and the routing. It updates hidden_ in place and leaves the expert inputs in
// routedX_ and the selection in outIndices_ and outWeights_, which the CPU may read only once the
// command buffer has completed.
void RealForwardRunner::encodeLayerDense(CommandBuffer& cb, int64_t L, int64_t position) {
  const ArchConfig& c = cfg_;
  const bool full = c.layerIsFull(L);
  const int64_t hd = full ? c.fullHeadDim : c.headDim, kvh = full ? c.numFullKVHeads : c.numKVHeads;
  const uint32_t d = static_cast<uint32_t>(c.hiddenSize);
  const uint32_t qRows = static_cast<uint32_t>(c.numHeads * hd), kvRows = static_cast<uint32_t>(kvh * hd);

  encodeRMS(cb, hidden_, model_.inputNorm(L), normed_);

  // All three kinds of attention read normed_ and leave their result in oOut_, so the residual
  // step after them need not know which one ran.
  if (c.layerIsLinear(L)) {
    encodeLinearAttentionDecode(cb, L);
  } else if (c.attnOutputGate) {
    encodeGatedFullAttentionDecode(cb, L, position, static_cast<uint32_t>(position + 1));
  } else {
  // Keys and values are projected straight into this position's cache rows, with no copy
  // afterwards. A repeated step at the same position simply overwrites them.
  KVSlot k = kv_->kSlot(L, position), v = kv_->vSlot(L, position);
  TensorView q = model_.qProj(L), kp = model_.kProj(L);
  TensorView vp = full && c.attentionKEqV ? kp : model_.vProj(L);
  fusedQKVGEMV_->encode(cb, q.buffer, q.offset, q.buffer, q.scaleOffset, q.buffer, q.biasOffset, kp.buffer, kp.offset,
                        kp.buffer, kp.scaleOffset, kp.buffer, kp.biasOffset, vp.buffer, vp.offset, vp.buffer,
                        vp.scaleOffset, vp.buffer, vp.biasOffset, normed_, qScratch_, 0, k.buffer, k.offset, v.buffer,
                        v.offset, qRows, kvRows, d);
  // Full layers may rotate only part of each head: with a factor of 0.5 and a head of 128 that is
  // 32 pairs, where a sliding layer of the same size rotates all 64. The range is checked before
  // the cast because converting an out-of-range double to an integer is undefined.
  double pairs = full ? c.partialRotaryFactor * static_cast<double>(c.fullHeadDim) * 0.5 : static_cast<double>(hd) / 2;
  if (!std::isfinite(pairs) || pairs < 0 || pairs > static_cast<double>(hd) / 2)
    throw ForwardRunnerError("rotated pair count outside the head");
  TensorView qn = model_.qNorm(L), kn = model_.kNorm(L);
  const float theta = static_cast<float>(full ? c.fullRopeTheta : c.ropeTheta);
  // Works on the query, key and value buffers the projection has just filled, so it must follow it
  // and come before attention. Keys stay in the cache in their finished form, and earlier rows
  // need no further work.
  fusedQKVEpilogue_->encode(cb, qScratch_, 0, k.buffer, k.offset, v.buffer, v.offset, qn.buffer, qn.offset, kn.buffer,
                            kn.offset, static_cast<uint32_t>(hd), static_cast<uint32_t>(c.numHeads),
                            static_cast<uint32_t>(kvh), static_cast<uint32_t>(position), theta,
                            static_cast<uint32_t>(pairs), kEps);
  const uint32_t seqLen = static_cast<uint32_t>(position + 1);
  const float scale = static_cast<float>(c.attentionScale);
  if (full) {
    // Offset 0 rather than k.offset: attention covers every cached row from the first up to this
    // position, not just the new one.
    attention_->encodeFull(cb, qScratch_, 0, k.buffer, 0, v.buffer, 0, attnOut_, 0, static_cast<uint32_t>(hd),
                           static_cast<uint32_t>(c.numHeads), static_cast<uint32_t>(kvh), seqLen, scale, true);
  } else {
    int64_t ring = kv_->ringCapacity(L);
    // Passes 0 until the ring first wraps. With a ring of 1304, position 1303 still passes 0,
    // while position 1304, which reuses row 0, passes 1304.
    uint32_t ringCapacity = position < ring && ring >= 1 ? 0 : static_cast<uint32_t>(ring);
    if (ring < 1) ringCapacity = 0;
    attention_->encodeSWA(cb, qScratch_, 0, k.buffer, 0, v.buffer, 0, attnOut_, 0, static_cast<uint32_t>(hd),
                          static_cast<uint32_t>(c.numHeads), static_cast<uint32_t>(kvh), seqLen,
                          static_cast<uint32_t>(c.slidingWindow), scale, ringCapacity);
  }
  encodeInt4(cb, model_.oProj(L), attnOut_, oOut_, d, qRows);
  }

  // Without sandwich norms a single normalised copy, routedX_, feeds the router, the routed
  // experts and the shared expert. The sandwich branch prepares a separate input for each of them.
  if (!c.ffnSandwichNorms) {
    encodeResidualAdd(cb, hidden_, oOut_);
    encodeRMS(cb, hidden_, model_.postAttnNorm(L), routedX_);
  } else {
  // Sandwich post-attention setup: residual, three differently normalised copies.
  TensorView n5 = model_.postAttnNorm(L), n6 = model_.preFFN(L), n7 = model_.preFFN2(L);
  if (auto* e = cb.makeComputeCommandEncoder()) {
    const PipelinePtr& p = fusedPostAttentionSetup_->pipelineFor(d);
    e->setComputePipelineState(p);
    e->setBuffer(hidden_, 0, 0);
    e->setBuffer(oOut_, 0, 1);
    e->setBuffer(denseX_, 0, 2);
    e->setBuffer(routedX_, 0, 3);
    e->setBuffer(routerInput_, 0, 4);
    e->setBuffer(n5.buffer, n5.offset, 5);
    e->setBuffer(n6.buffer, n6.offset, 6);
    e->setBuffer(n7.buffer, n7.offset, 7);
    e->setValue(d, 8);
    e->setValue(kEps, 9);
    uint32_t t = threadsPerGroup256(*fusedPostAttentionSetup_->pso);
    e->dispatchThreads({t, 1, 1}, {t, 1, 1});
    e->endEncoding();
  }
  }

  TensorView router = model_.router(L);
  const uint32_t E = static_cast<uint32_t>(c.numExperts);
  moe_->encodeRouterLogitsGemma4(cb, router.buffer, router.offset, router.buffer, router.scaleOffset, router.buffer,
                                 router.biasOffset, c.ffnSandwichNorms ? routerInput_ : routedX_, effectiveScaleBuffers_[static_cast<size_t>(L)], 0,
                                 moe_->routerLogits, E, d, routerBits_);
  if (c.routerScaled) {
    TensorView pe = model_.routerPerExpertScale(L);
    moe_->encodeSelectTopK8(cb, moe_->routerLogits, pe.buffer, pe.offset, outIndices_, outWeights_, E, d);
  } else {
    moe_->encodeSelectTopK8(cb, moe_->routerLogits, onesPerExpertScale_, 0, outIndices_, outWeights_, E, d);
  }
  // Scores the next layer's experts with its own router but this layer's input, since its true
  // input exists only after this layer's experts have run. The scores are therefore an estimate:
  // they choose what to read early, and the next layer still makes its own selection. The last
  // layer has no successor to score.
  if (earlyExpertReads_ && L + 1 < c.numLayers) {
    TensorView next = model_.router(L + 1);
    moe_->encodeRouterLogitsGemma4(cb, next.buffer, next.offset, next.buffer, next.scaleOffset, next.buffer,
                                   next.biasOffset, c.ffnSandwichNorms ? routerInput_ : routedX_,
                                   effectiveScaleBuffers_[static_cast<size_t>(L + 1)], 0, nextLayerScores_, E, d,
                                   routerBits_);
  }
}

// Leaves the shared expert's output in h1Buf_, ready for encodeRoutedTail. It depends only on
// inputs made by encodeLayerDense, so it can run while missing experts are still being read.
void RealForwardRunner::encodeShared(CommandBuffer& cb, int64_t L) {
  const ArchConfig& c = cfg_;
  const uint32_t d = static_cast<uint32_t>(c.hiddenSize);
  const LayerSharedExpertProjections& sp = sharedExpertProjections_[static_cast<size_t>(L)];
  shared_->encode(cb, c.ffnSandwichNorms ? denseX_ : routedX_, 0, sp.gate, sp.up, sp.down, h1Buf_, 0, denseScratchGate_,
                  0, denseScratchUp_, 0, denseScratchAct_, 0);
  if (c.ffnSandwichNorms) {
    encodeRMS(cb, h1Buf_, *sp.postF1, h1Buf_);
  } else if (c.sharedExpertGated) {
    const TensorView& g = *sp.scalarGate;
    // A matrix of one row turns routedX_ into a single gate value, and the next pass multiplies
    // h1Buf_ by its sigmoid.
    int8ScalarGate_->encode(cb, g.buffer, g.offset, g.buffer, g.scaleOffset, g.buffer, g.biasOffset, routedX_, 0,
                            sharedScalarGateBuf_, 0, 1, d);
    if (auto* e = cb.makeComputeCommandEncoder()) {
      e->setComputePipelineState(elementwise_->sigmoidScalarMulPSO);
      e->setBuffer(h1Buf_, 0, 0);
      e->setBuffer(sharedScalarGateBuf_, 0, 1);
      e->setValue(d, 2);
      e->dispatchThreads({d, 1, 1}, {threadsPerGroup256(*elementwise_->sigmoidScalarMulPSO), 1, 1});
      e->endEncoding();
    }
  }
}

void RealForwardRunner::encodeRoutedTail(CommandBuffer& cb, int64_t L, const BufferPtr& argBuffer,
                                         const std::vector<BufferPtr>& routedBufs, const MoEExpertOffsets& offsets) {
  const ArchConfig& c = cfg_;
  const uint32_t d = static_cast<uint32_t>(c.hiddenSize), f = static_cast<uint32_t>(c.moeIntermediateSize);
  // Combines the eight expert outputs in moeActs_ using the router weights. Without sandwich norms
  // the sum starts from the shared expert's output, so h2Buf_ holds both parts. With them it
  // starts from zeroResidual_, because fusedTail_ takes the shared output separately; nothing may
  // write to that buffer.
  moe_->encodeRoutedPersistentPhase2Reduce(cb, argBuffer, routedBufs, offsets, moeActs_,
                                           outWeights_, c.ffnSandwichNorms ? zeroResidual_ : h1Buf_, h2Buf_, d, f, 8);
  if (!c.ffnSandwichNorms) {
    encodeResidualAdd(cb, hidden_, h2Buf_);
    return;
  }

  TensorView n3 = model_.postFFN2(L), n4 = model_.postFFN(L);
  if (auto* e = cb.makeComputeCommandEncoder()) {
    const PipelinePtr& p = fusedTail_->pipelineFor(d);
    e->setComputePipelineState(p);
    e->setBuffer(h2Buf_, 0, 0);
    e->setBuffer(h1Buf_, 0, 1);
    e->setBuffer(hidden_, 0, 2);
    e->setBuffer(n3.buffer, n3.offset, 3);
    e->setBuffer(n4.buffer, n4.offset, 4);
    e->setValue(d, 5);
    e->setValue(kEps, 6);
    e->setValue(layerScalars_[static_cast<size_t>(L)], 7);
    uint32_t t = threadsPerGroup256(*p);
    // The thread count equals the group size, so exactly one threadgroup runs and has to cover the
    // whole vector by itself.
    e->dispatchThreads({t, 1, 1}, {t, 1, 1});
    e->endEncoding();
  }
}

// Adds in place, so into is both an operand and the result. Encoding it twice for one layer would
// add the same contribution twice.
void RealForwardRunner::encodeResidualAdd(CommandBuffer& cb, const BufferPtr& into, const BufferPtr& add) {
  require(elementwise_ != nullptr, "residual add without the element-wise kernels");
  const uint32_t d = static_cast<uint32_t>(cfg_.hiddenSize);
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(elementwise_->residualAddPSO);
  e->setBuffer(into, 0, 0);
  e->setBuffer(add, 0, 1);
  e->setValue(d, 2);
  e->dispatchThreads({d, 1, 1}, {threadsPerGroup256(*elementwise_->residualAddPSO), 1, 1});
  e->endEncoding();
}

// Runs linear attention for one token in five passes: joint input projection, convolution,
// query/key normalisation, delta update and gated output norm, followed by the output projection
// into oOut_. Each pass reads what the one before it wrote. The convolution tail and the recurrent
// state belong to the layer and outlive the step, so these passes cannot be repeated for the same
// token.
void RealForwardRunner::encodeLinearAttentionDecode(CommandBuffer& cb, int64_t L) {
  require(gdn_ && gdnState_ && gdnState_->isLinear(L), "linear attention without its state");
  const LinearAttentionConfig& la = cfg_.linearAttention;
  const uint32_t H = static_cast<uint32_t>(cfg_.hiddenSize), qkvDim = static_cast<uint32_t>(la.qkvDim()),
                 valueDim = static_cast<uint32_t>(la.valueDim()), Hv = static_cast<uint32_t>(la.numVHeads),
                 Hk = static_cast<uint32_t>(la.numKHeads), dk = static_cast<uint32_t>(la.keyHeadDim),
                 dv = static_cast<uint32_t>(la.valueHeadDim), kernel = static_cast<uint32_t>(la.convKernelSize);
  // Every tensor is looked up before anything is encoded, so a missing one records nothing.
  TensorView qkv = model_.linearInProjQKV(L), z = model_.linearInProjZ(L), a = model_.linearInProjA(L),
             b = model_.linearInProjB(L), out = model_.linearOutProj(L), conv = model_.linearConv1d(L),
             aLog = model_.linearALog(L), dtBias = model_.linearDtBias(L), norm = model_.linearNorm(L);
  const BufferPtr& tail = gdnState_->convTailBuffer(L);
  const BufferPtr& state = gdnState_->stateBuffer(L);
  auto threads = [](const PipelinePtr& p) { return threadsPerGroup256(*p); };

  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->inProjSpecializedPSO ? gdn_->inProjSpecializedPSO : gdn_->inProjPSO);
    int index = 0;
    // Each tensor takes three binding slots, so the four of them fill 0 to 11 and normed_ follows
    // at 12. The order in this list is part of the kernel's interface.
    for (const TensorView* v : {&qkv, &z, &a, &b}) {
      e->setBuffer(v->buffer, v->offset, index++);
      e->setBuffer(v->buffer, v->scaleOffset, index++);
      e->setBuffer(v->buffer, v->biasOffset, index++);
    }
    e->setBuffer(normed_, 0, 12);
    e->setBuffer(gdnQKVRaw_, 0, 13);
    e->setBuffer(gdnZ_, 0, 14);
    e->setBuffer(gdnA_, 0, 15);
    e->setBuffer(gdnB_, 0, 16);
    e->setValue(qkvDim, 17);
    e->setValue(valueDim, 18);
    e->setValue(Hv, 19);
    e->setValue(H, 20);
    // The number of output rows divided by eight, rounded up so that a last partial group still
    // runs. For dimensions of 6144 and 2048 with 32 value heads that is 8256 rows, or 1032 groups.
    e->dispatchThreadgroups({(qkvDim + valueDim + 2 * Hv + 7) / 8, 1, 1}, {256, 1, 1});
    e->endEncoding();
  }
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->convDecodePSO);
    e->setBuffer(tail, 0, 0);
    e->setBuffer(gdnQKVRaw_, 0, 1);
    e->setBuffer(conv.buffer, conv.offset, 2);
    e->setBuffer(gdnConvOut_, 0, 3);
    e->setValue(qkvDim, 4);
    e->setValue(kernel, 5);
    e->dispatchThreads({qkvDim, 1, 1}, {threads(gdn_->convDecodePSO), 1, 1});
    e->endEncoding();
  }
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->qkNormPSO);
    e->setBuffer(gdnConvOut_, 0, 0);
    e->setValue(Hk, 1);
    e->setValue(dk, 2);
    e->setValue(qkvDim, 3);
    // One group for each query head and each key head; the value part of gdnConvOut_ is not
    // counted.
    e->dispatchThreadgroups({2 * Hk, 1, 1}, {128, 1, 1});
    e->endEncoding();
  }
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->deltaDecodePSO);
    e->setBuffer(gdnConvOut_, 0, 0);
    e->setBuffer(gdnA_, 0, 1);
    e->setBuffer(gdnB_, 0, 2);
    e->setBuffer(aLog.buffer, aLog.offset, 3);
    e->setBuffer(dtBias.buffer, dtBias.offset, 4);
    e->setBuffer(state, 0, 5);
    e->setBuffer(gdnY_, 0, 6);
    gdn_->setHeadDims(*e, 7);
    // One column of groups per value head, with four threads each along the value dimension: a
    // value head of 64 needs 16 groups.
    e->dispatchThreadgroups({Hv, dv / 4, 1}, {32, 4, 1});
    e->endEncoding();
  }
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(gdn_->gatedNormPSO);
    e->setBuffer(gdnY_, 0, 0);
    e->setBuffer(gdnZ_, 0, 1);
    e->setBuffer(norm.buffer, norm.offset, 2);
    e->setBuffer(gdnOut_, 0, 3);
    e->setValue(Hv, 4);
    e->setValue(dv, 5);
    e->dispatchThreadgroups({Hv, 1, 1}, {128, 1, 1});
    e->endEncoding();
  }
  encodeInt4(cb, out, gdnOut_, oOut_, H, valueDim);
}

// Full attention whose output is scaled element by element by a learned gate before the output
// projection. Like the ungated path it reads normed_, writes this position's cache rows and ends
// in oOut_.
void RealForwardRunner::encodeGatedFullAttentionDecode(CommandBuffer& cb, int64_t L, int64_t position,
                                                      uint32_t seqLen) {
  require(elementwise_ && rope_ && qPackedScratch_ && attnGateScratch_, "gated attention without its kernels");
  require(seqLen > 0, "attention over no positions");
  const ArchConfig& c = cfg_;
  const uint32_t H = static_cast<uint32_t>(c.hiddenSize), Hq = static_cast<uint32_t>(c.numHeads),
                 Hkv = static_cast<uint32_t>(c.numFullKVHeads), D = static_cast<uint32_t>(c.fullHeadDim);
  const uint32_t qDim = Hq * D, kvDim = Hkv * D;
  const double rotary = c.partialRotaryFactor * static_cast<double>(D);
  require(std::isfinite(rotary) && rotary >= 0 && rotary <= D, "rotary dimensions outside the head");
  // The cast cuts off any fraction. With a factor of 0.25 and a head of 256, R is 64, which the
  // kernel handles as 32 pairs; an odd R would leave one element without a partner, so it is
  // refused.
  const uint32_t R = static_cast<uint32_t>(rotary);
  require(R % 2 == 0, "odd rotary dimension count");
  KVSlot k = kv_->kSlot(L, position), v = kv_->vSlot(L, position);
  TensorView q = model_.qProj(L), kp = model_.kProj(L), vp = model_.vProj(L), o = model_.oProj(L),
             qn = model_.qNorm(L), kn = model_.kNorm(L);
  fusedQKVGEMV_->encode(cb, q.buffer, q.offset, q.buffer, q.scaleOffset, q.buffer, q.biasOffset, kp.buffer, kp.offset,
                        kp.buffer, kp.scaleOffset, kp.buffer, kp.biasOffset, vp.buffer, vp.offset, vp.buffer,
                        vp.scaleOffset, vp.buffer, vp.biasOffset, normed_, qPackedScratch_, 0, k.buffer, k.offset,
                        v.buffer, v.offset, 2 * qDim, kvDim, H);
  // Separates the double-width projection into the query, which goes on to the norm and the
  // rotation, and the gate, which waits untouched in attnGateScratch_ until attention is done.
  elementwise_->encodeSplitQGate(cb, qPackedScratch_, 0, qScratch_, 0, attnGateScratch_, 0, Hq, D, 1);
  const PipelinePtr& perHead = rms_->perHeadPipeline(D);
  // Normalises each head in place, with the same buffer bound as input and output. It must run
  // before the rotation, as the calls below do.
  auto headNorm = [&](const BufferPtr& x, int64_t offset, const TensorView& w, uint32_t heads) {
    auto* e = cb.makeComputeCommandEncoder();
    if (!e) return;
    e->setComputePipelineState(perHead);
    e->setBuffer(x, static_cast<uint64_t>(offset), 0);
    e->setBuffer(w.buffer, w.offset, 1);
    e->setBuffer(x, static_cast<uint64_t>(offset), 2);
    e->setValue(D, 3);
    e->setValue(kEps, 4);
    uint32_t t = threadsPerGroup256(*perHead);
    e->dispatchThreadgroups({heads, 1, 1}, {t, 1, 1});
    e->endEncoding();
  };
  headNorm(qScratch_, 0, qn, Hq);
  headNorm(k.buffer, k.offset, kn, Hkv);
  const float theta = static_cast<float>(c.fullRopeTheta);
  auto rotate = [&](const BufferPtr& x, int64_t offset, uint32_t heads) {
    // Without rotated dimensions the dispatch and its group width would both be zero, so nothing
    // is encoded.
    if (R == 0) return;
    auto* e = cb.makeComputeCommandEncoder();
    if (!e) return;
    e->setComputePipelineState(rope_->neoxSubdim);
    e->setBuffer(x, static_cast<uint64_t>(offset), 0);
    e->setValue(static_cast<uint32_t>(position), 1);
    e->setValue(D, 2);
    e->setValue(heads, 3);
    e->setValue(theta, 4);
    e->setValue(R, 5);
    e->dispatchThreads({R / 2, heads, 1}, {std::min(threadsPerGroup256(*rope_->neoxSubdim), R / 2), 1, 1});
    e->endEncoding();
  };
  rotate(qScratch_, 0, Hq);
  rotate(k.buffer, k.offset, Hkv);
  attention_->encodeFull(cb, qScratch_, 0, k.buffer, 0, v.buffer, 0, attnOut_, 0, D, Hq, Hkv, seqLen,
                         static_cast<float>(c.attentionScale), true);
  // The gate must be applied here, while the values are still split by head; after the output
  // projection its elements would no longer line up.
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(elementwise_->sigmoidGateMulPSO);
    e->setBuffer(attnOut_, 0, 0);
    e->setBuffer(attnGateScratch_, 0, 1);
    e->setValue(qDim, 2);
    e->dispatchThreads({qDim, 1, 1}, {threadsPerGroup256(*elementwise_->sigmoidGateMulPSO), 1, 1});
    e->endEncoding();
  }
  encodeInt4(cb, o, attnOut_, oOut_, H, qDim);
}

// Carries out the whole step and waits for it, so results can be read on return. The checks come
// before any work: an unclean prefill, an earlier failed step, a wrong position or an unknown
// token throws with the caches unchanged. A null logits pointer selects the greedy head.
void RealForwardRunner::step(int32_t token, int64_t position, const BufferPtr* logits) {
  prefillChunkState_.requireClean("produce");
  requireNoFailedStep("produce");
  if (kv_->position() != position)
    throw PrefillError::prefillCursorMismatch("produce cursor " + std::to_string(kv_->position()) + " != position " +
                                              std::to_string(position));
  if (position >= maxContext_)
    throw PrefillError::prefillCursorMismatch("produce position " + std::to_string(position) + " exceeds maxContext " +
                                              std::to_string(maxContext_));
  if (token < 0 || token >= cfg_.vocabSize)
    throw ModelError::indexCorrupt("token " + std::to_string(token) + " outside the vocabulary");
  const ArchConfig& c = cfg_;
  const uint32_t d = static_cast<uint32_t>(c.hiddenSize), f = static_cast<uint32_t>(c.moeIntermediateSize);
  auto toBuffers = [](const std::vector<TensorView>& views) {
    std::vector<BufferPtr> out;
    for (const TensorView& v : views) {
      if (v.offset == 0) {
        out.push_back(v.buffer);
      } else {
        // A slot inside a larger buffer: wrap its bytes without copying, keeping the owner alive.
        BufferPtr owner = v.buffer;
        out.push_back(Buffer::wrap(static_cast<uint8_t*>(owner->contents()) + v.offset, owner->length() - v.offset,
                                   [owner](void*, size_t) {}));
      }
    }
    return out;
  };

  // Once a delta-net layer's work is committed its state has moved on by this token: a failure
  // from there on leaves the runner unusable until reset() (key and value rows alone would simply
  // be written again by a second try).
  struct MarkFailedStep {
    std::optional<int64_t>& failed;
    int64_t position;
    bool stateMoved = false, finished = false;
    ~MarkFailedStep() {
      if (stateMoved && !finished) failed = position;
    }
  } failedStep{failedStepPosition_, position};
  if (earlyExpertReads_) earlyExpertReads_->beginForward();
  CommandBufferPtr embed = ctx_.queue().makeCommandBuffer();
  encodeEmbedding(*embed, token);
  commitAndWait(embed);

  // Holds the previous layer's routed work, which is not waited for when it is committed. The CPU
  // can thus encode the next layer's attention while the device is still busy.
  std::optional<PendingRoutedCommand> pending;
  for (int64_t L = 0; L < c.numLayers; ++L) {
    const uint64_t t0 = nowNanos();
    CommandBufferPtr dense = ctx_.queue().makeCommandBuffer();
    encodeLayerDense(*dense, L, position);
    dense->commit();
    // Set right after the commit, and never cleared again within the step: from here on even a
    // failure in a later, non-recurrent layer has to mark the runner as unusable.
    failedStep.stateMoved = failedStep.stateMoved || c.layerIsLinear(L);
    const uint64_t t1 = nowNanos();
    // The wait cannot be avoided, because the expert ids must reach the CPU before any weights can
    // be fetched.
    dense->waitUntilCompleted();
    const uint64_t t2 = nowNanos();
    // The queue runs in commit order: the previous layer's routed work has finished too.
    if (pending) finishPendingRoutedCommand(*pending, false, totalCb2Nanos_);
    pending.reset();
    checkCommandBufferError(*dense);
    // Subtracts the time spent waiting, so this total covers the CPU's work on the dense part and
    // not the device's run time.
    totalCb1Nanos_ += (nowNanos() - t0) - (t2 - t1);

    const auto* idx = outIndices_->at<uint32_t>(0);
    std::vector<int64_t> experts;
    // Clamps each id into the valid range before it is used for a lookup: with 64 experts, an id
    // of 70 becomes 63.
    for (int i = 0; i < 8; ++i) experts.push_back(std::min<int64_t>(idx[i], c.numExperts - 1));
    const MoEExpertOffsets offsets = model_.routedExpertOffsets(L);
    std::vector<int64_t> nextChosen;
    std::shared_ptr<PreadExpertStreamer> nextStreamer;
    if (earlyExpertReads_ && L + 1 < c.numLayers) {
      nextStreamer = model_.routedExpertStreamer(L + 1);
      // The next layer's scores must be read in this iteration, since the next dense command
      // buffer overwrites them. Experts already resident are left out, and there are at most as
      // many choices as staging buffers.
      nextChosen = NextLayerExpertPrefetcher::choose(nextLayerScores_->at<float>(0), c.numExperts,
                                                     nextStreamer->residentExperts(),
                                                     static_cast<int64_t>(earlyExpertReads_->stagingCount()));
    }
    std::optional<RoutedExpertFetchPlan> plan = model_.planRoutedExperts(L, experts);
    std::set<int64_t> adopted;
    // Takes over the early reads issued for this layer during the previous one. This has to happen
    // before issue is called for layer L + 1 further down.
    if (plan && earlyExpertReads_) adopted = earlyExpertReads_->adopt(*plan, *model_.routedExpertStreamer(L));
    RoutedPhase1Inputs phase{moe_.get(), offsets, routedX_, moeActs_, d, f, 8};

    // With both cached and missing experts, the cached ones start on the device while the
    // misses are read.
    CommandBufferPtr hit;
    BufferPtr argBuffer;
    std::vector<uint32_t> hitRanks, missRanks;
    if (plan) {
      std::vector<bool> missing(8, false);
      // The misses are ranks among the eight choices, not expert ids. Misses at 2 and 5 leave 0,
      // 1, 3, 4, 6 and 7 as hits.
      for (int64_t m : plan->cachePlan.misses) missing[static_cast<size_t>(m)] = true;
      for (uint32_t r = 0; r < 8; ++r) (missing[r] ? missRanks : hitRanks).push_back(r);
      // Splitting pays only for a mixture. If all eight are cached or all are missing, hit stays
      // null and the full path below handles them together.
      if (!hitRanks.empty() && !missRanks.empty()) {
        // The argument buffer names the slots of all eight experts, including those whose data is
        // still to be read; only the ranks listed as hits are used before the fetch. If it cannot
        // be made, the full path takes over.
        argBuffer = moe_->makeRoutedArgumentBuffer(toBuffers(model_.routedExpertBuffers(*plan)), 8);
        if (argBuffer) {
          writeActiveSlots(hitRanks, moeHitActiveSlots_);
          hit = ctx_.queue().makeCommandBuffer();
          encodeRoutedPhase1Subset(*hit, phase, argBuffer, toBuffers(model_.routedExpertBuffers(*plan)),
                                   moeHitActiveSlots_, hitRanks, static_cast<int64_t>(hitRanks.size()));
        }
      }
    }
    CommandBufferPtr shared = ctx_.queue().makeCommandBuffer();
    encodeShared(*shared, L);
    // Committed before the fetch, so that the device has work during the disk reads.
    shared->commit();
    if (hit) hit->commit();

    // Without a plan it is not known which experts are cached, so all eight count as misses in the
    // total and in the advice.
    const int64_t misses = plan ? static_cast<int64_t>(plan->cachePlan.misses.size()) : 8;
    totalExpertMisses_ += static_cast<uint64_t>(misses);
    // Advice has to come before the fetch; once the reads have been waited for, there is nothing
    // left to gain.
    readAdvice_.adviseLayer(
        position, misses, [&] { return model_.routedExpertAdviceByteEstimate(L, misses); },
        [&] { return plan ? model_.adviseRoutedExperts(*plan) : model_.adviseRoutedExperts(L, experts); });
    uint64_t ioStart = nowNanos();
    std::vector<TensorView> fetched;
    if (!plan) {
      fetched = model_.fetchRoutedExperts(L, experts);
    } else if (earlyExpertReads_ && !adopted.empty()) {
      // Fetched experts are admitted only after every adopted early read has finished.
      fetched = model_.fetchRoutedExperts(*plan, adopted, [this] { earlyExpertReads_->waitForAdopted(); });
    } else {
      fetched = model_.fetchRoutedExperts(*plan);
    }
    std::vector<BufferPtr> routedBufs = toBuffers(fetched);
    // Early reads start only after this layer's own fetch has returned, so they do not compete
    // with reads the step is waiting for. The time to queue them counts as I/O time.
    if (earlyExpertReads_ && nextStreamer && !nextChosen.empty())
      earlyExpertReads_->issue(L + 1, nextChosen, nextStreamer);
    totalIoNanos_ += nowNanos() - ioStart;

    uint64_t encodeStart = nowNanos();
    CommandBufferPtr routed = ctx_.queue().makeCommandBuffer();
    if (hit && argBuffer) {
      // The hits are already on the device, so this command computes just the missing ranks.
      // Together the two fill all eight places in moeActs_ before the tail combines them.
      writeActiveSlots(missRanks, moeMissActiveSlots_);
      encodeRoutedPhase1Subset(*routed, phase, argBuffer, routedBufs, moeMissActiveSlots_, missRanks,
                               static_cast<int64_t>(missRanks.size()));
    } else {
      require(routedBufs.size() == 8, "routed fetch returned the wrong number of experts");
      // This single argument buffer can be rewritten for each layer because the previous layer's
      // routed work finished before this layer's dense wait returned.
      argBuffer = moe_->reusableRoutedArgBuffer;
      moe_->encodeRoutedArgumentBuffer(argBuffer, routedBufs);
      encodeRoutedPhase1Full(*routed, phase, argBuffer, routedBufs);
    }
    encodeRoutedTail(*routed, L, argBuffer, routedBufs, offsets);
    routed->commit();
    pending = PendingRoutedCommand{routed, shared, hit, nowNanos() - encodeStart};
  }
  // The last layer has no following dense command buffer whose wait would cover its routed work,
  // so it is finished here, before the head is encoded.
  if (pending) finishPendingRoutedCommand(*pending, true, totalCb2Nanos_);

  TensorView norm = model_.finalNorm(), w = model_.lmHead();
  const uint32_t V = static_cast<uint32_t>(c.vocabSize);
  const uint64_t headStart = nowNanos();
  CommandBufferPtr head = ctx_.queue().makeCommandBuffer();
  // Either the final norm and projection write full logits, or one fused pass leaves only the
  // winning token in greedyTokenBuf_. Their times go to separate totals.
  if (logits) {
    encodeRMS(*head, hidden_, norm, normed_);
    encodeInt4(*head, w, normed_, *logits, V, d);
  } else {
    fusionHead_->encodeGreedyDecode(*head, hidden_, 0, norm.buffer, norm.offset, w.buffer, w.offset, w.buffer,
                                    w.scaleOffset, w.buffer, w.biasOffset, greedyTokenBuf_, d, V, kEps);
  }
  commitAndWait(head);
  (logits ? totalHeadNanos_ : totalHeadFusedNanos_) += nowNanos() - headStart;
  if (!logits) lastGreedyToken_ = *greedyTokenBuf_->at<uint32_t>(0);
  // Reached only when the head has completed without an error. The cursor moves last, so after an
  // earlier failure it still points at this position, and a model without recurrent layers can run
  // the same step again.
  failedStep.finished = true;
  kv_->advance();
}

} // namespace skerrow
