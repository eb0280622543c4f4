/*
 * Decodes, checks and writes the model's configuration, builds the stack of layers from it, and
 * turns token ids into logits. Construction validates the sizes first, then makes each layer a
 * delta net or an attention layer and cuts the stack into segments for compiled one-token
 * decoding. A forward pass embeds the ids, tries the compiled step, and otherwise walks the layers
 * with one mask per layer kind. The caches carry the state between calls, so they must stand in
 * layer order and match each layer's kind, as newCache and makeCache build them. sanitize renames
 * and reshapes checkpoint tensors to fit the modules registered here.
 */
#include "PellucorLLM/Models/Qwen3Next.h"

#include "PellucorCommon/HybridAttentionSchedule.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

// Most sizes in a default-constructed record are zero, so the usable defaults are the fallbacks
// given here.
Qwen3NextConfiguration Qwen3NextConfiguration::decode(const json& j) {
  dc::requireObject(j);
  Qwen3NextConfiguration c;
  c.modelType = dc::readString(j, "model_type", "qwen3_next");
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = dc::readInt(j, "hidden_size", 2048);
  c.hiddenLayers = dc::readInt(j, "num_hidden_layers", 48);
  c.intermediateSize = dc::readInt(j, "intermediate_size", 5632);
  c.attentionHeads = dc::readInt(j, "num_attention_heads", 16);
  c.linearNumValueHeads = dc::readInt(j, "linear_num_value_heads", 32);
  c.linearNumKeyHeads = dc::readInt(j, "linear_num_key_heads", 16);
  c.linearKeyHeadDim = dc::readInt(j, "linear_key_head_dim", 128);
  c.linearValueHeadDim = dc::readInt(j, "linear_value_head_dim", 128);
  c.linearConvKernelDim = dc::readInt(j, "linear_conv_kernel_dim", 4);
  c.numExperts = dc::readInt(j, "num_experts", 512);
  c.numExpertsPerTok = dc::readInt(j, "num_experts_per_tok", 10);
  c.decoderSparseStep = dc::readInt(j, "decoder_sparse_step", 1); // the published default
  c.sharedExpertIntermediateSize = dc::readInt(j, "shared_expert_intermediate_size", 512);
  // An absent list becomes an empty one, so no layer is forced dense by its number.
  c.mlpOnlyLayers = dc::optionalInts(j, "mlp_only_layers").value_or(std::vector<int64_t>{});
  c.moeIntermediateSize = dc::readInt(j, "moe_intermediate_size", 512);
  c.rmsNormEps = dc::readFloat(j, "rms_norm_eps", 1e-6f);
  c.vocabularySize = dc::readInt(j, "vocab_size", 151936);
  c.kvHeads = dc::readInt(j, "num_key_value_heads", 2);
  // The published configuration's defaults: its rotary base, and a quarter of each head rotated.
  c.ropeTheta = dc::readFloat(j, "rope_theta", 10000.0f);
  c.partialRotaryFactor = dc::readFloat(j, "partial_rotary_factor", 0.25f);
  c.maxPositionEmbeddings = dc::readInt(j, "max_position_embeddings", 32768);
  c.normTopkProb = dc::readBool(j, "norm_topk_prob", true); // the published default
  c.tieWordEmbeddings = dc::readBool(j, "tie_word_embeddings", false);
  c.attentionBias = dc::readBool(j, "attention_bias", false);
  // A decoded record therefore has headDim set; the fallback in asQwen35 serves records filled in
  // by code.
  c.headDim = dc::readInt(j, "head_dim", 256); // the published default, not the width over the heads
  c.ropeScaling = dc::readRopeMap(j, "rope_scaling");
  c.fullAttentionInterval = dc::readInt(j, "full_attention_interval", 4);
  // Stays unset when the key is absent, which is what hands the choice of layer kinds to the
  // interval.
  c.layerTypes = dc::readStrings(j, "layer_types");
  return c;
}

