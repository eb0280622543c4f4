/*
 * Turns a JSON configuration into an LFM2 mixture-of-experts language model and adapts checkpoint
 * weights to its module names. The configuration is decoded, then validated by the model
 * constructor before any layer is allocated. Each decoder layer receives either a dense
 * feed-forward or a sparse block that routes every token to a few experts. The mixer settings,
 * layout checks and runtime assembly come from the shared LFM2 helpers. Weight loading depends on
 * sanitize producing exactly the names that the constructors register.
 */
#include "PellucorLLM/Models/LFM2MoE.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Utilities/StringReplace.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
namespace dc = decoderconfig;

// Reads values without judging them: a wrong model_type or a negative size passes through here and
// is refused only by validateModelConfiguration.
LFM2MoEConfiguration LFM2MoEConfiguration::decode(const json& j) {
  dc::requireObject(j);
  LFM2MoEConfiguration c;
  // Absent keys take the published configuration's defaults.
  c.modelType = dc::readString(j, "model_type", "lfm2_moe");
  c.vocabularySize = dc::readInt(j, "vocab_size", 65536);
  c.hiddenSize = dc::readInt(j, "hidden_size", 2048);
  c.intermediateSize = dc::readInt(j, "intermediate_size", 7168);
  c.moeIntermediateSize = dc::readInt(j, "moe_intermediate_size", 1792);
  c.hiddenLayers = dc::readInt(j, "num_hidden_layers", 32);
  c.numExperts = dc::readInt(j, "num_experts", 32);
  c.numExpertsPerToken = dc::readInt(j, "num_experts_per_tok", 4);
  c.normTopkProb = dc::readBool(j, "norm_topk_prob", true);
  c.attentionHeads = dc::readInt(j, "num_attention_heads", 32);
  c.kvHeads = dc::readInt(j, "num_key_value_heads", 8);
  c.maxPositionEmbeddings = dc::readInt(j, "max_position_embeddings", 128000);
  c.useExpertBias = dc::readBool(j, "use_expert_bias", true);
  c.numDenseLayers = dc::readInt(j, "num_dense_layers", 2);
  c.normEps = dc::readFloat(j, "norm_eps", 1e-5f);
  c.convBias = dc::readBool(j, "conv_bias", false);
  c.convLCache = dc::readInt(j, "conv_L_cache", 3);
  c.routedScalingFactor = dc::readFloat(j, "routed_scaling_factor", 1.0f);
  c.tieWordEmbeddings = lfm2TiedEmbeddings(j);
  c.ropeParameters = dc::readRopeMap(j, "rope_parameters");
  // Needs ropeParameters from the line above, because theta is resolved from both that map and the
  // top-level rope_theta, which counts as 1000000 when absent.
  c.ropeTheta = lfm2ResolvedRopeTheta(c.ropeParameters, dc::readFloat(j, "rope_theta", 1000000.0f));
  // This and layer_types stay unset when absent instead of taking a default, so encode can leave
  // them out and fullAttnIdxs can tell which one was given.
  c.fullAttnIdxsValue = dc::optionalInts(j, "full_attn_idxs");
  c.layerTypes = dc::readStrings(j, "layer_types");
  return c;
}

json LFM2MoEConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["norm_topk_prob"] = normTopkProb;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["use_expert_bias"] = useExpertBias;
  j["num_dense_layers"] = numDenseLayers;
  j["norm_eps"] = normEps;
  j["conv_bias"] = convBias;
  j["conv_L_cache"] = convLCache;
  // Writes the theta already resolved by decode, which need not equal the top-level value in the
  // source JSON.
  j["rope_theta"] = ropeTheta;
  j["routed_scaling_factor"] = routedScalingFactor;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (ropeParameters) j["rope_parameters"] = encodeScalingMap(*ropeParameters);
  if (fullAttnIdxsValue) j["full_attn_idxs"] = *fullAttnIdxsValue;
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

std::vector<int64_t> LFM2MoEConfiguration::fullAttnIdxs() const {
  return lfm2DerivedAttentionIndices(fullAttnIdxsValue, layerTypes, {});
}

// Positional initialisation: the order here must follow the field order of LFM2MixerShape, and
// swapping two integers would still compile.
LFM2MixerShape LFM2MoEConfiguration::mixerShape() const {
  return {hiddenSize, attentionHeads, kvHeads, normEps, convBias, convLCache, ropeTheta};
}

