/*
 * Turns a configuration into a mixture-of-experts decoder assembled from shared building blocks,
 * with the forward pass left to the base class. Sizes are validated when the JSON is decoded and
 * again when the layers are built, since a configuration can also be filled in directly. Every
 * layer gets fused attention plus either a dense or a sparse feed-forward part, as isSparseLayer
 * decides. The derived widths, ropeDim and sharedWidth, are computed on demand from the stored
 * fields, so validation and construction work from the same values.
 */
#include "PellucorLLM/Models/BailingMoe.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

BailingMoeConfiguration BailingMoeConfiguration::decode(const json& j) {
  ConfigurationReader r(j, "BailingMoeConfiguration");
  BailingMoeConfiguration c;
  c.modelType = r.text("model_type");
  c.hiddenSize = r.integer("hidden_size");
  c.intermediateSize = r.integer("intermediate_size");
  c.maxPositionEmbeddings = r.optionalInteger("max_position_embeddings");
  c.moeIntermediateSize = r.integer("moe_intermediate_size");
  c.numExperts = r.integer("num_experts");
  c.numSharedExperts = r.integer("num_shared_experts");
  c.normTopkProb = r.boolean("norm_topk_prob");
  c.attentionHeads = r.integer("num_attention_heads");
  c.numExpertsPerToken = r.integer("num_experts_per_tok");
  c.hiddenLayers = r.integer("num_hidden_layers");
  c.kvHeads = r.integer("num_key_value_heads");
  c.rmsNormEps = r.number("rms_norm_eps");
  c.ropeTheta = r.number("rope_theta");
  c.vocabularySize = r.integer("vocab_size");
  c.firstKDenseReplace = r.integer("first_k_dense_replace");
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.useBias = r.boolean("use_bias");
  c.useQKVBias = r.boolean("use_qkv_bias");
  c.useQKNorm = r.boolean("use_qk_norm");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings");
  c.partialRotaryFactor = r.number("partial_rotary_factor");
  c.moeRouterEnableExpertBias = r.boolean("moe_router_enable_expert_bias");
  c.routedScalingFactor = r.number("routed_scaling_factor");
  c.scoreFunction = r.text("score_function");
  c.nGroup = r.integer("n_group");
  c.topkGroup = r.integer("topk_group");
  c.moeSharedExpertIntermediateSize = r.optionalInteger("moe_shared_expert_intermediate_size");
  // Runs last because its checks combine fields, such as the head count with the rotary factor.
  c.validateSizes();
  return c;
}

json BailingMoeConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"moe_intermediate_size", moeIntermediateSize},
         {"num_experts", numExperts},
         {"num_shared_experts", numSharedExperts},
         {"norm_topk_prob", normTopkProb},
         {"num_attention_heads", attentionHeads},
         {"num_experts_per_tok", numExpertsPerToken},
         {"num_hidden_layers", hiddenLayers},
         {"num_key_value_heads", kvHeads},
         {"rms_norm_eps", rmsNormEps},
         {"rope_theta", ropeTheta},
         {"vocab_size", vocabularySize},
         {"first_k_dense_replace", firstKDenseReplace},
         {"use_bias", useBias},
         {"use_qkv_bias", useQKVBias},
         {"use_qk_norm", useQKNorm},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"partial_rotary_factor", partialRotaryFactor},
         {"moe_router_enable_expert_bias", moeRouterEnableExpertBias},
         {"routed_scaling_factor", routedScalingFactor},
         {"score_function", scoreFunction},
         {"n_group", nGroup},
         {"topk_group", topkGroup}};
  // The optional keys are written only when set. An absent shared-expert width therefore stays
  // absent instead of being frozen at its fallback, moeIntermediateSize.
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (moeSharedExpertIntermediateSize) j["moe_shared_expert_intermediate_size"] = *moeSharedExpertIntermediateSize;
  return j;
}

// The fraction is cut off: a factor of 0.3 on width 64 gives 19.2 and so 19. A NaN, infinite,
// negative or too large product yields -1, because converting it to an integer would be undefined
// or would not fit the int that the builder casts to. Zero is a valid result and means no rotary
// embedding.
int64_t BailingMoeConfiguration::ropeDim() const {
  const float dims = partialRotaryFactor * float(headDim());
  return std::isfinite(dims) && dims >= 0.0f && dims < 2147483647.0f ? int64_t(dims) : -1;
}

// The shared experts are built as one block of their combined width: 2 experts of 1024 give 2048.
// The multiplication has no overflow check of its own; validateSizes passes the same factors to
// requireProduct before the builder calls this.
int64_t BailingMoeConfiguration::sharedWidth() const {
  return numSharedExperts < 1 ? 0 : moeSharedExpertIntermediateSize.value_or(moeIntermediateSize) * numSharedExperts;
}