json Qwen3NextConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["linear_num_value_heads"] = linearNumValueHeads;
  j["linear_num_key_heads"] = linearNumKeyHeads;
  j["linear_key_head_dim"] = linearKeyHeadDim;
  j["linear_value_head_dim"] = linearValueHeadDim;
  j["linear_conv_kernel_dim"] = linearConvKernelDim;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["decoder_sparse_step"] = decoderSparseStep;
  j["shared_expert_intermediate_size"] = sharedExpertIntermediateSize;
  j["mlp_only_layers"] = mlpOnlyLayers;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["norm_topk_prob"] = normTopkProb;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  if (headDim) j["head_dim"] = *headDim;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["full_attention_interval"] = fullAttentionInterval;
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

// Copies the sizes for the shared attention, expert block and checks. mlpOnlyLayers is not carried
// over: the dense-or-sparse choice is made by isSparseLayer on this record. The resolved layer
// kinds are not filled in either, and validateSizes adds them itself.
Qwen35TextConfiguration Qwen3NextConfiguration::asQwen35() const {
  Qwen35TextConfiguration c;
  c.modelType = modelType;
  c.hiddenSize = hiddenSize;
  c.hiddenLayers = hiddenLayers;
  c.intermediateSize = intermediateSize;
  c.attentionHeads = attentionHeads;
  c.kvHeads = kvHeads;
  c.linearNumValueHeads = linearNumValueHeads;
  c.linearNumKeyHeads = linearNumKeyHeads;
  c.linearKeyHeadDim = linearKeyHeadDim;
  c.linearValueHeadDim = linearValueHeadDim;
  c.linearConvKernelDim = linearConvKernelDim;
  c.rmsNormEps = rmsNormEps;
  c.vocabularySize = vocabularySize;
  c.ropeTheta = ropeTheta;
  c.partialRotaryFactor = partialRotaryFactor;
  c.maxPositionEmbeddings = maxPositionEmbeddings;
  c.tieWordEmbeddings = tieWordEmbeddings;
  c.attentionBias = attentionBias;
  c.headDim = headDim;
  // Width over heads when no head size is set, such as 2048 / 16 = 128. validateSizes calls this
  // on a record whose head count is still unchecked, so the guard keeps a zero count from being
  // divided by.
  if (!c.headDim && attentionHeads >= 1) c.headDim = hiddenSize / attentionHeads;
  c.ropeScaling = ropeScaling;
  c.fullAttentionInterval = fullAttentionInterval;
  c.layerTypes = layerTypes;
  c.numExperts = numExperts;
  c.numExpertsPerTok = numExpertsPerTok;
  c.decoderSparseStep = decoderSparseStep;
  c.sharedExpertIntermediateSize = sharedExpertIntermediateSize;
  c.moeIntermediateSize = moeIntermediateSize;
  c.normTopkProb = normTopkProb;
  return c;
}

std::vector<std::string> Qwen3NextConfiguration::resolvedLayerTypes() const {
  return HybridAttentionSchedule(hiddenLayers, fullAttentionInterval, layerTypes).layerTypes;
}

// The explicit list wins over the step. With a step of 2, layers 1, 3, 5 and so on are sparse;
// with a step of 1, every unlisted layer is. The step is tested before the modulo so that a zero
// step gives false and not a division by zero.
bool Qwen3NextConfiguration::isSparseLayer(int64_t i) const {
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), i) != mlpOnlyLayers.end()) return false;
  return numExperts > 0 && decoderSparseStep >= 1 && (i + 1) % decoderSparseStep == 0;
}

// Throws at the first limit broken. The layer count is bounded before resolvedLayerTypes builds
// its per-layer list, and the interval is known to be positive before a layer constructor divides
// by it.
void Qwen3NextConfiguration::validateSizes() const {
  auto refuse = [](const std::string& text) { throw ModelFactoryError::invalidConfiguration(text); };
  if (hiddenLayers < 0) refuse("num_hidden_layers must be non-negative, got " + std::to_string(hiddenLayers));
  if (hiddenLayers > dc::maximumLayerCount)
    refuse("num_hidden_layers must be at most " + std::to_string(dc::maximumLayerCount) + ", got " +
           std::to_string(hiddenLayers));
  // A written layer list decides the kinds by itself (the interval is then not consulted).
  if (!layerTypes && fullAttentionInterval < 1)
    refuse("full_attention_interval must be positive, got " + std::to_string(fullAttentionInterval));
  // With 3 layers and an interval of 4 no layer would attend, so that is refused; with 4 layers,
  // layer 3 does. It also refuses a stack of zero layers unless a layer list is written.
  if (!layerTypes && fullAttentionInterval > hiddenLayers)
    refuse("full_attention_interval (" + std::to_string(fullAttentionInterval) +
           ") must not exceed num_hidden_layers (" + std::to_string(hiddenLayers) + ")");
  // Without experts a step of zero passes, because isSparseLayer is then false before it reaches
  // the step.
  if (numExperts > 0 && decoderSparseStep < 1) refuse("decoder_sparse_step must be at least 1 with experts");
  // The one-step convolution reads the oldest stored position.
  if (linearConvKernelDim < 2) refuse("linear_conv_kernel_dim must be at least 2");
  Qwen35TextConfiguration shared = asQwen35();
  // asQwen35 leaves this list unfilled, so it is set here for the shared checks to see each
  // layer's kind.
  shared.resolvedLayerTypes = resolvedLayerTypes();
  shared.validateSizes();
}

