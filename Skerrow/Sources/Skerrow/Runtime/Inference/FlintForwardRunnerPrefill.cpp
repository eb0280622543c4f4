// The Flint runner's chunked prefill: a chunk of up to 2048 tokens (as many as the memory left
// holds buffers for) goes through every layer in one pass; each expert layer waits once for its router scores, routes every token on the CPU and
// streams the chosen experts through the slot cache in tiles.
#include "Skerrow/Runtime/Inference/FlintForwardRunner.h"

#include <algorithm>
#include <cstring>

#include "Compute/BlitCommandEncoder.h"
#include "Compute/MetalError.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Prefill/PrefillError.h"

namespace skerrow {

namespace {
constexpr int64_t kHeadDim = 128;
std::string layerName(int64_t layer, const char* suffix) { return "model.layers." + std::to_string(layer) + suffix; }
} // namespace

// Runs only from the runner's current position: a start elsewhere, or an empty token list, throws
// before anything changes. Both routes below leave position_ just past the last token and the last
// token's logits in into.
PrefillResult FlintForwardRunner::prefillChunked(std::span<const int32_t> tokens, int64_t startPosition,
                                                 PrefillOutputMode, const PrefillRuntimeConfig&, LogitBuffer& into,
                                                 const std::function<void(int64_t)>& onProgress) {
  if (startPosition != position_ || tokens.empty())
    throw PrefillError::prefillCursorMismatch("Flint prefill expected position " + std::to_string(position_) +
                                              ", got " + std::to_string(startPosition));
  const int64_t n = int64_t(tokens.size());
  auto report = [&](int64_t done) {
    if (onProgress) onProgress(done);
  };
  // Short prompts go through step one token at a time. Only the final call passes true, so the
  // logits are asked for once, at the end.
  if (n < batchedPrefillMinimumTokens_) {
    for (int64_t i = 0; i < n; ++i) {
      step(tokens[size_t(i)], &into, i + 1 == n);
      report(i + 1);
    }
    return {position_, PrefillSeed::logitsWritten()};
  }
  int64_t c = sizePrefillChunk(prefillChunkRequest(), memoryHeadroom ? memoryHeadroom() : std::nullopt);
  // Attention reads keys from the ring after the whole chunk has been copied in, so the first
  // token's window must survive those writes. With a ring of 6 rows and a window of 4 the chunk is
  // at most 2: writing positions 6 and 7 replaces 0 and 1, and the token at 6 still finds 3 to 5.
  if (slidingRingCapacity_ != 0) c = std::min(c, slidingRingCapacity_ - cfg_.slidingWindow);
  // The loop below advances by c, so a size of zero or less would keep it from ending.
  c = std::max<int64_t>(c, 1);
  lastPrefillChunkTokens_ = c;
  // Frees the chunk buffers on return and also when a chunk throws, so their memory is held only
  // while a prefill runs.
  struct DropBuffers {
    std::optional<PrefillBuffers>& buffers;
    ~DropBuffers() { buffers.reset(); }
  } drop{prefillBuffers_};
  // With 5000 tokens and c of 2048 the chunks start at 0, 2048 and 4096, the last holding 904
  // tokens. Only that one meets s + c >= n and produces logits.
  for (int64_t s = 0; s < n; s += c) {
    const int64_t e = std::min(n, s + c);
    std::vector<int32_t> chunk(tokens.begin() + s, tokens.begin() + e);
    // The chunk counts its progress from zero, so s is added to report tokens done in the whole
    // call.
    prefillChunk(chunk, &into, s + c >= n, [&](int64_t done) { report(s + done); });
    report(e);
  }
  return {position_, PrefillSeed::logitsWritten()};
}

// Sizes every buffer of a chunk of `count` tokens and hands each to `make` (which allocates it, or
// only counts its bytes).
template <class Make>
FlintForwardRunner::PrefillBuffers FlintForwardRunner::layoutPrefillBuffers(int64_t count, Make&& make) const {
  const ArchConfig& c = cfg_;
  // F is the wider of the dense block and the shared expert, because both run through the same
  // gate, up and act buffers.
  const uint64_t C = uint64_t(count), H = uint64_t(c.hiddenSize), Hq = uint64_t(c.numHeads * kHeadDim),
                 Hkv = uint64_t(c.numKVHeads * kHeadDim),
                 F = uint64_t(std::max(c.intermediateSize, c.sharedExpertIntermediateSize)),
                 E = uint64_t(c.numExperts), K = uint64_t(c.topKExperts), I = uint64_t(c.moeIntermediateSize);
  // Sizes at least one element, so a configuration with a zero dimension never asks for an empty
  // buffer.
  auto buf = [&](uint64_t elements, uint64_t size, const char* name) {
    return make(std::max<uint64_t>(1, elements) * size, name);
  };
  PrefillBuffers b;
  b.capacity = count;
  b.tokens = buf(C, 4, "tokens");
  b.hidden = buf(C * H, 2, "hidden");
  b.normed = buf(C * H, 2, "normed");
  b.query = buf(C * Hq, 2, "query");
  b.key = buf(C * Hkv, 2, "key");
  b.value = buf(C * Hkv, 2, "value");
  b.attn = buf(C * Hq, 2, "attn");
  b.projected = buf(C * H, 2, "projected");
  b.shared = buf(C * H, 2, "shared");
  b.routed = buf(C * H, 2, "routed");
  b.gate = buf(C * F, 2, "gate");
  b.up = buf(C * F, 2, "up");
  b.act = buf(C * F, 2, "act");
  // Four bytes each, because prefillRoutes reads the scores on the CPU as float; the activations
  // take two bytes an element.
  b.scores = buf(C * E, 4, "scores");
  b.weights = buf(C * K, 2, "weights");
  // One hidden-size row for each token and chosen expert: 4 tokens with 2 experts each need 8
  // rows. The reduce step later folds them into one row a token.
  b.partials = buf(C * K * H, 2, "partials");
  // The experts' inner activations are scratch for the tiles, so their row count comes from
  // streamedTileScratchRows, not straight from C * K.
  const uint64_t tileRows = streamedTileScratchRows(C * K);
  b.gateUpAct = buf(I * 3 * tileRows, 2, "gateUpAct");
  b.down = buf(H * tileRows, 2, "down");
  return b;
}

// Keeps the present buffers when they are large enough, so a shorter final chunk reuses those of
// the chunks before it. A larger request replaces the whole set and carries no contents over.
FlintForwardRunner::PrefillBuffers& FlintForwardRunner::prefillBuffersFor(int64_t count) {
  if (prefillBuffers_ && prefillBuffers_->capacity >= count) return *prefillBuffers_;
  prefillBuffers_ = layoutPrefillBuffers(count, [&](uint64_t bytes, const char* name) {
    return makeBuffer(bytes, std::string("flint.prefill.") + name);
  });
  return *prefillBuffers_;
}

// Describes the cost of a chunk as a function of its token count, for sizePrefillChunk to weigh
// against the memory headroom. prefillChunkTokens_ goes along with it.
PrefillChunkRequest FlintForwardRunner::prefillChunkRequest() const {
  // Beside the buffers, the widest product over the whole chunk (attention's or the dense block's)
  // and an expert tile's take their scratch.
  const ArchConfig& c = cfg_;
  const uint64_t H = uint64_t(c.hiddenSize), Hq = uint64_t(c.numHeads * kHeadDim),
                 F = uint64_t(std::max(c.intermediateSize, c.sharedExpertIntermediateSize)),
                 I = uint64_t(c.moeIntermediateSize), K = uint64_t(c.topKExperts);
  return skerrow::prefillChunkRequest(
      [&](int64_t n) {
        const uint64_t rows = streamedTileScratchRows(uint64_t(n) * K);
        uint64_t total = productScratchBytes(uint64_t(n), std::max({H, Hq, F}), std::max({H, Hq, F})) +
                         productScratchBytes(rows, std::max(H, I), 2 * I + H);
        // Runs the real layout with a make that adds up bytes and returns an empty pointer.
        // Nothing is allocated, and a buffer added to layoutPrefillBuffers is counted here without
        // further change.
        layoutPrefillBuffers(n, [&](uint64_t bytes, const char*) {
          total += bytes;
          return BufferPtr();
        });
        return total;
      },
      prefillChunkTokens_);
}

// Encodes one quantized matrix product: m rows of k inputs in x become m rows of n outputs in y.
// The weights, scales and biases lie in one buffer at three offsets.
void FlintForwardRunner::encodeProjection(CommandBuffer& cb, const TensorView& w, const BufferPtr& x, const BufferPtr& y,
                                          uint32_t m, uint32_t n, uint32_t k) {
  if (k % 64) throw ModelError::indexCorrupt("projection width " + std::to_string(k) + " is not a multiple of 64");
  // The tensor pipeline is chosen only when it exists, no dimension is zero and the scale and bias
  // offsets are even; otherwise the prefillQMM_ pipeline takes the product.
  const bool tensorOps = prefillTensorQMM_ && m > 0 && n > 0 && k > 0 && w.scaleOffset % 2 == 0 && w.biasOffset % 2 == 0;
  const PipelinePtr& p = tensorOps ? prefillTensorQMM_->pipeline : prefillQMM_->pso;
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  e->setBuffer(w.buffer, w.offset, 0);
  e->setBuffer(w.buffer, w.scaleOffset, 1);
  e->setBuffer(w.buffer, w.biasOffset, 2);
  e->setBuffer(x, 0, 3);
  e->setBuffer(y, 0, 4);
  e->setValue(m, 5);
  e->setValue(n, 6);
  e->setValue(k, 7);
  // Both grids round up so that leftover rows and columns get a group. For n = 100 and m = 70 this
  // one dispatches 4 by 2 groups, and the other 13 by 9.
  if (tensorOps) e->dispatchThreadgroups({(n + 31) / 32, (m + 63) / 64, 1}, {p->threadExecutionWidth() * 4, 1, 1});
  else e->dispatchThreadgroups({(n + 7) / 8, (m + 7) / 8, 1}, {8, 8, 1});
  e->endEncoding();
}

// Fills b.hidden from the token ids, which prefillChunk must have copied into b.tokens beforehand.
// The grid has one thread for each element of the m rows.
void FlintForwardRunner::encodeEmbeddingBlock(CommandBuffer& cb, const PrefillBuffers& b, uint32_t m) {
  TensorView t = tensor("model.embed_tokens.weight");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  const uint32_t H = uint32_t(cfg_.hiddenSize);
  e->setComputePipelineState(embedBlock_);
  e->setBuffer(t.buffer, t.offset, 0);
  e->setBuffer(t.buffer, t.scaleOffset, 1);
  e->setBuffer(t.buffer, t.biasOffset, 2);
  e->setBuffer(b.hidden, 0, 3);
  e->setBuffer(b.tokens, 0, 4);
  e->setValue(H, 5);
  e->dispatchThreads({H, m, 1}, {256, 1, 1});
  e->endEncoding();
}

// Takes a block's output into the running state in b.hidden and leaves the normalized rows in
// b.normed, where the next block reads its input. The weight named here is therefore the norm of
// the block that follows.
void FlintForwardRunner::encodeResidualNormBlock(CommandBuffer& cb, const PrefillBuffers& b, const BufferPtr& delta,
                                                 const BufferPtr* delta2, const std::string& weight, uint32_t m) {
  TensorView w = tensor(weight);
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(residualNormBlock_);
  e->setBuffer(b.hidden, 0, 0);
  e->setBuffer(delta, 0, 1);
  e->setBuffer(w.buffer, w.offset, 2);
  e->setBuffer(b.normed, 0, 3);
  e->setValue(uint32_t(cfg_.hiddenSize), 4);
  e->setValue(eps_, 5);
  // Slot 6 is bound even without a second delta: the first one stands in, and the flag in slot 7
  // tells the two cases apart.
  e->setBuffer(delta2 ? *delta2 : delta, 0, 6);
  e->setValue(uint32_t(delta2 ? 1 : 0), 7);
  e->dispatchThreadgroups({m, 1, 1}, {256, 1, 1});
  e->endEncoding();
}

// Goes from b.normed to b.projected: project to query, key and value, normalize and rotate, copy
// keys and values into the layer's cache, attend, then project back to hidden size. The order
// matters because attention reads keys and values from the cache, not from b.key and b.value.
void FlintForwardRunner::encodeAttentionBlock(CommandBuffer& cb, int64_t L, const PrefillBuffers& b, uint32_t m) {
  const ArchConfig& c = cfg_;
  if (L >= int64_t(kCache_.size()) || !kCache_[size_t(L)] || !vCache_[size_t(L)])
    throw ModelError::indexCorrupt("layer " + std::to_string(L) + " has no KV cache");
  const std::string a = "model.layers." + std::to_string(L) + ".self_attn.";
  TensorView q = tensor(a + "q_proj.weight"), k = tensor(a + "k_proj.weight"), v = tensor(a + "v_proj.weight"),
             qn = tensor(a + "q_norm.weight"), kn = tensor(a + "k_norm.weight"), sinks = tensor(a + "softmax_offset"),
             o = tensor(a + "o_proj.weight");
  const uint32_t H = uint32_t(c.hiddenSize), Hq = uint32_t(c.numHeads * kHeadDim), Hkv = uint32_t(c.numKVHeads * kHeadDim);
  encodeProjection(cb, q, b.normed, b.query, m, Hq, H);
  encodeProjection(cb, k, b.normed, b.key, m, Hkv, H);
  encodeProjection(cb, v, b.normed, b.value, m, Hkv, H);
  const bool sliding = isSliding(L);
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(qkNormRopeBlock_);
    e->setBuffer(b.query, 0, 0);
    e->setBuffer(b.key, 0, 1);
    e->setBuffer(qn.buffer, qn.offset, 2);
    e->setBuffer(kn.buffer, kn.offset, 3);
    e->setValue(uint32_t(c.numHeads), 4);
    // The position of the chunk's first row. position_ moves only after the whole chunk has
    // succeeded, so each layer sees the same start.
    e->setValue(uint32_t(position_), 5);
    e->setValue(float(c.ropeTheta), 6);
    e->setValue(uint32_t(sliding ? 1 : 0), 7);
    e->setValue(eps_, 8);
    e->setValue(Hq, 9);
    e->setValue(Hkv, 10);
    // One group for each head and row, query and key heads together, so a single dispatch covers
    // both buffers.
    e->dispatchThreadgroups({uint32_t(c.numHeads + c.numKVHeads), m, 1}, {64, 1, 1});
    e->endEncoding();
  }
  const int64_t R = ringFor(L), rowBytes = int64_t(Hkv) * 2;
  for (const auto& [source, target] : {std::pair{b.key, kCache_[size_t(L)]}, std::pair{b.value, vCache_[size_t(L)]}}) {
    std::optional<BlitCommandEncoder> blit = BlitCommandEncoder::make(cb);
    if (!blit) break;
    // Copies rows in runs that stop at the ring's end. With R = 10, position_ = 8 and m = 5, rows
    // 0 and 1 go to slots 8 and 9, then rows 2 to 4 to slots 0 to 2. With R = 0 one run lands at
    // the absolute position.
    for (int64_t v0 = 0; v0 < m;) {
      int64_t d = position_ + v0, run = int64_t(m) - v0;
      if (R > 0) {
        d %= R;
        run = std::min(run, R - d);
      }
      blit->copyFromBuffer(source, uint64_t(v0 * rowBytes), target, uint64_t(d * rowBytes), uint64_t(run * rowBytes));
      v0 += run;
    }
    blit->endEncoding();
  }
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(attentionPrefill_);
    e->setBuffer(b.query, 0, 0);
    e->setBuffer(kCache_[size_t(L)], 0, 1);
    e->setBuffer(vCache_[size_t(L)], 0, 2);
    e->setBuffer(sinks.buffer, sinks.offset, 3);
    e->setBuffer(b.attn, 0, 4);
    e->setValue(uint32_t(c.numKVHeads), 5);
    e->setValue(uint32_t(queriesPerKV_), 6);
    e->setValue(uint32_t(position_), 7);
    // Zero stands for no window here, on layers that attend to the full context.
    e->setValue(uint32_t(sliding ? c.slidingWindow : 0), 8);
    e->setValue(float(c.attentionScale), 9);
    e->setValue(uint32_t(R), 10);
    e->dispatchThreadgroups({uint32_t(c.numKVHeads), m, 1}, {uint32_t(queriesPerKV_) * 32, 1, 1});
    e->endEncoding();
  }
  encodeProjection(cb, o, b.attn, b.projected, m, H, Hq);
}

