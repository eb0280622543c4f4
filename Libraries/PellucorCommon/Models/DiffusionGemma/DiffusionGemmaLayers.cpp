/*
 * Computes hidden states in two passes: an encoder pass reads text causally and writes keys and
 * values to per-layer caches, then a decoder pass lets a canvas of tokens attend to those caches
 * and, in both directions, to itself. Both run through DiffusionGemmaLayer, which adds attention,
 * then the sum of a dense block and routed experts, and multiplies the result by a scalar. The
 * caches are the state the passes share, so they must be filled before the canvas can see any
 * earlier text. Mask columns follow the key order used in attention, cached positions first and
 * new ones after, so the mask builders and the attention code have to change together. The passes
 * return normed hidden states, not logits.
 */
#include "PellucorCommon/Models/DiffusionGemma/DiffusionGemmaLayers.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"
#include "Tensor/nn/Activations.h"

#include <cmath>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

namespace {

// Reads the rotary base from a scaling entry, given as a number or as text. A missing key or
// unusable text gives nullopt, which lets the caller fall back to its own default.
std::optional<float> ropeTheta(const RoPEScalingConfig& entry) {
  auto it = entry.find("rope_theta");
  if (it == entry.end()) return std::nullopt;
  if (auto f = it->second.asFloat()) return f;
  if (it->second.kind() == StringOrNumber::Kind::string) {
    const auto& text = std::get<std::string>(it->second.value());
    char* end = nullptr;
    const float parsed = std::strtof(text.c_str(), &end);
    // The whole string must be consumed, so "10000.0" is accepted and "10000x" is not. The finite
    // check also rejects "inf", "nan" and values too large for a float.
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(parsed)) return parsed;
  }
  return std::nullopt;
}

Array boolArray(const std::vector<uint8_t>& flags, tensor::Shape shape) {
  return Array(flags, std::move(shape), tensor::bool_);
}

} // namespace

Array diffusionGemmaAddRMSNorm(const Array& residual, const Array& x, const Array& weight, float eps) {
  return tensor::add(residual, tensor::fast::rmsNorm(x, weight, eps));
}

// Only the first argument goes through the activation, so the operands can't be swapped: callers
// pass the gate projection first.
Array diffusionGemmaGeluMul(const Array& a, const Array& b) { return tensor::multiply(tn::geluApprox(a), b); }

Array DiffusionGemmaRMSNormNoScale::operator()(const Array& x) const {
  return tensor::fast::rmsNorm(x, std::nullopt, eps);
}

// ---- Masks -----------------------------------------------------------------------------------

