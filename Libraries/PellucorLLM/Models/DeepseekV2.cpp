/*
 * Turns a JSON configuration into a checked record, writes such a record back, and builds a
 * decoder whose layers pair latent attention with either an expert block or a dense MLP. Decoding
 * ends in the size checks, and the builder runs them again before it allocates a layer, because
 * the model's constructor also takes records that were filled in by hand. The sparse-or-dense
 * choice and the usable query rank are worked out by small methods instead of being stored.
 * Checkpoint weights pass through a separate clean-up that relies on the same configuration.
 */
#include "PellucorLLM/Models/DeepseekV2.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

// The record starts out default-constructed, and several reads pass a field's own initial value as
// the fallback, so changing an initializer in the type also changes how a short file is decoded.
DeepseekV2Configuration DeepseekV2Configuration::decode(const json& j) {
  ConfigurationReader r(j, "DeepseekV2Configuration");
  DeepseekV2Configuration c;
  c.vocabSize = r.integer("vocab_size", c.vocabSize);
  c.hiddenSize = r.integer("hidden_size", c.hiddenSize);
  c.intermediateSize = r.integer("intermediate_size", c.intermediateSize);
  c.moeIntermediateSize = r.integer("moe_intermediate_size", c.moeIntermediateSize);
  c.numHiddenLayers = r.integer("num_hidden_layers", c.numHiddenLayers);
  c.numAttentionHeads = r.integer("num_attention_heads", c.numAttentionHeads);
  // The head count must be read before this line, since the value just decoded is what gets passed
  // on here.
  c.numKeyValueHeads = dc::readKeyValueHeads(j, c.numAttentionHeads, c.numAttentionHeads);
  // Absent, the expert counts and the query rank take the published defaults; written null, they
  // mean none (no shared experts, no routed experts, the direct "q_proj" query).
  c.nSharedExperts = dc::readIntOrNull(j, "n_shared_experts", 2);
  c.nRoutedExperts = dc::readIntOrNull(j, "n_routed_experts", 64);
  c.routedScalingFactor = r.number("routed_scaling_factor", 1.0f);
  c.kvLoraRank = r.integer("kv_lora_rank", c.kvLoraRank);
  c.qLoraRank = dc::readIntOrNull(j, "q_lora_rank", 1536);
  c.qkRopeHeadDim = r.integer("qk_rope_head_dim", c.qkRopeHeadDim);
  c.vHeadDim = r.integer("v_head_dim", c.vHeadDim);
  c.qkNopeHeadDim = r.integer("qk_nope_head_dim", c.qkNopeHeadDim);
  c.topkMethod = r.optionalText("topk_method").value_or("greedy");
  // These three stay empty when not given, so that encoding can leave them out again. The checks
  // and the builder each put 1 in their place, and those fallbacks have to stay equal.
  c.nGroup = r.optionalInteger("n_group");
  c.topkGroup = r.optionalInteger("topk_group");
  c.numExpertsPerTok = r.optionalInteger("num_experts_per_tok");
  c.moeLayerFreq = r.integer("moe_layer_freq", 1);
  c.firstKDenseReplace = r.integer("first_k_dense_replace", 0);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 2048);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.attentionBias = r.boolean("attention_bias", false);
  c.mlpBias = r.boolean("mlp_bias", false);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  // Runs last because the checks combine fields, for example the head count with the three head
  // widths.
  c.validateSizes();
  return c;
}

json DeepseekV2Configuration::encode() const {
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
         {"topk_method", topkMethod},
         {"moe_layer_freq", moeLayerFreq},
         {"first_k_dense_replace", firstKDenseReplace},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"rms_norm_eps", rmsNormEps},
         {"rope_theta", ropeTheta},
         {"attention_bias", attentionBias},
         {"tie_word_embeddings", tieWordEmbeddings}};
  // These keys are written even when the field is empty, because decoding treats a missing key
  // differently from null. If an empty routed count were left out, it would come back as 64 and
  // turn a dense model into an expert one.
  j["n_shared_experts"] = dc::intOrNull(nSharedExperts);
  j["n_routed_experts"] = dc::intOrNull(nRoutedExperts);
  j["q_lora_rank"] = dc::intOrNull(qLoraRank);
  if (nGroup) j["n_group"] = *nGroup;
  if (topkGroup) j["topk_group"] = *topkGroup;
  if (numExpertsPerTok) j["num_experts_per_tok"] = *numExpertsPerTok;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (mlpBias) j["mlp_bias"] = true;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// An empty rank and a rank below 1 both give no rank, so 0 selects the direct query just as null
