/*
 * Reads, checks and writes back the settings of a sparse-expert decoder, builds its layer stack
 * from them and reshapes checkpoint weights to fit that stack. Decoding ends with the size checks,
 * and the builder runs them again, so settings filled in by hand are checked before a layer is
 * built. The list of layer kinds and the number of dense layers together settle each layer's
 * rotation, mask and feed-forward part. Weight stacking starts at the same dense count as the
 * builder's split, so the two must change together.
 */
#include "PellucorLLM/Models/AfMoE.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

// Most absent keys keep the value that c was constructed with, so the member initialisers serve as
// the defaults.
AfMoEConfiguration AfMoEConfiguration::decode(const json& j) {
  ConfigurationReader r(j, "AfMoEConfiguration");
  AfMoEConfiguration c;
  c.modelType = r.optionalText("model_type").value_or("afmoe");
  c.vocabularySize = r.integer("vocab_size", c.vocabularySize);
  c.hiddenSize = r.integer("hidden_size", c.hiddenSize);
  c.intermediateSize = r.integer("intermediate_size", c.intermediateSize);
  c.moeIntermediateSize = r.integer("moe_intermediate_size", c.moeIntermediateSize);
  c.hiddenLayers = r.integer("num_hidden_layers", c.hiddenLayers);
  c.attentionHeads = r.integer("num_attention_heads", c.attentionHeads);
  // Must stay after the read of attentionHeads, which is passed in here.
  c.kvHeads = dc::readKeyValueHeads(j, c.attentionHeads, c.attentionHeads);
  c.headDim = r.integer("head_dim", c.headDim);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", c.maxPositionEmbeddings);
  c.rmsNormEps = r.number("rms_norm_eps", c.rmsNormEps);
  c.ropeTheta = r.number("rope_theta", c.ropeTheta);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.attentionBias = r.boolean("attention_bias", false);
  c.numExperts = r.integer("num_experts", c.numExperts);
  c.numExpertsPerToken = r.integer("num_experts_per_tok", c.numExpertsPerToken);
  c.numSharedExperts = r.integer("num_shared_experts", c.numSharedExperts);
  c.numDenseLayers = r.integer("num_dense_layers", c.numDenseLayers);
  c.routeNorm = r.boolean("route_norm", true);
  c.routeScale = r.number("route_scale", c.routeScale);
  c.scoreFunc = r.optionalText("score_func").value_or("sigmoid");
  c.nGroup = r.integer("n_group", 1);
  c.topkGroup = r.integer("topk_group", 1);
  // An explicit list wins, and "global_attn_every_n_layers" is then not read at all.
  if (auto kinds = dc::readStrings(j, "layer_types")) {
    c.layerTypes = *kinds;
  } else {
    // As the published configuration fills the list in: every n-th layer global, the rest sliding.
    const int64_t every = r.integer("global_attn_every_n_layers", 4);
    // Has to come before the loop, where a remainder by zero would be undefined.
    if (every < 1) r.refuse("global_attn_every_n_layers", "must be at least 1");
    // The layer count is checked here, ahead of validateSizes, because the loop below already
    // grows a list to that length.
    dc::requireLayerCount(c.hiddenLayers, "num_hidden_layers");
    // The index counts from zero, hence i + 1: with every = 4, layers 3, 7 and 11 are global and
    // layers 0 to 2 slide.
    for (int64_t i = 0; i < c.hiddenLayers; ++i)
      c.layerTypes.push_back((i + 1) % every == 0 ? "full_attention" : "sliding_attention");
  }
  c.slidingWindow = r.integer("sliding_window", c.slidingWindow);
  c.mupEnabled = r.boolean("mup_enabled", false);
  c.validateSizes();
  return c;
}

// Writes the resolved list of layer kinds and not the interval it may have come from, so decoding
// the result takes the explicit branch and gets the same kinds.
json AfMoEConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"vocab_size", vocabularySize},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"moe_intermediate_size", moeIntermediateSize},
         {"num_hidden_layers", hiddenLayers},
         {"num_attention_heads", attentionHeads},
         {"num_key_value_heads", kvHeads},
         {"head_dim", headDim},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"rms_norm_eps", rmsNormEps},
         {"rope_theta", ropeTheta},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"num_experts", numExperts},
         {"num_experts_per_tok", numExpertsPerToken},
         {"num_shared_experts", numSharedExperts},
         {"num_dense_layers", numDenseLayers},
         {"route_norm", routeNorm},
         {"route_scale", routeScale},
         {"score_func", scoreFunc},
         {"n_group", nGroup},
         {"topk_group", topkGroup},
         {"layer_types", layerTypes},
         {"sliding_window", slidingWindow},
         {"mup_enabled", mupEnabled}};
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  // Left out when false, which is how decode reads an absent key.
  if (attentionBias) j["attention_bias"] = true;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

void AfMoEConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("AfMoEConfiguration");
  limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim,
                             vocabularySize);
  // The layers follow "layer_types" while the caches' sizes and the checkpoint's layer numbers
  // follow "num_hidden_layers": the two must agree.
  if (int64_t(layerTypes.size()) != hiddenLayers)
    limits.refuse("layer_types", "has " + std::to_string(layerTypes.size()) + " entries for " +
                                     std::to_string(hiddenLayers) + " layers");
  dc::requireRotaryDimensions(limits, "head_dim", headDim, headDim);
  limits.requireAtLeast("sliding_window", slidingWindow, 1);
  // With at least as many dense layers as layers, no layer routes to experts and their sizes don't
  // matter: 32 of 32 returns here, 1 of 32 goes on.
  if (numDenseLayers >= hiddenLayers) return;
  requireExpertSizes(limits, numExperts, numExpertsPerToken, hiddenSize, moeIntermediateSize, "num_experts",
                     "num_experts_per_tok", "moe_intermediate_size");
  // The 3 counts the up, down and gate projections of each expert. The defaults give 32 * 64 * 3 *
  // 2048 * 1408 = 17,716,740,096 weights.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, numExperts, 3, hiddenSize, moeIntermediateSize});
  if (numSharedExperts >= 1) limits.requireProduct("num_shared_experts", {numSharedExperts, moeIntermediateSize, hiddenSize, 3});
}

namespace {

// Walks layerTypes, whose length validateSizes has matched to hiddenLayers, so the index i serves
// for both the layer kind and the split between dense and expert layers.
std::shared_ptr<ExpertDecoderInner> buildAfMoEInner(const AfMoEConfiguration& c) {
  c.validateSizes();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  std::vector<bool> sliding;
  for (size_t i = 0; i < c.layerTypes.size(); ++i) {
    sliding.push_back(c.isSliding(i));
    GroupedAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads, a.headDim = c.headDim;
    a.qkvBias = a.outputBias = c.attentionBias;
    a.qkNorm = GroupedAttentionShape::QKNorm::perHead, a.normEps = c.rmsNormEps, a.outputGate = true;
    // One over the square root of the head width: 128 gives about 0.088.
    a.scale = std::pow(float(c.headDim), -0.5f);
    // Only "sliding_attention" entries get a rotation. For any other kind the shape's rope is left
    // as constructed.
    if (c.isSliding(i)) a.rope = initializeRope(int(c.headDim), c.ropeTheta, false, c.ropeScaling, std::nullopt);
    std::shared_ptr<SparseExpertBlock> sparse;
    std::shared_ptr<LlamaMLP> dense;
    // Exactly one of sparse and dense is set per layer. With numDenseLayers = 1, layer 0 is dense
    // and layer 1 onwards routes; zero or a negative count makes every layer route.
    if (int64_t(i) >= c.numDenseLayers) {
      SparseExpertShape s;
      // The shape keeps its own activation when gatedActivation returns an empty one.
      if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
      s.hiddenSize = c.hiddenSize, s.expertWidth = c.moeIntermediateSize;
      s.gateKey = "router", s.nestedLinearKey = "gate", s.blockBiasKey = "expert_bias", s.expertsKey = "experts";
      // The shared experts form one block of their summed width: 2 experts of 1408 give 2816, and
      // 0 means none.
      s.sharedWidth = c.numSharedExperts >= 1 ? c.moeIntermediateSize * c.numSharedExperts : 0;
      ExpertRouting& r = s.routing;
      // As the published router, which reads none of "score_func", "route_norm", "n_group" and
      // "topk_group": sigmoid scores, no expert groups, every choice renormalised (a single expert
      // included) over a sum kept off zero by 1e-20.
      r.family = ExpertRouting::Family::biasedSigmoid, r.sigmoidScores = true;
      r.experts = c.numExperts, r.topK = int(c.numExpertsPerToken);
      r.normalize = true, r.scaling = c.routeScale, r.float32Weights = true;
      r.normalizeSingle = true, r.normEpsilon = 1e-20f;
      sparse = std::make_shared<SparseExpertBlock>(s);
    } else {
      dense = std::make_shared<LlamaMLP>(c.hiddenSize, c.intermediateSize, false);
      dense->gateActivation = decoderconfig::gatedActivation(c.hiddenAct);
    }
    ExpertLayerOptions options;
    options.sandwichNorms = true;
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<GroupedAttention>(a), sparse, dense,
                                                          options));
  }
  auto inner = std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers));
  // Sliding layers get the windowed causal mask also without caches.
  inner->setSlidingLayers(std::move(sliding), c.slidingWindow);
  // For a width of 2048 the factor is about 45.25.
  if (c.mupEnabled) inner->embeddingScale = std::sqrt(float(c.hiddenSize));
  return inner;
}

} // namespace

// The base class is initialised before the members, so its arguments read c before the last
// initialiser moves it away.
AfMoEModel::AfMoEModel(AfMoEConfiguration c)
    : ExpertDecoderModel(buildAfMoEInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

tensor::nn::ArrayMap AfMoEModel::sanitize(tensor::nn::ArrayMap weights) const {
  // The rotation is built from ropeTheta and the scaling map, so frequency tables stored in a
  // checkpoint are dropped.
  std::erase_if(weights, [](const auto& entry) { return entry.first.find("rotary_emb.inv_freq") != std::string::npos; });
  weights = sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings);
  // Stacking begins at the first expert layer. The clamp turns a negative dense count into 0, in
  // line with the builder, which then gives every layer experts.
  stackExpertWeights(weights, configuration.hiddenLayers, configuration.numExperts, "mlp",
                     {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}},
                     {"weight", "scales", "biases"}, "experts", std::max<int64_t>(configuration.numDenseLayers, 0));
  return weights;
}

} // namespace pellucor