void FlintForwardRunner::encodeDenseFFNBlock(CommandBuffer& cb, const std::string& prefix, int64_t width,
                                             const PrefillBuffers& b, const BufferPtr& destination, uint32_t m) {
  const uint32_t W = uint32_t(width), H = uint32_t(cfg_.hiddenSize);
  TensorView g = tensor(prefix + ".gate_proj.weight"), u = tensor(prefix + ".up_proj.weight"),
             d = tensor(prefix + ".down_proj.weight");
  encodeProjection(cb, g, b.normed, b.gate, m, W, H);
  encodeProjection(cb, u, b.normed, b.up, m, W, H);
  if (auto* e = cb.makeComputeCommandEncoder()) {
    const uint32_t count = m * W;
    e->setComputePipelineState(siluMul_);
    e->setBuffer(b.gate, 0, 0);
    e->setBuffer(b.up, 0, 1);
    e->setBuffer(b.act, 0, 2);
    e->setValue(count, 3);
    e->dispatchThreads({count, 1, 1}, {256, 1, 1});
    e->endEncoding();
  }
  encodeProjection(cb, d, b.act, destination, m, H, W);
}

// Writes E scores for each of the m rows into b.scores. They can be read on the CPU only once this
// command buffer has completed.
void FlintForwardRunner::encodeRouterBlock(CommandBuffer& cb, int64_t L, const PrefillBuffers& b, uint32_t m) {
  TensorView w = tensor(layerName(L, ".mlp.gate.weight"));
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  const uint32_t E = uint32_t(cfg_.numExperts);
  e->setComputePipelineState(routerGemvBlock_);
  e->setBuffer(w.buffer, w.offset, 0);
  e->setBuffer(b.normed, 0, 1);
  e->setBuffer(b.scores, 0, 2);
  e->setValue(E, 3);
  e->setValue(uint32_t(cfg_.hiddenSize), 4);
  // Groups take eight experts each, rounded up: 60 experts give 8 groups a row.
  e->dispatchThreadgroups({(E + 7) / 8, m, 1}, {256, 1, 1});
  e->endEncoding();
}

