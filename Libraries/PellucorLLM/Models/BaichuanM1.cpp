/*
 * Reads and checks the configuration, builds the decoder from it and turns token ids into logits.
 * Ids are embedded, pass through the layers under a full or a sliding-window mask, are normalised
 * and end in the output head or the embedding matrix. The cache layout is a contract between
 * newCache, the attention and the mask code: each layer owns a list with the convolution state at
 * index 0 and the attention cache at index 1. Both entries have to describe the same past tokens,
 * or the first convolved key of a call would not fit the keys already cached.
 */
#include "PellucorLLM/Models/BaichuanM1.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

// The list is searched linearly and compared by zero-based layer index. Repeated entries, or an
// index past the last layer, change no layer's kind.
bool BaichuanM1Configuration::isSlidingLayer(int64_t layer) const {
  return std::find(slidingWindowLayers.begin(), slidingWindowLayers.end(), layer) != slidingWindowLayers.end();
}

// Reads every field first and checks sizes afterwards, because the checks relate several fields to
// each other. Only the two sliding-layer head counts may be absent.
BaichuanM1Configuration BaichuanM1Configuration::decode(const json& j) {
  requireObject(j);
  BaichuanM1Configuration c;
  c.vocabularySize = readInt(j, "vocab_size");
  c.hiddenSize = readInt(j, "hidden_size");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.hiddenLayers = readInt(j, "num_hidden_layers");
  c.attentionHeads = readInt(j, "num_attention_heads");
  c.kvHeads = readInt(j, "num_key_value_heads");
  c.ropeTheta = readFloat(j, "rope_theta");
  c.slidingWindow = readInt(j, "sliding_window");
  // An absent list is an error, while an empty one is accepted and gives every layer full
  // attention.
  auto layers = optionalInts(j, "sliding_window_layers");
  if (!layers) throw DecodingError("sliding_window_layers", "Key not found.");
  c.slidingWindowLayers = std::move(*layers);
  c.convWindow = readInt(j, "conv_window");
  c.rmsNormEps = readFloat(j, "rms_norm_eps");
  c.swaAttentionHeads = readOptionalInt(j, "num_swa_attention_heads");
  c.swaKvHeads = readOptionalInt(j, "num_swa_key_value_heads");
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings");

  checkDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, std::nullopt,
                    c.vocabularySize);
  // customConvolution slices taps 0 and 1 out of each kernel, so a narrower kernel would put the
  // second slice out of range.
  requireAtLeast(c.convWindow, 2, "conv_window");
  requireAtLeast(c.slidingWindow, 1, "sliding_window");
  if (c.convWindow > 4096) throw DecodingError("conv_window", "conv_window is beyond any convolution this model has");
  // The sliding layers' own head counts must split the hidden size into whole, even heads too.
  if (!c.slidingWindowLayers.empty()) {
    // The same fallback as in the attention constructor, so the counts checked here are the ones
    // the layers are built with.
    const int64_t heads = c.swaAttentionHeads.value_or(c.attentionHeads);
    const int64_t kvHeads = c.swaKvHeads.value_or(c.kvHeads);
    // Has to precede the remainders below, which divide by this count.
    requireAtLeast(heads, 1, "num_swa_attention_heads");
    requireAtLeast(kvHeads, 1, "num_swa_key_value_heads");
    // Rotary embedding turns channels in pairs, hence the even width. A hidden size of 96 passes
    // with 8 heads (width 12) but not with 32, whose width 3 is whole but odd.
    if (c.hiddenSize % heads != 0 || (c.hiddenSize / heads) % 2 != 0)
      throw DecodingError("num_swa_attention_heads", "hidden_size must split into whole, even heads");
    requireHeadGroups(heads, kvHeads, "num_swa_key_value_heads", "num_swa_attention_heads");
  }
  // Applies even when every layer is listed as sliding and has head counts of its own.
  if (c.hiddenSize % c.attentionHeads != 0 || (c.hiddenSize / c.attentionHeads) % 2 != 0)
    throw DecodingError("num_attention_heads", "hidden_size must split into whole, even heads");
  return c;
}