void BailingMoeConfiguration::validateSizes() const {
  // These checks come first because ropeDim divides by the head count through headDim.
  const ConfigurationReader limits = dc::limits("BailingMoeConfiguration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads,
                                                   std::nullopt, vocabularySize);
  // Only the -1 marker is refused here. A width of 0 skips the rotary check as well, since no
  // rotary layer is built for it.
  if (ropeDim() < 0) limits.refuse("partial_rotary_factor", "gives no usable rotary width");
  if (ropeDim() > 0) dc::requireRotaryDimensions(limits, "partial_rotary_factor", ropeDim(), width);
  // Expert fields matter only if some layer is sparse, so an all-dense configuration may leave
  // them at zero. With 4 layers, a firstKDenseReplace of 4 gives no sparse layer and returns
  // early, while 3 makes the last layer sparse and continues.
  bool anySparse = false;
  for (int64_t i = 0; i < hiddenLayers && !anySparse; ++i) anySparse = isSparseLayer(i);
  if (!anySparse) return;
  requireExpertSizes(limits, numExperts, numExpertsPerToken, hiddenSize, moeIntermediateSize, "num_experts",
                     "num_experts_per_tok", "moe_intermediate_size");
  // hiddenLayers includes the dense layers, so the product is an upper estimate of what the sparse
  // ones need.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, numExperts, 3, hiddenSize, moeIntermediateSize});
  requireExpertGroups(limits, numExperts, nGroup, topkGroup, true, "n_group", "topk_group");
  // Without shared experts sharedWidth is 0 and their width is not checked. Otherwise the width is
  // resolved with the same fallback as in sharedWidth.
  if (numSharedExperts >= 1) {
    limits.requireAtLeast("moe_shared_expert_intermediate_size",
                          moeSharedExpertIntermediateSize.value_or(moeIntermediateSize), 1);
    limits.requireProduct("num_shared_experts", {numSharedExperts,
                                                 moeSharedExpertIntermediateSize.value_or(moeIntermediateSize),
                                                 hiddenSize, 3});
  }
}

namespace {

std::shared_ptr<ExpertDecoderInner> buildBailingMoeInner(const BailingMoeConfiguration& c) {
  // Must precede the code below, which divides by the head count and narrows several sizes to int.
  c.validateSizes();
  const int64_t width = c.headDim();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    GroupedAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads, a.headDim = width;
    // This flag is separate from useBias, which goes to the attention as its own argument and also
    // sets the biases of the dense, expert and shared layers.
    a.qkvBias = c.useQKVBias;
    if (c.useQKNorm) a.qkNorm = GroupedAttentionShape::QKNorm::perHead;
    a.normEps = c.rmsNormEps;
    a.scale = std::pow(float(width), -0.5f);
    // With a factor of 0.5 and head width 64, 32 channels of each head are rotated and the other
    // 32 carry no position. At width 0 the shape keeps its default rope.
    if (c.ropeDim() > 0) a.rope = initializeRope(int(c.ropeDim()), c.ropeTheta, false, c.ropeScaling, std::nullopt);
    // Exactly one of the two is filled below; the other reaches the layer as null.
    std::shared_ptr<SparseExpertBlock> sparse;
    std::shared_ptr<LlamaMLP> dense;
    if (c.isSparseLayer(i)) {
      SparseExpertShape s;
      s.hiddenSize = c.hiddenSize, s.expertWidth = c.moeIntermediateSize, s.expertBias = c.useBias;
      s.nestedLinearKey = "gate_proj", s.nestedBiasKey = "expert_bias";
      s.sharedWidth = c.sharedWidth(), s.sharedBias = c.useBias;
      // r refers to the routing inside s, so settings made through r and those made by
      // usePublishedGroupRouting end up in the same block.
      ExpertRouting& r = s.routing;
      r.family = ExpertRouting::Family::biasedSigmoid;
      r.experts = c.numExperts, r.topK = int(c.numExpertsPerToken);
      // Sigmoid scores are independent and need not sum to one. When normalisation is on, chosen
      // weights of 0.6 and 0.2 become 0.75 and 0.25.
      r.normalize = c.normTopkProb, r.normEpsilon = 1e-20f, r.scaling = c.routedScalingFactor;
      // A group is ranked by its two best experts together: scores 0.6 and 0.6 (1.2) beat 0.9 and
      // 0.1 (1.0), although the single best expert is in the other group.
      r.groupScore = ExpertRouting::GroupScore::topTwoSum, r.groups = c.nGroup, r.keptGroups = c.topkGroup;
      // As the published grouped router: logits and weights in 32-bit float, the dropped groups
      // out of the choice (with negative biased scores a 0 there would beat every kept expert), a
      // single chosen expert renormalised too.
      usePublishedGroupRouting(s);
      r.float32Weights = true;
      sparse = std::make_shared<SparseExpertBlock>(s);
    } else {
      dense = std::make_shared<LlamaMLP>(c.hiddenSize, c.intermediateSize, c.useBias);
    }
    ExpertLayerOptions options;
    options.attentionKey = "attention";
    layers.push_back(std::make_shared<ExpertDecoderLayer>(
        c.hiddenSize, c.rmsNormEps, std::make_shared<FusedQKVAttention>(a, c.useBias), sparse, dense, options));
  }
  return std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers), false,
                                              "word_embeddings");
}

} // namespace

// The base class is initialised before the members, so the layers are built from c while it is
// still intact; only then is it moved into configuration.
BailingMoeModel::BailingMoeModel(BailingMoeConfiguration c)
    : ExpertDecoderModel(buildBailingMoeInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

tensor::nn::ArrayMap BailingMoeModel::sanitize(tensor::nn::ArrayMap weights) const {
  // The name joins the "model" prefix to the embedding key given in buildBailingMoeInner, so
  // renaming that key means changing it here too.
  return sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings, "model.word_embeddings");
}

} // namespace pellucor