// Turns the scores into expert choices and tiles. It must run after the wait on the router's
// command buffer, and it also writes the mixing weights into b.weights, which the reduce step
// binds later.
PrefillMoEGroupedRoutes FlintForwardRunner::prefillRoutes(int64_t L, const PrefillBuffers& b, int64_t m) {
  auto bias = routerBias_.find(L);
  if (bias == routerBias_.end()) throw ModelError::indexCorrupt("layer " + std::to_string(L) + " has no router");
  const int64_t E = cfg_.numExperts, K = cfg_.topKExperts;
  std::vector<PrefillTokenExpertPair> pairs =
      routeChunkTokens(b.scores->at<float>(0), bias->second.data(), m, E, K, 1e-20f, b.weights->at<uint16_t>(0),
                       routerIndices_, routerWeights_);
  // Expert layers are numbered from zero after the dense ones: with 3 dense layers, layer 5 is
  // expert layer 2.
  const int64_t x = L - cfg_.numDenseLayers;
  const std::vector<uint64_t> keys = residencyGroupKeys(model_, x, E);
  // The slot count sets how many experts a tile may take, since a tile's experts are streamed
  // through those slots.
  return PrefillMoEGrouping::groupTokenExpertPairs(pairs, m, K, E, tileExpertCountForSlots(model_.streamingMode().slotCount),
                                                   keys);
}

