/*
 * Turns a "deepseek_v3" JSON configuration into a decoder and reshapes checkpoint weights to fit
 * it. Decoding fills a plain record and ends with the size checks; the model's constructor hands
 * that record to a builder, which repeats the checks because a record may also be filled in by
 * code. The builder gives each layer a latent attention and either a dense MLP or a sparse expert
 * block, as `isSparseLayer` decides. Once the model exists, `sanitize` uses its stored
 * configuration to bring the weight names and shapes in line with those layers.
 */
#include "PellucorLLM/Models/DeepseekV3.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

// Reads from a copy of the input that has passed through `withRopeParameters`, so the rotary keys
// below must be taken from `j` and not from `input`. The result has passed `validateSizes`.
DeepseekV3Configuration DeepseekV3Configuration::decode(const json& input) {
  const json j = dc::withRopeParameters(input);
  ConfigurationReader r(j, "DeepseekV3Configuration");
  DeepseekV3Configuration c;
  // Absent keys take the published configuration's defaults (the 671B shape). The expert counts
  // and the group sizes written null keep their meaning here: no experts, no groups, one expert
  // per token.
  c.vocabSize = r.integer("vocab_size", 129280);
  c.hiddenSize = r.integer("hidden_size", 7168);
  c.intermediateSize = r.integer("intermediate_size", 18432);
  c.moeIntermediateSize = r.integer("moe_intermediate_size", 2048);
  c.numHiddenLayers = r.integer("num_hidden_layers", 61);
  c.numAttentionHeads = r.integer("num_attention_heads", 128);
  // Needs the query head count read just before: key-value heads written null take that number,
  // while an absent key gives 128.
  c.numKeyValueHeads = dc::readKeyValueHeads(j, 128, c.numAttentionHeads);
  c.nSharedExperts = dc::readIntOrNull(j, "n_shared_experts", 1);
  c.nRoutedExperts = dc::readIntOrNull(j, "n_routed_experts", 256);
  c.routedScalingFactor = r.number("routed_scaling_factor", 2.5f);
  c.kvLoraRank = r.integer("kv_lora_rank", 512);
  // Written null, the queries take the direct "q_proj" path, as in the published model (the
  // smaller checkpoints of this type, for example Moonlight, have no low-rank query).
  c.qLoraRank = dc::readIntOrNull(j, "q_lora_rank", 1536);
  c.qkRopeHeadDim = r.integer("qk_rope_head_dim", 64);
  c.vHeadDim = r.integer("v_head_dim", 128);
  c.qkNopeHeadDim = r.integer("qk_nope_head_dim", 128);
  c.normTopkProb = r.boolean("norm_topk_prob", true);
  c.nGroup = dc::readIntOrNull(j, "n_group", 8);
  c.topkGroup = dc::readIntOrNull(j, "topk_group", 4);
  c.numExpertsPerTok = dc::readIntOrNull(j, "num_experts_per_tok", 8);
  c.moeLayerFreq = r.integer("moe_layer_freq", 1);
  c.firstKDenseReplace = r.integer("first_k_dense_replace", 3);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 4096);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.attentionBias = r.boolean("attention_bias", false);
  c.ropeInterleave = r.boolean("rope_interleave", true);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  // Runs last because the checks combine fields, for example head counts with head widths and the
  // dense layer count with the total.
  c.validateSizes();
  return c;
}

// Mirrors `decode`: a key may be left out only where its absence reads back as the same value.
json DeepseekV3Configuration::encode() const {
  json j{{"vocab_size", vocabSize},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"moe_intermediate_size", moeIntermediateSize},
         {"num_hidden_layers", numHiddenLayers},
         {"num_attention_heads", numAttentionHeads},
         {"num_key_value_heads", numKeyValueHeads},
         {"routed_scaling_factor", routedScalingFactor},
         {"kv_lora_rank", kvLoraRank},
         {"qk_rope_head_dim", qkRopeHeadDim},
         {"v_head_dim", vHeadDim},
         {"qk_nope_head_dim", qkNopeHeadDim},
         {"norm_topk_prob", normTopkProb},
         {"moe_layer_freq", moeLayerFreq},
         {"first_k_dense_replace", firstKDenseReplace},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"rms_norm_eps", rmsNormEps},
         {"rope_theta", ropeTheta},
         {"attention_bias", attentionBias},
         {"tie_word_embeddings", tieWordEmbeddings}};
  // Written null when unset: absent, they would read as the published defaults.
  j["q_lora_rank"] = dc::intOrNull(qLoraRank);
  j["n_shared_experts"] = dc::intOrNull(nSharedExperts);
  j["n_routed_experts"] = dc::intOrNull(nRoutedExperts);
  j["n_group"] = dc::intOrNull(nGroup);
  j["topk_group"] = dc::intOrNull(topkGroup);
  j["num_experts_per_tok"] = dc::intOrNull(numExpertsPerTok);
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  // True is what `decode` takes for an absent key, so only false has to be written.
  if (!ropeInterleave) j["rope_interleave"] = false;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// The published model puts experts in every layer from "first_k_dense_replace" on; it reads no
