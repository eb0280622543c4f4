/*
 * Reads MiniMax configurations, builds the mixture-of-experts decoder they describe and renames
 * checkpoint weights to fit it. Decoding splits by model type: "minimax_m2" has a default for
 * nearly every key, while other types must spell most of them out. Both paths end in the size
 * check, which the builder runs again before it creates layers. The builder runs inside the base
 * class initializer, so the model has all its layers before its own configuration member is
 * filled. Running the model is left to the base class; only weight preparation is specific here.
 */
#include "PellucorLLM/Models/MiniMax.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

namespace {

// The published "minimax_m2" configuration: a default for every key, the rotary base and share
// in "rope_parameters" (or the older top-level keys), the released checkpoints' "rotary_dim" when
// no share is written, and the query and key norms and the sigmoid router in every model whatever
// "use_qk_norm" or "scoring_func" say.
MiniMaxConfiguration decodePublishedM2(const json& input) {
  // The input must be known to be an object before its rotary keys are rearranged and read.
  dc::requireObject(input);
  const json j = dc::withRopeParameters(input);
  ConfigurationReader r(j, "MiniMaxConfiguration");
  MiniMaxConfiguration c;
  c.modelType = r.text("model_type");
  c.hiddenSize = r.integer("hidden_size", 3072);
  c.intermediateSize = r.integer("intermediate_size", 1536);
  c.attentionHeads = r.integer("num_attention_heads", 48);
  c.kvHeads = r.integer("num_key_value_heads", 8);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 196608);
  c.numExpertsPerTok = r.integer("num_experts_per_tok", 8);
  c.numLocalExperts = r.integer("num_local_experts", 256);
  c.sharedIntermediateSize = r.integer("shared_intermediate_size", 0);
  c.hiddenLayers = r.integer("num_hidden_layers", 62);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.ropeTheta = r.number("rope_theta", 5000000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.headDim = r.integer("head_dim", 128);
  // An explicit share takes precedence over "rotary_dim". For a head of 128 and a share of 0.5, 64
  // dimensions are rotated.
  if (dc::find(j, "partial_rotary_factor")) {
    // A negative head_dim counts as 0 here, so the range test below does not blame the share for
    // it; the size check at the end still sees the original value.
    const double rotated = double(std::max<int64_t>(*c.headDim, 0)) * double(r.number("partial_rotary_factor"));
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. This has to happen before the cast, which is undefined for NaN.
    if (!(rotated >= 0 && rotated <= double(std::max<int64_t>(*c.headDim, 0))))
      r.refuse("partial_rotary_factor", "must lie between 0 and 1");
    c.rotaryDim = int64_t(rotated);
  } else {
    // With neither key present the whole head is rotated.
    c.rotaryDim = r.integer("rotary_dim", *c.headDim);
  }
  c.vocabularySize = r.integer("vocab_size", 200064);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  // Set without reading the file, so a differing "scoring_func" or "use_qk_norm" in it has no
  // effect on this model type.
  c.scoringFunc = "sigmoid";
  c.useQkNorm = true;
  c.validateSizes();
  return c;
}

} // namespace

// Apart from "minimax_m2", a file must carry the keys read here without a default; only head_dim
// is read as optional. The rotary keys are taken from the top level as they stand, without the
// rearranging done for the other type.
MiniMaxConfiguration MiniMaxConfiguration::decode(const json& j) {
  ConfigurationReader r(j, "MiniMaxConfiguration");
  if (r.optionalText("model_type") == "minimax_m2") return decodePublishedM2(j);
  MiniMaxConfiguration c;
  c.modelType = r.text("model_type");
  c.hiddenSize = r.integer("hidden_size");
  c.intermediateSize = r.integer("intermediate_size");
  c.attentionHeads = r.integer("num_attention_heads");
  c.kvHeads = r.integer("num_key_value_heads");
  c.maxPositionEmbeddings = r.integer("max_position_embeddings");
  c.numExpertsPerTok = r.integer("num_experts_per_tok");
  c.numLocalExperts = r.integer("num_local_experts");
  c.sharedIntermediateSize = r.integer("shared_intermediate_size");
  c.hiddenLayers = r.integer("num_hidden_layers");
  c.rmsNormEps = r.number("rms_norm_eps");
  c.ropeTheta = r.number("rope_theta");
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.rotaryDim = r.integer("rotary_dim");
  c.vocabularySize = r.integer("vocab_size");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings");
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.scoringFunc = r.text("scoring_func");
  // Left empty when absent, so encode() omits it again. headWidth() then answers 128, not
  // hidden_size / num_attention_heads.
  c.headDim = r.optionalInteger("head_dim");
  c.useQkNorm = r.boolean("use_qk_norm");
  c.validateSizes();
  return c;
}

