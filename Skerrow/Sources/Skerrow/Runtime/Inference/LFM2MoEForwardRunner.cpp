/*
 * Runs an LFM2-MoE model one token at a time: embedding, then per layer an operator (short
 * convolution or attention) and a feed-forward (dense or routed experts), then the output head if
 * logits are wanted. produce() drives step(), which must wait for the device at each expert layer,
 * because the CPU picks the experts from device-made scores before their weights can be bound.
 * position_, fedTokens_, the key/value caches and the convolution states advance together. Cache
 * rows are found by position, but convolution state is overwritten in place, so a rewind restores
 * a snapshot of it and replays the tokens after it.
 */
#include "Skerrow/Runtime/Inference/LFM2MoEForwardRunner.h"

#include <algorithm>
#include <cstring>

#include "Compute/Kernels/KernelSupport.h"
#include "Compute/MetalError.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Inference/FlintForwardRunner.h"
#include "Skerrow/Runtime/Inference/FlintRouter.h"
#include "Skerrow/Runtime/Inference/ResidentRowBlocks.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"
#include "Tensor/Dtype.h"

namespace skerrow {

namespace {
bool fits32(int64_t v) { return v >= 0 && v <= int64_t(UINT32_MAX); }
std::string layerName(int64_t layer, const char* suffix) { return "model.layers." + std::to_string(layer) + suffix; }
} // namespace

// Positions 8, 16, ... 1016, then 1024, 1088 and so on. With snapshots taken at these positions, a
// rewind replays at most 7 tokens below 1024 and at most 63 from there on, while long contexts
// keep fewer copies.
bool LFM2MoEForwardRunner::isSnapshotPosition(int64_t p) { return p > 0 && (p < 1024 ? p % 8 == 0 : p % 64 == 0); }

// Shape limits are tested first, so a refused model throws before pipelines and buffers are made.
// Configuration is read from model_, since the parameter has been moved from.
LFM2MoEForwardRunner::LFM2MoEForwardRunner(Model model, MetalContext& context, int64_t maxContext, bool readsExpertsEarly)
    : maxContext_(maxContext), model_(std::move(model)), ctx_(context), cfg_(model_.config()) {
  const ArchConfig& c = cfg_;
  if (c.family != ModelFamily::lfm2moe) throw ModelError::indexCorrupt("LFM2MoEForwardRunner needs an lfm2moe model");
  if (maxContext < 1 || maxContext > c.maxPositionEmbeddings)
    throw ModelError::contextExceedsModel(maxContext, c.maxPositionEmbeddings);
  auto refuse = [](const std::string& why) { throw ModelError::indexCorrupt("LFM2-MoE model " + why); };
  const int64_t L = c.numLayers, Nd = c.numDenseLayers, h = c.hiddenSize, H = c.numHeads, G = c.numKVHeads,
                D = c.headDim, E = c.numExperts, k = c.topKExperts, F = c.moeIntermediateSize, I = c.intermediateSize;
  // routingWeights_ is 16 bytes (eight halves), moeActs_ has room for eight rows of F, and the
  // argument buffer binds eight records, so a ninth expert would have no place.
  if (k > 8) refuse("routes more than 8 experts per token");
  if (L < 1 || Nd < 0 || Nd > L) refuse("has a dense-layer count outside 0...numLayers");
  // Later loops index the mask by layer with no bound check of their own.
  if (int64_t(c.fullAttentionLayerMask.size()) < L) refuse("layer mask is shorter than the layer count");
  // encodeInt4 throws unless the column count is a multiple of 64, and h is the column count of
  // most products here.
  if (c.vocabSize < 1 || h < 64 || h % 64) refuse("hidden size must be a positive multiple of 64");
  bool hasConv = false, hasAttention = false;
  for (int64_t l = 0; l < L; ++l) {
    if (c.fullAttentionLayerMask[size_t(l)] == shortConvLayer) hasConv = true;
    else hasAttention = true;
  }
  if (hasConv && c.linearAttention.convKernelSize < 1) refuse("has short convolutions without a kernel length");
  // G < 1 is tested first so that H % G cannot divide by zero. H must be a multiple of G because
  // attention passes H / G as the query heads per key/value head, D must be even because rotation
  // runs over D / 2 pairs, and H * D is the column count of the output projection, hence the 64.
  if (hasAttention && (G < 1 || H < 1 || H > 32 || D < 2 || D > 512 || D % 2 || H % G || (H * D) % 64))
    refuse("attention heads outside the kernels' limits");
  if (Nd > 0 && (I < 64 || I % 64)) refuse("dense width must be a positive multiple of 64");
  if (L > Nd) {
    if (k < 1 || E < k) refuse("must route at least one of its experts");
    if (F < 64 || F % 64) refuse("expert width must be a positive multiple of 64");
    // The chosen experts of a token must sit in slots at the same time, so a cache with fewer than
    // k slots could not serve one step.
    if (model_.streamingMode().slotCount < k) refuse("expert cache holds fewer slots than top-k");
  }
  // These sizes are narrowed to uint32_t when handed to kernels, or bound values that are.
  // maxContext * G * D is the element count of one layer's key cache.
  for (int64_t v : {h, 3 * h, H * D, G * D, I, F, E, c.vocabSize, 8 * F, maxContext * G * D})
    if (!fits32(v)) refuse("has a size beyond 32 bits");

  // Sized for E rather than k, since the guess for the next layer asks selectExperts for up to
  // prefetchWidth_ entries, which may exceed k.
  routerIndices_.assign(size_t(std::max<int64_t>(E, 0)), 0);
  routerWeights_.assign(size_t(std::max<int64_t>(E, 0)), 0.0f);

  const int64_t qd = H * D, kvd = G * D;
  rms_ = std::make_unique<RMSNorm>(ctx_);
  // Shapes as (rows, columns): {3h, h} and {h, h} are the convolution's input and output
  // projections, {qd, h} the query, {kvd, h} key and value, {h, qd} the attention output, and the
  // last two the dense gate/up and down.
  int4_ = std::make_unique<DequantInt4GEMV>(
      ctx_, std::vector<std::pair<int64_t, int64_t>>{{3 * h, h}, {h, h}, {qd, h}, {kvd, h}, {h, qd}, {I, h}, {h, I}});
  rope_ = std::make_unique<RoPE>(ctx_);
  moe_ = std::make_unique<MoE>(ctx_, true, uint32_t(h), uint32_t(F), uint32_t(E));
  dense_ = std::make_unique<SharedExpertInt4>(ctx_, true);
  elementwise_ = std::make_unique<Elementwise>(ctx_);
  const PrivateModule lfm2{"lfm2"};
  embedQ6_ = ctx_.pipeline("lfm2_embed_lookup_q6", lfm2);
  gemvQ6_ = ctx_.pipeline("lfm2_q6_gemv", lfm2);
  shortConv_ = ctx_.pipeline("lfm2_short_conv_decode", lfm2);
  prefillQMM_ = std::make_unique<PrefillInt4QMM>(ctx_);
  auto tensorQMM = std::make_unique<MPPPrefillInt4QMM>(ctx_);
  // Kept only when it came with a pipeline; otherwise prefillTensorQMM_ stays unset.
  if (tensorQMM->pipeline) prefillTensorQMM_ = std::move(tensorQMM);
  prefillRMS_ = std::make_unique<PrefillRMSNorm>(ctx_);
  prefillHeadNorm_ = std::make_unique<PrefillPerHeadNorm>(ctx_);
  prefillRoPE_ = std::make_unique<PrefillRoPE>(ctx_);
  groupedMoE_ = std::make_unique<PrefillGroupedRoutedMoE>(ctx_, true, false);
  moeReduce_ = std::make_unique<PrefillMoE>(ctx_);
  embedBlock_ = ctx_.pipeline("lfm2_embed_lookup_q6_block", lfm2);
  convBlock_ = ctx_.pipeline("lfm2_short_conv_block", lfm2);
  attentionPrefill_ = ctx_.pipeline("lfm2_attention_prefill", lfm2);
  routerBlock_ = ctx_.pipeline("lfm2_router_f32_block", lfm2);
  siluMul_ = ctx_.pipeline("lfm2_silu_mul", lfm2);

  // Bytes for n half-precision values, so 1024 gives 2048. The minimum of one value keeps a size
  // of zero, such as the dense width of a model with no dense layers, from asking for an empty
  // buffer.
  auto halves = [](int64_t n) { return uint64_t(std::max<int64_t>(n, 1)) * 2; };
  hidden_ = makeBuffer(halves(h), "lfm2.hidden");
  normed_ = makeBuffer(halves(h), "lfm2.normed");
  bcx_ = makeBuffer(halves(3 * h), "lfm2.bcx");
  convOut_ = makeBuffer(halves(h), "lfm2.convOut");
  operatorOut_ = makeBuffer(halves(h), "lfm2.operatorOut");
  query_ = makeBuffer(halves(qd), "lfm2.query");
  attnOut_ = makeBuffer(halves(qd), "lfm2.attnOut");
  ffnOut_ = makeBuffer(halves(h), "lfm2.ffnOut");
  zeroResidual_ = makeBuffer(halves(h), "lfm2.zeroResidual");
  moeActs_ = makeBuffer(halves(8 * F), "lfm2.moeActs");
  // These are entries of the eight-record binding, not slot numbers of the expert cache: the
  // chosen expert at place j is bound at entry j. With k = 4 the list is 0, 1, 2, 3.
  for (int64_t j = 0; j < k; ++j) activeSlotIndices_.push_back(uint32_t(j));
  activeSlots_ = ctx_.device()->makeBuffer(uint64_t(std::max<int64_t>(k, 1)) * 4);
  if (!activeSlots_) throw ModelError::residentBufferWrapFailed();
  if (k > 0) std::memcpy(activeSlots_->contents(), activeSlotIndices_.data(), size_t(k) * 4);
  earlyActiveSlots_ = ctx_.device()->makeBuffer(uint64_t(std::max<int64_t>(k, 1)) * 4);
  if (!earlyActiveSlots_) throw ModelError::residentBufferWrapFailed();
  routingWeights_ = makeBuffer(16, "lfm2.routingWeights");
  denseGate_ = makeBuffer(halves(I), "lfm2.denseGate");
  denseUp_ = makeBuffer(halves(I), "lfm2.denseUp");
  denseAct_ = makeBuffer(halves(I), "lfm2.denseAct");
  stepScores_ = makeBuffer(uint64_t(std::max<int64_t>(E, 1)) * 8, "lfm2.stepScores");

  // A causal convolution of length K needs the K - 1 inputs before the current one, so K = 3 keeps
  // two rows of h halves per layer. K = 1 needs none but still gets one row, so that the buffer
  // exists.
  const int64_t R = std::max<int64_t>(c.linearAttention.convKernelSize - 1, 1);
  for (int64_t l = 0; l < L; ++l) {
    const uint8_t code = c.fullAttentionLayerMask[size_t(l)];
    if (code == shortConvLayer) {
      convState_[l] = makeBuffer(halves(R * h), "lfm2.conv.state.layer" + std::to_string(l));
    } else if (code == fullAttentionLayer) {
      // One row of G * D halves per position, so row p starts at byte p * kvd * 2. With 4096
      // positions, 8 heads and a head size of 64 that is 4 MiB for keys and as much again for
      // values.
      const uint64_t bytes = uint64_t(maxContext) * uint64_t(kvd) * 2;
      BufferPtr kb = ctx_.device()->makeBuffer(bytes), vb = kb ? ctx_.device()->makeBuffer(bytes) : nullptr;
      if (!kb || !vb) throw ModelError::kvAllocationFailed(l, int64_t(bytes));
      kb->setLabel("lfm2.kv.K.layer" + std::to_string(l));
      vb->setLabel("lfm2.kv.V.layer" + std::to_string(l));
      kCache_[l] = kb;
      vCache_[l] = vb;
    }
  }
  resetConvState();
  viewResidentRowBlocks();
  // The expected sizes are E rows of h floats for the gate and E floats for the bias.
  // selectExperts later reads the bias through a raw float pointer with no size check there.
  for (int64_t l = Nd; l < L; ++l) {
    FlintForwardRunner::checkedTensor(model_, layerName(l, ".feed_forward.gate.weight"), uint64_t(E) * uint64_t(h) * 4);
    FlintForwardRunner::checkedTensor(model_, layerName(l, ".feed_forward.expert_bias"), uint64_t(E) * 4);
  }
  // A cache that holds every expert fills up with the first prompt whatever it routes to: read
  // from now on, while the caller gets its prompt ready, rather than inside the prompt layer after
  // layer (a cold 128-token prompt on the 16-layer pack waited 2.2-2.9 s for its reads). Not where
  // the load withheld slots for the prompt's buffers: the prompt then goes in spans, which gave
  // back slots the fill had read into (at the pack's size, 1,023 experts read for 896, and the
  // prompt 1 s slower).
  if (readsExpertsEarly && L > Nd && cacheHoldsEveryExpert()) layerFill_.start(model_, L - Nd);
}

// Throws when the device gives no buffer, so callers use the result without a null check.
BufferPtr LFM2MoEForwardRunner::makeBuffer(uint64_t bytes, const std::string& label) const {
  BufferPtr b = ctx_.device()->makeBuffer(size_t(bytes));
  if (!b) throw ModelError::residentBufferWrapFailed();
  b->setLabel(label);
  return b;
}

void LFM2MoEForwardRunner::setPrefillChunkTokens(int64_t tokens) { prefillChunkTokens_ = std::clamp<int64_t>(tokens, 1, 2048); }

void LFM2MoEForwardRunner::setPrefetchWidth(int64_t width) {
  // At least one expert is guessed and at most all of them. The inner max keeps the upper bound
  // from falling below the lower one in a model without experts, which std::clamp does not allow.
  prefetchWidth_ = std::clamp<int64_t>(width, 1, std::max<int64_t>(cfg_.numExperts, 1));
}

std::vector<int64_t> LFM2MoEForwardRunner::snapshotPositions() const {
  std::vector<int64_t> out;
  for (const auto& [p, bytes] : convSnapshots_) {
    (void)bytes;
    out.push_back(p);
  }
  return out;
}

// All zeros stands for "no earlier tokens". It is the state at position 0, needed at construction,
// on reset and on a rewind that finds no snapshot to start from.
void LFM2MoEForwardRunner::resetConvState() {
  for (auto& [layer, buffer] : convState_) {
    (void)layer;
    std::memset(buffer->contents(), 0, buffer->length());
  }
}

// Joins the layers' states in the map's iteration order with no header, so the bytes make sense
// only to restoreConvState walking the same map. The CPU reads the device's buffers here, so no
// step may be running; step() calls it before encoding anything, after the previous step was
// waited for.
std::vector<uint8_t> LFM2MoEForwardRunner::snapshotConvState() const {
  std::vector<uint8_t> out;
  for (const auto& [layer, buffer] : convState_) {
    (void)layer;
    const auto* p = static_cast<const uint8_t*>(buffer->contents());
    out.insert(out.end(), p, p + buffer->length());
  }
  return out;
}

void LFM2MoEForwardRunner::restoreConvState(const std::vector<uint8_t>& snapshot) {
  size_t at = 0;
  for (auto& [layer, buffer] : convState_) {
    (void)layer;
    const size_t n = std::min(buffer->length(), snapshot.size() - std::min(at, snapshot.size()));
    std::memcpy(buffer->contents(), snapshot.data() + at, n);
    at += buffer->length();
  }
}

// The key/value caches are not cleared: a row is written again by the step that reaches its
// position. The convolution states have no positions and must be zeroed.
void LFM2MoEForwardRunner::reset() {
  position_ = 0;
  fedTokens_.clear();
  pendingReplay_.clear();
  convSnapshots_.clear();
  resetConvState();
}

// Moves back to position q without running the model: the newest snapshot at or before q is
// restored and the tokens between the two are queued. After 30 stepped tokens, q = 21 restores
// snapshot 16, queues tokens 16 to 20 and sets position_ to 16; the next produce() replays those
// five before its own token at 21. Going forward, or back to 0, is refused.
void LFM2MoEForwardRunner::prepareForContinuation(int64_t q) {
  const int64_t c = continuationPosition();
  if (q < 1 || q > c)
    throw PrefillError::prefillCursorMismatch("continuation expected position " + std::to_string(q) + ", current " +
                                              std::to_string(c));
  if (q == c) return;
  int64_t s = 0;
  // upper_bound finds the first snapshot past q, so its predecessor is the newest usable one. With
  // no predecessor s stays 0 and the whole prefix is replayed from a zero state.
  auto it = convSnapshots_.upper_bound(q);
  if (it != convSnapshots_.begin()) s = std::prev(it)->first;
  if (s > 0) restoreConvState(convSnapshots_.at(s));
  else resetConvState();
  // Tokens still queued by an earlier rewind count as part of the sequence, so two rewinds in a
  // row work. The joined copy is needed because pendingReplay_ is overwritten from it below.
  std::vector<int32_t> all(fedTokens_);
  all.insert(all.end(), pendingReplay_.begin(), pendingReplay_.end());
  pendingReplay_.assign(all.begin() + s, all.begin() + q);
  fedTokens_.resize(size_t(s));
  // Snapshots past s may describe tokens that the new continuation replaces. Those still wanted
  // are taken again as steps pass their positions.
  convSnapshots_.erase(convSnapshots_.upper_bound(s), convSnapshots_.end());
  position_ = s;
}

// With no position, returns the layer's whole convolution state; with one, the key row at that
// position. Both are raw half-precision bits. Empty when the layer has no such state or the
// position has not been run.
std::optional<std::vector<uint16_t>> LFM2MoEForwardRunner::debugCacheRow(int64_t layer,
                                                                         std::optional<int64_t> p) const {
  if (!p) {
    auto it = convState_.find(layer);
    if (it == convState_.end()) return std::nullopt;
    const auto* at = it->second->at<uint16_t>(0);
    return std::vector<uint16_t>(at, at + it->second->length() / 2);
  }
  auto it = kCache_.find(layer);
  if (it == kCache_.end() || *p < 0 || *p >= position_) return std::nullopt;
  const int64_t kvd = cfg_.numKVHeads * cfg_.headDim;
  const auto* at = it->second->at<uint16_t>(uint64_t(*p * kvd) * 2);
  return std::vector<uint16_t>(at, at + kvd);
}

CommandBufferPtr LFM2MoEForwardRunner::makeCommandBuffer(const std::string& label) {
  CommandBufferPtr cb = ctx_.queue().makeCommandBuffer();
  if (!cb) throw ModelError::residentBufferWrapFailed();
  cb->setLabel("lfm2 pos=" + std::to_string(position_) + " " + label);
  return cb;
}

void LFM2MoEForwardRunner::commitAndWait(const CommandBufferPtr& cb) {
  cb->commitAndWait();
  checkCommandBufferError(*cb);
}

// A matrix keeps its weights, scales and biases in one buffer, which is why w.buffer is bound
// three times at different offsets. yOffset lets the key and value products land directly in their
// cache row.
void LFM2MoEForwardRunner::encodeInt4(CommandBuffer& cb, const TensorView& w, const BufferPtr& x, const BufferPtr& y,
                                      int64_t yOffset, uint32_t rows, uint32_t cols) {
  if (cols % 64 || w.offset % 2) throw ModelError::indexCorrupt("int4 product needs 64-column groups and an even offset");
  int4_->encode(cb, w.buffer, int64_t(w.offset), w.buffer, int64_t(w.scaleOffset), w.buffer, int64_t(w.biasOffset), x, 0,
                y, yOffset, rows, cols, rowBlocksOf(w));
}

// Looks first among matrices that were loaded as row blocks, then among the copies
// fitDecodeRowBlocks made. Both maps are keyed by the address of the matrix's bytes; null means
// neither has it.
BufferPtr LFM2MoEForwardRunner::rowBlocksOf(const TensorView& w) const {
  if (w.rowBlocks) {
    auto it = residentBlocks_.find(w.data());
    if (it != residentBlocks_.end()) return it->second;
  }
  if (rowBlocks_.empty()) return nullptr;
  auto it = rowBlocks_.find(w.data());
  return it == rowBlocks_.end() ? nullptr : it->second;
}

void LFM2MoEForwardRunner::viewResidentRowBlocks() {
  for (const ResidentMatrix& m : lfm2OneRowMatrices(cfg_)) {
    const TensorView v = tensor(m.name);
    if (!v.rowBlocks) continue;
    // The blocks over the matrix's own bytes, keeping the resident buffer alive.
    residentBlocks_[v.data()] = Buffer::wrap(const_cast<uint8_t*>(v.data()), size_t(v.length + v.scaleLength + v.biasLength),
                                             [keep = v.buffer](void*, size_t) {});
  }
}

// Makes, keeps or drops the row-block copies according to free memory. They are considered only
// when every expert can have a slot, so they do not take memory from an expert cache that is short
// of it. When no room figure is available, memory sets no limit.
void LFM2MoEForwardRunner::fitDecodeRowBlocks() {
  rowBlocksChecked_ = true;
  const ArchConfig& c = cfg_;
  const bool everyExpert = c.numLayers <= c.numDenseLayers ||
                           (model_.streamingMode().slotCount >= c.numExperts && model_.withheldExpertSlotBytes() == 0);
  std::optional<uint64_t> room;
  if (expertCacheRoom) {
    room = expertCacheRoom();
    // Slots not yet filled will still claim their memory, so it is taken off in advance. The min
    // stops the unsigned difference from wrapping: room 100 with 150 unfilled gives 0.
    if (room) *room -= std::min(*room, model_.unfilledExpertSlotBytes());
  }
  if (!rowBlocks_.empty()) {
    if (!everyExpert || (room && *room < expertCacheFloor(*room))) rowBlocks_.clear(), rowBlockBytes_ = 0;
    return;
  }
  if (!everyExpert) return;
  // The matrices not held in row blocks since load get copies while the memory allows.
  std::vector<std::pair<TensorView, ResidentMatrix>> matrices;
  for (const ResidentMatrix& m : lfm2OneRowMatrices(c)) {
    TensorView v = tensor(m.name);
    if (!v.rowBlocks) matrices.push_back({std::move(v), m});
  }
  if (matrices.empty()) return;
  auto matrixOf = [](const TensorView& v, const ResidentMatrix& s) {
    const auto* base = static_cast<const uint8_t*>(v.buffer->contents());
    return kern::affineMatrix(base + v.offset, base + v.scaleOffset, base + v.biasOffset, s.rows, s.cols, 4);
  };
  uint64_t bytes = 0;
  for (const auto& [v, shape] : matrices) bytes += kern::rowBlockBytes(matrixOf(v, shape));
  if (room && *room < bytes + expertCacheMargin(*room)) return;
  // Collected in a local map, so that a copy failing halfway leaves rowBlocks_ empty instead of
  // partly filled.
  std::map<const void*, BufferPtr> copies;
  for (const auto& [v, shape] : matrices) {
    BufferPtr copy = kern::rowBlockCopy(matrixOf(v, shape));
    if (!copy) return;  // this CPU's kernels read no row blocks, or the memory is not there
    copies[v.data()] = std::move(copy);
  }
  rowBlocks_ = std::move(copies);
  rowBlockBytes_ = bytes;
}

void LFM2MoEForwardRunner::encodeRMS(CommandBuffer& cb, const BufferPtr& x, const TensorView& w, const BufferPtr& out) {
  rms_->encodeBF16W(cb, x, 0, w.buffer, int64_t(w.offset), out, 0, uint32_t(cfg_.hiddenSize), eps_);
}

void LFM2MoEForwardRunner::encodeResidualAdd(CommandBuffer& cb, const BufferPtr& hidden, const BufferPtr& addend,
                                             uint32_t count) {
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(elementwise_->residualAddPSO);
  e->setBuffer(hidden, 0, 0);
  e->setBuffer(addend, 0, 1);
  e->setValue(count, 2);
  e->dispatchThreads({count, 1, 1}, {threadsPerGroup256(*elementwise_->residualAddPSO), 1, 1});
  e->endEncoding();
}

// ---- decode step ---------------------------------------------------------------------------------

void LFM2MoEForwardRunner::produce(int32_t token, int64_t position, LogitBuffer& into) {
  // Tokens queued by a rewind run first and give no logits, as their only purpose is to bring the
  // convolution states and cache rows up to date.
  while (!pendingReplay_.empty()) {
    const int32_t replay = pendingReplay_.front();
    pendingReplay_.pop_front();
    step(replay, nullptr, false);
  }
  // Tested after the replay, because until then position_ still names the snapshot's position
  // rather than the one the caller continues from.
  if (position != position_)
    throw PrefillError::prefillCursorMismatch("LFM2 decode expected position " + std::to_string(position_) + ", got " +
                                              std::to_string(position));
  step(token, &into, true);
}

void LFM2MoEForwardRunner::encodeEmbedding(CommandBuffer& cb, const TensorView& t, int32_t token) {
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  const uint32_t h = uint32_t(cfg_.hiddenSize);
  e->setComputePipelineState(embedQ6_);
  e->setBuffer(t.buffer, t.offset, 0);
  e->setBuffer(t.buffer, t.scaleOffset, 1);
  e->setBuffer(t.buffer, t.biasOffset, 2);
  e->setBuffer(hidden_, 0, 3);
  e->setValue(token, 4);
  e->setValue(h, 5);
  e->dispatchThreads({h, 1, 1}, {threadsPerGroup256(*embedQ6_), 1, 1});
  e->endEncoding();
}

// The input projection widens h values to 3 * h, the kernel combines them with the layer's weights
// and carried state, and the output projection maps h back to h. The state is bound in place, so a
// token run twice or left out would spoil it for the tokens that follow.
void LFM2MoEForwardRunner::encodeShortConv(CommandBuffer& cb, int64_t l) {
  const uint32_t h = uint32_t(cfg_.hiddenSize);
  TensorView in = tensor(layerName(l, ".conv.in_proj.weight")), w = tensor(layerName(l, ".conv.conv.weight")),
             out = tensor(layerName(l, ".conv.out_proj.weight"));
  encodeInt4(cb, in, normed_, bcx_, 0, 3 * h, h);
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(shortConv_);
    e->setBuffer(bcx_, 0, 0);
    e->setBuffer(w.buffer, w.offset, 1);
    e->setBuffer(convState_.at(l), 0, 2);
    e->setBuffer(convOut_, 0, 3);
    e->setValue(h, 4);
    e->setValue(uint32_t(cfg_.linearAttention.convKernelSize), 5);
    e->dispatchThreads({h, 1, 1}, {threadsPerGroup256(*shortConv_), 1, 1});
    e->endEncoding();
  }
  encodeInt4(cb, out, convOut_, operatorOut_, 0, h, h);
}

