/*
 * Maps a JSON configuration onto the shared expert decoder, whose classes do the actual forward
 * pass. Decoding fills in defaults and validates sizes; the builder validates again and then
 * describes each layer as an attention shape plus a sparse expert shape. The model constructor
 * hands the finished stack to its base class and keeps the configuration, which sanitize later
 * needs to turn per-expert checkpoint arrays into the stacked layout.
 */
#include "PellucorLLM/Models/OlmoE.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

OlmoEConfiguration OlmoEConfiguration::decode(const json& j) {
  ConfigurationReader r(j, "OlmoEConfiguration");
  OlmoEConfiguration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 2048);
  c.hiddenLayers = r.integer("num_hidden_layers", 16);
  c.intermediateSize = r.integer("intermediate_size", 2048);
  c.attentionHeads = r.integer("num_attention_heads", 16);
  c.headDimensions = r.optionalInteger("head_dim");
  c.rmsNormEps = r.number("rms_norm_eps", 1e-5f);
  c.vocabularySize = r.integer("vocab_size", 50304);
  // Falls back to the head count, so attentionHeads has to be read first.
  c.kvHeads = r.integer("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.optionalInteger("max_position_embeddings");
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeTraditional = r.boolean("rope_traditional", false);
  c.ropeScaling = r.scalingMap("rope_scaling");
  // Untied unless the configuration says so, as the published model reads it.
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.attentionBias = r.boolean("attention_bias", false);
  c.mlpBias = r.boolean("mlp_bias", false);
  // An explicit null counts as absent and leaves clipping off. The check is needed because this
  // read passes no default.
  if (auto it = j.find("clip_qkv"); it != j.end() && !it->is_null()) c.clipQKV = r.number("clip_qkv");
  c.numExperts = r.integer("num_experts", 64);
  c.numExpertsPerToken = r.integer("num_experts_per_tok", 8);
  c.normTopkProb = r.boolean("norm_topk_prob", false);
  // Runs last, since it relates fields to each other, such as the experts per token to the number
  // of experts.
  c.validateSizes();
  return c;
}

json OlmoEConfiguration::encode() const {
  json j{{"hidden_size", hiddenSize},
         {"num_hidden_layers", hiddenLayers},
         {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads},
         {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabularySize},
         {"num_key_value_heads", kvHeads},
         {"rope_theta", ropeTheta},
         {"rope_traditional", ropeTraditional},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"attention_bias", attentionBias},
         {"mlp_bias", mlpBias},
         {"num_experts", numExperts},
         {"num_experts_per_tok", numExpertsPerToken},
         {"norm_topk_prob", normTopkProb}};
  // Optional settings are written when they hold a value, so an unset one stays absent instead of
  // turning into a number.
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (clipQKV) j["clip_qkv"] = *clipQKV;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

void OlmoEConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("OlmoEConfiguration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                   headDimensions, vocabularySize);
  // The error key follows the source of the width: "head_dim" when it was given, else
  // "num_attention_heads", from which the width was derived.
  dc::requireRotaryDimensions(limits, headDimensions ? "head_dim" : "num_attention_heads", width, width);
  requireExpertSizes(limits, numExperts, numExpertsPerToken, hiddenSize, intermediateSize, "num_experts",
                     "num_experts_per_tok", "intermediate_size");
  // Bounds the expert weights of the whole model together, the 3 being the up, down and gate
  // projections. The defaults give 16 * 64 * 3 * 2048 * 2048 = 12884901888 elements, which is
  // already beyond 32 bits although each factor is small.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, numExperts, 3, hiddenSize, intermediateSize});
  validateRoPEConfiguration(ropeScaling, "OlmoEConfiguration.rope_scaling");
}

namespace {

// Validates here because the call sits in the model's base initialiser, ahead of the constructor
// body. It also has to precede headDim(), which may divide by attentionHeads.
std::shared_ptr<ExpertDecoderInner> buildOlmoEInner(const OlmoEConfiguration& c) {
  c.validateSizes();
  const int64_t headDim = c.headDim();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    GroupedAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads, a.headDim = headDim;
    // One configuration flag sets the bias of the input projections and of the output projection
    // alike.
    a.qkvBias = a.outputBias = c.attentionBias;
    a.qkNorm = GroupedAttentionShape::QKNorm::fullWidth, a.normEps = c.rmsNormEps;
    a.scale = std::pow(float(headDim), -0.5f);
    // Each layer gets a rotary object of its own, though the settings are the same for all of
    // them.
    a.rope = initializeRope(int(headDim), c.ropeTheta, c.ropeTraditional, c.ropeScaling,
                            ropeMaxPositions(c.maxPositionEmbeddings));
    a.clip = c.clipQKV;
    SparseExpertShape s;
    s.hiddenSize = c.hiddenSize, s.expertWidth = c.intermediateSize, s.expertBias = c.mlpBias;
    s.routing.family = ExpertRouting::Family::softmaxTopK;
    // Both counts passed validation above, before topK is narrowed to int. With the defaults, 8 of
    // 64 experts are picked for a token.
    s.routing.experts = c.numExperts, s.routing.topK = int(c.numExpertsPerToken);
    s.routing.normalize = c.normTopkProb, s.routing.fusedSelection = true;
    // An empty result leaves the activation that SparseExpertShape starts with.
    if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<GroupedAttention>(a),
                                                          std::make_shared<SparseExpertBlock>(s), nullptr));
  }
  return std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers));
}

} // namespace

// Base classes are initialised before members, so the builder and the sizes read c while it is
// intact; it is moved into configuration afterwards.
OlmoEModel::OlmoEModel(OlmoEConfiguration c)
    : ExpertDecoderModel(buildOlmoEInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

// The tied-head step applies to any checkpoint, the stacking just to those that store experts
// separately.
tensor::nn::ArrayMap OlmoEModel::sanitize(tensor::nn::ArrayMap weights) const {
  weights = sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings);
  // The first expert of the first layer serves as the probe. Without its key the weights are taken
  // as stacked already and returned, which also makes a second call skip the stacking.
  if (!weights.count("model.layers.0.mlp.experts.0.up_proj.weight")) return weights;
  // Goes over all layers and experts for the three projections. The "scales" and "biases" suffixes
  // cover quantised checkpoints, whose arrays have to be stacked along with the weights they
  // belong to.
  stackExpertWeights(weights, configuration.hiddenLayers, configuration.numExperts, "mlp",
                     {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}},
                     {"weight", "scales", "biases"});
  return weights;
}

} // namespace pellucor
