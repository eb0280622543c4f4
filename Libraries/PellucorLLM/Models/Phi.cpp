/*
 * Turns a Phi "config.json" into a decoder and maps token ids to logits. decode() ends in
 * validate(), and PhiModel validates again before it builds layers, so the module constructors do
 * arithmetic on sizes without checks of their own. A call runs from PhiModel through the
 * embedding, the decoder layers and the final norm to the head, with one mask shared by the
 * layers. The names given to registerModule form the checkpoint keys, so renaming one breaks
 * weight loading.
 */
#include "PellucorLLM/Models/Phi.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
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
namespace dc = decoderconfig;
using nlohmann::json;

PhiConfiguration PhiConfiguration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "PhiConfiguration");
  PhiConfiguration c;
  // Absent keys take the published configuration's defaults.
  c.maxPositionalEmbeddings = r.integer("max_position_embeddings", 2048);
  c.vocabularySize = r.integer("vocab_size", 51200);
  c.hiddenSize = r.integer("hidden_size", 2048);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  c.hiddenLayers = r.integer("num_hidden_layers", 24);
  // Falls back to the head count read just above, so a file without this key gets one key-value
  // head per query head; the two reads must stay in this order.
  c.kvHeads = r.optionalInteger("num_key_value_heads").value_or(c.attentionHeads);
  c.partialRotaryFactor = r.number("partial_rotary_factor", 0.5f);
  c.intermediateSize = r.integer("intermediate_size", 8192);
  c.layerNormEps = r.number("layer_norm_eps", 1e-5f);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.qkLayernorm = r.boolean("qk_layernorm", false);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = r.optionalText("hidden_act").value_or("gelu_new");
  dc::gatedActivation(c.hiddenAct);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.validate();
  return c;
}

// Entries behind an "if" are left out when they equal what decode() assumes for an absent key. The
// key-value head count is written resolved, even if the input had none.
json PhiConfiguration::encode() const {
  json j = json::object();
  j["max_position_embeddings"] = maxPositionalEmbeddings;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_key_value_heads"] = kvHeads;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["intermediate_size"] = intermediateSize;
  j["layer_norm_eps"] = layerNormEps;
  j["rope_theta"] = ropeTheta;
  if (qkLayernorm) j["qk_layernorm"] = true;
  if (tieWordEmbeddings) j["tie_word_embeddings"] = true;
  if (hiddenAct != "gelu_new") j["hidden_act"] = hiddenAct;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  return j;
}

void PhiConfiguration::validate() const {
  const ConfigurationReader limits = dc::limits("PhiConfiguration");
  // Must come before the remainder below: zero heads would make it an integer division by zero.
  limits.requireAtLeast("num_attention_heads", attentionHeads, 1);
  limits.requireAtLeast("hidden_size", hiddenSize, 1);
  if (hiddenSize % attentionHeads != 0)
    throw ModelFactoryError::invalidConfiguration("hidden_size must be divisible by num_heads");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                   kvHeads, std::nullopt, vocabularySize);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(partialRotaryFactor > 0.0f && partialRotaryFactor <= 1.0f))
    limits.refuse("partial_rotary_factor", "must be above 0 and at most 1");
  // The rotated width is a truncated product: with 2048 / 32 = 64 per head and a factor of 0.5, 32
  // dimensions rotate and the other 32 do not.
  dc::requireRotaryDimensions(limits, "partial_rotary_factor", rotaryDims(), width);
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, hiddenSize, intermediateSize});
  // q_proj and dense each hold heads × width × hidden weights, k_proj and v_proj each kvHeads ×
  // width × hidden, hence twice the sum of the two head counts.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, attentionHeads + kvHeads, width, hiddenSize});
  // The rotary factory's refusals of a scaling table come here, before any layer is built.
  if (ropeScaling) makeRope();
}

// Serves validate() as a trial build when a scaling table is set, and PhiAttention for the real
// layer. The position limit is clamped before the cast because a larger value would not survive
// narrowing to int.
RotaryLayerPtr PhiConfiguration::makeRope() const {
  return dc::scaledRotaryLayer(int(rotaryDims()), false, ropeTheta, ropeScaling,
                               int(std::min<int64_t>(maxPositionalEmbeddings, INT32_MAX)));
}

// ---- Modules -------------------------------------------------------------------------------

PhiAttention::PhiAttention(const PhiConfiguration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads), headDim(args.headDim()) {
  wq = std::make_shared<tn::Linear>(args.hiddenSize, heads * headDim, true);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * headDim, true);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * headDim, true);
  dense = std::make_shared<tn::Linear>(heads * headDim, args.hiddenSize, true);
  rope = args.makeRope();
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("dense", dense);
  // Both norms exist or neither does; the call operator tests the query norm alone and then uses
  // both.
  if (args.qkLayernorm) {
    qLayerNorm = std::make_shared<tn::LayerNorm>(headDim, args.layerNormEps);
    kLayerNorm = std::make_shared<tn::LayerNorm>(headDim, args.layerNormEps);
    registerModule("q_layernorm", qLayerNorm);
    registerModule("k_layernorm", kLayerNorm);
  }
}