void LFM2MoEForwardRunner::encodeAttention(CommandBuffer& cb, int64_t l) {
  const ArchConfig& c = cfg_;
  auto kIt = kCache_.find(l), vIt = vCache_.find(l);
  if (kIt == kCache_.end() || vIt == vCache_.end())
    throw ModelError::indexCorrupt("layer " + std::to_string(l) + " has no KV cache");
  const BufferPtr &kc = kIt->second, &vc = vIt->second;
  const uint32_t h = uint32_t(c.hiddenSize), H = uint32_t(c.numHeads), G = uint32_t(c.numKVHeads),
                 D = uint32_t(c.headDim), qd = H * D, kvd = G * D;
  // r is the byte offset of this token's cache row: position 10 with 8 key/value heads of size 64
  // gives 10 * 512 * 2 = 10240.
  const int64_t p = position_, r = p * int64_t(kvd) * 2;
  const std::string a = "model.layers." + std::to_string(l) + ".self_attn.";
  TensorView q = tensor(a + "q_proj.weight"), k = tensor(a + "k_proj.weight"), v = tensor(a + "v_proj.weight"),
             o = tensor(a + "out_proj.weight"), qn = tensor(a + "q_layernorm.weight"), kn = tensor(a + "k_layernorm.weight");
  encodeInt4(cb, q, normed_, query_, 0, qd, h);
  // Keys and values are written straight into row p of the caches, and the key row is then
  // normalised and rotated there. Cached keys are therefore final, and later tokens use them
  // without reworking them.
  encodeInt4(cb, k, normed_, kc, r, kvd, h);
  encodeInt4(cb, v, normed_, vc, r, kvd, h);
  const PipelinePtr& headNorm = rms_->perHeadPipeline(D);
  // Works in place, with the same buffer and offset bound as input and output, and one threadgroup
  // per head.
  auto norm = [&](const BufferPtr& x, int64_t offset, const TensorView& w, uint32_t heads) {
    auto* e = cb.makeComputeCommandEncoder();
    if (!e) return;
    e->setComputePipelineState(headNorm);
    e->setBuffer(x, uint64_t(offset), 0);
    e->setBuffer(w.buffer, w.offset, 1);
    e->setBuffer(x, uint64_t(offset), 2);
    e->setValue(D, 3);
    e->setValue(eps_, 4);
    e->dispatchThreadgroups({heads, 1, 1}, {threadsPerGroup256(*headNorm), 1, 1});
    e->endEncoding();
  };
  norm(query_, 0, qn, H);
  norm(kc, r, kn, G);
  auto rotate = [&](const BufferPtr& x, int64_t offset, uint32_t heads) {
    const PipelinePtr& p0 = rope_->defaultPipeline(D, heads);
    auto* e = cb.makeComputeCommandEncoder();
    if (!e) return;
    e->setComputePipelineState(p0);
    e->setBuffer(x, uint64_t(offset), 0);
    e->setValue(uint32_t(p), 1);
    e->setValue(D, 2);
    e->setValue(heads, 3);
    e->setValue(float(c.fullRopeTheta), 4);
    e->dispatchThreads({D / 2, heads, 1}, {std::min(p0->maxTotalThreadsPerThreadgroup(), D / 2), 1, 1});
    e->endEncoding();
  };
  // Queries and keys are rotated after their norm; values get neither.
  rotate(query_, 0, H);
  rotate(kc, r, G);
  // The prompt's attention kernel for this one row: each head over every key at once, the values
  // a prompt's token at this position gets.
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(attentionPrefill_);
    e->setBuffer(query_, 0, 0);
    e->setBuffer(kc, 0, 1);
    e->setBuffer(vc, 0, 2);
    e->setBuffer(attnOut_, 0, 3);
    e->setValue(G, 4);
    e->setValue(H / G, 5);
    e->setValue(uint32_t(p), 6);
    e->setValue(float(c.attentionScale), 7);
    e->setValue(D, 8);
    // One threadgroup per key/value head, with 32 threads for each query head that shares it: H =
    // 32 and G = 8 give 8 groups of 128. The constructor's limit of 32 heads bounds a group to
    // 1024 threads.
    e->dispatchThreadgroups({G, 1, 1}, {32 * (H / G), 1, 1});
    e->endEncoding();
  }
  encodeInt4(cb, o, attnOut_, operatorOut_, 0, h, qd);
}