// "moe_layer_freq" (kept only to be written back).
bool DeepseekV3Configuration::isSparseLayer(int64_t layer) const { return nRoutedExperts && layer >= firstKDenseReplace; }

// Refuses sizes the builder could not use. The general limits come first; the expert limits follow
// only if at least one layer will hold experts.
void DeepseekV3Configuration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("DeepseekV3Configuration");
  limits.requireAtLeast("vocab_size", vocabSize, 1);
  limits.requireAtLeast("hidden_size", hiddenSize, 1);
  limits.requireLayerCount("num_hidden_layers", numHiddenLayers);
  limits.requireAtLeast("num_attention_heads", numAttentionHeads, 1);
  limits.requireAtLeast("num_key_value_heads", numKeyValueHeads, 1);
  limits.requireAtLeast("intermediate_size", intermediateSize, 1);
  limits.requireAtLeast("kv_lora_rank", kvLoraRank, 1);
  // Only null selects the direct query path: a rank of 0 is refused here, not read as "no rank".
  if (qLoraRank) limits.requireAtLeast("q_lora_rank", *qLoraRank, 1);
  limits.requireAtLeast("qk_nope_head_dim", qkNopeHeadDim, 0);
  limits.requireAtLeast("v_head_dim", vHeadDim, 1);
  // Rotated and head width are the same number here, so the check comes down to an even, positive
  // value within 32 bits. The builder relies on that when it casts this width to int.
  dc::requireRotaryDimensions(limits, "qk_rope_head_dim", qkRopeHeadDim, qkRopeHeadDim);
  // Bounds the widest attention projection. With the defaults it is 128 heads × (128 + 64 + 128) ×
  // 7168 = 293,601,280; the last factor is the largest of the hidden size and the two low ranks.
  limits.requireProduct("num_attention_heads", {numAttentionHeads, qkNopeHeadDim + qkRopeHeadDim + vHeadDim,
                                                std::max(hiddenSize, std::max(kvLoraRank, qLoraRank.value_or(1)))});
  // Counts every layer as dense, an upper bound. The defaults give 61 × 3 × 7168 × 18432 =
  // 24,178,065,408, already beyond 32 bits.
  limits.requireProduct("num_hidden_layers", {numHiddenLayers, 3, hiddenSize, intermediateSize});
  // The expert sizes matter once a layer holds experts.
  if (!nRoutedExperts || std::max<int64_t>(firstKDenseReplace, 0) >= numHiddenLayers) return;
  // Reached only when the expert count is set and some layer index is at or past
  // `firstKDenseReplace`. A negative value there counts as 0, which makes all layers sparse, in
  // agreement with `isSparseLayer`.
  const int64_t experts = *nRoutedExperts;
  requireExpertSizes(limits, experts, numExpertsPerTok.value_or(1), hiddenSize, moeIntermediateSize,
                     "n_routed_experts", "num_experts_per_tok", "moe_intermediate_size");
  limits.requireProduct("num_hidden_layers", {numHiddenLayers, experts, 3, hiddenSize, moeIntermediateSize});
  // Unset group values are checked as one group with one kept, the same fallback the builder uses;
  // the two must stay in step.
  requireExpertGroups(limits, experts, nGroup.value_or(1), topkGroup.value_or(1), true, "n_group", "topk_group");
  if (nSharedExperts) {
    limits.requireAtLeast("n_shared_experts", *nSharedExperts, 1);
    limits.requireProduct("n_shared_experts", {*nSharedExperts, moeIntermediateSize, hiddenSize, 3});
  }
}