void FlintForwardRunner::encodeRoutedTiles(int64_t L, const PrefillMoEGroupedRoutes& routes, const PrefillBuffers& b) {
  StreamedTileCounters counters;
  const std::string label = "prefill-moe.layer" + std::to_string(L);
  try {
    // The tile command buffers are collected in pendingCommands_, so that a later drain can wait
    // for them and surface their errors.
    encodeStreamedExpertTiles(
        model_, *ctx_.device(), *groupedMoE_, L - cfg_.numDenseLayers, routes, {b.normed, b.partials, b.gateUpAct, b.down},
        uint32_t(cfg_.hiddenSize), uint32_t(cfg_.moeIntermediateSize), uint32_t(cfg_.topKExperts),
        [&] { return makeCommandBuffer(label); }, [&](const CommandBufferPtr& cb) { pendingCommands_.push_back(cb); },
        counters);
  } catch (...) {
    // Hits and misses counted before the failure are kept; the two timings are added only on
    // success.
    profile_.expertHits += counters.hits;
    profile_.expertMisses += counters.misses;
    throw;
  }
  profile_.expertHits += counters.hits;
  profile_.expertMisses += counters.misses;
  profile_.expertIONanos += counters.expertIONanos;
  profile_.gpuWaitNanos += counters.gpuWaitNanos;
}