json BaichuanM1Configuration::encode() const {
  json j = json::object();
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["sliding_window"] = slidingWindow;
  j["sliding_window_layers"] = slidingWindowLayers;
  j["conv_window"] = convWindow;
  j["rms_norm_eps"] = rmsNormEps;
  // Left out when unset, so that decoding the result leaves them unset again and the fallback to
  // the general counts survives.
  if (swaAttentionHeads) j["num_swa_attention_heads"] = *swaAttentionHeads;
  if (swaKvHeads) j["num_swa_key_value_heads"] = *swaKvHeads;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

// ---- Modules -----------------------------------------------------------------------------------

BaichuanM1Attention::BaichuanM1Attention(const BaichuanM1Configuration& args, int64_t layerIndex)
    : isSWA(args.isSlidingLayer(layerIndex)),
      numHeads(isSWA ? args.swaAttentionHeads.value_or(args.attentionHeads) : args.attentionHeads),
      numKVHeads(isSWA ? args.swaKvHeads.value_or(args.kvHeads) : args.kvHeads), hiddenSize(args.hiddenSize),
      headDim(args.hiddenSize / numHeads), convWindow(args.convWindow) {
  // The initialisers above run in declaration order: isSWA, then the head counts, then headDim,
  // each computed from earlier ones, so the members must stay declared in that order. The scale is
  // one over the root of the head width, 0.125 for width 64.
  scale = std::pow(float(headDim), -0.5f);
  // Queries take hiddenSize outputs, keys and values numKVHeads * headDim each. With hidden size
  // 64, 8 heads and 2 key-value heads the head width is 8 and the projection gives 64 + 2 * 16 =
  // 96 channels.
  wPack = std::make_shared<tn::Linear>(hiddenSize, hiddenSize + 2 * numKVHeads * headDim, false);
  oProj = std::make_shared<tn::Linear>(numHeads * headDim, hiddenSize, false);
  // Zero kernels only fix the shape for loading; until real weights arrive they turn the convolved
  // keys and values into zeros.
  convK = tensor::zeros({1, 1, numKVHeads, 1, convWindow});
  convV = tensor::zeros({1, 1, numKVHeads, 1, convWindow});
  rope = initializeRope(int(headDim), args.ropeTheta, false, std::nullopt, std::nullopt);
  registerModule("W_pack", wPack);
  registerModule("o_proj", oProj);
  registerParameter("conv_k", convK);
  registerParameter("conv_v", convV);
}

// Each output position mixes its own input with the one before it, so nothing looks ahead. With w0
// = 0.5, w1 = 2, state 10 and inputs 1, 3, 4 a channel gives 7, 6.5 and 9.5.
Array BaichuanM1Attention::customConvolution(const Array& u, const Array& w, const std::optional<Array>& state) const {
  const int64_t b = u.shape(0), l = u.shape(2);
  // Brings the head axis forward so that each tap becomes one number per head, broadcast over
  // batch, positions and channels.
  Array taps = tensor::reshape(w, {1, numKVHeads, convWindow, 1, 1});
  Array w0 = tensor::reshape(tensor::slice(taps, 2, 0, 1), {1, numKVHeads, 1, 1});
  Array w1 = tensor::reshape(tensor::slice(taps, 2, 1, 2), {1, numKVHeads, 1, 1});
  Array s = state ? *state : tensor::zeros({b, numKVHeads, 1, headDim}, u.dtype());
  // A single-token step takes its predecessor from the state alone. A longer call puts the state
  // before all inputs but the last, which keeps the length at l.
  Array prev = l < 2 ? s : tensor::concatenate({s, tensor::slice(u, 2, 0, l - 1)}, 2);
  Array out = tensor::add(tensor::multiply(prev, w0), tensor::multiply(u, w1));
  // Kernels or a state of a wider type would promote the sum; casting back keeps keys and values
  // in the type of the projection's output.
  return out.dtype() == u.dtype() ? out : tensor::asType(out, u.dtype());
}

Array BaichuanM1Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // The numbers are split points, not sizes: in the 96-channel example they are 64 and 80, leaving
  // 16 channels each for keys and values.
  auto parts = tensor::split((*wPack)(x), tensor::Shape{hiddenSize, hiddenSize + numKVHeads * headDim}, -1);
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  Array queries = heads4(parts[0], numHeads);
  Array keys = heads4(parts[1], numKVHeads);
  Array values = heads4(parts[2], numKVHeads);

  // A cache list of this model: convolution state first, attention cache second. Anything else
  // (or none) runs without caching and with a zero convolution state.
  auto* list = dynamic_cast<CacheList*>(cache);
  KVCache* attentionCache = nullptr;
  MambaCache* convState = nullptr;
  if (list && list->children().size() >= 2) {
    attentionCache = (*list)[1].get();
    convState = dynamic_cast<MambaCache*>((*list)[0].get());
  }
  std::optional<Array> keyState, valueState;
  if (convState) {
    // Slots that hold nothing yet leave the states unset, and customConvolution then starts from
    // zeros.
    keyState = (*convState)[0];
    valueState = (*convState)[1];
    // A state from a batch of another size cannot continue this one.
    if (keyState && keyState->shape(0) != b) keyState.reset();
    if (valueState && valueState->shape(0) != b) valueState.reset();
  }
  Array convolvedKeys = customConvolution(keys, convK, keyState);
  Array convolvedValues = customConvolution(values, convV, valueState);

  std::optional<RoPEOffset> offset;
  // Read before attentionWithCacheUpdate adds this call's positions, so that rotation starts at
  // the first new token: with 5 positions cached, 3 new tokens get 5, 6 and 7.
  if (attentionCache) offset = attentionCache->ropeOffset();
  queries = applyRotaryPosition(*rope, queries, offset);
  // Rotation follows the convolution, so a mixed key carries the position of the later of its two
  // tokens. Values are not rotated.
  convolvedKeys = applyRotaryPosition(*rope, convolvedKeys, offset);

  Array out = attentionWithCacheUpdate(queries, convolvedKeys, convolvedValues, attentionCache, scale, mask);
  // Keeps the last key and value as projected, before convolution and rotation, because that is
  // what the next call's first token must be mixed with. Storing the convolved ones would make
  // results depend on how a prompt is chunked. An empty call has no last position and leaves the
  // state as it was.
  if (convState && l > 0) {
    convState->setSlot(0, tensor::slice(keys, 2, l - 1, l));
    convState->setSlot(1, tensor::slice(values, 2, l - 1, l));
  }
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1});
  return (*oProj)(out);
}

