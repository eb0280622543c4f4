/*
 * Builds the runtime of a hybrid decoder whose layers mix tokens either by attention or by a gated
 * short convolution, along with its caches, checkpoint renaming and configuration checks. A
 * validated index list decides each layer's mixer, and the same list decides the kind of cache at
 * that position, so the two must agree. A forward pass embeds the ids, makes one mask per mixer
 * kind, runs the layers in order and projects the normed result to logits. Convolution state
 * passes between calls only through the cache, as the last kernel-length-minus-one inputs.
 * LFM2HybridModel::build must run before newCache, which reads the sizes it stores.
 */
#include "PellucorLLM/Models/LFM2Support.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheCompression.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Conv.h"
#include "Tensor/Ops.h"

#include <stdexcept>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

namespace {
/// Whether the "language_model." scope is to be dropped from these names.
template <typename Names> bool scopeApplies(const Names& names) {
  // One name that starts with "model." settles the answer as false at once, even after scoped
  // names were seen, because stripping could then make two names equal.
  bool scoped = false;
  for (const auto& [name, value] : names) {
    if (name.starts_with("model.")) return false;
    if (name.starts_with("language_model.model.")) scoped = true;
  }
  return scoped;
}
} // namespace

// ---- Runtime support -------------------------------------------------------------------------