// The rotated width is written as "rotary_dim" even if it was computed from a share: 128 * 0.5 is
// stored as 64. Keys that are optional or hold the default activation are added afterwards, only
// when needed.
json MiniMaxConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads},
         {"num_key_value_heads", kvHeads},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"num_experts_per_tok", numExpertsPerTok},
         {"num_local_experts", numLocalExperts},
         {"shared_intermediate_size", sharedIntermediateSize},
         {"num_hidden_layers", hiddenLayers},
         {"rms_norm_eps", rmsNormEps},
         {"rope_theta", ropeTheta},
         {"rotary_dim", rotaryDim},
         {"vocab_size", vocabularySize},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"scoring_func", scoringFunc},
         {"use_qk_norm", useQkNorm}};
  if (headDim) j["head_dim"] = *headDim;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// Separate from validateSizes(): neither decode nor the layer builder calls it, so a caller who
// wants the rotary map checked on its own must ask for it.
void MiniMaxConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "MiniMaxConfiguration.rope_scaling");
}

// Both decode and the builder rely on this. The head width it obtains first is the upper bound
// against which the rotated dimensions are checked.
void MiniMaxConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("MiniMaxConfiguration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                   headWidth(), vocabularySize);
  dc::requireRotaryDimensions(limits, "rotary_dim", rotaryDim, width);
  requireExpertSizes(limits, numLocalExperts, numExpertsPerTok, hiddenSize, intermediateSize, "num_local_experts",
                     "num_experts_per_tok", "intermediate_size");
  // Three matrices per expert, for all experts of all layers. The "minimax_m2" defaults give 62 *
  // 256 * 3 * 3072 * 1536, about 225 billion elements, well past 32 bits.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, numLocalExperts, 3, hiddenSize, intermediateSize});
}

namespace {

// Checks the sizes itself because it runs before the constructor body could, and a configuration
// filled in by hand has not been through decode.
std::shared_ptr<ExpertDecoderInner> buildMiniMaxInner(const MiniMaxConfiguration& c) {
  c.validateSizes();
  const int64_t width = c.headWidth();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    GroupedAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads, a.headDim = width;
    // When this is skipped, the shape keeps its own default for the query and key norms.
    if (c.useQkNorm) a.qkNorm = GroupedAttentionShape::QKNorm::fullWidth;
    a.normEps = c.rmsNormEps;
    a.scale = std::pow(float(width), -0.5f);
    // Only rotaryDim dimensions of each head are given to the rotary layer, which may be fewer
    // than the head width used for the attention scale.
    a.rope = initializeRope(int(c.rotaryDim), c.ropeTheta, false, c.ropeScaling,
                            ropeMaxPositions(c.maxPositionEmbeddings));
    SparseExpertShape s;
    // A null result leaves the activation the shape already has.
    if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
    s.hiddenSize = c.hiddenSize, s.expertWidth = c.intermediateSize;
    // As the published router: the logits in the gate weight's dtype, the sigmoid in 32-bit float.
    s.blockBiasKey = "e_score_correction_bias", s.routerInWeightDtype = true;
    // A reference into s, so the routing settings below land in the shape that is passed to the
    // expert block.
    ExpertRouting& r = s.routing;
    r.family = ExpertRouting::Family::biasedSigmoid;
    r.experts = c.numLocalExperts, r.topK = int(c.numExpertsPerTok);
    r.normalize = true, r.normalizeSingle = true, r.normEpsilon = 1e-20f, r.float32Weights = true;
    // "block_sparse_moe" is also the name under which sanitize() stacks the expert weights; the
    // two must stay equal for the weights to find their layer.
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<GroupedAttention>(a),
                                                          std::make_shared<SparseExpertBlock>(s), nullptr,
                                                          ExpertLayerOptions{"block_sparse_moe"}));
  }
  return std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers));
}

} // namespace

// The base is initialized first and only reads c; moving c into the member comes last, so the
// builder still sees the complete configuration.
MiniMaxModel::MiniMaxModel(MiniMaxConfiguration c)
    : ExpertDecoderModel(buildMiniMaxInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

// Dequantizing comes before stacking, while each expert still has its own keys. Stacking merges
// those keys and renames them.
tensor::nn::ArrayMap MiniMaxModel::sanitize(tensor::nn::ArrayMap weights) const {
  weights = sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings);
  weights = dequantizeBlockScaledWeights(std::move(weights), true);
  // One key stands for the whole checkpoint: without the first expert of layer 0 under its
  // separate name, the weights are taken as needing no stacking.
  if (!weights.count("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return weights;
  // The numbering does not follow the data flow: w2 is the down projection and w3 the up
  // projection. Scales and biases are stacked along with the weights so that quantized experts
  // stay complete.
  stackExpertWeights(weights, configuration.hiddenLayers, configuration.numLocalExperts, "block_sparse_moe",
                     {{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}}, {"weight", "scales", "biases"});
  return weights;
}

} // namespace pellucor