MaskMode diffusionGemmaEncoderMask(const Array& h, const KVCache* cache, std::optional<int64_t> windowSize,
                                   const std::optional<Array>& multimodalTokenTypes) {
  // The chunk length n is also the number of mask rows. The mask depends on the state of the cache
  // before this chunk is appended, so it has to be built before the layer runs.
  const int64_t n = h.shape(1);
  auto plain = [&](bool returnArray) -> MaskMode {
    if (cache) return cache->makeMask(n, windowSize, returnArray);
    if (n == 1) return MaskMode::none();
    // A window at least as long as the chunk blocks nothing that causality allows, since two
    // positions are at most n - 1 apart. The symbolic causal mode is then enough, unless the
    // caller needs an array to merge with.
    if (!returnArray && (!windowSize || *windowSize >= n)) return MaskMode::causal();
    return MaskMode::array(createCausalMask(n, 0, windowSize));
  };
  if (!multimodalTokenTypes) return plain(false);
  MaskMode base = plain(true);
  // Without an array there is nothing to merge the blocks into. An uncached single token ends
  // here, for example: its only possible block is itself.
  if (base.kind != MaskMode::Kind::array) return base;
  const Array& baseArray = base.arrays.front();
  const int64_t keyLen = baseArray.shape(-1);
  // Number of key columns ahead of the chunk. With n = 4 and keyLen = 10 it is 6, so chunk
  // position p sits in column p + 6.
  const int64_t shift = keyLen - n;

  // From a [B, n] input only the first row is read. The mask built from it has a batch dimension
  // of 1 and so applies to every row of the batch.
  Array types = multimodalTokenTypes->ndim() == 2 ? tensor::squeeze(tensor::slice(*multimodalTokenTypes, 0, 0, 1), 0)
                                                  : *multimodalTokenTypes;
  std::vector<int32_t> all = tensor::asType(types, tensor::int32).toVector<int32_t>();
  if (int64_t(all.size()) < n) throw std::logic_error("DiffusionGemma token types are shorter than the chunk");
  // The types may cover more text than the chunk. Only the last n are used, so they must end at
  // the same position as the chunk.
  std::vector<int32_t> t(all.end() - n, all.end());
  // Numbers each run of equal non-zero types; -1 marks plain text. Types 0 1 1 0 1 2 2 become
  // groups -1 0 0 -1 1 2 2: a zero or a change of type ends a run, so two runs of the same type
  // stay apart.
  std::vector<int64_t> group(size_t(n), -1);
  int64_t counter = -1;
  for (int64_t i = 0; i < n; ++i) {
    if (t[size_t(i)] == 0) continue;
    const bool starts = i == 0 || t[size_t(i - 1)] == 0 || t[size_t(i - 1)] != t[size_t(i)];
    if (starts) ++counter;
    group[size_t(i)] = counter;
  }
  // Row-major n x keyLen flags that let each position of a run see the whole run, later positions
  // included. Positions whose column falls outside the mask are skipped, which keeps the index
  // within its row.
  std::vector<uint8_t> extra(size_t(n * keyLen), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (group[size_t(i)] < 0) continue;
    for (int64_t p = 0; p < n; ++p)
      if (group[size_t(p)] == group[size_t(i)] && p + shift >= 0 && p + shift < keyLen)
        extra[size_t(i * keyLen + p + shift)] = 1;
  }
  // A mask that isn't boolean is read as additive: 0 means visible and a large negative number
  // means blocked. Comparing with -1 turns 0 into true and minus infinity into false.
  Array baseBool = baseArray.dtype() == tensor::bool_ ? baseArray : tensor::greater(baseArray, Array(-1.0f));
  // The OR can only open positions, so text outside the runs keeps its causal and window limits.
  return MaskMode::array(tensor::logicalOr(baseBool, boolArray(extra, {1, 1, n, keyLen})));
}

// Builds one row of flags and repeats it for every canvas position, as all of them see the same
// keys. MaskMode::none() is returned where no column has to be blocked, which spares building an
// array.
MaskMode diffusionGemmaDecoderMask(int64_t batch, int64_t canvasLength, const KVCache* cache,
                                   std::optional<int64_t> windowSize) {
  if (!cache) return MaskMode::none();
  auto stored = cache->currentKeyValues();
  if (!stored) return MaskMode::none();
  // f is the stored key length and o the cache's offset. Storage can be longer than what the
  // offset covers, so only the first m = min(f, o) columns count as filled. With f = 8, o = 5 and
  // a canvas of 3, the row without a window is 11111000 111.
  const int64_t f = stored->first.shape(2);
  const int64_t o = cache->offset();
  const int64_t m = std::min(f, o);
  int64_t from = 0, to = m;
  if (!windowSize) {
    if (f <= o) return MaskMode::none();
  } else if (*windowSize <= 1) {
    // A window of 1 or less leaves no room for cached positions, so they are all blocked unless
    // the store is empty.
    if (f <= 0 && f <= o) return MaskMode::none();
    from = to = 0;
  } else {
    const int64_t w = *windowSize;
    // The window counts the current token, leaving w - 1 cached positions. If that covers a fully
    // used store, nothing is blocked.
    if (f <= o && w - 1 >= f) return MaskMode::none();
    // Keeps the last w - 1 filled columns. For m = 8 and w = 4 these are columns 5 to 7; the clamp
    // to 0 handles fewer filled columns than the window allows.
    from = std::max<int64_t>(m - (w - 1), 0);
  }
  std::vector<uint8_t> row(size_t(f + canvasLength), 0);
  for (int64_t j = from; j < to; ++j) row[size_t(j)] = 1;
  // Canvas columns start at f, not at m, because attention appends the canvas keys after the
  // entire stored array, unfilled slots included.
  for (int64_t j = f; j < f + canvasLength; ++j) row[size_t(j)] = 1;
  Array mask = boolArray(row, {1, 1, 1, f + canvasLength});
  return MaskMode::array(tensor::broadcastTo(mask, {batch, 1, canvasLength, f + canvasLength}));
}