namespace LFM2RuntimeSupport {

// The order of the tests is the priority: a bounded capacity wins over quantization, and the plain
// cache serves when neither applies or no parameters are given.
KVCachePtr makeAttentionCache(const std::optional<KVCacheParameters>& p, std::optional<int64_t> attentionHeadDim) {
  if (!p) return std::make_shared<KVCacheSimple>();
  if (auto capacity = p->effectiveKVCacheCapacity()) return capacity->makeRotatingCache(0);
  if (auto quantized = makeAffineKVCacheFromStart(*p, attentionHeadDim)) return quantized;
  return std::make_shared<KVCacheSimple>();
}

std::vector<KVCachePtr> makeHybridCache(int64_t hiddenLayers, const std::set<int64_t>& fullAttentionIndices,
                                        int64_t convolutionStateLength,
                                        const std::optional<KVCacheParameters>& parameters,
                                        std::optional<int64_t> attentionHeadDim) {
  // Built before the loop even when no layer uses attention, so bad parameters fail for every
  // layout.
  KVCachePtr attentionTemplate = makeAttentionCache(parameters, attentionHeadDim);
  std::vector<KVCachePtr> caches;
  // A negative layer count is raised to zero first, since the cast to size_t would turn it into a
  // huge reservation; the loop below then adds nothing.
  caches.reserve(size_t(std::max<int64_t>(hiddenLayers, 0)));
  for (int64_t i = 0; i < hiddenLayers; ++i) {
    // Each attention layer gets its own copy, because layers that shared one cache would write
    // their keys and values into the same history.
    if (fullAttentionIndices.count(i)) caches.push_back(attentionTemplate->copy());
    else
      caches.push_back(
          std::make_shared<RewindableConvolutionCache>(convolutionStateLength, convolutionRollbackCapacity));
  }
  return caches;
}

// Puts stateLength earlier positions in front of the input so that an unpadded convolution returns
// exactly L outputs, each seeing only its own and earlier positions. The state is replaced on each
// call with a cache, so a chunk must be passed through only once.
Array convolutionTimeline(const Array& input, int64_t stateLength, int64_t hiddenSize, MambaCache* cache) {
  const int64_t B = input.shape(0), L = input.shape(1);
  Array previous = tensor::zeros({B, stateLength, hiddenSize}, input.dtype());
  // An empty slot means nothing has been processed yet, and the zeros stand in for the history. A
  // stored state is cast to the input's type so both parts of the concatenation match.
  if (cache && (*cache)[0]) previous = (*cache)[0]->asType(input.dtype());
  Array timeline = tensor::concatenate({previous, input}, 1);
  if (!cache) return timeline;
  Array state = timeline;
  if (auto lengths = cache->currentLengths()) {
    // Rows of unequal length: each keeps the S positions that end at its last valid input.
    Array start = tensor::clip(lengths->asType(tensor::int32), Array(int32_t(0)), Array(int32_t(L)));
    // The old state fills the first S timeline positions, so a row with n valid inputs ends at S +
    // n and its new state starts at index n. With S = 2 and n = 3 the indices are 3 and 4, which
    // are inputs 1 and 2. With n = 0 they are 0 and 1, so the row keeps its old state.
    Array index = tensor::add(tensor::expandDims(start, 1), tensor::expandDims(tensor::arange(int(stateLength)), 0));
    index = tensor::broadcastTo(tensor::expandDims(index, 2), {B, stateLength, timeline.shape(2)});
    state = tensor::takeAlong(timeline, index, 1);
  } else {
    // The timeline has S + L positions, so its last S start at L. With S = 2 and L = 1 this keeps
    // positions 1 and 2: one from the old state and the new input, so chunks shorter than the
    // state work too.
    state = tensor::slice(timeline, 1, L, L + stateLength);
  }
  state = tensor::contiguous(state);
  // The type name is compared as well as the cast, so a subclass that reports another name takes
  // the plain path. The rewindable cache is handed the input and the previous state along with the
  // new one; other caches get the slot written and their position advanced here.
  if (auto* rewindable = dynamic_cast<RewindableConvolutionCache*>(cache);
      rewindable && rewindable->typeName() == RewindableConvolutionCache::staticTypeName) {
    rewindable->record(input, previous, state);
  } else {
    cache->setSlot(0, state);
    cache->advance(L);
  }
  return timeline;
}

ModelCheckpoint removingLanguageModelScope(const ModelCheckpoint& checkpoint) {
  // The empty mapping still goes through mapNames, so both outcomes return a checkpoint made the
  // same way.
  if (!scopeApplies(checkpoint.weights)) return checkpoint.mapNames(CheckpointNameMapping{});
  return checkpoint.mapNames([](const std::string& name) -> std::optional<std::string> {
    // The prefix "language_model." is 15 characters long, so "language_model.model.norm.weight"
    // becomes "model.norm.weight".
    if (name.starts_with("language_model.")) return name.substr(15);
    if (name == "language_model") return std::string();
    return name;
  });
}

// The scope rule is decided once over the whole map before any name changes. Once stripped, the
// names include one that starts with "model.", so a second run strips nothing more.
tn::ArrayMap stripScopeAndTransposeKernels(tn::ArrayMap weights) {
  const bool strip = scopeApplies(weights);
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    std::string name = strip && key.starts_with("language_model.") ? key.substr(15) : key;
    Array tensorValue = value;
    if (name.find("conv.weight") != std::string::npos) {
      if (tensorValue.ndim() != 3)
        throw std::invalid_argument("Convolution kernel '" + key + "' must have three dimensions, got " +
                                    std::to_string(tensorValue.ndim()) + ".");
      // The shorter of the last two axes is taken as the single channel, so [64, 1, 3] becomes
      // [64, 3, 1]. A kernel already in that layout fails the test and stays as it is, which makes
      // repeated calls harmless.
      if (tensorValue.shape(1) < tensorValue.shape(2)) tensorValue = tensor::transpose(tensorValue, {0, 2, 1});
    }
    out.insert_or_assign(std::move(name), tensorValue);
  }
  return out;
}

} // namespace LFM2RuntimeSupport

// ---- Configuration helpers -------------------------------------------------------------------

bool lfm2TiedEmbeddings(const nlohmann::json& j) {
  // The presence of the older key selects it, not its value: a written false there is used even if
  // "tie_word_embeddings" is true.
  return decoderconfig::find(j, "tie_embedding") ? decoderconfig::readBool(j, "tie_embedding", true)
                                                 : decoderconfig::readBool(j, "tie_word_embeddings", true);
}

// A missing or empty parameter set, a missing entry and an entry that is not a number all end in
// the fallback; none of them throws.
float lfm2ResolvedRopeTheta(const std::optional<RoPEScalingConfig>& parameters, float fallback) {
  if (!parameters || parameters->empty()) return fallback;
  auto it = parameters->find("rope_theta");
  if (it == parameters->end()) return fallback;
  if (auto value = it->second.asFloat()) return *value;
  return fallback;
}