// The model's constructor runs validateSizes but not this check, so code that builds a model
// directly has to call it separately.
void Qwen3NextConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3NextConfiguration.rope_scaling");
}

// ---- Layers ----------------------------------------------------------------------------------

Qwen3NextGatedDeltaNet::Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& c)
    : GatedDeltaMixerCore(c.hiddenSize, c.linearNumValueHeads, c.linearNumKeyHeads, c.linearKeyHeadDim,
                          c.linearValueHeadDim, c.linearConvKernelDim, c.rmsNormEps) {
  // One projection yields q and k (keyDim each) and v and z (valueDim each). With 16 key heads and
  // 32 value heads of 128 channels, that is 2 * 2048 + 2 * 4096 = 12288 outputs. The second yields
  // one b and one a per value head, 64 in all. Neither has a bias, whatever attentionBias says.
  inProjQKVZ = std::make_shared<tn::Linear>(hiddenSize, 2 * keyDim + 2 * valueDim, false);
  inProjBA = std::make_shared<tn::Linear>(hiddenSize, 2 * numVHeads, false);
  registerModule("in_proj_qkvz", inProjQKVZ);
  registerModule("in_proj_ba", inProjBA);
}

Qwen3NextGatedDeltaNet::Streams Qwen3NextGatedDeltaNet::fixQueryKeyValueOrdering(const Array& mixedQKVZ,
                                                                                 const Array& mixedBA) const {
  const int64_t B = mixedQKVZ.shape()[0], S = mixedQKVZ.shape()[1];
  // Value heads per key head, 32 / 16 = 2 with the defaults. The value heads must divide evenly
  // among the key heads, or the reshapes to numVHeads below cannot fit.
  const int64_t r = numVHeads / numKHeads;
  Array qkvz = tensor::reshape(mixedQKVZ, {B, S, numKHeads, -1});
  Array ba = tensor::reshape(mixedBA, {B, S, numKHeads, -1});
  // The shape holds cut positions, not part sizes. With 128-channel heads and r = 2, each key head
  // owns 768 channels, cut at 128, 256 and 512: q, k, then 256 channels each of v and z.
  auto parts = tensor::split(qkvz, tensor::Shape{headKDim, 2 * headKDim, 2 * headKDim + r * headVDim}, -1);
  auto baParts = tensor::split(ba, tensor::Shape{r}, -1);
  // q and k keep the key-head axis. v and z fold key head and r into a single value-head axis, so
  // the value heads of one key head stay next to each other: key head 0 owns value heads 0 and 1
  // when r = 2.
  return {parts[0],
          parts[1],
          tensor::reshape(parts[2], {B, S, -1, headVDim}),
          tensor::reshape(parts[3], {B, S, -1, headVDim}),
          tensor::reshape(baParts[0], {B, S, numVHeads}),
          tensor::reshape(baParts[1], {B, S, numVHeads})};
}

