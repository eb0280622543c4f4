/*
 * Turns a glm4_moe configuration into an expert decoder: it reads and checks the settings,
 * describes each layer's attention and feed-forward part, and hands the finished layers to
 * ExpertDecoderModel. isSparseLayer decides whether a layer gets an expert block or a dense MLP,
 * and the pointer for the other kind stays null. Sizes are checked in decode and again before the
 * layers are built, so a configuration filled in by hand is checked too. sanitize then fits
 * checkpoint weights to these modules by stacking the experts and dropping surplus layers.
 */
#include "PellucorLLM/Models/GLM4MoE.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

GLM4MoEConfiguration GLM4MoEConfiguration::decode(const json& input) {
  const json j = dc::withRopeParameters(input);
  ConfigurationReader r(j, "GLM4MoEConfiguration");
  GLM4MoEConfiguration c;
  // Absent keys take the published configuration's defaults (GLM-4.5 Air's shape, half of each
  // head turned); without "head_dim" a head is hidden_size / num_attention_heads wide.
  c.modelType = dc::readString(j, "model_type", "glm4_moe");
  c.vocabularySize = r.integer("vocab_size", 151552);
  c.hiddenSize = r.integer("hidden_size", 4096);
  c.intermediateSize = r.integer("intermediate_size", 10944);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 131072);
  c.moeIntermediateSize = r.integer("moe_intermediate_size", 1408);
  c.normTopkProb = r.boolean("norm_topk_prob", true);
  c.attentionHeads = r.integer("num_attention_heads", 96);
  c.nGroup = r.integer("n_group", 1);
  // 0 stands for a derived width; headWidth then uses integer division, so 4096 / 96 gives 42.
  c.headDim = r.integer("head_dim", 0);
  c.topkGroup = r.integer("topk_group", 1);
  c.nSharedExperts = r.integer("n_shared_experts", 1);
  c.nRoutedExperts = r.integer("n_routed_experts", 128);
  c.routedScalingFactor = r.number("routed_scaling_factor", 1.0f);
  c.numExpertsPerTok = r.integer("num_experts_per_tok", 8);
  c.firstKDenseReplace = r.integer("first_k_dense_replace", 1);
  c.hiddenLayers = r.integer("num_hidden_layers", 46);
  c.kvHeads = r.integer("num_key_value_heads", 8);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-5f);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.useQkNorm = r.boolean("use_qk_norm", false);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.attentionBias = r.boolean("attention_bias", false);
  c.partialRotaryFactor = r.number("partial_rotary_factor", 0.5f);
  c.scoringFunc = r.optionalText("scoring_func").value_or("sigmoid");
  c.topkMethod = r.optionalText("topk_method").value_or("noaux_tc");
  c.validateSizes();
  return c;
}

json GLM4MoEConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"vocab_size", vocabularySize},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"moe_intermediate_size", moeIntermediateSize},
         {"norm_topk_prob", normTopkProb},
         {"num_attention_heads", attentionHeads},
         {"n_group", nGroup},
         {"head_dim", headDim},
         {"topk_group", topkGroup},
         {"routed_scaling_factor", routedScalingFactor},
         {"num_experts_per_tok", numExpertsPerTok},
         {"first_k_dense_replace", firstKDenseReplace},
         {"num_hidden_layers", hiddenLayers},
         {"num_key_value_heads", kvHeads},
         {"rms_norm_eps", rmsNormEps},
         {"rope_theta", ropeTheta},
         {"use_qk_norm", useQkNorm},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"attention_bias", attentionBias},
         {"partial_rotary_factor", partialRotaryFactor},
         {"scoring_func", scoringFunc},
         {"topk_method", topkMethod}};
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// The test for zero heads lets this be called on a configuration that has not been validated: it
// returns 0 instead of dividing by zero.
int64_t GLM4MoEConfiguration::headWidth() const {
  return headDim >= 1 ? headDim : (attentionHeads != 0 ? hiddenSize / attentionHeads : 0);
}

// Returns -1 when the product is NaN, negative or too large, which validateSizes refuses; casting
// such a float would be undefined. The limit literal rounds to 2^31 as a float, so with a strict
// comparison every accepted value still fits the int that initializeRope is given. A head width of
// 128 with factor 0.5 gives 64.
int64_t GLM4MoEConfiguration::rotaryDimensions() const {
  const float dims = partialRotaryFactor * float(headWidth());
  return std::isfinite(dims) && dims >= 0.0f && dims < 2147483647.0f ? int64_t(dims) : -1;
}