// Leaves its result in ffnOut_, as the routed experts do, so step() adds either kind of
// feed-forward to the hidden state in the same way.
void LFM2MoEForwardRunner::encodeDenseFFN(CommandBuffer& cb, int64_t l) {
  const int64_t h = cfg_.hiddenSize, I = cfg_.intermediateSize;
  auto projection = [this](const TensorView& v, int64_t rows, int64_t cols) {
    return SharedExpertProjection{v.buffer, v.buffer, v.buffer, int64_t(v.offset), int64_t(v.scaleOffset),
                                  int64_t(v.biasOffset), uint32_t(rows), uint32_t(cols), rowBlocksOf(v)};
  };
  SharedExpertProjection g = projection(tensor(layerName(l, ".feed_forward.gate_proj.weight")), I, h),
                         u = projection(tensor(layerName(l, ".feed_forward.up_proj.weight")), I, h),
                         d = projection(tensor(layerName(l, ".feed_forward.down_proj.weight")), h, I);
  dense_->encode(cb, normed_, 0, g, u, d, ffnOut_, 0, denseGate_, 0, denseUp_, 0, denseAct_, 0);
}

// The biased top-`count` of layer `layer` for the sigmoid scores `scores`, into routerIndices_ /
// routerWeights_.
void LFM2MoEForwardRunner::selectExperts(const float* scores, int64_t layer, int64_t count) {
  const int64_t E = cfg_.numExperts;
  if (count < 1) return;
  TensorView bias = tensor(layerName(layer, ".feed_forward.expert_bias"));
  // Overwrites the shared routerIndices_ and routerWeights_, so a caller copies what it needs
  // before the next call. The epsilon keeps the division finite when the chosen scores sum to
  // zero.
  FlintRouter::select(scores, reinterpret_cast<const float*>(bias.data()), E, std::min(E, count), routerIndices_.data(),
                      routerWeights_.data(), 1e-6f);
}