// ---- Attention -------------------------------------------------------------------------------

DiffusionGemmaAttention::DiffusionGemmaAttention(const DiffusionGemmaTextConfiguration& config, int64_t layer)
    : layerIdx(layer), isSliding(config.isSliding(layer)), headDim(isSliding ? config.headDim : config.globalHeadDim),
      numHeads(config.attentionHeads), numKVHeads(isSliding ? config.kvHeads : config.globalKVHeads),
      slidingWindow(config.slidingWindow) {
  const int64_t hidden = config.hiddenSize;
  const bool bias = config.attentionBias;
  qProj = std::make_shared<tn::Linear>(hidden, numHeads * headDim, bias);
  kProj = std::make_shared<tn::Linear>(hidden, numKVHeads * headDim, bias);
  // Only sliding layers get a value projection. In the others vProj stays null and the forward
  // pass reuses the key projection.
  if (isSliding) vProj = std::make_shared<tn::Linear>(hidden, numKVHeads * headDim, bias);
  oProj = std::make_shared<tn::Linear>(numHeads * headDim, hidden, bias);
  qNorm = std::make_shared<tn::RMSNorm>(headDim, config.rmsNormEps);
  kNorm = std::make_shared<tn::RMSNorm>(headDim, config.rmsNormEps);
  vNorm = std::make_shared<DiffusionGemmaRMSNormNoScale>(config.rmsNormEps);
  const std::string& type = config.layerTypes.at(size_t(layer));
  std::optional<RoPEScalingConfig> scaling;
  if (auto it = config.ropeParameters.find(type); it != config.ropeParameters.end()) scaling = it->second;
  // The configured base for this layer type wins. Otherwise sliding layers use 10000 and the rest
  // 1000000.
  const float base = (scaling ? ropeTheta(*scaling) : std::nullopt).value_or(isSliding ? 10000.0f : 1000000.0f);
  // Clamped because the value is narrowed to int in the next call.
  const int64_t maxPositions = std::min<int64_t>(config.maxPositionEmbeddings, INT32_MAX);
  rope = initializeRope(int(headDim), base, false, scaling, int(maxPositions));
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
  registerModule("v_norm", vNorm);
}