// does. The stored field is left alone, so encoding still writes the 0.
std::optional<int64_t> DeepseekV2Configuration::queryRank() const {
  if (qLoraRank && *qLoraRank >= 1) return qLoraRank;
  return std::nullopt;
}

// The published model puts experts in every layer from "first_k_dense_replace" on; it reads no
// "moe_layer_freq" (kept only to be written back).
bool DeepseekV2Configuration::isSparseLayer(int64_t layer) const { return nRoutedExperts && layer >= firstKDenseReplace; }

void DeepseekV2Configuration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("DeepseekV2Configuration");
  limits.requireAtLeast("vocab_size", vocabSize, 1);
  limits.requireAtLeast("hidden_size", hiddenSize, 1);
  limits.requireLayerCount("num_hidden_layers", numHiddenLayers);
  limits.requireAtLeast("num_attention_heads", numAttentionHeads, 1);
  limits.requireAtLeast("num_key_value_heads", numKeyValueHeads, 1);
  limits.requireAtLeast("intermediate_size", intermediateSize, 1);
  limits.requireAtLeast("kv_lora_rank", kvLoraRank, 1);
  limits.requireAtLeast("qk_nope_head_dim", qkNopeHeadDim, 0);
  limits.requireAtLeast("v_head_dim", vHeadDim, 1);
  dc::requireRotaryDimensions(limits, "qk_rope_head_dim", qkRopeHeadDim, qkRopeHeadDim);
  // The third factor is the widest of the sizes that can face the heads, so one product stands for
  // several matrix shapes. With 2 heads, widths 3 + 2 + 4 and a largest size of 8, it is 2 * 9 * 8
  // = 144. A missing query rank counts as 1 and cannot win the maximum, as the hidden size is
  // already at least 1.
  limits.requireProduct("num_attention_heads", {numAttentionHeads, qkNopeHeadDim + qkRopeHeadDim + vHeadDim,
                                                std::max(hiddenSize, std::max(kvLoraRank, queryRank().value_or(1)))});
  // The 3 matches the gate, down and up projections of an MLP. All layers are counted as dense
  // here, including those that will hold experts.
  limits.requireProduct("num_hidden_layers", {numHiddenLayers, 3, hiddenSize, intermediateSize});
  // The expert sizes matter once a layer holds experts.
  if (!nRoutedExperts || std::max<int64_t>(firstKDenseReplace, 0) >= numHiddenLayers) return;
  // From here on at least one layer is sparse, so the count is present. With 3 layers and a first
  // sparse index of 3, the method has already returned and the expert sizes go unchecked.
  const int64_t experts = *nRoutedExperts;
  requireExpertSizes(limits, experts, numExpertsPerTok.value_or(1), hiddenSize, moeIntermediateSize,
                     "n_routed_experts", "num_experts_per_tok", "moe_intermediate_size");
  limits.requireProduct("num_hidden_layers", {numHiddenLayers, experts, 3, hiddenSize, moeIntermediateSize});
  if (topkMethod == "group_limited_greedy")
    requireExpertGroups(limits, experts, nGroup.value_or(1), topkGroup.value_or(1), false, "n_group", "topk_group");
  // No shared experts is expressed by an empty field, so an explicit 0 is refused here.
  if (nSharedExperts) {
    limits.requireAtLeast("n_shared_experts", *nSharedExperts, 1);
    limits.requireProduct("n_shared_experts", {*nSharedExperts, moeIntermediateSize, hiddenSize, 3});
  }
}