// The lower bound for withholding slots: never below k, as a layer must hold its chosen experts
// together.
int64_t LFM2MoEForwardRunner::usableSlotsKept() const {
  return std::max(cfg_.topKExperts, tileExpertCountForSlots(model_.streamingMode().slotCount));
}

// Gives expert slots back when free memory falls under the floor and takes them in again when
// there is clearly room. After a prompt, the slots taken in are also filled at once.
void LFM2MoEForwardRunner::fitExpertCache(bool afterPrompt) {
  // Only between steps and prompts: no read into a slot may be in flight.
  if (!expertCacheRoom || prefetches_.size() > 0 || cfg_.numLayers <= cfg_.numDenseLayers) return;
  const std::optional<uint64_t> room = expertCacheRoom();
  if (!room) return;
  const uint64_t unfilled = model_.unfilledExpertSlotBytes(), slot = model_.expertSlotBytes(),
                 floor = expertCacheFloor(*room), left = *room - std::min(*room, unfilled);
  if (left < floor) {
    // The background fill reads into slots too, so it is paused while their number changes.
    const BackgroundLayerFill::Pause pause(layerFill_);
    model_.withholdExpertSlots(floor - left, usableSlotsKept());
    return;
  }
  const int64_t slots = model_.streamingMode().slotCount, E = cfg_.numExperts;
  // A cache with slots for at least three quarters of the experts may grow down to the floor, a
  // smaller one only to the margin. With 64 experts, 48 slots just qualify (4 * 48 = 3 * 64).
  const uint64_t target = 4 * slots >= 3 * E ? floor : expertCacheMargin(*room);
  // Growing needs two slots beyond the target and then stops one slot short of it, so a small
  // swing in free memory does not at once undo it. With target 1000 and slot 50, 1090 left does
  // nothing, while 1200 left readmits up to 150 bytes' worth.
  if (left < target + 2 * slot || model_.withheldExpertSlotBytes() == 0) return;
  const int64_t X = cfg_.numLayers - cfg_.numDenseLayers;
  std::vector<size_t> emptyBefore(size_t(X), 0);
  const BackgroundLayerFill::Pause pause(layerFill_);
  if (afterPrompt)
    for (int64_t x = 0; x < X; ++x) emptyBefore[size_t(x)] = model_.routedExpertStreamer(x)->emptySlots().size();
  if (model_.readmitExpertSlots(left - target - slot) == 0 || !afterPrompt) return;
  // Read now, after the prompt's own reads, rather than as misses of the first decode steps.
  for (int64_t x = 0; x < X; ++x) {
    // Only slots that the readmission added are filled: 2 empty before and 5 now means 3 experts
    // are read, the most used among those missing. Slots that were empty already are left for
    // routing to fill.
    const std::shared_ptr<PreadExpertStreamer> streamer = model_.routedExpertStreamer(x);
    const size_t empty = streamer->emptySlots().size(), readmitted = empty - std::min(empty, emptyBefore[size_t(x)]);
    const std::vector<int64_t> experts = streamer->mostUsedMissing(int64_t(readmitted));
    if (experts.empty()) continue;
    if (std::optional<RoutedExpertFetchPlan> plan = model_.planRoutedExpertsIfPossible(x, experts, {}, false))
      model_.fetchRoutedExperts(*plan);
  }
}