// Takes x as [b, l, hidden] and returns the same shape. Queries and keys are normed per head
// before rotation, and every attention call here uses a scale of 1.0 instead of the usual
// 1/√headDim.
Array DiffusionGemmaAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                                          DiffusionGemmaAttentionMode mode) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // Read before the cache is written, so that the queries and keys of this chunk are rotated from
  // the same starting position.
  const std::optional<RoPEOffset> offset = cache ? std::optional<RoPEOffset>(cache->ropeOffset()) : std::nullopt;
  Array queries = (*qNorm)(tensor::reshape((*qProj)(x), {b, l, numHeads, headDim}));
  queries = applyRotaryPosition(*rope, tensor::transpose(queries, {0, 2, 1, 3}), offset);
  Array rawKeys = tensor::reshape((*kProj)(x), {b, l, numKVHeads, headDim});
  Array keys = applyRotaryPosition(*rope, tensor::transpose((*kNorm)(rawKeys), {0, 2, 1, 3}), offset);
  // The fallback takes the keys as projected, before kNorm and the rotation. Values carry no
  // position and get their own norm, which has no weight.
  Array values = vProj ? tensor::reshape((*vProj)(x), {b, l, numKVHeads, headDim}) : rawKeys;
  values = tensor::transpose((*vNorm)(values), {0, 2, 1, 3});

  Array out;
  if (mode == DiffusionGemmaAttentionMode::cacheUpdate) {
    out = cache ? attentionWithCacheUpdate(queries, keys, values, cache, 1.0f, mask)
                : tensor::fast::scaledDotProductAttention(queries, keys, values, 1.0f, mask);
  } else {
    // A copy, since the caller's mask may have to be narrowed below and is shared with other
    // layers.
    MaskMode used = mask;
    std::optional<KeyValues> stored = cache ? cache->currentKeyValues() : std::nullopt;
    if (stored) {
      // Cached arrays are cast to the type of the new ones, so that the concatenation doesn't
      // change the working precision.
      Array storedKeys = tensor::asType(stored->first, keys.dtype());
      Array storedValues = tensor::asType(stored->second, values.dtype());
      // A sliding layer needs only the last slidingWindow - 1 stored positions. With a window of 4
      // and 8 stored keys, columns 5 to 7 are kept. A window of 1 isn't trimmed here;
      // diffusionGemmaDecoderMask blocks the stored columns in that case.
      const int64_t keep = slidingWindow - 1, count = storedKeys.shape(2);
      if (isSliding && keep >= 1 && keep < count) {
        storedKeys = tensor::slice(storedKeys, 2, count - keep, count);
        storedValues = tensor::slice(storedValues, 2, count - keep, count);
        if (used.kind == MaskMode::Kind::array) {
          const Array& m = used.arrays.front();
          // The mask must lose the same leading columns as the keys or the widths would disagree.
          // In the example above, with a canvas of 3, 11 columns shrink to the last 3 + 3 = 6.
          const int64_t columns = m.shape(-1), kept = std::min(keep + l, columns);
          used = MaskMode::array(tensor::slice(m, m.ndim() - 1, columns - kept, columns));
        }
      }
      // Joined into local arrays only, so repeated canvas passes see the same cached text. Stored
      // keys go first, matching the column order of the mask.
      keys = tensor::concatenate({storedKeys, keys}, 2);
      values = tensor::concatenate({storedValues, values}, 2);
    }
    out = tensor::fast::scaledDotProductAttention(queries, keys, values, 1.0f, used);
  }
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, numHeads * headDim});
  return (*oProj)(out);
}

// ---- Feed-forward ----------------------------------------------------------------------------