// Only the attention depends on the layer index; the feed-forward part and norms have the same
// shape in sliding and full layers.
BaichuanM1DecoderLayer::BaichuanM1DecoderLayer(const BaichuanM1Configuration& args, int64_t layerIndex) {
  attention = std::make_shared<BaichuanM1Attention>(args, layerIndex);
  mlp = std::make_shared<LlamaMLP>(args.hiddenSize, args.intermediateSize, false);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Each sublayer reads a normalised input, but its result is added to the unnormalised one. Only
// the attention needs the mask and the cache.
Array BaichuanM1DecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

// The configuration is copied into args because the call operator asks it again which layers
// slide.
BaichuanM1ModelInner::BaichuanM1ModelInner(const BaichuanM1Configuration& a) : args(a) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<BaichuanM1DecoderLayer>(args, i));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

namespace {

/// The attention cache of a layer's cache list (its second entry), as the attention reads it.
const KVCache* attentionCacheOf(const KVCache* cache) {
  const auto* list = dynamic_cast<const CacheList*>(cache);
  return list && list->children().size() >= 2 ? (*list)[1].get() : nullptr;
}

} // namespace

Array BaichuanM1ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  cache = checkedCaches(cache, layers.size(), "BaichuanM1Model");
  Array h = (*embedTokens)(ids);
  // A sliding layer sees the `sliding_window` most recent positions within a call as its cache
  // keeps them across calls, and a full layer every position, so a prompt gives one answer however
  // it is chunked. Each kind's mask comes from the attention cache of its first layer.
  std::optional<MaskMode> fullMask, slidingMask;
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool windowed = args.isSlidingLayer(int64_t(i));
    std::optional<MaskMode>& mask = windowed ? slidingMask : fullMask;
    // Each mask is built before the first layer of its kind runs, while that layer's cache still
    // excludes this call's tokens. Later layers reuse it, which relies on caches of one kind
    // having seen the same tokens. With layers 1 and 3 of four sliding, masks are built at 0 and 1
    // and reused at 2 and 3.
    if (!mask)
      mask = createAttentionMask(h, attentionCacheOf(layerCache(cache, i)),
                                 windowed ? std::optional<int64_t>(args.slidingWindow) : std::nullopt, false);
    h = (*layers[i])(h, *mask, layerCache(cache, i));
  }
  return (*norm)(h);
}

// The initialisers read c before the last one moves it away, so configuration must stay declared
// after the members computed from c. The body reads the stored copy.
BaichuanM1Model::BaichuanM1Model(BaichuanM1Configuration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads), configuration(std::move(c)) {
  model = std::make_shared<BaichuanM1ModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array BaichuanM1Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // A null lmHead marks tied embeddings; the embedding matrix then maps hidden states to
  // vocabulary scores.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput BaichuanM1Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // An empty cache vector is passed on as null, which means a run without caching.
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

std::vector<KVCachePtr> BaichuanM1Model::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  for (int64_t i = 0; i < configuration.hiddenLayers; ++i) {
    // The window given to the cache is the one the sliding mask uses; if they differed, chunked
    // and whole prompts would see different positions.
    KVCachePtr attention = configuration.isSlidingLayer(i)
                               ? makeSlidingWindowKVCache(cacheParameters, configuration.slidingWindow)
                               : makeAttentionKVCache(cacheParameters);
    // The order matters, as the attention and attentionCacheOf pick entries by index.
    caches.push_back(std::make_shared<CacheList>(std::vector<KVCachePtr>{std::make_shared<MambaCache>(), attention}));
  }
  return caches;
}

tn::ArrayMap BaichuanM1Model::sanitize(tn::ArrayMap weights) const {
  auto head = weights.find("lm_head.weight");
  // Stored scales mark a quantized head, whose packed values cannot be normalised as plain rows.
  if (head != weights.end() && !weights.count("lm_head.scales")) {
    const tensor::Dtype dtype = head->second.dtype();
    // Squares are summed in 32-bit float, since in half precision a value of 256 already overflows
    // when squared.
    Array w = dtype == tensor::float32 ? head->second : tensor::asType(head->second, tensor::float32);
    Array norms = tensor::sqrt(tensor::sum(tensor::square(w), {-1}, true));
    // A row (3, 4) has length 5 and becomes (0.6, 0.8). The small addend keeps an all-zero row at
    // zero instead of dividing by zero.
    Array unit = tensor::divide(w, tensor::add(norms, Array(1e-7f)));
    head->second = dtype == tensor::float32 ? unit : tensor::asType(unit, dtype);
  }
  return filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
}

} // namespace pellucor
