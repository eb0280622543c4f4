/*
 * Runs a Flint model one token at a time and owns the caches, scratch buffers and pipelines this
 * takes. Each operator reads normed_ and leaves its result in operatorOut_ or ffnOut_; a residual
 * norm then combines that with hidden_ and writes the next normed_. Dense layers pile up in one
 * command buffer, while an expert layer ends it, because the router scores must be read on the CPU
 * before experts can be chosen. The shared and routed work is then committed without waiting and
 * kept in pendingCommands_ until the next wait. Scratch buffers are reused from layer to layer, so
 * the commit order matters. The position moves only after a whole step has succeeded.
 */
#include "Skerrow/Runtime/Inference/FlintForwardRunner.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Compute/MetalError.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Inference/FlintRouter.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Tensor/Dtype.h"

namespace skerrow {

namespace {
// Query, key and value widths are computed as a head count times this, so the constructor refuses
// a config with another head size.
constexpr int64_t kHeadDim = 128;

// Negative values fail as well, so a size that passes keeps its value in the later casts to
// uint32_t.
bool fits32(int64_t v) { return v >= 0 && v <= int64_t(UINT32_MAX); }

std::string layerName(int64_t layer, const char* suffix) { return "model.layers." + std::to_string(layer) + suffix; }

// The stage of a command buffer label: its last space-separated piece, cut before the first "."
// or digit.
std::string stageOf(const std::optional<std::string>& label) {
  if (!label) return "";
  // "flint pos=12 moe.layer3" gives the piece "moe.layer3" and then "moe", so the layers of one
  // stage add up under one key.
  std::string piece = label->substr(label->find_last_of(' ') == std::string::npos ? 0 : label->find_last_of(' ') + 1);
  size_t cut = piece.find_first_of(".0123456789");
  return cut == std::string::npos ? piece : piece.substr(0, cut);
}
} // namespace

// The end of the range is added with an overflow check, so a huge offset cannot wrap round and
// pass. A missing buffer counts as length 0. With offset 100 and 50 bytes needed, the tensor must
// hold 50 and its buffer 150.
TensorView FlintForwardRunner::checkedTensor(const Model& model, const std::string& name, uint64_t bytes) {
  TensorView v = model.resident(name);
  const uint64_t o = v.offset, n = v.length, B = v.buffer ? v.buffer->length() : 0;
  uint64_t end = 0;
  if (__builtin_add_overflow(o, bytes, &end) || n < bytes || B < end)
    throw ModelError::indexCorrupt(name + " holds " + std::to_string(n) + " bytes at offset " + std::to_string(o) +
                                   " of a " + std::to_string(B) + "-byte buffer; the model needs " +
                                   std::to_string(bytes));
  return v;
}

std::vector<float> FlintForwardRunner::loadRouterBias(const Model& model, int64_t layer, int64_t experts) {
  const std::string name = layerName(layer, ".mlp.gate.expert_bias");
  std::vector<float> bias(static_cast<size_t>(std::max<int64_t>(experts, 0)), 0.0f);
  // A layer without a stored bias gets zeros, which lets route() look up a full-length vector for
  // every expert layer.
  if (!model.residentIndex().entries.count(name)) return bias;
  TensorView v = checkedTensor(model, name, uint64_t(experts) * 2);
  for (int64_t e = 0; e < experts; ++e) {
    uint16_t raw;
    std::memcpy(&raw, v.data() + e * 2, 2);
    // The stored 16 bits are the upper half of a 32-bit float: 0x3F80 becomes 0x3F800000, which is
    // 1.0. Copying through memcpy avoids any demand on the tensor's alignment.
    uint32_t bits = uint32_t(raw) << 16;
    std::memcpy(&bias[size_t(e)], &bits, 4);
  }
  return bias;
}

// Checks the shapes first, then builds pipelines, scratch buffers and caches, and throws at the
// first failure. cfg_ is read from model_ rather than from the moved-from parameter, so model_
// must stay declared before cfg_ in the class.
FlintForwardRunner::FlintForwardRunner(Model model, MetalContext& context, int64_t maxContext,
                                       int64_t slidingRewindMargin)
    : maxContext_(maxContext), model_(std::move(model)), ctx_(context), cfg_(model_.config()) {
  const ArchConfig& c = cfg_;
  if (c.family != ModelFamily::flint) throw ModelError::indexCorrupt("FlintForwardRunner needs a flint model");
  if (c.headDim != kHeadDim) throw ModelError::indexCorrupt("Flint attention kernel expects head dim 128");
  if (c.numKVHeads < 1 || c.numHeads < 1 || c.numHeads % c.numKVHeads != 0)
    throw ModelError::indexCorrupt("Flint query heads (" + std::to_string(c.numHeads) +
                                   ") must be a positive multiple of the key-value heads (" +
                                   std::to_string(c.numKVHeads) + ")");
  if (maxContext < 1 || maxContext > c.maxPositionEmbeddings)
    throw ModelError::contextExceedsModel(maxContext, c.maxPositionEmbeddings);
  // Shapes the kernels take; anything else is refused before a step can run.
  const int64_t D = c.numDenseLayers, N = c.numLayers;
  const bool hasMoE = N > D;
  auto refuse = [](const std::string& why) { throw ModelError::indexCorrupt("Flint model " + why); };
  // D equal to N is allowed: such a model has no expert layers, and the expert checks below are
  // skipped.
  if (N < 1 || D < 0 || D > N) refuse("has a dense-layer count outside 0...numLayers");
  if (int64_t(c.fullAttentionLayerMask.size()) < N) refuse("layer mask is shorter than the layer count");
  if (c.numHeads / c.numKVHeads > 32) refuse("has more than 32 query heads per key-value head");
  if (c.vocabSize < 1) refuse("has no vocabulary");
  // The hidden size is the column count of most int4 products, and encodeInt4 refuses columns that
  // are not whole groups of 64. The feed-forward widths are columns of the down projections, hence
  // the same rule.
  if (c.hiddenSize < 64 || c.hiddenSize % 64) refuse("hidden size must be a positive multiple of 64");
  if (D > 0 && (c.intermediateSize < 64 || c.intermediateSize % 64)) refuse("dense width must be a multiple of 64");
  if (hasMoE) {
    // Eight is the fixed size of the expert binding and of the routing weight list; fewer experts
    // are padded up to it.
    if (c.topKExperts < 1 || c.topKExperts > 8) refuse("must route 1...8 experts per token");
    if (c.numExperts < c.topKExperts) refuse("has fewer experts than it routes");
    if (c.moeIntermediateSize < 64 || c.moeIntermediateSize % 64 || c.sharedExpertIntermediateSize < 64 ||
        c.sharedExpertIntermediateSize % 64)
      refuse("expert widths must be positive multiples of 64");
    // All experts chosen for one token are bound together, so the cache must be able to hold them
    // at the same time.
    if (model_.streamingMode().slotCount < c.topKExperts) refuse("expert cache holds fewer slots than top-k");
  }
  // encodeAttention subtracts the window to find the first visible key; a window of 0 would leave
  // a sliding layer no key to attend to.
  for (int64_t L = 0; L < N; ++L)
    if (c.fullAttentionLayerMask[size_t(L)] != fullAttentionLayer && c.slidingWindow < 1)
      refuse("has sliding-window layers but no window");
  // These sizes are later cast to uint32_t for the kernels. The product with 8 is the length of
  // the routed activation buffer.
  for (int64_t v : {c.hiddenSize, c.intermediateSize, c.moeIntermediateSize, c.sharedExpertIntermediateSize,
                    c.numHeads * kHeadDim, c.vocabSize, c.numExperts, c.slidingWindow, maxContext,
                    c.moeIntermediateSize * 8, c.vocabSize})
    if (!fits32(v)) refuse("has a size beyond 32 bits");
  queriesPerKV_ = c.numHeads / c.numKVHeads;

  const int64_t H = c.hiddenSize, qDim = c.numHeads * kHeadDim, kvDim = c.numKVHeads * kHeadDim;
  rms_ = std::make_unique<RMSNorm>(ctx_);
  int4_ = std::make_unique<DequantInt4GEMV>(
      ctx_, std::vector<std::pair<int64_t, int64_t>>{{qDim, H}, {kvDim, H}, {H, qDim}, {c.intermediateSize, H},
                                                     {H, c.intermediateSize}, {c.sharedExpertIntermediateSize, H},
                                                     {H, c.sharedExpertIntermediateSize}});
  moe_ = std::make_unique<MoE>(ctx_, true, uint32_t(H), uint32_t(c.moeIntermediateSize), uint32_t(c.numExperts));
  dense_ = std::make_unique<SharedExpertInt4>(ctx_, true);
  const PrivateModule flint{"flint"};
  embedQ8_ = ctx_.pipeline("flint_embed_lookup_q8", flint);
  attention_ = std::make_unique<FlintDecodeAttention>(ctx_, c.numHeads);
  fusedQKV_ = std::make_unique<FusedQKVGEMV>(ctx_);
  qkNormRope_ = ctx_.pipeline("flint_qk_norm_rope", flint);
  residualNorm_ = ctx_.pipeline("flint_residual_rmsnorm", flint);
  routerGemv_ = ctx_.pipeline("flint_router_gemv_bf16", flint);
  clampInf_ = ctx_.pipeline("flint_clamp_inf_f16", flint);
  prefillQMM_ = std::make_unique<PrefillInt4QMM>(ctx_);
  // The tensor variant is kept only when its pipeline exists; otherwise prefillTensorQMM_ stays
  // null.
  auto tensorQMM = std::make_unique<MPPPrefillInt4QMM>(ctx_);
  if (tensorQMM->pipeline) prefillTensorQMM_ = std::move(tensorQMM);
  prefillRMS_ = std::make_unique<PrefillRMSNorm>(ctx_);
  groupedMoE_ = std::make_unique<PrefillGroupedRoutedMoE>(ctx_, true, true);
  moeReduce_ = std::make_unique<PrefillMoE>(ctx_);
  embedBlock_ = ctx_.pipeline("flint_embed_lookup_q8_block", flint);
  qkNormRopeBlock_ = ctx_.pipeline("flint_qk_norm_rope_block", flint);
  routerGemvBlock_ = ctx_.pipeline("flint_router_gemv_bf16_block", flint);
  siluMul_ = ctx_.pipeline("flint_silu_mul", flint);
  residualNormBlock_ = ctx_.pipeline("flint_residual_rmsnorm_block", flint);
  attentionPrefill_ = ctx_.pipeline("flint_attention_prefill", flint);

  // Two bytes per element and at least one element, so an unused width of 0 still gives a buffer
  // that can be allocated.
  auto halves = [](int64_t n) { return uint64_t(std::max<int64_t>(n, 1)) * 2; };
  const int64_t E = c.numExperts, K = c.topKExperts, F = c.moeIntermediateSize;
  hidden_ = makeBuffer(halves(H), "flint.hidden");
  normed_ = makeBuffer(halves(H), "flint.normed");
  query_ = makeBuffer(halves(qDim), "flint.query");
  attnOut_ = makeBuffer(halves(qDim), "flint.attnOut");
  operatorOut_ = makeBuffer(halves(H), "flint.operatorOut");
  ffnOut_ = makeBuffer(halves(H), "flint.ffnOut");
  sharedOut_ = makeBuffer(halves(H), "flint.sharedOut");
  moeActs_ = makeBuffer(halves(8 * F), "flint.moeActs");
  // Eight 16-bit weights; route() rewrites all eight for each expert layer.
  routingWeights_ = makeBuffer(16, "flint.routingWeights");
  routerScoresBuffer_ = makeBuffer(uint64_t(std::max<int64_t>(E, 1)) * 4, "flint.routerScores");
  prefetchScoresBuffer_ = makeBuffer(uint64_t(std::max<int64_t>(E, 1)) * 4, "flint.prefetchScores");
  // Each token uses ranks 0 to K − 1, so the list is written once and stays: K = 3 gives 0, 1, 2.
  // The buffer and the vector must hold the same ranks, since both go to the phase-1 encoder.
  for (int64_t j = 0; j < K; ++j) activeSlotIndices_.push_back(uint32_t(j));
  activeSlotsBuffer_ = makeBuffer(uint64_t(std::max<int64_t>(K, 1)) * 4, "flint.activeSlots");
  if (K > 0) std::memcpy(activeSlotsBuffer_->contents(), activeSlotIndices_.data(), size_t(K) * 4);
  // Dense layers and the shared expert run through the same encodeDenseFFN scratch, so the wider
  // of the two sets the size.
  const int64_t scratch = std::max(c.intermediateSize, c.sharedExpertIntermediateSize);
  scratchGate_ = makeBuffer(halves(scratch), "flint.scratchGate");
  scratchUp_ = makeBuffer(halves(scratch), "flint.scratchUp");
  scratchAct_ = makeBuffer(halves(scratch), "flint.scratchAct");
  // Sized for all experts rather than top-k, because a prediction may ask for up to prefetchWidth_
  // entries.
  routerIndices_.assign(size_t(std::max<int64_t>(E, 0)), 0);
  routerWeights_.assign(size_t(std::max<int64_t>(E, 0)), 0.0f);

  // A ring is used only when it is shorter than the whole context; 0 means plain rows indexed by
  // position. Window 4096 with margin 512 gives 4608 rows in a context of 32768, but 0 in a
  // context of 4096.
  const int64_t m = std::max<int64_t>(slidingRewindMargin, 0), ring = c.slidingWindow + m;
  slidingRingCapacity_ = c.slidingWindow > 0 && ring < maxContext ? ring : 0;

  for (int64_t L = 0; L < N; ++L) {
    // Full-attention layers need a row for each position of the context, while sliding layers can
    // make do with the ring.
    const int64_t rows = isSliding(L) && slidingRingCapacity_ ? slidingRingCapacity_ : maxContext;
    const uint64_t bytes = uint64_t(rows) * uint64_t(kvDim) * 2;
    BufferPtr k = ctx_.device()->makeBuffer(bytes), v = k ? ctx_.device()->makeBuffer(bytes) : nullptr;
    if (!k || !v) throw ModelError::kvAllocationFailed(L, int64_t(bytes));
    k->setLabel("flint.kv.K.layer" + std::to_string(L));
    v->setLabel("flint.kv.V.layer" + std::to_string(L));
    kCache_.push_back(std::move(k));
    vCache_.push_back(std::move(v));
  }
  // Router weights are 16-bit, E rows of H. Their extent is checked once here, and encodeRouter
  // then takes them by name without a size.
  for (int64_t L = D; L < N; ++L) {
    checkedTensor(model_, layerName(L, ".mlp.gate.weight"), uint64_t(E) * uint64_t(H) * 2);
    routerBias_[L] = loadRouterBias(model_, L, E);
  }
}

// Committed work may still be using the caches and scratch buffers, so it is waited for before the
// members go away. Its errors are not examined here.
FlintForwardRunner::~FlintForwardRunner() {
  for (const CommandBufferPtr& cb : pendingCommands_) cb->waitUntilCompleted();
}

// Throws instead of returning null, so the buffers made here can be bound later without a check.
BufferPtr FlintForwardRunner::makeBuffer(uint64_t bytes, const std::string& label) const {
  BufferPtr b = ctx_.device()->makeBuffer(size_t(bytes));
  if (!b) throw ModelError::residentBufferWrapFailed();
  b->setLabel(label);
  return b;
}

// Going back by the margin still leaves a full window of older rows in the ring: 4608 − 4096 =
// 512. Without a ring no row is overwritten by a later position, so there is no limit.
int64_t FlintForwardRunner::maxRewindDistance() const {
  return slidingRingCapacity_ ? slidingRingCapacity_ - cfg_.slidingWindow : std::numeric_limits<int64_t>::max();
}

void FlintForwardRunner::setPrefillChunkTokens(int64_t tokens) { prefillChunkTokens_ = std::clamp<int64_t>(tokens, 1, 2048); }

void FlintForwardRunner::setPrefetchWidth(int64_t width) {
  prefetchWidth_ = std::clamp<int64_t>(width, 1, std::max<int64_t>(cfg_.numExperts, 1));
}

// Cached rows are left as they are; later steps write over them, and keyCacheRow refuses positions
// at or past the current one.
void FlintForwardRunner::reset() {
  position_ = 0;
  highWaterPosition_ = 0;
}

void FlintForwardRunner::prepareForContinuation(int64_t e) {
  // The distance counts from the high-water mark, not from the current position, because rows
  // written before an earlier rewind have already replaced older ones in the ring. With a mark of
  // 5000 and a limit of 512, 4488 is accepted and 4487 refused, even if the position is now 4600.
  if (e < 0 || e > position_ || highWaterPosition_ - e > maxRewindDistance())
    throw PrefillError::prefillCursorMismatch("continuation expected position " + std::to_string(e) + ", current " +
                                              std::to_string(position_) + ", highWater " +
                                              std::to_string(highWaterPosition_));
  position_ = e;
}

std::optional<std::vector<uint16_t>> FlintForwardRunner::keyCacheRow(int64_t layer, int64_t p) const {
  if (layer < 0 || layer >= int64_t(kCache_.size()) || p < 0 || p >= position_) return std::nullopt;
  const int64_t ring = ringFor(layer);
  // The ring holds the last `ring` positions below the high-water mark. With 4608 rows and a mark
  // of 5000, positions below 392 are gone, and position 4700 sits in row 92.
  if (ring && p < highWaterPosition_ - ring) return std::nullopt;
  const int64_t row = ring ? p % ring : p, kvDim = cfg_.numKVHeads * kHeadDim;
  const uint16_t* at = kCache_[size_t(layer)]->at<uint16_t>(uint64_t(row * kvDim) * 2);
  return std::vector<uint16_t>(at, at + kvDim);
}

// After the last layer the final norm takes the place of the next layer's input norm, so normed_
// is then ready for the output projection.
std::string FlintForwardRunner::nextNormName(int64_t L) const {
  return L + 1 < cfg_.numLayers ? layerName(L + 1, ".input_layernorm.weight") : "model.norm.weight";
}

// ---- decode step ---------------------------------------------------------------------------------

void FlintForwardRunner::produce(int32_t token, int64_t position, LogitBuffer& into) {
  // Cache rows are derived from position_, so a caller out of step is refused before anything is
  // encoded or changed.
  if (position != position_)
    throw PrefillError::prefillCursorMismatch("Flint decode expected position " + std::to_string(position_) + ", got " +
                                              std::to_string(position));
  const uint64_t start = monotonicNanos();
  step(token, &into, true);
  profile_.tokens += 1;
  profile_.totalNanos += monotonicNanos() - start;
}

CommandBufferPtr FlintForwardRunner::makeCommandBuffer(const std::string& stage) {
  CommandBufferPtr cb = ctx_.queue().makeCommandBuffer();
  if (!cb) throw ModelError::residentBufferWrapFailed();
  // stageOf reads the last word of this label, so the stage must not contain a space and its name
  // must come before any dot or digit.
  cb->setLabel("flint pos=" + std::to_string(position_) + " " + stage);
  return cb;
}

// The times are meaningful only once the buffer has completed. A negative difference is raised to
// 0, since converting it to an unsigned integer would be undefined.
void FlintForwardRunner::recordGPU(const CommandBuffer& cb) {
  const double seconds = std::max(cb.gpuEndTime() - cb.gpuStartTime(), 0.0);
  const uint64_t nanos = uint64_t(seconds * 1e9);
  profile_.gpuBusyNanos += nanos;
  profile_.gpuByStage[stageOf(cb.label())] += nanos;
}

// Time is recorded before the error check, so a failed buffer still counts. If the check throws,
// the pending buffers stay listed for the next step or the destructor to wait for. On normal
// return no committed work is outstanding, which route() and encodeRoutedExperts rely on when they
// write shared buffers.
void FlintForwardRunner::commitAndWait(const CommandBufferPtr& cb) {
  const uint64_t start = monotonicNanos();
  cb->commitAndWait();
  profile_.gpuWaitNanos += monotonicNanos() - start;
  recordGPU(*cb);
  checkCommandBufferError(*cb);
  drainPendingCommands();
}

// Every pending buffer is waited for; the first failure among them is reported once, so a
// failed step does not poison every later one.
void FlintForwardRunner::drainPendingCommands() {
  std::vector<CommandBufferPtr> pending;
  // The list is emptied before any check can throw, which is what keeps an error from being
  // reported again.
  pending.swap(pendingCommands_);
  for (const CommandBufferPtr& cb : pending) {
    cb->waitUntilCompleted();
    recordGPU(*cb);
  }
  for (const CommandBufferPtr& cb : pending) checkCommandBufferError(*cb);
}

// Each entry is a buffer and its number of 16-bit values; the kernel gets no other buffer, so it
// works in place.
void FlintForwardRunner::encodeClamp(CommandBuffer& cb, const std::vector<std::pair<BufferPtr, uint32_t>>& entries) {
  for (const auto& [buffer, count] : entries) {
    auto* e = cb.makeComputeCommandEncoder();
    if (!e) return;
    e->setComputePipelineState(clampInf_);
    e->setBuffer(buffer, 0, 0);
    e->setValue(count, 1);
    e->dispatchThreads({std::max<uint32_t>(count, 1), 1, 1}, {threadsPerGroup256(*clampInf_), 1, 1});
    e->endEncoding();
  }
}

void FlintForwardRunner::encodeInt4(CommandBuffer& cb, const DequantInt4GEMV& wrapper, const TensorView& w,
                                    const BufferPtr& x, const BufferPtr& y, uint32_t rows, uint32_t cols) {
  // Weights, scales and biases sit in one buffer at separate offsets. `cols` is the length of x
  // and `rows` the length of y.
  if (cols % 64 || w.offset % 2) throw ModelError::indexCorrupt("int4 product needs 64-column groups and an even offset");
  wrapper.encode(cb, w.buffer, int64_t(w.offset), w.buffer, int64_t(w.scaleOffset), w.buffer, int64_t(w.biasOffset), x,
                 0, y, 0, rows, cols);
}

// Fills hidden_, one thread per element. The token is used as a row index, so step() checks it
// against the vocabulary first.
void FlintForwardRunner::encodeEmbedding(CommandBuffer& cb, int32_t token) {
  TensorView t = tensor("model.embed_tokens.weight");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  const uint32_t H = uint32_t(cfg_.hiddenSize);
  e->setComputePipelineState(embedQ8_);
  e->setBuffer(t.buffer, t.offset, 0);
  e->setBuffer(t.buffer, t.scaleOffset, 1);
  e->setBuffer(t.buffer, t.biasOffset, 2);
  e->setBuffer(hidden_, 0, 3);
  e->setValue(token, 4);
  e->setValue(H, 5);
  e->dispatchThreads({H, 1, 1}, {threadsPerGroup256(*embedQ8_), 1, 1});
  e->endEncoding();
}

// A root mean square needs the whole vector, so a single threadgroup handles all of it. `delta` is
// the result of the operator just encoded, and `weight` belongs to the operator that reads normed_
// next.
void FlintForwardRunner::encodeResidualNorm(CommandBuffer& cb, const BufferPtr& delta, const std::string& weight) {
  TensorView w = tensor(weight);
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(residualNorm_);
  e->setBuffer(hidden_, 0, 0);
  e->setBuffer(delta, 0, 1);
  e->setBuffer(w.buffer, w.offset, 2);
  e->setBuffer(normed_, 0, 3);
  e->setValue(uint32_t(cfg_.hiddenSize), 4);
  e->setValue(eps_, 5);
  e->dispatchThreadgroups({1, 1, 1}, {256, 1, 1});
  e->endEncoding();
}

// Projects normed_ into query_ and straight into this position's cache rows, then normalises and
// rotates, attends and projects back into operatorOut_. The order matters because attention reads
// the row written here as its newest key.
void FlintForwardRunner::encodeAttention(CommandBuffer& cb, int64_t L) {
  const ArchConfig& c = cfg_;
  // The position p is used for rotation and the window, the row only for storage: with a ring of
  // 4608, position 5000 goes to row 392.
  const int64_t p = position_, ring = ringFor(L), row = ring ? p % ring : p;
  const uint32_t qDim = uint32_t(c.numHeads * kHeadDim), kvDim = uint32_t(c.numKVHeads * kHeadDim),
                 H = uint32_t(c.hiddenSize);
  const uint64_t rowOffset = uint64_t(row) * kvDim * 2;
  const std::string a = "model.layers." + std::to_string(L) + ".self_attn.";
  TensorView q = tensor(a + "q_proj.weight"), k = tensor(a + "k_proj.weight"), v = tensor(a + "v_proj.weight"),
             qn = tensor(a + "q_norm.weight"), kn = tensor(a + "k_norm.weight"), sinks = tensor(a + "softmax_offset"),
             o = tensor(a + "o_proj.weight");
  const BufferPtr& kc = kCache_[size_t(L)];
  const BufferPtr& vc = vCache_[size_t(L)];
  fusedQKV_->encode(cb, q.buffer, int64_t(q.offset), q.buffer, int64_t(q.scaleOffset), q.buffer, int64_t(q.biasOffset),
                    k.buffer, int64_t(k.offset), k.buffer, int64_t(k.scaleOffset), k.buffer, int64_t(k.biasOffset),
                    v.buffer, int64_t(v.offset), v.buffer, int64_t(v.scaleOffset), v.buffer, int64_t(v.biasOffset),
                    normed_, query_, 0, kc, int64_t(rowOffset), vc, int64_t(rowOffset), qDim, kvDim, H);
  // The query and the new key row are changed in place, so the cache holds keys that are already
  // rotated and a later token need not rotate them again. The value row is not bound here and
  // stays as projected.
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(qkNormRope_);
    e->setBuffer(query_, 0, 0);
    e->setBuffer(kc, rowOffset, 1);
    e->setBuffer(qn.buffer, qn.offset, 2);
    e->setBuffer(kn.buffer, kn.offset, 3);
    e->setValue(uint32_t(c.numHeads), 4);
    e->setValue(uint32_t(p), 5);
    e->setValue(float(c.ropeTheta), 6);
    e->setValue(uint32_t(isSliding(L) ? 1 : 0), 7);
    e->setValue(eps_, 8);
    // One threadgroup for each query head and each key-value head.
    e->dispatchThreadgroups({uint32_t(c.numHeads + c.numKVHeads), 1, 1}, {64, 1, 1});
    e->endEncoding();
  }
  // The current token counts as a key. At p = 4999 with a window of 4096 there are 5000 keys and
  // the first visible one is 904. Both are positions, so the ring size is passed along for finding
  // rows.
  const int64_t keys = p + 1, first = isSliding(L) ? std::max<int64_t>(0, keys - c.slidingWindow) : 0;
  attention_->encode(cb, query_, 0, kc, vc, sinks.buffer, int64_t(sinks.offset), attnOut_, 0, c.numKVHeads, keys, first,
                     float(c.attentionScale), ring);
  encodeInt4(cb, *int4_, o, attnOut_, operatorOut_, H, qDim);
}