DiffusionGemmaMLP::DiffusionGemmaMLP(int64_t hidden, int64_t intermediate) {
  gateProj = std::make_shared<tn::Linear>(hidden, intermediate, false);
  upProj = std::make_shared<tn::Linear>(hidden, intermediate, false);
  downProj = std::make_shared<tn::Linear>(intermediate, hidden, false);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

Array DiffusionGemmaMLP::operator()(const Array& x) const {
  return (*downProj)(diffusionGemmaGeluMul((*gateProj)(x), (*upProj)(x)));
}

// rootSize is 1/√hiddenSize, about 0.0188 for a size of 2816. Both learned scales start at one and
// so change nothing until they are given other values.
DiffusionGemmaRouter::DiffusionGemmaRouter(const DiffusionGemmaTextConfiguration& config)
    : topK(config.topKExperts), rmsNormEps(config.rmsNormEps), rootSize(std::pow(float(config.hiddenSize), -0.5f)) {
  proj = std::make_shared<tn::Linear>(config.hiddenSize, config.numExperts, false);
  scale = tensor::ones({config.hiddenSize});
  perExpertScale = tensor::ones({config.numExperts});
  registerModule("proj", proj);
  registerParameter("scale", scale);
  registerParameter("per_expert_scale", perExpertScale);
}

std::pair<Array, Array> DiffusionGemmaRouter::operator()(const Array& x) const {
  Array h = tensor::fast::rmsNorm(x, std::nullopt, rmsNormEps);
  h = tensor::multiply(tensor::multiply(h, tensor::asType(scale, h.dtype())), Array(rootSize, h.dtype()));
  Array logits = tn::applyRouter(h, *proj);
  const int64_t e = logits.shape(-1);
  // Partitioning at -topK moves the topK largest logits into the last slots, in no particular
  // order: for 8 experts and topK = 2, slots 6 and 7. The order doesn't matter because the weights
  // are gathered with the same indices. topK must not exceed the number of experts.
  Array indices = tensor::slice(tensor::argPartition(logits, int(-topK), -1), -1, e - topK, e);
  // The weights stay 32-bit floats whatever the model's type: the softmax and the per-expert
  // scale are taken at that precision, and the experts multiply by them unrounded.
  Array chosen = tensor::asType(tensor::takeAlong(logits, indices, -1), tensor::float32);
  // The softmax runs over the chosen experts only, so the weights sum to 1 at this point. The
  // per-expert scale can change that sum: equal logits with scales 1 and 0.8 give 0.5 and 0.4.
  Array weights = tensor::softmax(chosen, -1, true);
  weights = tensor::multiply(weights, tensor::asType(tensor::take(perExpertScale, indices), tensor::float32));
  return {indices, weights};
}

DiffusionGemmaExperts::DiffusionGemmaExperts(const DiffusionGemmaTextConfiguration& config)
    : FusedGateUpSwitchGLU(config.hiddenSize, config.moeIntermediateSize, config.numExperts,
                           Activation([](const Array& a) { return tn::geluApprox(a); }), false) {
  // Computes the same gated product as the activation passed to the base constructor. The two have
  // to stay in step.
  activationProduct = ActivationProduct(diffusionGemmaGeluMul);
}

Array DiffusionGemmaExperts::operator()(const Array& x, const Array& indices, const Array& weights) const {
  Array y = FusedGateUpSwitchGLU::operator()(x, indices);
  // The router returns float32 weights, so a 16-bit expert output takes this branch and is cast
  // back to its own type after the sum.
  if (weights.dtype() == tensor::float32 && y.dtype() != tensor::float32)
    return weightedExpertSum(y, weights).asType(y.dtype()); // multiplied at float32, rounded once
  return weightedExpertSum(y, tensor::asType(weights, y.dtype()));
}

// ---- Layer -----------------------------------------------------------------------------------

DiffusionGemmaLayer::DiffusionGemmaLayer(const DiffusionGemmaTextConfiguration& config, int64_t layer)
    : layerType(config.layerTypes.at(size_t(layer))), hiddenSize(config.hiddenSize) {
  attention = std::make_shared<DiffusionGemmaAttention>(config, layer);
  mlp = std::make_shared<DiffusionGemmaMLP>(config.hiddenSize, config.intermediateSize);
  // All seven norms take rms_norm_eps, as the published layer builds them.
  auto norm = [&] { return std::make_shared<tn::RMSNorm>(config.hiddenSize, config.rmsNormEps); };
  inputLayerNorm = norm();
  postAttentionLayerNorm = norm();
  preFeedforwardLayerNorm = norm();
  postFeedforwardLayerNorm = norm();
  postFeedforwardLayerNorm1 = norm();
  postFeedforwardLayerNorm2 = norm();
  preFeedforwardLayerNorm2 = norm();
  router = std::make_shared<DiffusionGemmaRouter>(config);
  experts = std::make_shared<DiffusionGemmaExperts>(config);
  layerScalar = tensor::ones({1});
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
  registerModule("router", router);
  registerModule("experts", experts);
  registerModule("post_feedforward_layernorm_1", postFeedforwardLayerNorm1);
  registerModule("post_feedforward_layernorm_2", postFeedforwardLayerNorm2);
  registerModule("pre_feedforward_layernorm_2", preFeedforwardLayerNorm2);
  registerParameter("layer_scalar", layerScalar);
}

// Attention is added to x first. The dense block and the experts then both read that sum, x1, not
// each other's output; their normed results are added, normed again and added to x1.
Array DiffusionGemmaLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                                      DiffusionGemmaAttentionMode mode, const std::optional<Array>& scalar) const {
  Array a = (*attention)((*inputLayerNorm)(x), mask, cache, mode);
  Array x1 = diffusionGemmaAddRMSNorm(x, a, postAttentionLayerNorm->weight, postAttentionLayerNorm->eps);
  Array d = (*postFeedforwardLayerNorm1)((*mlp)((*preFeedforwardLayerNorm)(x1)));
  // Routing is per token, so batch and length are merged: [2, 256, hidden] becomes [512, hidden].
  // The expert output is reshaped back before it meets the dense branch.
  Array f = tensor::reshape(x1, {-1, hiddenSize});
  auto [indices, weights] = (*router)(f);
  Array e = tensor::reshape((*experts)((*preFeedforwardLayerNorm2)(f), indices, weights), x1.shape());
  e = (*postFeedforwardLayerNorm2)(e);
  Array x2 = diffusionGemmaAddRMSNorm(x1, tensor::add(d, e), postFeedforwardLayerNorm->weight,
                                      postFeedforwardLayerNorm->eps);
  // The scalar multiplies the whole output, residual included. A caller that passes its own scalar
  // can reuse this layer's weights with a different scaling.
  return tensor::multiply(x2, tensor::asType(scalar ? *scalar : layerScalar, x2.dtype()));
}