Qwen35DeltaNetResult Qwen3NextGatedDeltaNet::forward(const Array& x, const Array& convState,
                                                     const std::optional<Array>& recState,
                                                     const std::optional<Array>& mask) const {
  const int64_t B = x.shape()[0], S = x.shape()[1];
  Streams s = fixQueryKeyValueOrdering((*inProjQKVZ)(x), (*inProjBA)(x));
  // Undoes the grouping for the shared mixer: all q channels, then all k, then all v, 2048 + 2048
  // + 4096 = 8192 wide with the defaults. z, b and a are passed beside it. decodeForward must
  // build the same order, since both paths continue the same convolution state.
  Array mixed = tensor::concatenate(
      {tensor::reshape(s.q, {B, S, keyDim}), tensor::reshape(s.k, {B, S, keyDim}), tensor::reshape(s.v, {B, S, valueDim})},
      -1);
  return mix(mixed, s.z, s.b, s.a, convState, recState, mask, std::nullopt);
}

// Regroups as forward does, but takes no mask and requires a recurrent state, so it serves only a
// step without padding whose cache already holds both states.
Qwen35DeltaNetResult Qwen3NextGatedDeltaNet::decodeForward(const Array& x, const Array& convState,
                                                           const Array& recState) const {
  const int64_t B = x.shape()[0], S = x.shape()[1];
  Streams s = fixQueryKeyValueOrdering((*inProjQKVZ)(x), (*inProjBA)(x));
  Array mixed = tensor::concatenate(
      {tensor::reshape(s.q, {B, S, keyDim}), tensor::reshape(s.k, {B, S, keyDim}), tensor::reshape(s.v, {B, S, valueDim})},
      -1);
  return decodeMix(mixed, s.z, s.b, s.a, convState, recState);
}

// Sets exactly one of linearAttn and selfAttn, and exactly one of denseMLP and sparseMLP; the
// other pointers stay null and the forward methods branch on that. Relies on validateSizes having
// run, for the list lookup and the modulo. An interval of 4 makes layers 3, 7, 11 and so on
// attend.
Qwen3NextDecoderLayer::Qwen3NextDecoderLayer(const Qwen3NextConfiguration& c, int64_t layerIdx) {
  // The written list (checked by validateSizes), else the interval.
  isLinear = c.layerTypes ? c.layerTypes->at(size_t(layerIdx)) == HybridAttentionSchedule::linearAttention
                          : (layerIdx + 1) % c.fullAttentionInterval != 0;
  if (isLinear) linearAttn = std::make_shared<Qwen3NextGatedDeltaNet>(c);
  else selfAttn = std::make_shared<Qwen35Attention>(c.asQwen35());
  inputLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("self_attn", selfAttn);
  registerModule("linear_attn", linearAttn);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  // Both kinds register as "mlp", so a layer's feed-forward weights share one prefix whichever
  // block it has.
  if (c.isSparseLayer(layerIdx)) {
    sparseMLP = std::make_shared<Qwen35SparseMoeBlock>(c.asQwen35(), c.normTopkProb);
    registerModule("mlp", sparseMLP);
  } else {
    denseMLP = std::make_shared<Qwen3NextMLP>(c.hiddenSize, c.intermediateSize);
    registerModule("mlp", denseMLP);
  }
}

// The general path for any number of positions. It updates the layer's cache in place, so a given
// token must pass through only once per cache.
Array Qwen3NextDecoderLayer::operator()(const Array& x, const MaskMode& attentionMask,
                                        const std::optional<Array>& ssmMask, KVCache* cache) const {
  Array n = (*inputLayerNorm)(x);
  Array r = n;
  if (isLinear) {
    // Null without a cache, or with one of another kind. The layer then starts from zero states
    // and its new states are dropped.
    auto* mamba = dynamic_cast<MambaCache*>(cache);
    Array convState = linearAttn->zeroStates(n.shape()[0], n.dtype()).first;
    std::optional<Array> recState;
    if (mamba) {
      // Slot 0 holds the convolution state and slot 1 the recurrent state. An empty slot 0 keeps
      // the zeros made above, while an empty slot 1 leaves recState unset, which forward accepts.
      if ((*mamba)[0]) convState = *(*mamba)[0];
      recState = (*mamba)[1];
    }
    auto result = linearAttn->forward(n, convState, recState, ssmMask);
    if (mamba) {
      mamba->setSlot(0, result.convState);
      mamba->setSlot(1, result.recurrentState);
      // Counts positions, not calls: a prompt of 7 tokens advances the cache by 7.
      mamba->advance(x.shape()[1]);
    }
    r = result.output;
  } else {
    auto p = selfAttn->projectPreRope(n);
    std::optional<RoPEOffset> offset;
    // Read before attentionWithCacheUpdate adds the new keys, and used for queries and keys alike.
    // Reading it after the update would rotate the new tokens as if they stood further along.
    if (cache) offset = cache->ropeOffset();
    Array queries = applyRotaryPosition(*selfAttn->rope, p.queries, offset);
    Array keys = applyRotaryPosition(*selfAttn->rope, p.keys, offset);
    r = selfAttn->mergeHeadsAndProject(
        attentionWithCacheUpdate(queries, keys, p.values, cache, selfAttn->scale, attentionMask), p.gate);
  }
  Array h = tensor::add(x, r);
  Array post = (*postAttentionLayerNorm)(h);
  return tensor::add(h, denseMLP ? (*denseMLP)(post) : (*sparseMLP)(post));
}

