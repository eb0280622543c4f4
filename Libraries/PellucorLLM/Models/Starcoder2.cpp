/*
 * Reads, checks and writes the Starcoder2 configuration and implements the decoder itself:
 * attention, MLP, block, layer stack and output head. The configuration's check runs after
 * decoding and again in the model's constructor, before any layer exists, so the modules can
 * divide by its sizes freely. Ids are embedded, pass through the blocks in order and a final layer
 * norm, and become logits through the separate head or the embedding. The sliding window acts in
 * two places that must agree: the run over the blocks and the caches made by newCache.
 */
#include "PellucorLLM/Models/Starcoder2.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

Starcoder2Configuration Starcoder2Configuration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  requireObject(j);
  Starcoder2Configuration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = readInt(j, "hidden_size", 3072);
  c.hiddenLayers = readInt(j, "num_hidden_layers", 30);
  c.intermediateSize = readInt(j, "intermediate_size", 12288);
  c.attentionHeads = readInt(j, "num_attention_heads", 24);
  c.kvHeads = readInt(j, "num_key_value_heads", 2);
  c.maxPositionEmbeddings = readInt(j, "max_position_embeddings", 16384);
  c.normEpsilon = readFloat(j, "norm_epsilon", 1e-5f);
  c.normType = readString(j, "norm_type", "layer_norm");
  c.vocabularySize = readInt(j, "vocab_size", 49152);
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", true);
  c.slidingWindow = readOptionalInt(j, "sliding_window");
  c.hiddenAct = readString(j, "hidden_act", "gelu_pytorch_tanh");
  c.useBias = readBool(j, "use_bias", true);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  // Last, because it looks at the sizes, window, activation and scaling table together; a
  // configuration that fails is never returned.
  c.check();
  return c;
}

// Three names select the same tanh approximation and "gelu" the exact form. Any other name throws
// instead of falling back, which lets check use this method as a test.
bool Starcoder2Configuration::tanhGelu() const {
  if (hiddenAct == "gelu") return false;
  if (hiddenAct == "gelu_pytorch_tanh" || hiddenAct == "gelu_new" || hiddenAct == "gelu_fast") return true;
  throw DecodingError("hidden_act", "unsupported activation \"" + hiddenAct + "\"");
}

void Starcoder2Configuration::check() const {
  // The sizes are checked before anything else because makeRope, called below, divides by the head
  // count through headWidth. The width must be even since rotary embedding turns the components in
  // pairs; the defaults give 3072 / 24 = 128.
  requireEvenHeadWidth(checkDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                         std::nullopt, vocabularySize));
  // A window below 1 would hide every position, the current one included.
  if (slidingWindow) requireAtLeast(*slidingWindow, 1, "sliding_window");
  // Called only for its exception; the result is used later, when the blocks are built.
  tanhGelu();
  // The rotary factory's refusals of a scaling table come here, before any layer is built.
  if (ropeScaling) makeRope();
}

// Used by check as a trial build and by each attention layer for its own instance. It needs a
// non-zero head count, and the position limit is clamped so that the cast to int cannot overflow.
RotaryLayerPtr Starcoder2Configuration::makeRope() const {
  return scaledRotaryLayer(int(headWidth()), false, ropeTheta, ropeScaling,
                           int(std::min<int64_t>(maxPositionEmbeddings, INT32_MAX)));
}

json Starcoder2Configuration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["norm_epsilon"] = normEpsilon;
  j["norm_type"] = normType;
  j["vocab_size"] = vocabularySize;
  j["rope_theta"] = ropeTheta;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  j["hidden_act"] = hiddenAct;
  // Written only when false: decode reads an absent key as true, so the value survives a round
  // trip.
  if (!useBias) j["use_bias"] = false;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

Starcoder2Attention::Starcoder2Attention(const Starcoder2Configuration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads) {
  // Queries get heads * width outputs, keys and values only kvHeads * width. With the defaults
  // that is 24 * 128 = 3072 against 2 * 128 = 256, so groups of 12 query heads share one key and
  // value head.
  const int64_t width = args.headWidth();
  scale = std::pow(float(width), -0.5f);
  wq = std::make_shared<tn::Linear>(args.hiddenSize, heads * width, args.useBias);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * width, args.useBias);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * width, args.useBias);
  wo = std::make_shared<tn::Linear>(heads * width, args.hiddenSize, args.useBias);
  rope = args.makeRope();
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