// ---- Self-conditioning, decoder, encoder -----------------------------------------------------

DiffusionGemmaSelfConditioning::DiffusionGemmaSelfConditioning(const DiffusionGemmaTextConfiguration& config) {
  preNorm = std::make_shared<tn::RMSNorm>(config.hiddenSize, config.rmsNormEps);
  postNorm = std::make_shared<DiffusionGemmaRMSNormNoScale>(config.rmsNormEps);
  gateProj = std::make_shared<tn::Linear>(config.hiddenSize, config.intermediateSize, false);
  upProj = std::make_shared<tn::Linear>(config.hiddenSize, config.intermediateSize, false);
  downProj = std::make_shared<tn::Linear>(config.intermediateSize, config.hiddenSize, false);
  registerModule("pre_norm", preNorm);
  registerModule("post_norm", postNorm);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

// Adds a gated projection of the signal to the embeddings and norms the sum. A zero signal
// contributes nothing, as the projections have no bias, but x still goes through the final norm.
Array DiffusionGemmaSelfConditioning::operator()(const Array& x, const Array& signal) const {
  Array s = (*preNorm)(signal);
  Array g = (*downProj)(diffusionGemmaGeluMul((*gateProj)(s), (*upProj)(s)));
  return (*postNorm)(tensor::add(x, g));
}

DiffusionGemmaDecoder::DiffusionGemmaDecoder(const DiffusionGemmaTextConfiguration& c)
    : config(c), embedScale(std::fabs(std::sqrt(float(c.hiddenSize)))) {
  embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<DiffusionGemmaLayer>(c, i));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  selfConditioning = std::make_shared<DiffusionGemmaSelfConditioning>(c);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  registerModule("self_conditioning", selfConditioning);
}

Array diffusionGemmaScaledEmbedding(const tn::Embedding& table, float scale, const Array& ids) {
  // The scale is rounded to the table's type before the product, as the published model takes
  // it: a 16-bit table is scaled by the 16-bit scale (sqrt(2816) is 53.0 in bfloat16).
  Array e = table(ids);
  return tensor::multiply(e, Array(scale, e.dtype()));
}

Array DiffusionGemmaDecoder::embed(const Array& ids) const {
  return diffusionGemmaScaledEmbedding(*embedTokens, embedScale, ids);
}