namespace {

// Builds the layers in order, then the decoder around them. The attention scale depends only on
// the query-key head width (128 + 64 = 192 by default) and the scaling map, so it is computed once
// for all layers.
std::shared_ptr<ExpertDecoderInner> buildDeepseekV3Inner(const DeepseekV3Configuration& c) {
  c.validateSizes();
  const float scale = latentAttentionScale(c.qkNopeHeadDim + c.qkRopeHeadDim, c.ropeScaling);
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) {
    LatentAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.numAttentionHeads, a.qLoraRank = c.qLoraRank;
    a.kvLoraRank = c.kvLoraRank, a.qkNopeHeadDim = c.qkNopeHeadDim, a.qkRopeHeadDim = c.qkRopeHeadDim;
    // The attention's own norms take a fixed 1e-6; the configured `rmsNormEps` goes to the layers
    // and the decoder instead.
    a.vHeadDim = c.vHeadDim, a.attentionBias = c.attentionBias, a.normEps = 1e-6f, a.scale = scale;
    a.rope = initializeRope(int(c.qkRopeHeadDim), c.ropeTheta, c.ropeInterleave, c.ropeScaling,
                            ropeMaxPositions(c.maxPositionEmbeddings));
    std::shared_ptr<SparseExpertBlock> sparse;
    std::shared_ptr<LlamaMLP> dense;
    // Exactly one of `sparse` and `dense` is set per layer; the other stays null. By default
    // layers 0 to 2 are dense and 3 to 60 sparse.
    if (c.isSparseLayer(i)) {
      SparseExpertShape s;
      // With no activation returned, the shape keeps the one it was created with.
      if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
      s.hiddenSize = c.hiddenSize, s.expertWidth = c.moeIntermediateSize;
      s.rawGate = true, s.correctionBias = true;
      // All shared experts form one MLP of their summed width: two of width 2048 would give 4096.
      // Zero means none.
      s.sharedWidth = c.nSharedExperts ? c.moeIntermediateSize * *c.nSharedExperts : 0;
      ExpertRouting& r = s.routing;
      r.family = ExpertRouting::Family::biasedSigmoid;
      // The dereference holds because `isSparseLayer` is true only when the expert count is set.
      r.experts = *c.nRoutedExperts, r.topK = int(c.numExpertsPerTok.value_or(1));
      // An unset experts-per-token count means one expert and also turns weight normalization off,
      // whatever "norm_topk_prob" says.
      r.normalize = c.numExpertsPerTok && c.normTopkProb, r.normEpsilon = 1e-20f;
      r.scaling = c.routedScalingFactor;
      r.groupScore = ExpertRouting::GroupScore::topTwoSum;
      // By default 256 experts in 8 groups make 32 per group, and keeping 4 groups leaves 128
      // candidates for the 8 picks.
      r.groups = c.nGroup.value_or(1), r.keptGroups = c.topkGroup.value_or(1);
      // Takes the whole shape, so it comes after the routing fields are filled and before the
      // block is built from them.
      usePublishedGroupRouting(s);
      sparse = std::make_shared<SparseExpertBlock>(s);
    } else {
      dense = std::make_shared<LlamaMLP>(c.hiddenSize, c.intermediateSize, false);
      dense->gateActivation = decoderconfig::gatedActivation(c.hiddenAct);
    }
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<LatentAttention>(a), sparse, dense));
  }
  return std::make_shared<ExpertDecoderInner>(c.vocabSize, c.hiddenSize, c.rmsNormEps, std::move(layers));
}

} // namespace

// The base class is initialized before the member, so `c` is still intact when the builder and the
// sizes read it; only then is it moved. The key-value head count goes to the base alone, as the
// latent attention takes none.
DeepseekV3Model::DeepseekV3Model(DeepseekV3Configuration c)
    : ExpertDecoderModel(buildDeepseekV3Inner(c), c.vocabSize, c.hiddenSize, c.numKeyValueHeads,
                          c.tieWordEmbeddings),
      configuration(std::move(c)) {}

// Order matters: block-scaled weights are dequantized first, so that stacking joins plain
// per-expert tensors. The projection names map to themselves; only the per-expert split
// disappears.
tensor::nn::ArrayMap DeepseekV3Model::sanitize(tensor::nn::ArrayMap weights) const {
  weights = sanitizeTiedHead(dequantizeBlockScaledWeights(std::move(weights)), configuration.tieWordEmbeddings);
  stackExpertWeights(weights, configuration.numHiddenLayers, configuration.nRoutedExperts.value_or(1), "mlp",
                     {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}},
                     {"weight", "scales", "biases"});
  // Drops what the built model has no place for: layers beyond the configured count and any key
  // that contains the rotary frequency name.
  std::erase_if(weights, [&](const auto& entry) {
    return isExtraLayerKey(entry.first, configuration.numHiddenLayers) ||
           entry.first.find("rotary_emb.inv_freq") != std::string::npos;
  });
  return weights;
}

} // namespace pellucor