std::vector<int64_t> lfm2DerivedAttentionIndices(const std::optional<std::vector<int64_t>>& fullAttnIdxs,
                                                  const std::optional<std::vector<std::string>>& layerTypes,
                                                  std::vector<int64_t> fallback) {
  // A written list wins even when it is empty, which means no attention layers rather than a
  // reason to look at layer_types.
  if (fullAttnIdxs) return *fullAttnIdxs;
  if (layerTypes) {
    std::vector<int64_t> indices;
    // For the entries conv, conv, full_attention, conv, full_attention the result is 2, 4, in
    // ascending order.
    for (size_t i = 0; i < layerTypes->size(); ++i)
      if ((*layerTypes)[i] == "full_attention") indices.push_back(int64_t(i));
    return indices;
  }
  return fallback;
}

// Later code indexes per-layer arrays with the derived list without checking it, so a
// configuration has to pass here before a model is built from it.
void lfm2ValidateLayout(int64_t hiddenLayers, const std::optional<std::vector<int64_t>>& fullAttnIdxs,
                        const std::optional<std::vector<std::string>>& layerTypes,
                        const std::vector<int64_t>& derived) {
  if (layerTypes) {
    if (int64_t(layerTypes->size()) != hiddenLayers)
      throw ModelFactoryError::invalidConfiguration("layer_types contains " + std::to_string(layerTypes->size()) +
                                                    " entries for " + std::to_string(hiddenLayers) + " layers.");
    for (const auto& type : *layerTypes)
      if (type != "conv" && type != "full_attention")
        throw ModelFactoryError::invalidConfiguration("layer_types may contain only 'conv' and 'full_attention'.");
    // The lists are compared element by element, so order counts: a written 4, 2 is rejected
    // against layer_types that yield 2, 4.
    if (fullAttnIdxs && *fullAttnIdxs != lfm2DerivedAttentionIndices(std::nullopt, layerTypes, {}))
      throw ModelFactoryError::invalidConfiguration("full_attn_idxs and layer_types describe different layer layouts.");
  }
  // This check also covers lists that came from the fallback or were written without layer_types,
  // which the block above doesn't see.
  std::set<int64_t> seen;
  for (int64_t index : derived)
    if (index < 0 || index >= hiddenLayers || !seen.insert(index).second)
      throw ModelFactoryError::invalidConfiguration("full_attn_idxs must contain unique layer indices in range.");
}

// ---- Mixers ----------------------------------------------------------------------------------

LFM2ShortConv::LFM2ShortConv(const LFM2MixerShape& s, int64_t layerIdx)
    : layerIdx(layerIdx), lCache(s.convLCache), hidden(s.hiddenSize), bias(s.convBias) {
  // The group count equals the channel count, so each channel has its own kernel. Padding is zero
  // because convolutionTimeline supplies the lCache - 1 positions on the left; padding here as
  // well would lengthen the output and break the product with the output gate.
  conv = std::make_shared<tn::Conv1d>(hidden, hidden, lCache, 1, 0, 1, hidden, bias);
  inProj = std::make_shared<tn::Linear>(hidden, 3 * hidden, bias);
  outProj = std::make_shared<tn::Linear>(hidden, hidden, bias);
  registerModule("conv", conv);
  registerModule("in_proj", inProj);
  registerModule("out_proj", outProj);
}

// The output gate is computed from the current input alone; only the gated values pass through the
// convolution and its state.
Array LFM2ShortConv::operator()(const Array& x, const std::optional<Array>& mask, MambaCache* cache) const {
  Array p = (*inProj)(x);
  Array inputGate = tensor::slice(p, 2, 0, hidden);
  Array outputGate = tensor::slice(p, 2, hidden, 2 * hidden);
  Array values = tensor::slice(p, 2, 2 * hidden, 3 * hidden);
  Array u = tensor::multiply(inputGate, values);
  if (mask) {
    Array valid = tensor::expandDims(mask->asType(tensor::bool_), 2);
    // Masking comes before the timeline is formed, so padding adds nothing to later outputs or to
    // the state kept for the next call.
    u = tensor::where(valid, u, tensor::zeros({1}, u.dtype()));
  }
  // With a kernel of 3 and 5 new positions the timeline holds 2 + 5 = 7, and the convolution
  // returns 7 - 3 + 1 = 5, matching the output gate.
  Array timeline = LFM2RuntimeSupport::convolutionTimeline(u, lCache - 1, hidden, cache);
  Array c = (*conv)(timeline);
  return (*outProj)(tensor::multiply(outputGate, c));
}