// The result already includes the embedding scale, so it can be handed to the canvas pass, which
// only casts it. The weight has to be a plain matrix here; quantized tables are handled in the
// pass itself.
Array DiffusionGemmaDecoder::selfConditioningEmbeddings(const Array& logits, const Array& weight) const {
  Array p = tensor::softmax(tensor::asType(logits, weight.dtype()), -1, true);
  Array e = tensor::asType(tensor::matmul(p, weight), weight.dtype());
  return tensor::multiply(e, Array(embedScale, weight.dtype()));
}

Array DiffusionGemmaDecoder::operator()(const Array& canvasTokens, const std::vector<KVCachePtr>& caches,
                                        const std::optional<Array>& selfConditioningLogits,
                                        const std::optional<Array>& selfConditioningEmbeddings) const {
  // An empty list is allowed and means that the canvas attends only to itself. A partly filled
  // list is refused, as it would leave the later layers without context.
  if (!caches.empty() && caches.size() < layers.size())
    throw std::logic_error("DiffusionGemma needs one cache per layer, got " + std::to_string(caches.size()) + " for " +
                           std::to_string(layers.size()) + " layers");
  Array h = embed(canvasTokens);
  Array signal;
  // Ready embeddings take precedence over logits, and with neither the signal is zero.
  if (selfConditioningEmbeddings) {
    signal = tensor::asType(*selfConditioningEmbeddings, h.dtype());
  } else if (selfConditioningLogits) {
    // Turns the logits into a probability-weighted mean of the embedding rows. A quantized table
    // needs its scales and biases for the product, so it goes through quantizedMatmul instead of a
    // plain matmul.
    Array p = tensor::softmax(*selfConditioningLogits, -1, true);
    Array product;
    if (const auto* q = dynamic_cast<const tn::QuantizedEmbedding*>(embedTokens.get()))
      product = tensor::quantizedMatmul(tensor::asType(p, h.dtype()), q->weight, q->scales,
                                        q->biases.valid() ? std::optional<Array>(q->biases) : std::nullopt, false,
                                        q->groupSize(), q->bits(), q->mode());
    else
      product = tensor::matmul(tensor::asType(p, embedTokens->weight.dtype()), embedTokens->weight);
    signal = tensor::multiply(tensor::asType(product, h.dtype()), Array(embedScale, h.dtype()));
  } else {
    signal = tensor::zerosLike(h);
  }
  h = (*selfConditioning)(h, signal);

  const int64_t b = h.shape(0), l = h.shape(1);
  // Finds the cache of the first layer of a type. One mask is built from it for all layers of that
  // type, which relies on their caches having the same stored length and offset.
  auto cacheOfFirst = [&](const char* type) -> const KVCache* {
    for (size_t i = 0; i < layers.size(); ++i)
      if (layers[i]->layerType == type) return i < caches.size() ? caches[i].get() : nullptr;
    return nullptr;
  };
  const MaskMode globalMask = diffusionGemmaDecoderMask(b, l, cacheOfFirst("full_attention"), std::nullopt);
  const MaskMode slidingMask = diffusionGemmaDecoderMask(b, l, cacheOfFirst("sliding_attention"), config.slidingWindow);
  for (size_t i = 0; i < layers.size(); ++i) {
    // Any type other than "sliding_attention" gets the mask without a window.
    const bool sliding = layers[i]->layerType == "sliding_attention";
    h = (*layers[i])(h, sliding ? slidingMask : globalMask, i < caches.size() ? caches[i].get() : nullptr,
                     DiffusionGemmaAttentionMode::cacheReadOnly);
  }
  return (*norm)(h);
}

DiffusionGemmaEncoderLayerScalar::DiffusionGemmaEncoderLayerScalar() {
  layerScalar = tensor::ones({1});
  registerParameter("layer_scalar", layerScalar);
}