// Guesses for the next layer fill its empty slots only. Guesses that took the least useful slots
// of a cache holding three quarters of the experts or more (one and two layers ahead) read 1.5
// experts a step against 0.5 routing missed, and their reads held up the misses and took the
// compute threads' time: without them decode at the pack's size went from 55-59 to 60-63 tokens/s
// on three cores and from 104-115 to 124 on fifteen (Benchmarks/README.md).
bool LFM2MoEForwardRunner::guessesNextLayer(int64_t m) const {
  // Dense layers, layers past the end and layers the background fill covers get no guess.
  if (!prefetchesNextLayer || cfg_.numDenseLayers > m || m >= cfg_.numLayers || layerFill_.covers(m - cfg_.numDenseLayers))
    return false;
  return prefetches_.couldStart(model_, m - cfg_.numDenseLayers);
}

// The step's scores are made on the device with the layer's operator output (the prompt's router
// kernel, so the sums are the prompt's): layer l's into the first E floats of stepScores_, and
// when the experts of the next layer are guessed, their scores for the same input into the next E.
LFM2MoEForwardRunner::Routing LFM2MoEForwardRunner::route(int64_t l, bool guessesNext) {
  const int64_t E = cfg_.numExperts, k = cfg_.topKExperts;
  const float* scores = stepScores_->at<float>(0);
  Routing r;
  // The guess comes first and is copied out, because both selections write the same members. This
  // layer's selection must be the last, as its weights are read from routerWeights_ below.
  if (guessesNext) {
    selectExperts(scores + E, l + 1, prefetchWidth_);
    r.next.assign(routerIndices_.begin(), routerIndices_.begin() + std::min(E, prefetchWidth_));
  }
  selectExperts(scores, l, k);
  const int64_t n0 = std::min(E, k);
  r.chosen.assign(routerIndices_.begin(), routerIndices_.begin() + n0);
  auto* w = routingWeights_->at<uint16_t>(0);
  // All eight halves are written, so entries past the chosen ones carry weight 0 and leftovers of
  // an earlier layer cannot count: k = 4 gives four weights and four zeros. The device must be
  // done with the old values, which step() ensures by waiting before it routes.
  for (int64_t j = 0; j < 8; ++j) w[j] = j < n0 ? tensor::floatToHalf(routerWeights_[size_t(j)]) : 0;
  return r;
}

