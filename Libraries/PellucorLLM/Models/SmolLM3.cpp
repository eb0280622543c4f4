#include "PellucorLLM/Models/SmolLM3.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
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

std::vector<int64_t> SmolLM3Configuration::rotaryFlags() const {
  if (noRopeLayers) return *noRopeLayers;
  std::vector<int64_t> flags;
  for (int64_t i = 0; i < hiddenLayers; ++i) flags.push_back((i + 1) % noRopeLayerInterval == 0 ? 0 : 1);
  return flags;
}

SmolLM3Configuration SmolLM3Configuration::decode(const json& j) {
  ConfigurationReader r(j, "SmolLM3Configuration");
  SmolLM3Configuration c;
  c.modelType = r.optionalText("model_type").value_or("smollm3");
  c.hiddenSize = r.integer("hidden_size");
  c.hiddenLayers = r.integer("num_hidden_layers");
  c.intermediateSize = r.integer("intermediate_size");
  c.attentionHeads = r.integer("num_attention_heads");
  c.headDimensions = r.optionalInteger("head_dim");
  c.rmsNormEps = r.number("rms_norm_eps");
  c.vocabularySize = r.integer("vocab_size");
  c.kvHeads = r.optionalInteger("num_key_value_heads").value_or(c.attentionHeads);
  c.maxPositionEmbeddings = r.optionalInteger("max_position_embeddings");
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeTraditional = r.boolean("rope_traditional", false);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", true);
  c.attentionBias = r.boolean("attention_bias", false);
  c.mlpBias = r.boolean("mlp_bias", false);
  c.noRopeLayerInterval = r.optionalInteger("no_rope_layer_interval").value_or(4);
  c.noRopeLayers = dc::optionalInts(j, "no_rope_layers");
  c.validate();
  if (!c.noRopeLayers) c.noRopeLayers = c.rotaryFlags();
  return c;
}

json SmolLM3Configuration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["no_rope_layer_interval"] = noRopeLayerInterval;
  j["no_rope_layers"] = rotaryFlags();
  return j;
}

void SmolLM3Configuration::validate() const {
  const ConfigurationReader limits = dc::limits("SmolLM3Configuration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                   kvHeads, headDimensions, vocabularySize);
  dc::requireRotaryDimensions(limits, headDimensions ? "head_dim" : "num_attention_heads", width, width);
  if (!noRopeLayers && hiddenLayers > 0) limits.requireAtLeast("no_rope_layer_interval", noRopeLayerInterval, 1);
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, attentionHeads + kvHeads, width, hiddenSize});
}

// ---- Modules -------------------------------------------------------------------------------

SmolLM3Attention::SmolLM3Attention(const SmolLM3Configuration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads) {
  const int64_t d = args.headDim();
  const bool bias = args.attentionBias;
  scale = std::pow(float(d), -0.5f);
  wq = std::make_shared<tn::Linear>(args.hiddenSize, heads * d, bias);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * d, bias);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * d, bias);
  wo = std::make_shared<tn::Linear>(heads * d, args.hiddenSize, bias);
  rope = std::make_shared<StandardRoPE>(int(d), args.ropeTraditional, args.ropeTheta, 1.0f);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

Array SmolLM3Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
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

SmolLM3MLP::SmolLM3MLP(int64_t dims, int64_t hidden, bool bias) {
  gate = std::make_shared<tn::Linear>(dims, hidden, bias);
  down = std::make_shared<tn::Linear>(hidden, dims, bias);
  up = std::make_shared<tn::Linear>(dims, hidden, bias);
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

Array SmolLM3MLP::operator()(const Array& x) const {
  return (*down)(tensor::multiply(tn::silu((*gate)(x)), (*up)(x)));
}

SmolLM3TransformerBlock::SmolLM3TransformerBlock(const SmolLM3Configuration& args) {
  attention = std::make_shared<SmolLM3Attention>(args);
  mlp = std::make_shared<SmolLM3MLP>(args.hiddenSize, args.intermediateSize, args.mlpBias);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array SmolLM3TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

SmolLM3ModelInner::SmolLM3ModelInner(const SmolLM3Configuration& args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<SmolLM3TransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array SmolLM3ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  cache = dc::checkedCaches(cache, layers.size(), "SmolLM3Model");
  Array h = (*embedTokens)(ids);
  MaskMode mask = createAttentionMask(h, cache, false);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, dc::layerCache(cache, i));
  return (*norm)(h);
}

SmolLM3Model::SmolLM3Model(SmolLM3Configuration c) : configuration(std::move(c)) {
  configuration.validate();
  vocabularySize = configuration.vocabularySize;
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  model = std::make_shared<SmolLM3ModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
  // Flags past the last layer are ignored; layers past the end of the list keep the rotation.
  auto nope = std::make_shared<NoPE>();
  const auto flags = configuration.rotaryFlags();
  for (size_t i = 0; i < flags.size() && i < model->layers.size(); ++i)
    if (flags[i] == 0) model->layers[i]->attention->rope = nope;
}

Array SmolLM3Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput SmolLM3Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, &caches));
}

tn::ArrayMap SmolLM3Model::sanitize(tn::ArrayMap weights) const {
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
  });
  return filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
}

} // namespace pellucor