LFM2Attention::LFM2Attention(const LFM2MixerShape& s)
    : heads(s.attentionHeads), kvHeads(s.kvHeads), headDim(s.hiddenSize / s.attentionHeads) {
  // The usual inverse square root scaling of dot products; a head width of 64 gives 0.125.
  scale = std::pow(float(headDim), -0.5f);
  qProj = std::make_shared<tn::Linear>(s.hiddenSize, heads * headDim, false);
  kProj = std::make_shared<tn::Linear>(s.hiddenSize, kvHeads * headDim, false);
  vProj = std::make_shared<tn::Linear>(s.hiddenSize, kvHeads * headDim, false);
  outProj = std::make_shared<tn::Linear>(heads * headDim, s.hiddenSize, false);
  qLayerNorm = std::make_shared<tn::RMSNorm>(headDim, s.normEps);
  kLayerNorm = std::make_shared<tn::RMSNorm>(headDim, s.normEps);
  rope = initializeRope(int(headDim), s.ropeTheta, false, std::nullopt, std::nullopt);
  // The registered names are the keys under which weights are looked up, so renaming one breaks
  // the match with checkpoints.
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("out_proj", outProj);
  registerModule("q_layernorm", qLayerNorm);
  registerModule("k_layernorm", kLayerNorm);
}

Array LFM2Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  // Splitting into heads comes before the norm, whose width is headDim, so each head is normalised
  // by itself. Values are not normalised.
  Array q = (*qLayerNorm)(tensor::reshape((*qProj)(x), {B, L, heads, headDim}));
  Array k = (*kLayerNorm)(tensor::reshape(tn::applyKept(x, *kProj), {B, L, kvHeads, headDim}));
  Array v = tensor::reshape(tn::applyKept(x, *vProj), {B, L, kvHeads, headDim});
  q = tensor::transpose(q, {0, 2, 1, 3});
  k = tensor::transpose(k, {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  std::optional<RoPEOffset> offset;
  // The offset is read before attentionWithCacheUpdate hands the new keys to the cache, and
  // queries and keys must share it, or their relative positions would be wrong. Without a cache no
  // offset is passed.
  if (cache) offset = cache->ropeOffset();
  q = applyRotaryPosition(*rope, q, offset);
  k = applyRotaryPosition(*rope, k, offset);
  Array o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*outProj)(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, heads * headDim}));
}

// ---- Layers and stack ------------------------------------------------------------------------

LFM2DecoderLayer::LFM2DecoderLayer(const LFM2MixerShape& s, int64_t layerIdx, bool isAttention,
                                   std::shared_ptr<LFM2FeedForward> ff)
    : isAttentionLayer(isAttention), feedForward(std::move(ff)) {
  // Just one mixer is created and the other pointer stays null, so isAttentionLayer must be
  // checked before either is used.
  if (isAttentionLayer) attention = std::make_shared<LFM2Attention>(s);
  else conv = std::make_shared<LFM2ShortConv>(s, layerIdx);
  operatorNorm = std::make_shared<tn::RMSNorm>(s.hiddenSize, s.normEps);
  ffnNorm = std::make_shared<tn::RMSNorm>(s.hiddenSize, s.normEps);
  registerModule("self_attn", attention);
  registerModule("conv", conv);
  registerModule("feed_forward", feedForward);
  registerModule("operator_norm", operatorNorm);
  registerModule("ffn_norm", ffnNorm);
}