// Throws at the first broken rule. The order matters: the positivity checks come first because
// later steps divide by these values.
void LFM2MoEConfiguration::validateModelConfiguration() const {
  using E = ModelFactoryError;
  if (modelType != "lfm2_moe")
    throw E::invalidConfiguration("LFM2MoEConfiguration requires model_type 'lfm2_moe', received '" + modelType + "'.");
  if (vocabularySize < 1 || hiddenSize < 1 || hiddenLayers < 1 || intermediateSize < 1 || moeIntermediateSize < 1 ||
      maxPositionEmbeddings < 1)
    throw E::invalidConfiguration(
        "LFM2 MoE dimensions, layer count, context length, and vocabulary size must be positive.");
  // The tests for values below 1 short-circuit before the remainders, so a zero head count throws
  // instead of dividing by zero.
  if (attentionHeads < 1 || kvHeads < 1 || hiddenSize % attentionHeads != 0 || attentionHeads % kvHeads != 0)
    throw E::invalidConfiguration(
        "hidden_size must be divisible by num_attention_heads, which must be divisible by num_key_value_heads.");
  if (numExperts < 1 || numExpertsPerToken < 1 || numExpertsPerToken > numExperts)
    throw E::invalidConfiguration(
        "num_experts must be positive and num_experts_per_tok must be between 1 and num_experts.");
  // Both ends are allowed: 0 dense layers makes every layer sparse, and a count equal to
  // hiddenLayers makes every layer dense.
  if (numDenseLayers < 0 || numDenseLayers > hiddenLayers || convLCache < 2)
    throw E::invalidConfiguration("num_dense_layers must be within the model and conv_L_cache must be at least 2.");
  // Written as !(x > 0) rather than x <= 0 so that NaN is refused too.
  if (!(normEps > 0) || !(ropeTheta > 0) || !(routedScalingFactor > 0))
    throw E::invalidConfiguration("norm_eps, rope_theta, and routed_scaling_factor must be positive.");
  // Limits of this build, refused before anything is allocated.
  if (hiddenLayers > dc::maximumLayerCount) throw E::invalidConfiguration("num_hidden_layers is too large.");
  // Runs after the layer count is capped, so the layout is checked against a bounded number of
  // layers.
  lfm2ValidateLayout(hiddenLayers, fullAttnIdxsValue, layerTypes, fullAttnIdxs());
  if (convLCache > 4096) throw E::invalidConfiguration("conv_L_cache is too large.");
  constexpr int64_t cap = int64_t(1) << 40;
  auto within = [&](std::initializer_list<int64_t> factors, const char* what) {
    int64_t product = 1;
    for (int64_t f : factors) {
      // Compares by division before multiplying, so the product cannot overflow int64. Every
      // factor passed below is at least 1 by the earlier checks, which keeps the division valid.
      // With the default expert bank, 32 × 1792 = 57344 is compared with 2^40 / 2048 = 536870912
      // and passes.
      if (product > cap / f) throw E::invalidConfiguration(std::string(what) + " is too large.");
      product *= f;
    }
  };
  within({vocabularySize, hiddenSize}, "vocab_size × hidden_size");
  within({3, hiddenSize, hiddenSize}, "hidden_size");
  within({hiddenSize, intermediateSize}, "intermediate_size");
  within({numExperts, moeIntermediateSize, hiddenSize}, "The expert bank");
}