void FlintForwardRunner::prefillChunk(const std::vector<int32_t>& tokens, Buffer* into, bool emitsLogits,
                                      const std::function<void(int64_t)>& progress) {
  const ArchConfig& c = cfg_;
  const int64_t m = int64_t(tokens.size());
  // Both checks come before any state changes, so a rejected chunk leaves the position, caches and
  // buffers as they were.
  if (m == 0 || position_ + m > maxContext_) throw GeneratorError::contextOverflow(position_, m, maxContext_);
  for (int32_t t : tokens)
    if (t < 0 || t >= c.vocabSize) throw ModelError::indexCorrupt("token " + std::to_string(t) + " outside the vocabulary");
  try {
    drainPendingCommands();
  } catch (const MetalError&) {
    // Work left by an earlier step that failed: that step already reported its error and its
    // rows lie at or beyond the position this chunk writes, so the chunk goes on (the drain has
    // emptied the list; the failure is not reported a second time).
  }
  speculated_.clear();
  PrefillBuffers& b = prefillBuffersFor(m);
  // Comes after the drain, because buffers kept from the previous chunk could otherwise be
  // overwritten while queued work still uses them.
  std::memcpy(b.tokens->contents(), tokens.data(), size_t(m) * 4);
  try {
    prefillChunkLayers(b, m, into, emitsLogits, progress);
  } catch (...) {
    // A chunk stopped part way (a turn cancelled from the progress callback, a failed read) has
    // written key and value rows of its positions into the sliding rings, over the oldest rows
    // they held: those positions count as written, so no rewind goes back to rows that are gone.
    highWaterPosition_ = std::max(highWaterPosition_, position_ + m);
    throw;
  }
  // Reached only on success, so a chunk that throws leaves position_ at its start.
  position_ += m;
  highWaterPosition_ = std::max(highWaterPosition_, position_);
}