Array LFM2DecoderLayer::operator()(const Array& x, const MaskMode& attentionMask, const std::optional<Array>& ssmMask,
                                   KVCache* cache) const {
  Array n = (*operatorNorm)(x);
  // The cast yields null for a missing cache or one of another kind, and the convolution then
  // starts from zeros and stores no state.
  Array r = isAttentionLayer ? (*attention)(n, attentionMask, cache)
                             : (*conv)(n, ssmMask, dynamic_cast<MambaCache*>(cache));
  Array h = tensor::add(x, r);
  return tensor::add(h, (*feedForward)((*ffnNorm)(h)));
}

LFM2ModelInner::LFM2ModelInner(int64_t vocabularySize, int64_t hiddenSize, float normEps,
                               std::vector<std::shared_ptr<LFM2DecoderLayer>> ls,
                               const std::vector<int64_t>& fullAttnIdxs)
    : layers(std::move(ls)) {
  // The first entry of the list serves as the representative attention layer whose cache shapes
  // the shared mask; it is the smallest index only if the list is sorted.
  if (!fullAttnIdxs.empty()) firstAttentionIndex = fullAttnIdxs.front();
  for (size_t i = 0; i < layers.size(); ++i)
    if (!layers[i]->isAttentionLayer) {
      firstConvIndex = int64_t(i);
      break;
    }
  embedTokens = std::make_shared<tn::Embedding>(vocabularySize, hiddenSize);
  embeddingNorm = std::make_shared<tn::RMSNorm>(hiddenSize, normEps);
  registerModules("layers", layers);
  registerModule("embed_tokens", embedTokens);
  registerModule("embedding_norm", embeddingNorm);
}

LFM2ModelInner::Output LFM2ModelInner::forward(const Array& ids, const std::vector<KVCachePtr>* caches,
                                               const std::optional<Array>& ssmMask,
                                               const std::set<int64_t>& capture) const {
  // Only the embedding lookup differs from the other entry point, so masks, caches and capture
  // behave the same for both.
  return forwardEmbeddings((*embedTokens)(ids), caches, ssmMask, capture);
}

LFM2ModelInner::Output LFM2ModelInner::forwardEmbeddings(Array h, const std::vector<KVCachePtr>* caches,
                                                         const std::optional<Array>& ssmMask,
                                                         const std::set<int64_t>& capture) const {
  caches = decoderconfig::checkedCaches(caches, layers.size(), "LFM2Model");
  // One layer's cache stands for all attention layers, which works because they advance together.
  // It has to be read before the loop, since the layers move their caches forward as they run.
  const KVCache* attentionCache =
      firstAttentionIndex ? decoderconfig::layerCache(caches, size_t(*firstAttentionIndex)) : nullptr;
  MaskMode attentionMask = createAttentionMask(h, attentionCache, std::nullopt, false);
  std::optional<Array> convMask = ssmMask;
  // A mask from the caller takes precedence. Otherwise the first convolution layer's cache
  // provides one, and with no caches or no such layer the convolutions run unmasked.
  if (!convMask && firstConvIndex)
    if (auto* mamba = dynamic_cast<MambaCache*>(decoderconfig::layerCache(caches, size_t(*firstConvIndex))))
      convMask = mamba->makeMask(h.shape(1));
  std::vector<Array> captured;
  for (size_t i = 0; i < layers.size(); ++i) {
    h = (*layers[i])(h, attentionMask, convMask, decoderconfig::layerCache(caches, i));
    // Captured in loop order, so the result is ascending by layer whatever order the ids were
    // requested in.
    if (capture.count(int64_t(i))) captured.push_back(h);
  }
  return {(*embeddingNorm)(h), std::move(captured)};
}

// ---- Target model ----------------------------------------------------------------------------

void LFM2HybridModel::build(std::shared_ptr<LFM2ModelInner> inner, int64_t kvHeadsPerAttentionLayer,
                            int64_t convLCache, int64_t headDim) {
  // hiddenLayers, fullAttnIdxs and, for an untied model, lmHead have to be set before this runs,
  // since it sizes, fills and registers from them.
  model = std::move(inner);
  // Must equal the lCache - 1 that LFM2ShortConv uses, because the cached state is joined to the
  // input at that length. A kernel of 3 keeps 2 positions.
  convStateLength = convLCache - 1;
  attentionHeadDim = headDim;
  kvHeadCounts.assign(size_t(hiddenLayers), 0);
  // Convolution layers keep a count of 0. With 4 layers, attention at 1 and 3 and 8 key/value
  // heads, the result is 0, 8, 0, 8.
  for (int64_t i : fullAttnIdxs) kvHeadCounts[size_t(i)] = kvHeadsPerAttentionLayer;
  registerModule("model", model);
  registerModule("lm_head", lmHead);
}