namespace {

std::shared_ptr<ExpertDecoderInner> buildDeepseekV2Inner(const DeepseekV2Configuration& c) {
  c.validateSizes();
  // The scale is computed once from the full query/key head width, while the rotary setup below
  // gets only the rotary share of it.
  const float scale = latentAttentionScale(c.qkNopeHeadDim + c.qkRopeHeadDim, c.ropeScaling);
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.numHiddenLayers; ++i) {
    LatentAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.numAttentionHeads, a.qLoraRank = c.queryRank();
    a.kvLoraRank = c.kvLoraRank, a.qkNopeHeadDim = c.qkNopeHeadDim, a.qkRopeHeadDim = c.qkRopeHeadDim;
    // The epsilon inside attention is fixed and does not follow the configured one, which goes to
    // the layers and the inner decoder.
    a.vHeadDim = c.vHeadDim, a.attentionBias = c.attentionBias, a.normEps = 1e-6f, a.scale = scale;
    a.rope = initializeRope(int(c.qkRopeHeadDim), c.ropeTheta, true, c.ropeScaling,
                            ropeMaxPositions(c.maxPositionEmbeddings));
    // Exactly one of these two is filled per layer; the other is passed on as null.
    std::shared_ptr<SparseExpertBlock> sparse;
    std::shared_ptr<LlamaMLP> dense;
    if (c.isSparseLayer(i)) {
      SparseExpertShape s;
      // The shape's own default activation survives when the lookup returns nothing.
      if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
      s.hiddenSize = c.hiddenSize, s.expertWidth = c.moeIntermediateSize, s.rawGate = true;
      s.routerInFloat32 = true; // as the published router: logits and softmax in 32-bit float
      // The shared experts form one block of their combined width: 2 experts of width 100 give
      // 200, and none give 0.
      s.sharedWidth = c.nSharedExperts ? c.moeIntermediateSize * *c.nSharedExperts : 0;
      s.sharedBias = c.mlpBias;
      ExpertRouting& r = s.routing;
      r.family = ExpertRouting::Family::softmaxTopK;
      // Dereferencing is valid because a layer counts as sparse only when the routed count is set.
      r.experts = *c.nRoutedExperts, r.topK = int(c.numExpertsPerTok.value_or(1));
      r.scaling = c.routedScalingFactor;
      if (c.topkMethod == "group_limited_greedy") {
        r.groupScore = ExpertRouting::GroupScore::maximum;
        r.groups = c.nGroup.value_or(1), r.keptGroups = c.topkGroup.value_or(1);
      }
      sparse = std::make_shared<SparseExpertBlock>(s);
    } else {
      dense = std::make_shared<LlamaMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias);
      dense->gateActivation = decoderconfig::gatedActivation(c.hiddenAct);
    }
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<LatentAttention>(a), sparse, dense));
  }
  return std::make_shared<ExpertDecoderInner>(c.vocabSize, c.hiddenSize, c.rmsNormEps, std::move(layers));
}

} // namespace

// Base classes are initialized before members, so the record is still intact while the decoder is
// built from it and is moved only afterwards.
DeepseekV2Model::DeepseekV2Model(DeepseekV2Configuration c)
    : ExpertDecoderModel(buildDeepseekV2Inner(c), c.vocabSize, c.hiddenSize, c.numKeyValueHeads,
                          c.tieWordEmbeddings),
      configuration(std::move(c)) {}

tensor::nn::ArrayMap DeepseekV2Model::sanitize(tensor::nn::ArrayMap weights) const {
  weights = sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings);
  stackExpertWeights(weights, configuration.numHiddenLayers, configuration.nRoutedExperts.value_or(1), "mlp",
                     {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}},
                     {"weight", "scales", "biases"});
  // The rotary setup is derived from the configuration, so stored frequency tables are dropped.
  // Matching a substring catches them under any layer prefix.
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("rotary_emb.inv_freq") != std::string::npos;
  });
  return weights;
}

} // namespace pellucor
