#include "PellucorLLM/Models/MiMo.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

RotaryLayerPtr makeRope(const MiMoConfiguration& c) {
  // The configured trained length reaches the rotary variants that read it.
  const int maxPositions = int(std::clamp<int64_t>(c.maxPositionEmbeddings, 1, INT_MAX));
  return initializeRope(int(c.headDim()), c.ropeTheta, c.ropeTraditional, c.ropeScaling, maxPositions);
}

} // namespace

MiMoConfiguration MiMoConfiguration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
  MiMoConfiguration c;
  c.hiddenSize = readInt(j, "hidden_size");
  c.hiddenLayers = readInt(j, "num_hidden_layers");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.attentionHeads = readInt(j, "num_attention_heads");
  c.rmsNormEps = readFloat(j, "rms_norm_eps");
  c.vocabularySize = readInt(j, "vocab_size");
  c.kvHeads = readInt(j, "num_key_value_heads");
  c.maxPositionEmbeddings = readInt(j, "max_position_embeddings", 32768);
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.ropeTraditional = readBool(j, "rope_traditional", false);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.numNextnPredictLayers = readInt(j, "num_nextn_predict_layers", 2);
  c.checkLimits();
  return c;
}

void MiMoConfiguration::checkLimits() const {
  requireAtLeast(vocabularySize, 1, "vocab_size");
  requireLayerCount(hiddenLayers, "num_hidden_layers");
  requireAtLeast(hiddenSize, 1, "hidden_size");
  requireAtLeast(intermediateSize, 1, "intermediate_size");
  requireAtLeast(attentionHeads, 1, "num_attention_heads");
  requireAtLeast(kvHeads, 1, "num_key_value_heads");
  if (attentionHeads % kvHeads != 0)
    throw DecodingError("num_key_value_heads", "must divide num_attention_heads");
  requireAtLeast(headDim(), 1, "hidden_size");
  requireAtLeast(maxPositionEmbeddings, 1, "max_position_embeddings");
  checkedElements({attentionHeads, headDim(), hiddenSize}, "num_attention_heads");
  checkedElements({kvHeads, headDim(), hiddenSize}, "num_key_value_heads");
  checkedElements({vocabularySize, hiddenSize}, "vocab_size");
  checkedElements({intermediateSize, hiddenSize}, "intermediate_size");
}

json MiMoConfiguration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["num_nextn_predict_layers"] = numNextnPredictLayers;
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

MiMoAttention::MiMoAttention(const MiMoConfiguration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads), headDim(args.headDim()) {
  scale = std::pow(float(headDim), -0.5f);
  wq = std::make_shared<tn::Linear>(args.hiddenSize, heads * headDim, true);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * headDim, true);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * headDim, true);
  wo = std::make_shared<tn::Linear>(heads * headDim, args.hiddenSize, false);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  rope = makeRope(args);
}

Array MiMoAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  int64_t b = x.shape(0), l = x.shape(1);
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  Array queries = heads4((*wq)(x), heads);
  Array keys = heads4((*wk)(x), kvHeads);
  Array values = heads4((*wv)(x), kvHeads);
  queries = applyRotaryPosition(*rope, queries, cache);
  keys = applyRotaryPosition(*rope, keys, cache);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, heads * headDim});
  return (*wo)(out);
}

MiMoMLP::MiMoMLP(int64_t dimensions, int64_t hiddenDimensions) {
  gate = std::make_shared<tn::Linear>(dimensions, hiddenDimensions, false);
  down = std::make_shared<tn::Linear>(hiddenDimensions, dimensions, false);
  up = std::make_shared<tn::Linear>(dimensions, hiddenDimensions, false);
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

Array MiMoMLP::operator()(const Array& x) const {
  return (*down)(tensor::multiply(tn::silu((*gate)(x)), (*up)(x)));
}

MiMoTransformerBlock::MiMoTransformerBlock(const MiMoConfiguration& args) {
  attention = std::make_shared<MiMoAttention>(args);
  mlp = std::make_shared<MiMoMLP>(args.hiddenSize, args.intermediateSize);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array MiMoTransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

MiMoModelInner::MiMoModelInner(const MiMoConfiguration& args) : numNextnPredictLayers(args.numNextnPredictLayers) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<MiMoTransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array MiMoModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  cache = decoderconfig::checkedCaches(cache, layers.size(), "MiMoModel");
  Array h = (*embedTokens)(ids);
  MaskMode mask = createAttentionMask(h, cache, false);
  for (size_t i = 0; i < layers.size(); ++i) {
    KVCache* c = decoderconfig::layerCache(cache, i);
    h = (*layers[i])(h, mask, c);
  }
  return (*norm)(h);
}

namespace {
const MiMoConfiguration& checked(const MiMoConfiguration& c) {
  c.checkLimits();
  makeRope(c); // a rotary map the factory refuses fails here, before any weight is allocated
  return c;
}
} // namespace

MiMoModel::MiMoModel(MiMoConfiguration c)
    : vocabularySize(checked(c).vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads),
      configuration(std::move(c)) {
  model = std::make_shared<MiMoModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array MiMoModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

tn::ArrayMap MiMoModel::sanitize(tn::ArrayMap weights) const {
  weights = filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
  std::erase_if(weights, [](const auto& entry) {
    const std::string& key = entry.first;
    return key.find("self_attn.rotary_emb.inv_freq") != std::string::npos || key.rfind("model.mtp_layers.", 0) == 0;
  });
  return weights;
}

LMOutput MiMoModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