void GLM4MoEConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("GLM4MoEConfiguration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                   headDim >= 1 ? std::optional<int64_t>(headDim) : std::nullopt,
                                                   vocabularySize);
  const int64_t rotated = rotaryDimensions();
  if (rotated < 0) limits.refuse("partial_rotary_factor", "gives no usable rotary width");
  // Zero is allowed and means the layers are built without a rotary embedding, so only a positive
  // count is checked against the head width.
  if (rotated > 0) dc::requireRotaryDimensions(limits, "partial_rotary_factor", rotated, width);
  bool anySparse = false;
  // The expert settings are checked only if some layer uses them, so an all-dense model may carry
  // a topk_method that would otherwise be refused. With 46 layers and first_k_dense_replace at 1,
  // the loop stops after layer 1; at 46 or more it finds none.
  for (int64_t i = 0; i < hiddenLayers && !anySparse; ++i) anySparse = isSparseLayer(i);
  if (!anySparse) return;
  if (topkMethod != "noaux_tc") limits.refuse("topk_method", "unsupported method '" + topkMethod + "'");
  // Dereferencing nRoutedExperts is valid from here on, because isSparseLayer is true only when it
  // is set.
  requireExpertSizes(limits, *nRoutedExperts, numExpertsPerTok, hiddenSize, moeIntermediateSize, "n_routed_experts",
                     "num_experts_per_tok", "moe_intermediate_size");
  // An upper bound on all expert weights, counting every layer as sparse and three matrices (gate,
  // up, down) per expert. The defaults give 46 × 128 × 3 × 4096 × 1408, about 1.02 × 10^11, far
  // beyond 32 bits.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, *nRoutedExperts, 3, hiddenSize, moeIntermediateSize});
  if (nGroup > 1) requireExpertGroups(limits, *nRoutedExperts, nGroup, topkGroup, true, "n_group", "topk_group");
  if (nSharedExperts && *nSharedExperts >= 1)
    limits.requireProduct("n_shared_experts", {*nSharedExperts, moeIntermediateSize, hiddenSize, 3});
}

namespace {

// Builds the layers in order. Validation comes first because the code below dereferences
// nRoutedExperts and narrows sizes to int without checks of its own.
std::shared_ptr<ExpertDecoderInner> buildGLM4MoEInner(const GLM4MoEConfiguration& c) {
  c.validateSizes();
  const int64_t width = c.headWidth();
  const int64_t rotated = c.rotaryDimensions();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    GroupedAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads, a.headDim = width;
    a.qkvBias = c.attentionBias;
    if (c.useQkNorm) a.qkNorm = GroupedAttentionShape::QKNorm::perHead;
    a.normEps = c.rmsNormEps;
    a.scale = std::pow(float(width), -0.5f);
    // Without rotated features the shape keeps no rotary layer. The layout flag is fixed at false,
    // as this configuration has no key for it.
    if (rotated > 0)
      a.rope = initializeRope(int(rotated), c.ropeTheta, false, c.ropeScaling, ropeMaxPositions(c.maxPositionEmbeddings));
    std::shared_ptr<SparseExpertBlock> sparse;
    std::shared_ptr<LlamaMLP> dense;
    if (c.isSparseLayer(i)) {
      SparseExpertShape s;
      // An empty result leaves the shape's own default activation in place instead of overwriting
      // it.
      if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
      s.hiddenSize = c.hiddenSize, s.expertWidth = c.moeIntermediateSize;
      s.rawGate = true, s.correctionBias = true;
      // The shared experts act as one MLP of their combined width: two experts of 1408 give 2816.
      // A width of 0 stands for no shared experts.
      s.sharedWidth = c.nSharedExperts && *c.nSharedExperts >= 1 ? c.moeIntermediateSize * *c.nSharedExperts : 0;
      ExpertRouting& r = s.routing;
      // The published router scores with a sigmoid whatever "scoring_func" says.
      r.family = ExpertRouting::Family::biasedSigmoid;
      r.experts = *c.nRoutedExperts, r.topK = int(c.numExpertsPerTok);
      r.normalize = c.normTopkProb, r.scaling = c.routedScalingFactor;
      // With a single group there is nothing to select between, so the group fields keep their
      // defaults. Otherwise groups are ranked by the sum of their two best scores: 128 experts in
      // 8 groups with 4 kept leave 64 candidates for the top-k choice.
      if (c.nGroup > 1) {
        r.groupScore = ExpertRouting::GroupScore::topTwoSum;
        r.groups = c.nGroup, r.keptGroups = c.topkGroup;
      }
      usePublishedGroupRouting(s);
      sparse = std::make_shared<SparseExpertBlock>(s);
    } else {
      dense = std::make_shared<LlamaMLP>(c.hiddenSize, c.intermediateSize, false);
      dense->gateActivation = decoderconfig::gatedActivation(c.hiddenAct);
    }
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<GroupedAttention>(a), sparse, dense));
  }
  return std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers));
}

} // namespace

// The base class is initialised before the members, so c is still intact while the layers are
// built and is moved into configuration only afterwards.
GLM4MoEModel::GLM4MoEModel(GLM4MoEConfiguration c)
    : ExpertDecoderModel(buildGLM4MoEInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

// Stacks the separate tensors of each expert into one per projection, including the scales and
// biases of quantized checkpoints. It then drops entries of layers the decoder does not have: with
// 46 layers, 0 to 45 stay and 46 goes.
tensor::nn::ArrayMap GLM4MoEModel::sanitize(tensor::nn::ArrayMap weights) const {
  weights = sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings);
  if (configuration.nRoutedExperts)
    stackExpertWeights(weights, configuration.hiddenLayers, *configuration.nRoutedExperts, "mlp",
                       {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}},
                       {"weight", "scales", "biases"});
  std::erase_if(weights, [&](const auto& entry) { return isExtraLayerKey(entry.first, configuration.hiddenLayers); });
  return weights;
}

} // namespace pellucor