// Serves the dense layers and the shared expert, which differ in width, tensor prefix and
// destination. Gate and up are both computed from normed_ and combined in scratchAct_ before the
// down projection reads it.
void FlintForwardRunner::encodeDenseFFN(CommandBuffer& cb, int64_t width, const std::string& prefix,
                                        const BufferPtr& destination) {
  const uint32_t W = uint32_t(width), H = uint32_t(cfg_.hiddenSize);
  TensorView g = tensor(prefix + ".gate_proj.weight"), u = tensor(prefix + ".up_proj.weight"),
             d = tensor(prefix + ".down_proj.weight");
  encodeInt4(cb, dense_->int4, g, normed_, scratchGate_, W, H);
  encodeInt4(cb, dense_->int4, u, normed_, scratchUp_, W, H);
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(dense_->geluMulPSO);
    e->setBuffer(scratchGate_, 0, 0);
    e->setBuffer(scratchUp_, 0, 1);
    e->setBuffer(scratchAct_, 0, 2);
    e->setValue(W, 3);
    e->dispatchThreads({W, 1, 1}, {threadsPerGroup256(*dense_->geluMulPSO), 1, 1});
    e->endEncoding();
  }
  encodeInt4(cb, dense_->int4, d, scratchAct_, destination, H, W);
}