// The gate and up products of the chosen experts that sit in their slots, committed on their own
// so that they run while the others are awaited or read; returns that command buffer (null when
// every chosen expert is in a slot and nothing is being read, or none is) and the binding entries
// it computes in `early`.
CommandBufferPtr LFM2MoEForwardRunner::encodeResidentExpertsEarly(int64_t l, const std::vector<int64_t>& experts,
                                                                  std::vector<uint32_t>& early) {
  const int64_t x = l - cfg_.numDenseLayers;
  early.clear();
  const std::shared_ptr<PreadExpertStreamer> streamer = model_.routedExpertStreamer(x);
  // A layer whose slots hold every expert, none being read: nothing to compute early.
  if (!prefetches_.has(x) && model_.streamingMode().slotCount >= cfg_.numExperts && streamer->withheldSlotCount() == 0 &&
      streamer->emptySlots().empty())
    return nullptr;
  const std::set<int64_t> resident = streamer->residentExperts();
  std::vector<int64_t> ready;
  for (size_t j = 0; j < experts.size(); ++j)
    if (resident.count(experts[j])) early.push_back(uint32_t(j)), ready.push_back(experts[j]);
  // Planned without counting a use (the layer's own plan counts them): every one is a hit, and
  // nothing until that plan may take their slots.
  std::optional<RoutedExpertFetchPlan> plan;
  // Splitting pays only if something is still to come, either a chosen expert not in a slot or a
  // guessed read in progress.
  if (!ready.empty() && (ready.size() < experts.size() || prefetches_.has(x)))
    plan = model_.planRoutedExpertsIfPossible(x, ready, {}, false);
  // A plan with a miss would need a read, so the early part is given up. Clearing `early` makes
  // the caller compute every entry itself.
  if (!plan || !plan->cachePlan.misses.empty()) {
    early.clear();
    return nullptr;
  }
  const std::vector<BufferPtr> records = expertRecordBuffers(model_.routedExpertBuffers(*plan));
  // Entries of the experts still to come point at a ready one; the subset never reads them.
  std::vector<BufferPtr> binding(8);
  // For experts {7, 3, 9} with 7 and 9 ready, `early` is {0, 2} and the eight entries hold the
  // records of 7, 7, 9, 7, 7, 9, 7, 7: expert 3 falls back to the first ready record, and places
  // past the third repeat the list.
  for (size_t j = 0; j < 8; ++j) {
    const size_t at = size_t(std::find(ready.begin(), ready.end(), experts[j % experts.size()]) - ready.begin());
    binding[j] = records[at < records.size() ? at : 0];
  }
  // Has its own argument buffer because the caller rewrites the reusable one while these products
  // may still be running. Reusing it in the next layer is fine, since encodeRoutedExperts waits
  // for the early products before it returns.
  if (!earlyArguments_) earlyArguments_ = moe_->makeRoutedArgumentBuffer(binding, 8);
  else moe_->encodeRoutedArgumentBuffer(earlyArguments_, binding);
  if (!earlyArguments_) throw ModelError::residentBufferWrapFailed();
  CommandBufferPtr cb = makeCommandBuffer("moe.early.layer" + std::to_string(l));
  moe_->encodePhase1Subset(*cb, earlyArguments_, binding, model_.routedExpertOffsets(x), normed_, moeActs_,
                           earlyActiveSlots_, early, uint32_t(cfg_.hiddenSize), uint32_t(cfg_.moeIntermediateSize));
  cb->commit();
  return cb;
}