// Carries one command buffer through the layers and cuts it at each expert layer's router, where
// the CPU needs results. Between blocks the state lives in b.hidden and b.normed.
void FlintForwardRunner::prefillChunkLayers(PrefillBuffers& b, int64_t m, Buffer* into, bool emitsLogits,
                                            const std::function<void(int64_t)>& progress) {
  const ArchConfig& c = cfg_;
  const int64_t L = c.numLayers, D = c.numDenseLayers;
  const uint32_t M = uint32_t(m), H = uint32_t(c.hiddenSize);
  CommandBufferPtr cb = makeCommandBuffer("prefill-embed");
  encodeEmbeddingBlock(*cb, b, M);
  {
    // The first layer's input norm has no block output to add, so it uses the plain norm pipeline
    // instead of encodeResidualNormBlock.
    TensorView w = tensor(layerName(0, ".input_layernorm.weight"));
    if (auto* e = cb->makeComputeCommandEncoder()) {
      e->setComputePipelineState(prefillRMS_->psoBF16W);
      e->setBuffer(b.hidden, 0, 0);
      e->setBuffer(w.buffer, w.offset, 1);
      e->setBuffer(b.normed, 0, 2);
      e->setValue(M, 3);
      e->setValue(H, 4);
      e->setValue(eps_, 5);
      e->dispatchThreadgroups({M, 1, 1}, {threadsPerGroup256(*prefillRMS_->psoBF16W), 1, 1});
      e->endEncoding();
    }
  }
  // The last layer's feed-forward block feeds the head alone, which reads the chunk's last row
  // (the key and value rows are written by its attention, before the block): where that layer's
  // expert cache holds every expert, the block runs in the chunk that gives the logits, for that
  // row only, moved to the first. The products give a row the bits it has among any number of
  // others, so the logits are those of the whole block.
  const bool headRowOnly = lastLayerRunsForTheHeadRowAlone(model_, L - 1 - D, c.numExperts);
  uint64_t headRow = uint64_t(m - 1);
  for (int64_t l = 0; l < L; ++l) {
    encodeAttentionBlock(*cb, l, b, M);
    uint32_t rows = M;
    if (l == L - 1 && headRowOnly) {
      if (!emitsLogits || !into) {
        // The block is left out, not its report: a chunk reports after every expert layer.
        if (l >= D && progress) progress(m * (l + 1) / L);
        // The commit after the loop still runs, and it must: cb holds this layer's key and value
        // writes.
        break;
      }
      if (m > 1) {
        if (std::optional<BlitCommandEncoder> blit = BlitCommandEncoder::make(*cb)) {
          // The residual step reads just these two buffers, so moving their last row to the front
          // lets the rest of the layer run with rows = 1.
          for (const BufferPtr& part : {b.hidden, b.projected})
            blit->copyFromBuffer(part, headRow * H * 2, part, 0, uint64_t(H) * 2);
          blit->endEncoding();
        }
        // From here on the head's row is row 0, which the copy before the logits relies on.
        headRow = 0, rows = 1;
      }
    }
    encodeResidualNormBlock(*cb, b, b.projected, nullptr, layerName(l, ".post_attention_layernorm.weight"), rows);
    const std::string next = nextNormName(l);
    if (l < D) {
      encodeDenseFFNBlock(*cb, "model.layers." + std::to_string(l) + ".mlp", c.intermediateSize, b, b.projected, rows);
      encodeResidualNormBlock(*cb, b, b.projected, nullptr, next, rows);
      // Dense layers need nothing from the CPU, so they stay in the same command buffer without a
      // wait.
      continue;
    }
    encodeDenseFFNBlock(*cb, "model.layers." + std::to_string(l) + ".mlp.shared_expert", c.sharedExpertIntermediateSize,
                        b, b.shared, rows);
    encodeClamp(*cb, {{b.shared, rows * H}});
    encodeRouterBlock(*cb, l, b, rows);
    // prefillRoutes reads b.scores next, so the router must have finished on the GPU.
    commitAndWait(cb);
    const int64_t x = l - D;
    // A prefetch begun for this expert layer is finished before its experts are routed and
    // streamed.
    if (prefetches_.has(x)) profile_.prefetchWaitNanos += prefetches_.await(x);
    // Scales the tokens by layers done: 2048 tokens after layer index 3 of 48 report 170. The
    // callback may throw to cancel the chunk.
    if (progress) progress(m * (l + 1) / L);
    const uint64_t routeStart = monotonicNanos();
    PrefillMoEGroupedRoutes routes = prefillRoutes(l, b, int64_t(rows));
    profile_.routerNanos += monotonicNanos() - routeStart;
    encodeRoutedTiles(l, routes, b);
    // Begun after the tiles are encoded, since the reduce below needs the partial rows they write.
    cb = makeCommandBuffer("prefill-layer." + std::to_string(l + 1));
    // Combines the K partial rows of each token, using the weights written by prefillRoutes, into
    // one row of b.routed.
    if (auto* e = cb->makeComputeCommandEncoder()) {
      e->setComputePipelineState(moeReduce_->reducePSO);
      e->setBuffer(b.partials, 0, 0);
      e->setBuffer(b.weights, 0, 1);
      e->setBuffer(b.routed, 0, 2);
      e->setValue(rows, 3);
      e->setValue(uint32_t(c.topKExperts), 4);
      e->setValue(H, 5);
      e->dispatchThreads({H, rows, 1}, {16, 16, 1});
      e->endEncoding();
    }
    // The shared expert's output has waited in b.shared since before the routing; it and the
    // routed sum enter the residual together.
    encodeResidualNormBlock(*cb, b, b.shared, &b.routed, next, rows);
  }
  if (emitsLogits && into) {
    if (std::optional<BlitCommandEncoder> blit = BlitCommandEncoder::make(*cb)) {
      blit->copyFromBuffer(b.normed, headRow * H * 2, normed_, 0, uint64_t(H) * 2);
      blit->endEncoding();
    }
    // A pointer that does not own into: the caller must keep the buffer alive until the wait below
    // returns.
    BufferPtr logits(BufferPtr(), into);
    encodeInt4(*cb, *int4_, tensor("lm_head.weight"), normed_, logits, uint32_t(c.vocabSize), H);
  }
  // Waits so that the logits can be read and the chunk buffers reused or dropped once this
  // returns.
  commitAndWait(cb);
}

} // namespace skerrow
