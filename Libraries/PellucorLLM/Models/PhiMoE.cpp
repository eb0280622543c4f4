#include "PellucorLLM/Models/PhiMoE.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

PhiMoEConfiguration PhiMoEConfiguration::decode(const json& input) {
  const json j = dc::withRopeParameters(input);
  ConfigurationReader r(j, "PhiMoEConfiguration");
  PhiMoEConfiguration c;
  // Absent keys take the published configuration's defaults (Phi-3.5-MoE's shape). It has no
  // pretraining length of its own: without one the scaling counts from max_position_embeddings.
  c.modelType = dc::readString(j, "model_type", "phimoe");
  c.vocabularySize = r.integer("vocab_size", 32064);
  c.hiddenSize = r.integer("hidden_size", 4096);
  c.intermediateSize = r.integer("intermediate_size", 6400);
  c.hiddenLayers = r.integer("num_hidden_layers", 32);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  c.kvHeads = r.integer("num_key_value_heads", 8);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 131072);
  c.originalMaxPositionEmbeddings = r.integer("original_max_position_embeddings", c.maxPositionEmbeddings);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-5f);
  if (const json* s = dc::find(j, "rope_scaling")) c.ropeScaling = RopeScalingWithFactorArrays::decode(*s);
  c.numLocalExperts = r.integer("num_local_experts", 16);
  c.numExpertsPerToken = r.integer("num_experts_per_tok", 2);
  c.ropeTheta = r.number("rope_theta", 1000000.0f);
  c.routerJitterNoise = r.number("router_jitter_noise", 0.01f);
  // Off unless the configuration asks, as in the published configuration (the released
  // checkpoints ask for both).
  c.attentionBias = r.boolean("attention_bias", false);
  c.lmHeadBias = r.boolean("lm_head_bias", false);
  c.slidingWindow = r.optionalInteger("sliding_window");
  c.hiddenAct = dc::readGatedActivation(j);
  c.validateSizes();
  return c;
}

json PhiMoEConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"vocab_size", vocabularySize},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"num_hidden_layers", hiddenLayers},
         {"num_attention_heads", attentionHeads},
         {"num_key_value_heads", kvHeads},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"original_max_position_embeddings", originalMaxPositionEmbeddings},
         {"rms_norm_eps", rmsNormEps},
         {"num_local_experts", numLocalExperts},
         {"num_experts_per_tok", numExpertsPerToken},
         {"rope_theta", ropeTheta},
         {"router_jitter_noise", routerJitterNoise},
         {"attention_bias", attentionBias},
         {"lm_head_bias", lmHeadBias}};
  if (ropeScaling) j["rope_scaling"] = ropeScaling->encode();
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

void PhiMoEConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("PhiMoEConfiguration");
  const int64_t headDim = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                     kvHeads, std::nullopt, vocabularySize);
  dc::requireRotaryDimensions(limits, "num_attention_heads", headDim, headDim);
  requireExpertSizes(limits, numLocalExperts, numExpertsPerToken, hiddenSize, intermediateSize, "num_local_experts",
                     "num_experts_per_tok", "intermediate_size");
  limits.requireProduct("num_hidden_layers", {hiddenLayers, numLocalExperts, 3, hiddenSize, intermediateSize});
  if (slidingWindow) limits.requireAtLeast("sliding_window", *slidingWindow, 1);
  for (auto [value, key] : {std::pair{maxPositionEmbeddings, "max_position_embeddings"},
                            std::pair{originalMaxPositionEmbeddings, "original_max_position_embeddings"}}) {
    limits.requireAtLeast(key, value, 1);
    if (value > INT32_MAX) limits.refuse(key, "is too large");
  }
  if (ropeScaling) {
    const size_t pairs = size_t(headDim / 2);
    for (const auto* list : {&ropeScaling->longFactor, &ropeScaling->shortFactor})
      if (*list && (*list)->size() != 1 && (*list)->size() != pairs)
        limits.refuse("rope_scaling", "factor lists must have 1 or " + std::to_string(pairs) + " entries");
  }
}

namespace {

/// A factor list as the rotary layer takes it: one factor per rotated pair.
std::vector<float> perPair(const std::optional<std::vector<float>>& list, int64_t pairs) {
  if (!list || list->size() == 1) return std::vector<float>(size_t(pairs), list ? list->front() : 1.0f);
  return *list;
}

std::shared_ptr<ExpertDecoderInner> buildPhiMoEInner(const PhiMoEConfiguration& c) {
  c.validateSizes();
  const int64_t headDim = c.hiddenSize / c.attentionHeads;
  const auto& s = c.ropeScaling;
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    GroupedAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads, a.headDim = headDim;
    a.qkvBias = a.outputBias = c.attentionBias;
    a.scale = std::pow(float(headDim), -0.5f);
    // Without a scaling map (or with a "default" one) the published model rotates plainly, with no
    // magnitude scale, whatever the two lengths are.
    if (s && !(s->type && *s->type == "default"))
      a.rope = std::make_shared<SuScaledRoPE>(int(headDim), c.ropeTheta, int(c.maxPositionEmbeddings),
                                              int(c.originalMaxPositionEmbeddings),
                                              perPair(s->shortFactor, headDim / 2), perPair(s->longFactor, headDim / 2),
                                              s->shortMScale, s->longMScale);
    else
      a.rope = initializeRope(int(headDim), c.ropeTheta, false, std::nullopt, std::nullopt);
    SparseExpertShape e;
    e.hiddenSize = c.hiddenSize, e.expertWidth = c.intermediateSize;
    e.routing.family = ExpertRouting::Family::sparseMixer, e.routing.jitterEpsilon = c.routerJitterNoise;
    e.routing.experts = c.numLocalExperts, e.routing.topK = int(c.numExpertsPerToken);
    if (auto act = dc::gatedActivation(c.hiddenAct)) e.activation = act;
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<GroupedAttention>(a),
                                                          std::make_shared<SparseExpertBlock>(e), nullptr,
                                                          ExpertLayerOptions{"block_sparse_moe", "self_attn", true}));
  }
  auto inner = std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers), true);
  if (c.slidingWindow) inner->setSlidingLayers(std::vector<bool>(size_t(c.hiddenLayers), true), *c.slidingWindow);
  return inner;
}

} // namespace

PhiMoEModel::PhiMoEModel(PhiMoEConfiguration c)
    : ExpertDecoderModel(buildPhiMoEInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, false, c.lmHeadBias),
      configuration(std::move(c)) {}

tensor::nn::ArrayMap PhiMoEModel::sanitize(tensor::nn::ArrayMap weights) const {
  if (!weights.count("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return weights;
  stackExpertWeights(weights, configuration.hiddenLayers, configuration.numLocalExperts, "block_sparse_moe",
                     {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}}, {"weight", "scales", "biases"});
  return weights;
}

} // namespace pellucor