// Order matters here. The layer is claimed from the background fill, products of experts already
// in slots are started, guessed reads are awaited and settled, and only then is the counting plan
// made, so that it sees what the guesses brought in. Remaining misses are read before anything is
// bound.
void LFM2MoEForwardRunner::encodeRoutedExperts(CommandBuffer& cb, int64_t l, const std::vector<int64_t>& experts) {
  const int64_t x = l - cfg_.numDenseLayers;
  const uint64_t start = monotonicNanos();
  layerFill_.claim(x);
  std::vector<uint32_t> early;
  const CommandBufferPtr earlyProducts = encodeResidentExpertsEarly(l, experts, early);
  if (prefetches_.has(x)) prefetchWaitNanos_ += prefetches_.await(x);
  prefetches_.settle(x, experts);
  std::optional<RoutedExpertFetchPlan> plan = model_.planRoutedExperts(x, experts, {});
  if (!plan) throw ModelError::indexCorrupt("layer " + std::to_string(l) + " cannot hold its chosen experts");
  expertHits_ += uint64_t(plan->cachePlan.hits);
  expertMisses_ += plan->cachePlan.misses.size();
  std::vector<TensorView> views =
      plan->cachePlan.misses.empty() ? model_.routedExpertBuffers(*plan) : model_.fetchRoutedExperts(*plan);
  expertWaitNanos_ += monotonicNanos() - start;
  const std::vector<BufferPtr> binding = eightEntryBinding(expertRecordBuffers(views));
  if (binding.size() != 8) throw ModelError::indexCorrupt("layer " + std::to_string(l) + " has no routed experts");
  moe_->encodeRoutedArgumentBuffer(moe_->reusableRoutedArgBuffer, binding);
  const MoEExpertOffsets offsets = model_.routedExpertOffsets(x);
  const uint32_t h = uint32_t(cfg_.hiddenSize), F = uint32_t(cfg_.moeIntermediateSize);
  // With k = 4 and early entries {0, 2} this leaves {1, 3}. It is empty when every chosen expert
  // was ready but a guessed read was still in progress.
  std::vector<uint32_t> rest;
  for (uint32_t j : activeSlotIndices_)
    if (std::find(early.begin(), early.end(), j) == early.end()) rest.push_back(j);
  // With nothing computed early, `rest` is the full list and one call encodes both phases.
  if (!earlyProducts)
    return moe_->encodeGateUpDownReduce(cb, moe_->reusableRoutedArgBuffer, binding, offsets, normed_, moeActs_,
                                        activeSlots_, rest, routingWeights_, zeroResidual_, ffnOut_, h, F);
  // A failure of the early products is raised here, before the reduction is encoded over what they
  // left in moeActs_.
  earlyProducts->waitUntilCompleted();
  checkCommandBufferError(*earlyProducts);
  moe_->encodePhase1Subset(cb, moe_->reusableRoutedArgBuffer, binding, offsets, normed_, moeActs_, activeSlots_, rest,
                           h, F);
  // The second phase covers all eight entries at once, so it has to follow both parts of the
  // first. The zero weights cancel the entries that only pad the binding.
  moe_->encodeRoutedPersistentPhase2Reduce(cb, moe_->reusableRoutedArgBuffer, binding, offsets, moeActs_,
                                           routingWeights_, zeroResidual_, ffnOut_, h, F, 8);
}

