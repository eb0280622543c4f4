/*
 * Turns a Mixtral "config.json" into a checked configuration, builds the expert decoder it
 * describes and reshapes checkpoint weights to fit. Settings pass from decode through
 * validateSizes to the model constructor, where buildMixtralInner checks them again and makes one
 * attention and one sparse expert block per layer. The class adds no forward pass here; it hands
 * the finished layers to ExpertDecoderModel. The name "block_sparse_moe" ties the built layers to
 * the weight names that sanitize produces, so both must change together.
 */
#include "PellucorLLM/Models/Mixtral.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

MixtralConfiguration MixtralConfiguration::decode(const json& j) {
  ConfigurationReader r(j, "MixtralConfiguration");
  MixtralConfiguration c;
  c.modelType = r.optionalText("model_type").value_or("mixtral");
  c.vocabularySize = r.integer("vocab_size", 32000);
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 4096);
  c.intermediateSize = r.integer("intermediate_size", 14336);
  c.hiddenLayers = r.integer("num_hidden_layers", 32);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  // Read after attentionHeads, which is passed in here.
  c.kvHeads = decoderconfig::readKeyValueHeads(j, 8, c.attentionHeads);
  // The published attention takes "head_dim" when it is set and not 0.
  c.headDim = dc::readOptionalInt(j, "head_dim");
  // A 0 left in place would come back from headDimension() as the head width. Once reset, the
  // width is derived: 4096 hidden over 32 heads gives 128.
  if (c.headDim == 0) c.headDim.reset();
  c.numLocalExperts = r.integer("num_local_experts", 8);
  c.numExpertsPerToken = r.integer("num_experts_per_tok", 2);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-5f);
  c.ropeTheta = r.number("rope_theta", 1000000.0f);
  c.ropeTraditional = r.boolean("rope_traditional", false);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.slidingWindow = r.optionalInteger("sliding_window");
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.validateSizes();
  return c;
}

json MixtralConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"vocab_size", vocabularySize},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"num_hidden_layers", hiddenLayers},
         {"num_attention_heads", attentionHeads},
         {"num_key_value_heads", kvHeads},
         {"num_local_experts", numLocalExperts},
         {"num_experts_per_tok", numExpertsPerToken},
         {"rms_norm_eps", rmsNormEps},
         {"rope_theta", ropeTheta},
         {"rope_traditional", ropeTraditional},
         {"tie_word_embeddings", tieWordEmbeddings}};
  // Optional keys are written only when set, so an absent setting does not come back as null or 0.
  // "hidden_act" is left out at "silu", the field's default.
  if (headDim) j["head_dim"] = *headDim;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

void MixtralConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "MixtralConfiguration.rope_scaling");
}

void MixtralConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("MixtralConfiguration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                   kvHeads, headDim, vocabularySize);
  // An error names the key the width came from: "head_dim" when given, otherwise the head count
  // that divides the hidden size.
  dc::requireRotaryDimensions(limits, headDim ? "head_dim" : "num_attention_heads", width, width);
  requireExpertSizes(limits, numLocalExperts, numExpertsPerToken, hiddenSize, intermediateSize, "num_local_experts",
                     "num_experts_per_tok", "intermediate_size");
  // Counts the elements of the three projection matrices of every expert in every layer. The
  // defaults give 32 · 8 · 3 · 4096 · 14336, about 45.1 billion, well beyond 32 bits.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, numLocalExperts, 3, hiddenSize, intermediateSize});
  if (slidingWindow) limits.requireAtLeast("sliding_window", *slidingWindow, 1);
}

namespace {

std::shared_ptr<ExpertDecoderInner> buildMixtralInner(const MixtralConfiguration& c) {
  // A configuration made in code has not been through decode. The check also has to precede
  // headDimension(), which may divide by attentionHeads.
  c.validateSizes();
  const int64_t headDim = c.headDimension();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    GroupedAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads, a.headDim = headDim;
    // One over the square root of the head width: 128 gives about 0.088.
    a.scale = std::pow(float(headDim), -0.5f);
    a.rope = initializeRope(int(headDim), c.ropeTheta, c.ropeTraditional, c.ropeScaling, std::nullopt);
    SparseExpertShape s;
    s.hiddenSize = c.hiddenSize, s.expertWidth = c.intermediateSize;
    s.routing.family = ExpertRouting::Family::topKSoftmax;
    s.routing.experts = c.numLocalExperts, s.routing.topK = int(c.numExpertsPerToken);
    s.routing.fusedSelection = true;
    // When no activation is returned for the name, the shape keeps the one it starts with.
    if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<GroupedAttention>(a),
                                                          std::make_shared<SparseExpertBlock>(s), nullptr,
                                                          ExpertLayerOptions{"block_sparse_moe"}));
  }
  auto inner = std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers));
  inner->floatActivations = true;
  // The flags are counted from hiddenLayers because the layers vector has already been moved from.
  // One window applies to every layer.
  if (c.slidingWindow) inner->setSlidingLayers(std::vector<bool>(size_t(c.hiddenLayers), true), *c.slidingWindow);
  return inner;
}

} // namespace

// The base is initialized before the member, so it reads c while it is still whole; only then is c
// moved into configuration.
MixtralModel::MixtralModel(MixtralConfiguration c)
    : ExpertDecoderModel(buildMixtralInner(c), c.vocabularySize, c.hiddenSize,
                         c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

tensor::nn::ArrayMap MixtralModel::sanitize(tensor::nn::ArrayMap weights) const {
  weights = sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings);
  // The first expert of layer 0 stands for the whole checkpoint: without its separate "w1" weight
  // nothing is stacked and the names stay as they are.
  if (!weights.count("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return weights;
  stackExpertWeights(weights, configuration.hiddenLayers, configuration.numLocalExperts, "block_sparse_moe",
                     {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}}, {"weight", "scales", "biases"});
  return weights;
}

} // namespace pellucor