// Scores this layer's experts and, when prediction is on and another expert layer follows, scores
// that layer's router on the same input. The result says whether the prediction scores were asked
// for and must be handed to route().
bool FlintForwardRunner::encodeRouter(CommandBuffer& cb, int64_t L) {
  const ArchConfig& c = cfg_;
  const bool speculate = prefetchesNextLayer_ && L + 1 < c.numLayers && L + 1 >= c.numDenseLayers;
  TensorView w = tensor(layerName(L, ".mlp.gate.weight"));
  std::optional<TensorView> next;
  if (speculate) next = tensor(layerName(L + 1, ".mlp.gate.weight"));
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return speculate;
  const uint32_t E = uint32_t(c.numExperts);
  e->setComputePipelineState(routerGemv_);
  e->setBuffer(normed_, 0, 1);
  e->setValue(E, 3);
  e->setValue(uint32_t(c.hiddenSize), 4);
  e->setBuffer(w.buffer, w.offset, 0);
  e->setBuffer(routerScoresBuffer_, 0, 2);
  // Each threadgroup covers eight experts, rounded up: 128 experts take 16 groups and 130 take 17.
  e->dispatchThreadgroups({(E + 7) / 8, 1, 1}, {256, 1, 1});
  // The input and both sizes stay bound in this encoder, so only the weights and the output
  // change.
  if (next) {
    e->setBuffer(next->buffer, next->offset, 0);
    e->setBuffer(prefetchScoresBuffer_, 0, 2);
    e->dispatchThreadgroups({(E + 7) / 8, 1, 1}, {256, 1, 1});
  }
  e->endEncoding();
  return speculate;
}