Array PhiAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // [B, L, n·headDim] becomes [B, n, L, headDim]. The reshape must precede the transpose, or
  // values of different heads would mix.
  auto toHeads = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  Array queries = toHeads((*wq)(x), heads);
  Array keys = toHeads(tn::applyKept(x, *wk), kvHeads);
  Array values = toHeads(tn::applyKept(x, *wv), kvHeads);
  if (qLayerNorm) queries = (*qLayerNorm)(queries), keys = (*kLayerNorm)(keys);
  // Read once, before attentionWithCacheUpdate is given the cache, so queries and keys rotate from
  // the same position. Without a cache the offset stays empty.
  std::optional<RoPEOffset> offset;
  if (cache) offset = cache->ropeOffset();
  // Queries go into attention as 32-bit float; the result is cast back to the values' type below,
  // so the dense layer and the residual do not inherit the wider type.
  queries = tensor::asType(applyRotaryPosition(*rope, queries, offset), tensor::float32);
  keys = applyRotaryPosition(*rope, keys, offset);
  // One over the square root of the head width: 64 gives 0.125.
  const float scale = std::sqrt(1.0f / float(queries.shape(-1)));
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  out = tensor::asType(out, values.dtype());
  return (*dense)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

PhiMLP::PhiMLP(int64_t dims, int64_t hidden, const std::string& name) {
  activation = dc::gatedActivation(name);
  // An empty function from the lookup is replaced by SiLU; calling it unfilled would throw.
  if (!activation) activation = tn::silu;
  fc1 = std::make_shared<tn::Linear>(dims, hidden, true);
  fc2 = std::make_shared<tn::Linear>(hidden, dims, true);
  registerModule("fc1", fc1);
  registerModule("fc2", fc2);
}

Array PhiMLP::operator()(const Array& x) const { return (*fc2)(activation((*fc1)(x))); }

PhiDecoderLayer::PhiDecoderLayer(const PhiConfiguration& args) {
  selfAttention = std::make_shared<PhiAttention>(args);
  inputLayerNorm = std::make_shared<tn::LayerNorm>(args.hiddenSize, args.layerNormEps);
  mlp = std::make_shared<PhiMLP>(args.hiddenSize, args.intermediateSize, args.hiddenAct);
  registerModule("self_attn", selfAttention);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("mlp", mlp);
}

// Attention and MLP read the same normed input, so the MLP does not see this layer's attention
// output. The sum adds x as it was before the norm.
Array PhiDecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array a = (*inputLayerNorm)(x);
  Array o = (*selfAttention)(a, mask, cache);
  Array m = (*mlp)(a);
  return tensor::add(tensor::add(o, m), x);
}

PhiModelInner::PhiModelInner(const PhiConfiguration& args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<PhiDecoderLayer>(args));
  finalLayerNorm = std::make_shared<tn::LayerNorm>(args.hiddenSize, args.layerNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("final_layernorm", finalLayerNorm);
}

Array PhiModelInner::operator()(const Array& ids, const MaskMode& mask, const std::vector<KVCachePtr>* cache) const {
  cache = dc::checkedCaches(cache, layers.size(), "PhiModel");
  Array h = (*embedTokens)(ids);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, dc::layerCache(cache, i));
  return (*finalLayerNorm)(h);
}

PhiModel::PhiModel(PhiConfiguration c) : configuration(std::move(c)) {
  // Comes before the layer count is converted to size_t, where a negative value would turn into a
  // huge one. The member is read from here on, since c has been moved from.
  configuration.validate();
  vocabularySize = configuration.vocabularySize;
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  model = std::make_shared<PhiModelInner>(configuration);
  // Built even for tied embeddings, because the head needs its own bias; sanitize() then supplies
  // the weight.
  lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, true);
  registerModule("model", model);
  registerModule("lm_head", lmHead);
}

Array PhiModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  cache = dc::checkedCaches(cache, model->layers.size(), "PhiModel");
  // Only the length axis of the ids matters to the mask.
  MaskMode mask = createAttentionMask(ids, cache, false);
  return (*lmHead)((*model)(ids, mask, cache));
}

LMOutput PhiModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A bare [L] token list becomes [1, L], since attention reads batch and length from the first
  // two axes.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, &caches));
}

tn::ArrayMap PhiModel::sanitize(tn::ArrayMap weights) const {
  return configuration.tieWordEmbeddings ? headFromEmbedding(std::move(weights), "model.embed_tokens.") : weights;
}

} // namespace pellucor