Array LFM2HybridModel::projectLogits(const Array& hidden) const {
  // The head pointer is checked on each call, so a head that sanitize builds later takes effect
  // without a rebuild.
  return lmHead ? (*lmHead)(hidden) : model->embedTokens->asLinear(hidden);
}


Array LFM2HybridModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return projectLogits(model->forward(ids, cache).hidden);
}

LMOutput LFM2HybridModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // An empty cache list becomes a null pointer, which means a run without state.
  return LMOutput((*this)(asBatch(input.tokens), caches.empty() ? nullptr : &caches));
}

// Without the emit flag no layer outputs are collected and the reply carries no state. Target ids
// are read and checked only when the flag is set.
LMOutput LFM2HybridModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                                  const std::optional<LMOutputState>& state) {
  const bool emit = state && state->get(mtp::emitFlagKey).value_or(false);
  std::set<int64_t> capture;
  if (emit) {
    for (int64_t id : state->get(mtp::targetLayerIdsKey).value_or(std::vector<int64_t>{})) {
      if (id < 0 || id >= hiddenLayers)
        throw std::invalid_argument("Drafter target layer id " + std::to_string(id) + " is outside 0..." +
                                    std::to_string(hiddenLayers - 1) + ".");
      // The set would silently merge a repeated id and leave the drafter with fewer features than
      // it asked for, so a duplicate throws.
      if (!capture.insert(id).second)
        throw std::invalid_argument("Drafter target layer id " + std::to_string(id) + " is listed twice.");
    }
  }
  std::optional<Array> mask;
  // A one-dimensional mask gets a batch axis to become [1, L]. It reaches only the convolution
  // layers; the attention mask is still derived from the cache.
  if (input.mask) mask = input.mask->ndim() == 1 ? tensor::expandDims(*input.mask, 0) : *input.mask;
  auto out = model->forward(asBatch(input.tokens), caches.empty() ? nullptr : &caches, mask, capture);
  Array logits = projectLogits(out.hidden);
  if (!emit) return LMOutput(logits);
  // Starting from a copy of the incoming state passes its other entries on to the caller.
  LMOutputState result = *state;
  // Requested ids 5, 2 give layer 2's features followed by layer 5's, twice the hidden size wide.
  // With no ids the final-normed states are used instead.
  result.set(mtp::lastHiddenStatesKey, out.captured.empty() ? out.hidden : tensor::concatenate(out.captured, -1));
  // The drafter gets hidden states but no keys or values from this model, so the three shared
  // entries are set and left empty, replacing any carried in by the copied state.
  result.set(mtp::sharedKVStatesKey, MTPSharedKV{});
  result.set(mtp::sharedKVOffsetsKey, std::map<std::string, int64_t>{});
  result.set(mtp::sharedKVSourceIndicesKey, std::map<std::string, int64_t>{});
  return LMOutput(logits, result);
}

std::vector<KVCachePtr> LFM2HybridModel::newCache(const GenerateParameters& parameters) const {
  // The index list is the one that filled kvHeadCounts, which keeps the cache kinds and the
  // reported head counts in step.
  return LFM2RuntimeSupport::makeHybridCache(hiddenLayers, std::set<int64_t>(fullAttnIdxs.begin(), fullAttnIdxs.end()),
                                            convStateLength, parameters.kvCacheParameters(), attentionHeadDim);
}

ModelCheckpoint LFM2HybridModel::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  // The scope goes first so that the model's own sanitize, a virtual step, sees names without the
  // wrapper prefix.
  ModelCheckpoint prepared = LFM2RuntimeSupport::removingLanguageModelScope(checkpoint);
  prepared.weights = sanitize(std::move(prepared.weights));
  return prepared;
}

} // namespace pellucor
