#include "PellucorLLM/Models/MiniCPM.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorLLM/Models/DenseDecoderConfig.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

namespace {

RotaryLayerPtr makeRope(const MiniCPMConfiguration& c) {
  return initializeRope(int(c.headDim()), c.ropeTheta, false, c.ropeScaling,
                        int(std::min<int64_t>(c.maxPositionEmbeddings, INT32_MAX)));
}

} // namespace

MiniCPMConfiguration MiniCPMConfiguration::decode(const json& j) {
  ConfigurationReader r(j, "MiniCPMConfiguration");
  MiniCPMConfiguration c;
  c.modelType = r.optionalText("model_type").value_or("minicpm");
  c.hiddenSize = r.integer("hidden_size");
  c.hiddenLayers = r.integer("num_hidden_layers");
  c.intermediateSize = r.integer("intermediate_size");
  c.attentionHeads = r.integer("num_attention_heads");
  c.rmsNormEps = r.number("rms_norm_eps");
  c.vocabularySize = r.integer("vocab_size");
  c.kvHeads = r.optionalInteger("num_key_value_heads").value_or(c.attentionHeads);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.maxPositionEmbeddings = r.integer("max_position_embeddings");
  c.dimModelBase = r.optionalInteger("dim_model_base").value_or(c.hiddenSize);
  c.scaleDepth = r.number("scale_depth", 1.0f);
  c.scaleEmb = r.number("scale_emb", 1.0f);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.validate();
  return c;
}

json MiniCPMConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["dim_model_base"] = dimModelBase;
  j["scale_depth"] = scaleDepth;
  j["scale_emb"] = scaleEmb;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void MiniCPMConfiguration::validate() const {
  const ConfigurationReader limits = dc::limits("MiniCPMConfiguration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                   kvHeads, std::nullopt, vocabularySize);
  limits.requireAtLeast("max_position_embeddings", maxPositionEmbeddings, 1);
  // A zero base would divide the hidden states by infinity.
  limits.requireAtLeast("dim_model_base", dimModelBase, 1);
  dc::requireRotaryDimensions(limits, "num_attention_heads", width, width);
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, attentionHeads + kvHeads, width, hiddenSize});
  // The rotary factory's own refusals ("Unsupported RoPE type: ..."), before any layer exists.
  makeRope(*this);
}

// ---- Modules -------------------------------------------------------------------------------

MiniCPMAttention::MiniCPMAttention(const MiniCPMConfiguration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads) {
  const int64_t d = args.headDim();
  scale = std::pow(float(d), -0.5f);
  wq = std::make_shared<tn::Linear>(args.hiddenSize, heads * d, false);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * d, false);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * d, false);
  wo = std::make_shared<tn::Linear>(heads * d, args.hiddenSize, false);
  rope = makeRope(args);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

Array MiniCPMAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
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

MiniCPMMLP::MiniCPMMLP(int64_t dims, int64_t hidden) {
  gate = std::make_shared<tn::Linear>(dims, hidden, false);
  down = std::make_shared<tn::Linear>(hidden, dims, false);
  up = std::make_shared<tn::Linear>(dims, hidden, false);
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

Array MiniCPMMLP::operator()(const Array& x) const {
  return (*down)(tensor::multiply(tn::silu((*gate)(x)), (*up)(x)));
}

MiniCPMDecoderLayer::MiniCPMDecoderLayer(const MiniCPMConfiguration& args) : residualScale(args.residualScale()) {
  attention = std::make_shared<MiniCPMAttention>(args);
  mlp = std::make_shared<MiniCPMMLP>(args.hiddenSize, args.intermediateSize);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array MiniCPMDecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const Array s(residualScale);
  Array h = tensor::add(x, tensor::multiply((*attention)((*inputLayerNorm)(x), mask, cache), s));
  return tensor::add(h, tensor::multiply((*mlp)((*postAttentionLayerNorm)(h)), s));
}

MiniCPMModelInner::MiniCPMModelInner(const MiniCPMConfiguration& args) : scaleEmb(args.scaleEmb) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<MiniCPMDecoderLayer>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array MiniCPMModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  cache = dc::checkedCaches(cache, layers.size(), "MiniCPMModel");
  Array h = (*embedTokens)(ids);
  if (scaleEmb != 1.0f) h = tensor::multiply(h, Array(scaleEmb));
  MaskMode mask = createAttentionMask(h, cache, false);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, dc::layerCache(cache, i));
  return (*norm)(h);
}

MiniCPMModel::MiniCPMModel(MiniCPMConfiguration c) : configuration(std::move(c)) {
  configuration.validate();
  vocabularySize = configuration.vocabularySize;
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  model = std::make_shared<MiniCPMModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array MiniCPMModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  const float divisor = configuration.headDivisor();
  if (divisor != 0.0f) h = tensor::divide(h, Array(divisor));
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput MiniCPMModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, &caches));
}

tn::ArrayMap MiniCPMModel::sanitize(tn::ArrayMap weights) const {
  return filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
}

} // namespace pellucor