Array Starcoder2Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // Splits the last axis into n heads and moves them ahead of the positions: [B, L, n * width]
  // becomes [B, n, L, width]. The -1 lets the same lambda serve both head counts.
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  // Queries and keys are rotated before the cache update below, so both take their positions from
  // the cache as it stood before this call. Updating first would shift them. Values carry no
  // position and are not rotated.
  Array queries = applyRotaryPosition(*rope, heads4((*wq)(x), heads), cache);
  Array keys = applyRotaryPosition(*rope, heads4(tn::applyKept(x, *wk), kvHeads), cache);
  Array values = heads4(tn::applyKept(x, *wv), kvHeads);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // Undoes the split: heads and positions swap back, and the -1 joins the heads into heads *
  // width, the input size of the output projection.
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

Starcoder2MLP::Starcoder2MLP(int64_t dimensions, int64_t hiddenDimensions, bool tanh, bool bias)
    : tanhApproximation(tanh) {
  cFc = std::make_shared<tn::Linear>(dimensions, hiddenDimensions, bias);
  cProj = std::make_shared<tn::Linear>(hiddenDimensions, dimensions, bias);
  registerModule("c_fc", cFc);
  registerModule("c_proj", cProj);
}

Array Starcoder2MLP::operator()(const Array& x) const {
  Array h = (*cFc)(x);
  // The choice was fixed at construction and has to match the checkpoint, as the two GELU forms
  // give slightly different values.
  return (*cProj)(tanhApproximation ? tn::geluApprox(h) : tn::gelu(h));
}

Starcoder2TransformerBlock::Starcoder2TransformerBlock(const Starcoder2Configuration& args) {
  attention = std::make_shared<Starcoder2Attention>(args);
  // The activation name is resolved here once, so the forward pass tests a flag rather than
  // comparing strings.
  mlp = std::make_shared<Starcoder2MLP>(args.hiddenSize, args.intermediateSize, args.tanhGelu(), args.useBias);
  inputLayerNorm = std::make_shared<tn::LayerNorm>(args.hiddenSize, args.normEpsilon);
  postAttentionLayerNorm = std::make_shared<tn::LayerNorm>(args.hiddenSize, args.normEpsilon);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Both sublayers see normed input but add their result to the unnormed stream. The second norm
// reads h, which already includes the attention output, so the two steps cannot be swapped.
Array Starcoder2TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Starcoder2ModelInner::Starcoder2ModelInner(const Starcoder2Configuration& args) : slidingWindow(args.slidingWindow) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  // Each block gets its own weights and rotary layer; with zero layers the model reduces to
  // embedding and final norm.
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Starcoder2TransformerBlock>(args));
  norm = std::make_shared<tn::LayerNorm>(args.hiddenSize, args.normEpsilon);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Starcoder2ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*embedTokens)(ids);
  // The window goes along with the caches because it limits attention even when no cache is given.
  return (*norm)(runDecoderBlocks(h, layers, cache, "Starcoder2Model", slidingWindow));
}

// Members are initialised in declaration order, which puts the two copied values before
// configuration, so both are read before c is moved from. The body then uses only the member.
Starcoder2Model::Starcoder2Model(Starcoder2Configuration c)
    : vocabularySize(c.vocabularySize), tieWordEmbeddings(c.tieWordEmbeddings), configuration(std::move(c)) {
  configuration.check();
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  model = std::make_shared<Starcoder2ModelInner>(configuration);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, and operator() takes that as the sign to project with
  // the embedding.
  if (!tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Starcoder2Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput Starcoder2Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  // An empty list means no caching: it is passed as null, since a non-null list has to hold one
  // cache per block.
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

// A const method that can still set lmHead, which is mutable; from then on operator() prefers that
// head to the embedding.
tn::ArrayMap Starcoder2Model::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(std::move(weights), tieWordEmbeddings, lmHead, configuration.hiddenSize,
                            configuration.vocabularySize, kind());
}

std::vector<KVCachePtr> Starcoder2Model::newCache(const GenerateParameters& parameters) const {
  // Takes the same window as the layer stack, so what a cache keeps matches what the layers may
  // attend to.
  return uniformLayerCaches(parameters, model->layers.size(), configuration.slidingWindow);
}

} // namespace pellucor