void LFM2MoEForwardRunner::encodeLMHead(CommandBuffer& cb, const TensorView& t, const BufferPtr& logits) {
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  const uint32_t V = uint32_t(cfg_.vocabSize), h = uint32_t(cfg_.hiddenSize);
  e->setComputePipelineState(gemvQ6_);
  e->setBuffer(t.buffer, t.offset, 0);
  e->setBuffer(t.buffer, t.scaleOffset, 1);
  e->setBuffer(t.buffer, t.biasOffset, 2);
  e->setBuffer(normed_, 0, 3);
  e->setBuffer(logits, 0, 4);
  e->setValue(V, 5);
  e->setValue(h, 6);
  // One threadgroup per eight vocabulary rows, rounded up so that a remainder gets its own: 65537
  // rows take 8193 groups.
  e->dispatchThreadgroups({(V + 7) / 8, 1, 1}, {256, 1, 1});
  e->endEncoding();
}

void LFM2MoEForwardRunner::step(int32_t t, Buffer* into, bool emitsLogits) {
  const ArchConfig& c = cfg_;
  const int64_t p = position_;
  // Taken before the token at p is encoded, so the snapshot under p holds the state after tokens 0
  // to p - 1, which is what prepareForContinuation expects.
  if (isSnapshotPosition(p)) convSnapshots_[p] = snapshotConvState();
  if (p % 16 == 0) fitExpertCache();
  // The flag makes the first step check even when a prompt ended between multiples of 16. This
  // follows fitExpertCache because it depends on whether slots are withheld.
  if (p % 16 == 0 || !rowBlocksChecked_) fitDecodeRowBlocks();
  // The position and token are checked before anything is encoded, so a refused token leaves
  // position_, the caches and the convolution states as they were.
  if (p >= maxContext_) throw GeneratorError::contextOverflow(p, 1, maxContext_);
  if (t < 0 || t >= c.vocabSize) throw ModelError::indexCorrupt("token " + std::to_string(t) + " outside the vocabulary");
  // The embedding table also serves as the weights of the output head further down.
  TensorView table = tensor("model.embed_tokens.weight");
  const uint32_t h = uint32_t(c.hiddenSize);
  CommandBufferPtr cb = makeCommandBuffer("embed");
  encodeEmbedding(*cb, table, t);
  for (int64_t l = 0; l < c.numLayers; ++l) {
    encodeRMS(*cb, hidden_, tensor(layerName(l, ".operator_norm.weight")), normed_);
    if (c.fullAttentionLayerMask[size_t(l)] == shortConvLayer) encodeShortConv(*cb, l);
    else encodeAttention(*cb, l);
    encodeResidualAdd(*cb, hidden_, operatorOut_, h);
    encodeRMS(*cb, hidden_, tensor(layerName(l, ".ffn_norm.weight")), normed_);
    if (l < c.numDenseLayers) {
      encodeDenseFFN(*cb, l);
      encodeResidualAdd(*cb, hidden_, ffnOut_, h);
      continue;
    }
    encodeRouter(*cb, l, normed_, stepScores_, 0, 1);
    const bool next = guessesNextLayer(l + 1);
    if (next) encodeRouter(*cb, l + 1, normed_, stepScores_, uint64_t(c.numExperts) * 4, 1);
    // route() reads the scores on the CPU, so the work so far has to finish here. Dense layers
    // have no such stop: with two dense layers, the first command buffer holds the embedding,
    // layers 0 and 1, and layer 2 up to its router.
    commitAndWait(cb);
    const Routing r = route(l, next);
    cb = makeCommandBuffer("moe.layer" + std::to_string(l));
    encodeRoutedExperts(*cb, l, r.chosen);
    // Guesses are read once this layer's own misses are in (the disk gives no more for reading
    // both at once), while this layer's experts and the next layer's operator compute.
    if (!r.next.empty()) prefetches_.start(model_, l + 1 - c.numDenseLayers, r.next);
    encodeResidualAdd(*cb, hidden_, ffnOut_, h);
  }
  if (emitsLogits && into) {
    encodeRMS(*cb, hidden_, tensor("model.embedding_norm.weight"), normed_);
    // An aliasing pointer with an empty owner: it refers to the caller's buffer without sharing
    // ownership, so that buffer must live until the wait below returns.
    encodeLMHead(*cb, table, BufferPtr(BufferPtr(), into));
  }
  commitAndWait(cb);
  // Recorded only once the device has finished without an error. fedTokens_ and position_ grow
  // together, so that fedTokens_[i] is the token at position i, on which rewinds rely.
  fedTokens_.push_back(t);
  position_ += 1;
}

} // namespace skerrow
