#include "PellucorLLM/Models/Qwen2.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/DenseDecoderConfig.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

namespace {

/// The factor of a "linear" scaling map (the "type" entry decides; "rope_type" is not read).
std::optional<StringOrNumber> linearFactor(const std::optional<RoPEScalingConfig>& scaling) {
  if (!scaling) return std::nullopt;
  auto type = scaling->find("type");
  if (type == scaling->end() || type->second != StringOrNumber(std::string("linear"))) return std::nullopt;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return std::nullopt;
  return factor->second;
}

} // namespace

float Qwen2Configuration::ropeScale() const {
  auto factor = linearFactor(ropeScaling);
  if (!factor) return 1.0f;
  auto value = factor->asFloat();
  return value ? 1.0f / *value : 1.0f;
}

Qwen2Configuration Qwen2Configuration::decode(const json& j) {
  ConfigurationReader r(j, "Qwen2Configuration");
  Qwen2Configuration c;
  c.hiddenSize = r.integer("hidden_size");
  c.hiddenLayers = r.integer("num_hidden_layers");
  c.intermediateSize = r.integer("intermediate_size");
  c.attentionHeads = r.integer("num_attention_heads");
  c.rmsNormEps = r.number("rms_norm_eps");
  c.vocabularySize = r.integer("vocab_size");
  c.kvHeads = r.integer("num_key_value_heads");
  c.ropeTheta = r.number("rope_theta", 1000000.0f);
  c.ropeTraditional = r.boolean("rope_traditional", false);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.validate();
  return c;
}

json Qwen2Configuration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void Qwen2Configuration::validate() const {
  const ConfigurationReader limits = dc::limits("Qwen2Configuration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                   kvHeads, std::nullopt, vocabularySize);
  dc::requireRotaryDimensions(limits, "num_attention_heads", width, width);
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, attentionHeads + kvHeads, width, hiddenSize});
  if (auto factor = linearFactor(ropeScaling)) {
    auto value = factor->asFloat();
    if (!value) throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
    // A zero, negative or non-finite factor would turn every rotation into NaN.
    if (!(*value > 0.0f) || !std::isfinite(*value))
      limits.refuse("rope_scaling", "ropeScaling.factor must be positive and finite");
  }
}

// ---- Modules -------------------------------------------------------------------------------

Qwen2Attention::Qwen2Attention(const Qwen2Configuration& args) : heads(args.attentionHeads), kvHeads(args.kvHeads) {
  const int64_t d = args.headDim();
  scale = std::pow(float(d), -0.5f);
  wq = std::make_shared<tn::Linear>(args.hiddenSize, heads * d, true);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * d, true);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * d, true);
  wo = std::make_shared<tn::Linear>(heads * d, args.hiddenSize, false);
  rope = std::make_shared<StandardRoPE>(int(d), args.ropeTraditional, args.ropeTheta, args.ropeScale());
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

Array Qwen2Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  auto toHeads = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  Array queries = toHeads((*wq)(x), heads);
  Array keys = toHeads((*wk)(x), kvHeads);
  Array values = toHeads((*wv)(x), kvHeads);
  std::optional<RoPEOffset> offset;
  if (cache) offset = cache->ropeOffset();
  queries = applyRotaryPosition(*rope, queries, offset);
  keys = applyRotaryPosition(*rope, keys, offset);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

Qwen2MLP::Qwen2MLP(int64_t dims, int64_t hidden) {
  gate = std::make_shared<tn::Linear>(dims, hidden, false);
  down = std::make_shared<tn::Linear>(hidden, dims, false);
  up = std::make_shared<tn::Linear>(dims, hidden, false);
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

Array Qwen2MLP::operator()(const Array& x) const {
  return (*down)(tensor::multiply(tn::silu((*gate)(x)), (*up)(x)));
}

Qwen2TransformerBlock::Qwen2TransformerBlock(const Qwen2Configuration& args) {
  attention = std::make_shared<Qwen2Attention>(args);
  mlp = std::make_shared<Qwen2MLP>(args.hiddenSize, args.intermediateSize);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array Qwen2TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Qwen2ModelInner::Qwen2ModelInner(const Qwen2Configuration& args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen2TransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Qwen2ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  cache = dc::checkedCaches(cache, layers.size(), "Qwen2Model");
  Array h = (*embedTokens)(ids);
  MaskMode mask = createAttentionMask(h, cache, false);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, dc::layerCache(cache, i));
  return (*norm)(h);
}

Qwen2Model::Qwen2Model(Qwen2Configuration c) : configuration(std::move(c)) {
  configuration.validate();
  vocabularySize = configuration.vocabularySize;
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  model = std::make_shared<Qwen2ModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Qwen2Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput Qwen2Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, &caches));
}

tn::ArrayMap Qwen2Model::sanitize(tn::ArrayMap weights) const {
  weights = filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
  });
  return weights;
}

} // namespace pellucor