DiffusionGemmaEncoderLanguageModel::DiffusionGemmaEncoderLanguageModel(const DiffusionGemmaTextConfiguration& c,
                                                                       bool tiedToDecoder) {
  if (tiedToDecoder) {
    for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<DiffusionGemmaEncoderLayerScalar>());
    registerModules("layers", layers);
    // The embedding and the norm stay null and ownLayers stays empty. The encoder tests for this
    // to decide when to borrow from the decoder.
    return;
  }
  embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  for (int64_t i = 0; i < c.hiddenLayers; ++i) ownLayers.push_back(std::make_shared<DiffusionGemmaLayer>(c, i));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", ownLayers);
  registerModule("norm", norm);
}

DiffusionGemmaEncoder::DiffusionGemmaEncoder(const DiffusionGemmaTextConfiguration& c, bool tiedToDecoder) : config(c) {
  languageModel = std::make_shared<DiffusionGemmaEncoderLanguageModel>(c, tiedToDecoder);
  registerModule("language_model", languageModel);
}

// Both paths use the decoder's scale, so an encoder table of its own must have the same hidden
// size.
Array DiffusionGemmaEncoder::embed(const Array& ids, const DiffusionGemmaDecoder& decoder) const {
  if (!languageModel->embedTokens) return decoder.embed(ids);
  return diffusionGemmaScaledEmbedding(*languageModel->embedTokens, decoder.embedScale, ids);
}

Array DiffusionGemmaEncoder::operator()(const std::optional<Array>& inputs, const std::optional<Array>& inputEmbeddings,
                                        const DiffusionGemmaDecoder& decoder, const std::vector<KVCachePtr>* caches,
                                        const std::optional<Array>& multimodalTokenTypes) const {
  if (!inputs && !inputEmbeddings) throw std::logic_error("DiffusionGemma requires token ids or input embeddings");
  // Guards the indexing in the loop below. A null pointer is accepted and runs the pass without
  // storing anything; an empty list is refused as soon as there are layers.
  if (caches && caches->size() < decoder.layers.size())
    throw std::logic_error("DiffusionGemma needs one cache per layer, got " + std::to_string(caches->size()) + " for " +
                           std::to_string(decoder.layers.size()) + " layers");
  const auto& own = languageModel->ownLayers;
  // Given embeddings win over ids and are not scaled again.
  Array h = inputEmbeddings ? *inputEmbeddings : embed(*inputs, decoder);
  // The decoder's layer count drives the loop even when the encoder has layers of its own, so both
  // must be built with the same number.
  for (size_t i = 0; i < decoder.layers.size(); ++i) {
    KVCache* cache = caches ? (*caches)[i].get() : nullptr;
    const auto& layer = own.empty() ? *decoder.layers[i] : *own[i];
    const std::optional<int64_t> window =
        layer.layerType == "sliding_attention" ? std::optional<int64_t>(config.slidingWindow) : std::nullopt;
    // Pictures are read as blocks in both directions only where the checkpoint was trained so.
    const MaskMode mask =
        diffusionGemmaEncoderMask(h, cache, window, config.bidirectionalVision ? multimodalTokenTypes : std::nullopt);
    // A borrowed layer is run with the encoder's scalar in place of the decoder's. An own layer
    // gets no scalar argument and falls back to its layerScalar.
    h = own.empty() ? layer(h, mask, cache, DiffusionGemmaAttentionMode::cacheUpdate, languageModel->layers[i]->layerScalar)
                    : layer(h, mask, cache, DiffusionGemmaAttentionMode::cacheUpdate);
  }
  return own.empty() ? (*decoder.norm)(h) : (*languageModel->norm)(h);
}

// The encoder keeps no reference to the decoder, even when tied: the caller passes it in on each
// call. Both are built from one configuration, which keeps layer counts and sizes equal.
DiffusionGemmaCore::DiffusionGemmaCore(const DiffusionGemmaTextConfiguration& config, bool tiedEncoder) {
  encoder = std::make_shared<DiffusionGemmaEncoder>(config, tiedEncoder);
  decoder = std::make_shared<DiffusionGemmaDecoder>(config);
  registerModule("encoder", encoder);
  registerModule("decoder", decoder);
}

} // namespace pellucor