// Without a width the layer uses intermediateSize, the size of the dense layers; the experts'
// moeIntermediateSize goes to SwitchGLU instead.
LFM2MoEMLP::LFM2MoEMLP(const LFM2MoEConfiguration& c, std::optional<int64_t> width) {
  const int64_t w = width.value_or(c.intermediateSize);
  gateProj = std::make_shared<tn::Linear>(c.hiddenSize, w, false);
  upProj = std::make_shared<tn::Linear>(c.hiddenSize, w, false);
  downProj = std::make_shared<tn::Linear>(w, c.hiddenSize, false);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

Array LFM2MoEMLP::operator()(const Array& x) const {
  return (*downProj)(compiledSiluProduct((*gateProj)(x), (*upProj)(x)));
}

Lfm2MoeSparseMoeBlock::Lfm2MoeSparseMoeBlock(const LFM2MoEConfiguration& c)
    : numExperts(c.numExperts), topK(c.numExpertsPerToken), normTopKProb(c.normTopkProb),
      useExpertBias(c.useExpertBias), routedScalingFactor(c.routedScalingFactor) {
  gate = std::make_shared<tn::Linear>(c.hiddenSize, numExperts, false);
  switchMLP = std::make_shared<SwitchGLU>(c.hiddenSize, c.moeIntermediateSize, numExperts, false);
  registerModule("gate", gate);
  registerModule("switch_mlp", switchMLP);
  // Allocated only when the bias is enabled; route tests both the flag and the array before using
  // it.
  if (useExpertBias) expertBias = tensor::zeros({numExperts}, tensor::float32);
  registerParameter("expert_bias", expertBias);
}

// Picks topK experts per token and their weights. Sigmoid scores each expert independently, so the
// scores do not sum to 1. Scoring runs in float32 whatever the input type.
Lfm2MoeSparseMoeBlock::Routing Lfm2MoeSparseMoeBlock::route(const Array& x) const {
  Array scores = tensor::sigmoid(tn::applyRouter(x, *gate).asType(tensor::float32));
  Array selection = scores;
  // The bias affects only which experts are chosen; the weights below come from the unbiased
  // scores. With scores 0.9, 0.2, 0.6, bias 0.5 on expert 1 and topK 2, selection is 0.9, 0.7,
  // 0.6: experts 0 and 1 win, with raw weights 0.9 and 0.2.
  if (useExpertBias && expertBias.valid()) selection = tensor::add(scores, expertBias.asType(tensor::float32));
  // When every expert is used no partition is needed. Otherwise negating puts the topK largest in
  // the first topK places, in no particular order; takeAlong uses the same indices, so weights and
  // experts stay paired.
  Array indices = topK == numExperts ? tensor::broadcastTo(tensor::arange(int(numExperts)), scores.shape())
                                     : tensor::argPartition(tensor::negative(selection), int(topK - 1), -1);
  indices = tensor::slice(indices, indices.ndim() - 1, 0, topK);
  Array weights = tensor::takeAlong(scores, indices, -1);
  // Rescales the chosen weights to sum to about 1: 0.9 and 0.2 become roughly 0.82 and 0.18. The
  // small constant avoids dividing by zero if all chosen scores underflow to 0.
  if (normTopKProb)
    weights = tensor::divide(weights, tensor::add(tensor::sum(weights, -1, true), Array(1e-6f)));
  weights = tensor::multiply(weights, Array(routedScalingFactor));
  return {indices, weights};
}

Array Lfm2MoeSparseMoeBlock::operator()(const Array& x) const {
  Routing r = route(x);
  Array y = (*switchMLP)(x, r.indices);
  // Routing weights are float32, so they are cast back to the input's type before being combined
  // with the expert outputs.
  return weightedExpertSum(y, r.weights.asType(x.dtype()));
}

LFM2MoEModel::LFM2MoEModel(LFM2MoEConfiguration c) : configuration(std::move(c)) {
  // Must come first: the head size division and layer loop below rely on validated values.
  configuration.validateModelConfiguration();
  vocabularySize = configuration.vocabularySize;
  hiddenLayers = configuration.hiddenLayers;
  fullAttnIdxs = configuration.fullAttnIdxs();
  const std::set<int64_t> attention(fullAttnIdxs.begin(), fullAttnIdxs.end());
  const LFM2MixerShape shape = configuration.mixerShape();
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  for (int64_t i = 0; i < hiddenLayers; ++i) {
    std::shared_ptr<LFM2FeedForward> ff;
    // With the defaults, layers 0 and 1 are dense and layers 2 to 31 are sparse. This choice is
    // independent of whether the layer's mixer is attention.
    if (i < configuration.numDenseLayers) ff = std::make_shared<LFM2MoEMLP>(configuration);
    else ff = std::make_shared<Lfm2MoeSparseMoeBlock>(configuration);
    layers.push_back(std::make_shared<LFM2DecoderLayer>(shape, i, attention.count(i) != 0, ff));
  }
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, vocabularySize, false);
  build(std::make_shared<LFM2ModelInner>(vocabularySize, configuration.hiddenSize, configuration.normEps,
                                         std::move(layers), fullAttnIdxs),
        configuration.kvHeads, configuration.convLCache, shape.hiddenSize / shape.attentionHeads);
}


// Works in two passes: the first renames projections, the second stacks per-expert matrices. The
// second looks for the renamed keys, so the order cannot be swapped.
tn::ArrayMap LFM2MoEModel::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap out;
  for (auto& [key, value] : LFM2RuntimeSupport::stripScopeAndTransposeKernels(std::move(weights))) {
    std::string name = key;
    replaceAll(name, "w1.weight", "gate_proj.weight");
    replaceAll(name, "w2.weight", "down_proj.weight");
    replaceAll(name, "w3.weight", "up_proj.weight");
    out.insert_or_assign(std::move(name), value);
  }
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string base = "model.layers." + std::to_string(l) + ".feed_forward.experts";
    // Decided once per layer, before stacking erases this key. Dense layers and checkpoints whose
    // experts are already stacked have no such key and are left alone.
    if (!out.count(base + ".0.gate_proj.weight")) continue;
    for (const char* projection : {"gate_proj", "down_proj", "up_proj"}) {
      std::vector<std::string> names;
      for (int64_t e = 0; e < configuration.numExperts; ++e)
        names.push_back(base + "." + std::to_string(e) + "." + projection + ".weight");
      bool complete = true;
      for (const auto& name : names) complete = complete && out.count(name);
      // Stacks a projection only if all numExperts matrices are there; otherwise its separate
      // entries keep their names.
      if (!complete) continue;
      std::vector<Array> parts;
      for (const auto& name : names) {
        parts.push_back(out.at(name));
        out.erase(name);
      }
      // Names were collected in expert order, so index e on the new leading axis is expert e,
      // matching the indices route produces.
      out.insert_or_assign("model.layers." + std::to_string(l) + ".feed_forward.switch_mlp." + projection + ".weight",
                           tensor::stack(parts, 0));
    }
  }
  return sanitizeOutputHead(std::move(out), configuration.tieWordEmbeddings, lmHead, configuration.hiddenSize,
                            vocabularySize, kind());
}

} // namespace pellucor