// Reads the score buffers on the CPU, so the command buffer that encoded the router must have
// completed. Returns the chosen experts in rank order and leaves the prediction for the next layer
// in speculated_.
std::vector<int64_t> FlintForwardRunner::route(int64_t L, bool didSpeculate) {
  const int64_t E = cfg_.numExperts, K = cfg_.topKExperts;
  std::vector<int64_t> prediction;
  // The prediction is copied out first, because the selection for this layer reuses the same index
  // and weight arrays.
  if (didSpeculate) {
    const int64_t width = std::min(E, prefetchWidth_);
    FlintRouter::select(prefetchScoresBuffer_->at<float>(0), routerBias_.at(L + 1).data(), E, width,
                        routerIndices_.data(), routerWeights_.data(), 1e-20f);
    prediction.assign(routerIndices_.begin(), routerIndices_.begin() + width);
  }
  const int64_t k = std::min(E, K);
  FlintRouter::select(routerScoresBuffer_->at<float>(0), routerBias_.at(L).data(), E, k, routerIndices_.data(),
                      routerWeights_.data(), 1e-20f);
  std::vector<int64_t> chosen(routerIndices_.begin(), routerIndices_.begin() + k);
  // speculated_ still holds what the previous layer predicted for this one. Predicting 3, 7, 9, 12
  // when 7, 12, 20 are chosen adds 2 to the correct count and K to the total.
  if (!speculated_.empty()) {
    // The intersection needs sorted input, so copies are sorted; `chosen` must keep its order, as
    // weight j belongs to its expert j.
    std::vector<int64_t> a(speculated_), b(chosen);
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    std::sort(b.begin(), b.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    std::vector<int64_t> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    profile_.speculatedCorrect += both.size();
    profile_.speculatedTotal += uint64_t(K);
  }
  speculated_ = std::move(prediction);
  auto* w = routingWeights_->at<uint16_t>(0);
  // The reduce step is given eight weights, so unused ranks get 0: with k = 3, entries 3 to 7 are
  // zero.
  for (int64_t j = 0; j < 8; ++j) w[j] = j < k ? tensor::floatToHalf(routerWeights_[size_t(j)]) : 0;
  return chosen;
}

void FlintForwardRunner::startPrefetch(int64_t M, const std::vector<int64_t>& experts) {
  // A dense layer, a layer past the end or an empty prediction starts nothing, so the caller need
  // not test for the last layer.
  if (experts.empty() || M >= cfg_.numLayers || M < cfg_.numDenseLayers) return;
  // Expert storage counts from the first expert layer: with 3 dense layers, layer 5 is number 2.
  prefetches_.start(model_, M - cfg_.numDenseLayers, experts);
}

void FlintForwardRunner::encodeRoutedExperts(CommandBuffer& cb, int64_t L, const std::vector<int64_t>& experts) {
  const ArchConfig& c = cfg_;
  const int64_t l = L - c.numDenseLayers;
  const uint64_t t0 = monotonicNanos();
  // A background read for this layer is awaited and settled with the real choice before the cache
  // is planned. The wait also falls inside expertIONanos, so the two times overlap and should not
  // be added.
  if (prefetches_.has(l)) profile_.prefetchWaitNanos += prefetches_.await(l);
  prefetches_.settle(l, experts);
  std::optional<RoutedExpertFetchPlan> plan = model_.planRoutedExperts(l, experts, {});
  if (!plan) throw ModelError::indexCorrupt("layer " + std::to_string(L) + " cannot hold its chosen experts");
  profile_.expertHits += uint64_t(plan->cachePlan.hits);
  profile_.expertMisses += plan->cachePlan.misses.size();
  std::vector<TensorView> views;
  // With no misses the plan needs no read, and only the buffers already held are looked up.
  if (!plan->cachePlan.misses.empty()) {
    profile_.missFetches += 1;
    views = model_.fetchRoutedExperts(*plan);
  } else {
    views = model_.routedExpertBuffers(*plan);
  }
  profile_.expertIONanos += monotonicNanos() - t0;
  const std::vector<BufferPtr> binding = eightEntryBinding(expertRecordBuffers(views));
  if (binding.size() != 8) throw ModelError::indexCorrupt("layer " + std::to_string(L) + " has no routed experts");
  // One argument buffer serves all layers. It can be rewritten here because step() has waited for
  // the previous layer's routed command before routing this one.
  moe_->encodeRoutedArgumentBuffer(moe_->reusableRoutedArgBuffer, binding);
  const MoEExpertOffsets offsets = model_.routedExpertOffsets(l);
  const uint32_t H = uint32_t(c.hiddenSize), F = uint32_t(c.moeIntermediateSize), K = uint32_t(c.topKExperts);
  std::vector<uint32_t> slots(activeSlotIndices_.begin(), activeSlotIndices_.end());
  moe_->encodePhase1Subset(cb, moe_->reusableRoutedArgBuffer, binding, offsets, normed_, moeActs_, activeSlotsBuffer_,
                           slots, H, F);
  // Covers just the part phase 1 filled: 4 experts of width 1024 give 4096 values. The zero
  // weights take care of the remaining ranks.
  encodeClamp(cb, {{moeActs_, F * K}});
  // Reads sharedOut_ as well, so the shared expert's command must have been committed earlier.
  moe_->encodeRoutedPersistentPhase2Reduce(cb, moe_->reusableRoutedArgBuffer, binding, offsets, moeActs_,
                                           routingWeights_, sharedOut_, ffnOut_, H, F, 8);
}

void FlintForwardRunner::step(int32_t token, Buffer* into, bool emitsLogits) {
  const ArchConfig& c = cfg_;
  if (position_ >= maxContext_) throw GeneratorError::contextOverflow(position_, 1, maxContext_);
  if (token < 0 || token >= c.vocabSize)
    throw ModelError::indexCorrupt("token " + std::to_string(token) + " outside the vocabulary");
  // Commands left by a step that threw are waited for here, before their buffers are used again;
  // an error among them surfaces now.
  drainPendingCommands();
  // A prediction left by an interrupted step would otherwise be scored against the wrong layer.
  speculated_.clear();
  const int64_t D = c.numDenseLayers, N = c.numLayers;

  CommandBufferPtr cb = makeCommandBuffer("embed");
  encodeEmbedding(*cb, token);
  TensorView n0 = tensor(layerName(0, ".input_layernorm.weight"));
  // The first layer has no earlier operator to add, so its input gets a plain norm instead of the
  // residual one.
  rms_->encodeBF16W(*cb, hidden_, 0, n0.buffer, int64_t(n0.offset), normed_, 0, uint32_t(c.hiddenSize), eps_);
  for (int64_t L = 0; L < N; ++L) {
    encodeAttention(*cb, L);
    encodeResidualNorm(*cb, operatorOut_, layerName(L, ".post_attention_layernorm.weight"));
    if (L < D) {
      encodeDenseFFN(*cb, c.intermediateSize, "model.layers." + std::to_string(L) + ".mlp", ffnOut_);
      encodeResidualNorm(*cb, ffnOut_, nextNormName(L));
      continue;
    }
    const bool speculate = encodeRouter(*cb, L);
    // Ends everything encoded since the last split and waits, since the CPU needs the router
    // scores. This also finishes the previous layer's shared and routed work.
    commitAndWait(cb);
    const uint64_t routeStart = monotonicNanos();
    std::vector<int64_t> chosen = route(L, speculate);
    profile_.routerNanos += monotonicNanos() - routeStart;
    // route() has just put the prediction for layer L + 1 in speculated_. Starting the read now
    // lets it overlap with this layer's remaining work.
    startPrefetch(L + 1, speculated_);

    CommandBufferPtr shared = makeCommandBuffer("shared.layer" + std::to_string(L));
    encodeDenseFFN(*shared, c.sharedExpertIntermediateSize, "model.layers." + std::to_string(L) + ".mlp.shared_expert",
                   sharedOut_);
    encodeClamp(*shared, {{sharedOut_, uint32_t(c.hiddenSize)}});
    // Committed before the experts are fetched, so the device can work while the CPU waits for
    // storage. It must also precede the routed command, which reads sharedOut_ and then overwrites
    // normed_, the shared expert's input.
    shared->commit();
    pendingCommands_.push_back(shared);

    CommandBufferPtr routed = makeCommandBuffer("moe.layer" + std::to_string(L));
    encodeRoutedExperts(*routed, L, chosen);
    encodeResidualNorm(*routed, ffnOut_, nextNormName(L));
    routed->commit();
    pendingCommands_.push_back(routed);
    // Opens the buffer for the next layer; after the last layer it carries the output projection,
    // or nothing when no logits are wanted.
    cb = makeCommandBuffer("layer" + std::to_string(L + 1));
  }
  if (emitsLogits && into) {
    // This pointer shares no ownership, so the caller must keep the logits alive; the wait below
    // ends their use before returning.
    BufferPtr logits(BufferPtr(), into);
    encodeInt4(*cb, *int4_, tensor("lm_head.weight"), normed_, logits, uint32_t(c.vocabSize), uint32_t(c.hiddenSize));
  }
  commitAndWait(cb);
  // Reached only when all the step's commands succeeded. After a failure the position is
  // unchanged, so the same token can be run again and writes the same cache rows.
  position_ += 1;
  highWaterPosition_ = std::max(highWaterPosition_, position_);
}

} // namespace skerrow