// Both states come in and go out as arrays and no cache is touched, so the whole layer can be
// recorded in a trace; storing the returned states is left to the caller.
std::vector<Array> Qwen3NextDecoderLayer::linearLayerBody(const Array& x, const Array& convState,
                                                          const Array& recState) const {
  auto r = linearAttn->decodeForward((*inputLayerNorm)(x), convState, recState);
  Array h = tensor::add(x, r.output);
  return {tensor::add(h, feedForwardBody((*postAttentionLayerNorm)(h))), r.convState, r.recurrentState};
}

// x is the layer's input before its norm, needed for the first residual. The attention result is
// computed outside, because the cache update cannot be part of this body.
Array Qwen3NextDecoderLayer::attentionPostBody(const Array& x, const Array& attention, const Array& gate) const {
  Array h = tensor::add(x, selfAttn->mergeHeadsAndProject(attention, gate));
  return tensor::add(h, feedForwardBody((*postAttentionLayerNorm)(h)));
}

Array Qwen3NextDecoderLayer::feedForwardBody(const Array& x) const {
  return denseMLP ? (*denseMLP)(x) : sparseMLP->forward(x);
}

// ---- Model -----------------------------------------------------------------------------------

Qwen3NextModelInner::Qwen3NextModelInner(const Qwen3NextConfiguration& c) {
  // Must precede the loop: the layer constructors index the written list and divide by the
  // interval without checking either.
  c.validateSizes();
  embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen3NextDecoderLayer>(c, i));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  ssmIdx = faIdx = -1;
  // Walking from the last layer down leaves the lowest index of each kind. For three delta-net
  // layers followed by one attention layer, faIdx becomes 3 and ssmIdx goes 2, 1, 0. A kind that
  // does not occur keeps -1.
  for (int64_t i = int64_t(layers.size()) - 1; i >= 0; --i) (layers[size_t(i)]->isLinear ? ssmIdx : faIdx) = i;
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);

  std::vector<bool> linear;
  for (const auto& layer : layers) linear.push_back(layer->isLinear);
  decodeSegments = CompiledDecodeSegment::schedule(linear);
  // The first callback names the modules whose weights a segment uses, the second runs the
  // segment. The two must agree: a module that segmentBody uses, the final norm included, has to
  // be in the list for the same segment.
  compiledSegments = std::make_unique<CompiledDecodeSegmentCache<Qwen3NextModelInner>>(
      int(decodeSegments.size()),
      [](Qwen3NextModelInner& self, int s) {
        // The segment's layers, and the final norm for the last segment.
        std::vector<tn::ModulePtr> state;
        for (int i : self.decodeSegments[size_t(s)].layerIndices()) state.push_back(self.layers[size_t(i)]);
        if (size_t(s) + 1 == self.decodeSegments.size()) state.push_back(self.norm);
        return state;
      },
      [](const std::vector<Array>& inputs, Qwen3NextModelInner& self, int s) { return self.segmentBody(s, inputs); });
}

std::vector<Array> Qwen3NextModelInner::segmentBody(int s, const std::vector<Array>& inputs) const {
  return compiledSegmentBody(decodeSegments[size_t(s)], size_t(s) + 1 == decodeSegments.size(), layers, *norm,
                             inputs[0], inputs);
}

// Runs one token through the compiled segments, or returns nothing when they do not apply. All the
// tests come before the first segment runs, so the general path can then take the same token
// without its being stored twice.
std::optional<Array> Qwen3NextModelInner::decodeStep(const Array& embedded, const std::vector<KVCachePtr>& cache) const {
  if (embedded.dtype() != tensor::float16 || cache.size() != layers.size()) return std::nullopt;
  // The compiled delta-net body has no mask input, so a step that needs one is left to the general
  // path.
  if (ssmIdx >= 0)
    if (auto* mamba = dynamic_cast<MambaCache*>(cache[size_t(ssmIdx)].get()))
      if (mamba->makeMask(1)) return std::nullopt;
  // The attention callback below passes no mask, so this step is valid only if none is needed. The
  // first attention cache stands for all of them, as it does in forward.
  if (faIdx >= 0) {
    const KVCache* attentionCache = cache[size_t(faIdx)].get();
    if (!attentionCache ||
        createAttentionMask(embedded, attentionCache, std::nullopt, false).kind != MaskMode::Kind::none)
      return std::nullopt;
  }
  if (!cachesTakeCompiledDecode(layers, cache)) return std::nullopt;

  // The segment cache's callbacks take a mutable model while decoding is const.
  auto& self = const_cast<Qwen3NextModelInner&>(*this);
  // The callback is the attention that runs between segments, outside any trace. Both rotations
  // are arguments, so they are finished before attentionWithCacheUpdate changes the cache, and q
  // and k see the same offset.
  return runCompiledDecodeSegments(decodeSegments, *compiledSegments, self, embedded, cache,
                                   [&](int layer, const Array& q, const Array& k, const Array& v) {
                                     const Qwen35Attention& attention = *layers[size_t(layer)]->selfAttn;
                                     KVCache* c = cache[size_t(layer)].get();
                                     return attentionWithCacheUpdate(applyRotaryPosition(*attention.rope, q, c),
                                                                     applyRotaryPosition(*attention.rope, k, c), v, c,
                                                                     attention.scale, MaskMode::none());
                                   });
}

Array Qwen3NextModelInner::forward(const Array& inputs, const std::vector<KVCachePtr>* cache,
                                   bool useCompiledDecode) const {
  // A null pointer and an empty list both mean no caching. A list of any other length than the
  // layer count is refused, since caches are matched to layers by index.
  const bool cached = cache && !cache->empty();
  if (cached && cache->size() != layers.size())
    throw ModelFactoryError::invalidConfiguration("Qwen3NextModel needs one cache per layer (" +
                                                  std::to_string(layers.size()) + "), got " +
                                                  std::to_string(cache->size()));
  auto layerCache = [&](size_t i) -> KVCache* { return cached ? (*cache)[i].get() : nullptr; };
  Array h = (*embedTokens)(inputs);
  // Only a [batch, 1] input tries the compiled step; prompts go straight to the general path.
  if (useCompiledDecode && cached && inputs.ndim() == 2 && inputs.shape(1) == 1)
    if (auto decoded = decodeStep(h, *cache)) return *decoded;
  // One mask serves all attention layers, which holds as long as their caches have advanced
  // together. Updating only some of them between calls would break it.
  MaskMode faMask = faIdx >= 0 ? createAttentionMask(h, layerCache(size_t(faIdx)), std::nullopt, false) : MaskMode::none();
  std::optional<Array> ssmMask;
  // Without a delta-net cache there is no padding information here, and ssmMask stays unset.
  if (ssmIdx >= 0)
    if (auto* mamba = dynamic_cast<MambaCache*>(layerCache(size_t(ssmIdx)))) ssmMask = mamba->makeMask(h.shape()[1]);
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool linear = layers[i]->isLinear;
    h = (*layers[i])(h, linear ? MaskMode::none() : faMask, linear ? ssmMask : std::nullopt, layerCache(i));
  }
  return (*norm)(h);
}

Qwen3NextModel::Qwen3NextModel(Qwen3NextConfiguration c) : configuration(std::move(c)) {
  // Built in the body because model is declared before configuration: an initialiser for it would
  // read configuration before it was constructed.
  model = std::make_shared<Qwen3NextModelInner>(configuration);
  vocabularySize = configuration.vocabularySize;
  // One equal entry per layer, the delta-net layers included.
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Qwen3NextModel::forward(const Array& ids, const std::vector<KVCachePtr>* cache, bool useCompiledDecode) const {
  Array h = model->forward(ids, cache, useCompiledDecode);
  // Tests the head itself and not tieWordEmbeddings, because sanitize may create a head for a tied
  // configuration. Without one, the embedding matrix serves as the output projection.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput Qwen3NextModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  const Array& tokens = input.tokens;
  // The layers read axis 0 as batch and axis 1 as position, so a flat list of 7 tokens becomes [1,
  // 7].
  return LMOutput((*this)(tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens, &caches));
}

// The generation parameters shape only the attention caches. If they lead to a kind that
// cachesTakeCompiledDecode rejects, decoding still works through the general path.
std::vector<KVCachePtr> Qwen3NextModel::newCache(const GenerateParameters& parameters) const {
  std::vector<KVCachePtr> caches;
  for (const auto& layer : model->layers) {
    if (layer->isLinear) caches.push_back(std::make_shared<MambaCache>());
    else caches.push_back(makeAttentionKVCache(parameters.kvCacheParameters()));
  }
  return caches;
}

std::vector<KVCachePtr> Qwen3NextModel::makeCache() const {
  std::vector<KVCachePtr> caches;
  for (const auto& layer : model->layers) {
    if (layer->isLinear) caches.push_back(std::make_shared<MambaCache>());
    else caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

tn::ArrayMap Qwen3NextModel::sanitize(tn::ArrayMap weights) const {
  weights = sanitizeOutputHead(std::move(weights), configuration.tieWordEmbeddings, lmHead, configuration.hiddenSize,
                               configuration.vocabularySize, kind());
  // No module here is registered under such a name, so these tensors would have nowhere to go.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("mtp.") != std::string::npos ? weights.erase(it) : std::next(it);
  // A published checkpoint shows itself by its per-expert tensors, or, where layer 0 is dense, by
  // convolution kernels stored [channels, 1, K].
  bool published = weights.count("model.layers.0.mlp.experts.0.up_proj.weight") != 0;
  // Tells [channels, 1, 4] from the converted [channels, 4, 1]. validateSizes requires a kernel of
  // at least 2, so the two layouts cannot be confused.
  for (const auto& [key, value] : weights)
    published = published || (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 &&
                              value.shape(1) == 1 && value.shape(2) != 1);
  // Makes a second pass harmless: converted weights have no per-expert tensors and a trailing axis
  // of 1, so they leave here. Going on would shift their norms by 1 again.
  if (!published) return weights;

  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string prefix = "model.layers." + std::to_string(l) + ".mlp";
    for (const char* n : {"up_proj", "down_proj", "gate_proj"}) {
      // Dense layers have no per-expert tensors and are passed over.
      if (!weights.count(prefix + ".experts.0." + n + ".weight")) continue;
      std::vector<Array> experts;
      for (int64_t e = 0; e < configuration.numExperts; ++e) {
        const std::string key = prefix + ".experts." + std::to_string(e) + "." + n + ".weight";
        auto found = weights.find(key);
        if (found == weights.end())
          throw ModelFactoryError::invalidConfiguration("checkpoint is missing expert weight " + key);
        // Copied out before the erase, which destroys the map's entry.
        experts.push_back(found->second);
        weights.erase(found);
      }
      // Expert e becomes row e of a new leading axis, so the loop must run in index order for the
      // router's choices to reach the right weights. With the defaults, 512 up_proj matrices of
      // [512, 2048] become one [512, 512, 2048] tensor.
      weights[prefix + ".switch_mlp." + n + ".weight"] = tensor::stack(experts, 0);
    }
  }
  // Moves the kernel axis to the middle, [channels, 1, 4] to [channels, 4, 1]. Kernels that
  // already end in 1 are left as they are.
  for (auto& [key, value] : weights)
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 && value.shape().back() != 1)
      value = tensor::transpose(value, {0, 2, 1});
  return qwen35ShiftOffsetNorms(std::move(weights));
}

std::optional<ToolCallFormat> Qwen3NextModel::toolCallFormat() const { return ToolCallFormat::xmlFunction; }
std::optional<ReasoningConfig> Qwen3NextModel::reasoningConfig() const { return QwenReasoningProtocol::tagged(); }

} // namespace pellucor
