/*
 * Decodes and checks a glm4_moe_lite configuration and builds an expert decoder whose attention
 * keeps a compressed latent in its cache instead of full keys and values per head. The matrices
 * that would expand the latent are applied to the query and to the attention result instead.
 * Published checkpoints hold both expansions in one kv_b_proj tensor, which sanitize cuts into the
 * embed_q and unembed_out weights that the attention registers. The widths used in the attention
 * constructor, its forward pass and sanitize therefore have to change together.
 */
#include "PellucorLLM/Models/GLM4MoELite.h"

#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using nlohmann::json;
using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;

GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(const json& input) {
  const json j = dc::withRopeParameters(input);
  ConfigurationReader r(j, "GLM4MoELiteConfiguration");
  GLM4MoELiteConfiguration c;
  // Absent keys take the published configuration's defaults (GLM-4.7 Flash's shape, the first
  // layer dense); "q_lora_rank" written null projects the queries in one matrix.
  c.modelType = dc::readString(j, "model_type", "glm4_moe_lite");
  c.vocabularySize = r.integer("vocab_size", 154880);
  c.hiddenSize = r.integer("hidden_size", 2048);
  c.intermediateSize = r.integer("intermediate_size", 10240);
  c.moeIntermediateSize = r.integer("moe_intermediate_size", 1536);
  c.hiddenLayers = r.integer("num_hidden_layers", 47);
  c.attentionHeads = r.integer("num_attention_heads", 20);
  c.kvHeads = r.integer("num_key_value_heads", 20);
  c.nSharedExperts = r.integer("n_shared_experts", 1);
  c.nRoutedExperts = r.integer("n_routed_experts", 64);
  c.routedScalingFactor = r.number("routed_scaling_factor", 1.8f);
  c.kvLoraRank = r.integer("kv_lora_rank", 512);
  // An absent key gives 768, whereas a written null leaves the rank empty; a plain integer read
  // with a default could not carry that difference.
  c.qLoraRank = dc::readIntOrNull(j, "q_lora_rank", 768);
  c.qkRopeHeadDim = r.integer("qk_rope_head_dim", 64);
  c.qkNopeHeadDim = r.integer("qk_nope_head_dim", 192);
  c.vHeadDim = r.integer("v_head_dim", 256);
  c.topkMethod = r.optionalText("topk_method").value_or("noaux_tc");
  c.scoringFunc = r.optionalText("scoring_func").value_or("sigmoid");
  c.normTopkProb = r.boolean("norm_topk_prob", true);
  c.nGroup = r.integer("n_group", 1);
  c.topkGroup = r.integer("topk_group", 1);
  c.numExpertsPerTok = r.integer("num_experts_per_tok", 4);
  c.moeLayerFreq = r.integer("moe_layer_freq", 1);
  c.mlpLayerTypes = dc::readStrings(j, "mlp_layer_types");
  // Read after mlp_layer_types because the default depends on it: 0 when the list is given, 1
  // otherwise. A written value is used in both cases.
  c.firstKDenseReplace = r.integer("first_k_dense_replace", c.mlpLayerTypes ? 0 : 1);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 202752);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-5f);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  // The published configuration names the layout "rope_interleave" (interleaved pairs unless false).
  c.ropeTraditional = r.boolean("rope_traditional", r.boolean("rope_interleave", true));
  c.attentionBias = r.boolean("attention_bias", false);
  c.attentionDropout = r.number("attention_dropout", 0.0f);
  c.partialRotaryFactor = r.number("partial_rotary_factor", 1.0f);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.numNextnPredictLayers = r.integer("num_nextn_predict_layers", 1);
  c.validateSizes();
  return c;
}

// The rotary layout is written as "rope_traditional" only, which decode prefers over
// "rope_interleave". The scaling map keeps the kind name it was read with, not the one
// rotaryScaling substitutes.
json GLM4MoELiteConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"vocab_size", vocabularySize},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"moe_intermediate_size", moeIntermediateSize},
         {"num_hidden_layers", hiddenLayers},
         {"num_attention_heads", attentionHeads},
         {"num_key_value_heads", kvHeads},
         {"routed_scaling_factor", routedScalingFactor},
         {"kv_lora_rank", kvLoraRank},
         {"qk_rope_head_dim", qkRopeHeadDim},
         {"qk_nope_head_dim", qkNopeHeadDim},
         {"v_head_dim", vHeadDim},
         {"topk_method", topkMethod},
         {"scoring_func", scoringFunc},
         {"norm_topk_prob", normTopkProb},
         {"n_group", nGroup},
         {"topk_group", topkGroup},
         {"num_experts_per_tok", numExpertsPerTok},
         {"moe_layer_freq", moeLayerFreq},
         {"first_k_dense_replace", firstKDenseReplace},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"rms_norm_eps", rmsNormEps},
         {"rope_theta", ropeTheta},
         {"rope_traditional", ropeTraditional},
         {"attention_bias", attentionBias},
         {"attention_dropout", attentionDropout},
         {"partial_rotary_factor", partialRotaryFactor},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"num_nextn_predict_layers", numNextnPredictLayers}};
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  // Without a query rank the key is written null: absent, it would read as the published 768.
  j["q_lora_rank"] = dc::intOrNull(qLoraRank);
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (mlpLayerTypes) j["mlp_layer_types"] = *mlpLayerTypes;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// Returns a copy of the scaling map in which the kind "deepseek_yarn" reads "yarn", for the rotary
// factory. The stored map stays as configured, because encode and latentAttentionScale are given
// that one.
std::optional<RoPEScalingConfig> GLM4MoELiteConfiguration::rotaryScaling() const {
  if (!ropeScaling) return ropeScaling;
  RoPEScalingConfig map = *ropeScaling;
  // The entry the kind is read from (ropeScalingType) is renamed.
  if (ropeScalingType(map) == StringOrNumber(std::string("deepseek_yarn")))
    map[map.count("rope_type") ? "rope_type" : "type"] = StringOrNumber(std::string("yarn"));
  return map;
}

// Checks the attention widths and dense sizes first, then the expert settings if some layer is
// sparse. Both decode and the layer builder call this, so the code after them can rely on positive
// sizes.
void GLM4MoELiteConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("GLM4MoELiteConfiguration");
  limits.requireAtLeast("vocab_size", vocabularySize, 1);
  limits.requireAtLeast("hidden_size", hiddenSize, 1);
  limits.requireAtLeast("intermediate_size", intermediateSize, 1);
  limits.requireLayerCount("num_hidden_layers", hiddenLayers);
  limits.requireAtLeast("num_attention_heads", attentionHeads, 1);
  limits.requireAtLeast("kv_lora_rank", kvLoraRank, 1);
  if (qLoraRank) limits.requireAtLeast("q_lora_rank", *qLoraRank, 1);
  limits.requireAtLeast("qk_nope_head_dim", qkNopeHeadDim, 1);
  limits.requireAtLeast("v_head_dim", vHeadDim, 1);
  // The rotary part of a head is a separate slice that turns as a whole, so its size is passed
  // both as the rotated count and as the width it must fit.
  dc::requireRotaryDimensions(limits, "qk_rope_head_dim", qkRopeHeadDim, qkRopeHeadDim);
  // Bounds the attention matrices with one product: all per-head widths added together, times the
  // widest size they connect to. The defaults give 20 × (192 + 64 + 256) × 2048 = 20,971,520.
  limits.requireProduct("num_attention_heads", {attentionHeads, qkNopeHeadDim + qkRopeHeadDim + vHeadDim,
                                                std::max(hiddenSize, std::max(kvLoraRank, qLoraRank.value_or(1)))});
  // Counts every layer as dense with three matrices, an upper bound: 47 × 3 × 2048 × 10240 =
  // 2,956,984,320, already more than a signed 32-bit integer holds.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  limits.requireAtLeast("num_nextn_predict_layers", numNextnPredictLayers, 0);
  // Checks the map after the kind has been renamed, as that is the form the attention constructor
  // passes to initializeRope.
  validateRoPEConfiguration(rotaryScaling(), "GLM4MoELiteConfiguration.rope_scaling");
  bool anySparse = false;
  // The list's length is settled before the loop below asks isSparseLayer about each layer.
  if (mlpLayerTypes && int64_t(mlpLayerTypes->size()) != hiddenLayers)
    limits.refuse("mlp_layer_types", "has " + std::to_string(mlpLayerTypes->size()) + " entries for " +
                                         std::to_string(hiddenLayers) + " layers");
  for (int64_t i = 0; i < hiddenLayers && !anySparse; ++i) anySparse = isSparseLayer(i);
  if (!anySparse) return;
  if (topkMethod != "noaux_tc") limits.refuse("topk_method", "unsupported method '" + topkMethod + "'");
  // At least one layer is sparse at this point. The expert checks are left until now so that an
  // all-dense model is not refused for settings it never uses.
  requireExpertSizes(limits, *nRoutedExperts, numExpertsPerTok, hiddenSize, moeIntermediateSize, "n_routed_experts",
                     "num_experts_per_tok", "moe_intermediate_size");
  limits.requireProduct("num_hidden_layers", {hiddenLayers, *nRoutedExperts, 3, hiddenSize, moeIntermediateSize});
  if (nGroup > 1) requireExpertGroups(limits, *nRoutedExperts, nGroup, topkGroup, true, "n_group", "topk_group");
  if (nSharedExperts && *nSharedExperts >= 1)
    limits.requireProduct("n_shared_experts", {*nSharedExperts, moeIntermediateSize, hiddenSize, 3});
}

// ---- Attention -------------------------------------------------------------------------------

// The latent query and key-value norms of the published model are built with a fixed epsilon,
// not the configuration's.
constexpr float latentNormEps = 1e-6f;

// Creates the projections for one layer. With the default sizes the queries are 20 heads of 192 +
// 64 = 256 features, and the key-value side is a latent of 512 plus a rotary key of 64, shared by
// all heads.
AbsorbedLatentAttention::AbsorbedLatentAttention(const GLM4MoELiteConfiguration& c)
    : heads(c.attentionHeads), qkNopeHeadDim(c.qkNopeHeadDim), qkRopeHeadDim(c.qkRopeHeadDim),
      kvLoraRank(c.kvLoraRank), vHeadDim(c.vHeadDim) {
  const int64_t qHeadDim = qkNopeHeadDim + qkRopeHeadDim;
  scale = latentAttentionScale(qHeadDim, c.ropeScaling);
  rope = initializeRope(int(qkRopeHeadDim), c.ropeTheta, c.ropeTraditional, c.rotaryScaling(),
                        ropeMaxPositions(c.maxPositionEmbeddings));
  // Either the low-rank pair with its norm or the single q_proj is created, never both; the
  // forward pass picks the path by testing whether qProj is null.
  if (c.qLoraRank) {
    qAProj = std::make_shared<tn::Linear>(c.hiddenSize, *c.qLoraRank, c.attentionBias);
    qANorm = std::make_shared<tn::RMSNorm>(*c.qLoraRank, latentNormEps);
    qBProj = std::make_shared<tn::Linear>(*c.qLoraRank, heads * qHeadDim, false);
  } else {
    qProj = std::make_shared<tn::Linear>(c.hiddenSize, heads * qHeadDim, false);
  }
  // One projection yields the latent and the rotary key side by side, 512 + 64 = 576 features, and
  // the forward pass splits them at kvLoraRank. Only the latent part is normalised.
  kvAProj = std::make_shared<tn::Linear>(c.hiddenSize, kvLoraRank + qkRopeHeadDim, c.attentionBias);
  kvANorm = std::make_shared<tn::RMSNorm>(kvLoraRank, latentNormEps);
  // Holds one matrix per head that takes the query's 192 unrotated features to the latent width of
  // 512, so queries can be compared with the latent directly.
  embedQ = std::make_shared<tn::MultiLinear>(qkNopeHeadDim, kvLoraRank, heads);
  // Takes each head's attention result from the latent width back to its value width, 512 to 256
  // with the defaults.
  unembedOut = std::make_shared<tn::MultiLinear>(kvLoraRank, vHeadDim, heads);
  oProj = std::make_shared<tn::Linear>(heads * vHeadDim, c.hiddenSize, c.attentionBias);
  registerModule("q_proj", qProj);
  registerModule("q_a_proj", qAProj);
  registerModule("q_a_layernorm", qANorm);
  registerModule("q_b_proj", qBProj);
  registerModule("kv_a_proj_with_mqa", kvAProj);
  registerModule("kv_a_layernorm", kvANorm);
  registerModule("embed_q", embedQ);
  registerModule("unembed_out", unembedOut);
  registerModule("o_proj", oProj);
}

// Runs attention with the latent serving as both part of the key and the value. This works because
// scoring a query against an expanded key equals scoring the query, multiplied by the expansion
// matrix, against the latent itself. Per token the cache then takes 576 + 512 = 1088 numbers with
// the default sizes, where full keys and values for 20 heads would take 20 × 512 = 10240.
Array AbsorbedLatentAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  Array q = qProj ? (*qProj)(x) : (*qBProj)((*qANorm)((*qAProj)(x)));
  q = tensor::transpose(tensor::reshape(q, {b, l, heads, qkNopeHeadDim + qkRopeHeadDim}), {0, 2, 1, 3});
  // The split point is the unrotated width, so part 0 holds the first 192 features of each head
  // and part 1 the 64 rotary ones.
  auto qParts = tensor::split(q, tensor::Shape{qkNopeHeadDim}, -1);
  auto cParts = tensor::split((*kvAProj)(x), tensor::Shape{kvLoraRank}, -1);
  // The head axis has size 1, as in the latent below, so one key per token broadcasts against the
  // queries of all heads.
  Array kPe = tensor::transpose(tensor::reshape(cParts[1], {b, l, 1, qkRopeHeadDim}), {0, 2, 1, 3});
  Array latent = tensor::expandDims((*kvANorm)(cParts[0]), 1); // [B, 1, L, kvLoraRank]
  // Both rotations take their position from the cache, so they must run before
  // attentionWithCacheUpdate adds the new tokens; otherwise the positions would be shifted by the
  // length of the input.
  Array qPe = applyRotaryPosition(*rope, qParts[1], cache);
  kPe = applyRotaryPosition(*rope, kPe, cache);
  // Query and key must join their parts in the same order, latent first and rotary second. Both
  // end up 512 + 64 = 576 wide, and their dot product is the sum of the content score and the
  // position score.
  Array queries = tensor::concatenate({(*embedQ)(qParts[0]), qPe}, -1);
  Array keys = tensor::concatenate({latent, kPe}, -1);
  // The latent is passed as the values, so the weighted sum is taken in the latent space and comes
  // out as [B, heads, L, kvLoraRank].
  Array o = attentionWithCacheUpdate(queries, keys, latent, cache, scale, mask);
  // Expanding after the weighted sum gives the same result as expanding every cached value before
  // it, since both operations are linear.
  o = (*unembedOut)(o);
  return (*oProj)(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {b, l, -1}));
}

// ---- Model -----------------------------------------------------------------------------------

namespace {

// Validates, then gives each layer its own latent attention together with either an expert block
// or a dense MLP; the pointer not chosen stays null.
std::shared_ptr<ExpertDecoderInner> buildGLM4MoELiteInner(const GLM4MoELiteConfiguration& c) {
  c.validateSizes();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    std::shared_ptr<SparseExpertBlock> sparse;
    std::shared_ptr<LlamaMLP> dense;
    if (c.isSparseLayer(i)) {
      SparseExpertShape s;
      if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
      s.hiddenSize = c.hiddenSize, s.expertWidth = c.moeIntermediateSize;
      s.rawGate = true, s.correctionBias = true;
      // The shared experts are merged into one MLP of their summed width, 1536 for the default
      // single expert; 0 means there are none.
      s.sharedWidth = c.nSharedExperts && *c.nSharedExperts >= 1 ? c.moeIntermediateSize * *c.nSharedExperts : 0;
      ExpertRouting& r = s.routing;
      r.family = ExpertRouting::Family::biasedSigmoid;
      r.experts = *c.nRoutedExperts, r.topK = int(c.numExpertsPerTok);
      r.normalize = c.normTopkProb, r.scaling = c.routedScalingFactor;
      // Group selection is set up only when there is more than one group; topk_group of them stay
      // open to the top-k choice.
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
                                                          std::make_shared<AbsorbedLatentAttention>(c), sparse, dense));
  }
  return std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers));
}

} // namespace

// c is read for the base class first and moved into configuration last; base classes are
// initialised before members, so the order is guaranteed.
GLM4MoELiteModel::GLM4MoELiteModel(GLM4MoELiteConfiguration c)
    : ExpertDecoderModel(buildGLM4MoELiteInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

// Brings published weights into the form the modules register: the tied head is settled, the
// experts are stacked, each layer's kv_b_proj is split in two, and surplus layers are dropped.
// Weights that cannot be split raise ModuleError.
tn::ArrayMap GLM4MoELiteModel::sanitize(tn::ArrayMap weights) const {
  const auto& c = configuration;
  weights = sanitizeTiedHead(std::move(weights), c.tieWordEmbeddings);
  if (c.nRoutedExperts)
    stackExpertWeights(weights, c.hiddenLayers, *c.nRoutedExperts, "mlp",
                       {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}},
                       {"weight", "scales", "biases"});
  for (int64_t layer = 0; layer < c.hiddenLayers; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".self_attn";
    auto found = weights.find(p + ".kv_b_proj.weight");
    // A layer without this key is left alone, so weights already stored as embed_q and unembed_out
    // pass through unchanged.
    if (found == weights.end()) continue;
    // The array is taken out of the map before the erase, which invalidates the iterator.
    Array w = found->second;
    weights.erase(found);
    const bool quantized = weights.count(p + ".kv_b_proj.scales") > 0;
    int groupSize = 0, bits = 0;
    if (quantized) {
      auto scales = weights.find(p + ".kv_b_proj.scales"), biases = weights.find(p + ".kv_b_proj.biases");
      if (biases == weights.end())
        throw tn::ModuleError("sanitize", "Quantized '" + p + ".kv_b_proj' has scales but no biases");
      // The bit width and group size are worked out from the shapes. Packed weights are 32-bit
      // words, so for a latent of 512, a last axis of 64 words means 64 × 32 / 512 = 4 bits, and 8
      // scales per row mean groups of 512 / 8 = 64.
      const int64_t packed = w.shape(-1), groups = scales->second.shape(-1);
      bits = int(packed * 32 / c.kvLoraRank);
      groupSize = groups > 0 ? int(c.kvLoraRank / groups) : 0;
      // Refuses shapes that do not divide evenly. The unrotated width must also be a multiple of
      // the group size, because it becomes the last axis of embed_q, which is quantized again in
      // the same groups: 192 with groups of 64 works, 192 with groups of 128 does not.
      if (groups <= 0 || groupSize <= 0 || c.kvLoraRank % groups != 0 || packed * 32 % c.kvLoraRank != 0 ||
          (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) ||
          c.qkNopeHeadDim % groupSize != 0 || c.kvLoraRank % groupSize != 0)
        throw tn::ModuleError("sanitize", "Cannot split the quantized '" + p + ".kv_b_proj'");
      // Quantization groups run along the last axis, and one half is transposed below, so the
      // values have to be unpacked before the split.
      w = tensor::dequantize(w, scales->second, biases->second, groupSize, bits);
      weights.erase(scales);
      weights.erase(p + ".kv_b_proj.biases");
    }
    // Each head owns 192 + 256 = 448 rows, so 20 heads need 8960 rows of 512 columns. Checking
    // this first keeps the reshape and slices from mixing rows of different heads.
    if (w.ndim() != 2 || w.shape(0) != c.attentionHeads * (c.qkNopeHeadDim + c.vHeadDim) || w.shape(1) != c.kvLoraRank)
      throw tn::ModuleError("sanitize", "'" + p + ".kv_b_proj' does not match the latent attention widths");
    w = tensor::reshape(w, {c.attentionHeads, c.qkNopeHeadDim + c.vHeadDim, -1});
    // The first 192 rows of each head expand the latent to a key. They are transposed from [20,
    // 192, 512] to [20, 512, 192] because embed_q applies them in the other direction, from query
    // to latent.
    Array wk = tensor::contiguous(tensor::swapAxes(tensor::slice(w, 1, 0, c.qkNopeHeadDim), -1, -2));
    // The remaining 256 rows of each head expand the latent to a value, which is the direction
    // unembed_out uses, so they are not transposed.
    Array wv = tensor::contiguous(tensor::slice(w, 1, c.qkNopeHeadDim, c.qkNopeHeadDim + c.vHeadDim));
    for (auto [name, value] : {std::pair{"embed_q", wk}, std::pair{"unembed_out", wv}}) {
      const std::string key = p + "." + name;
      // A quantized source is packed again with its own group size and bit width, so the new
      // modules have the same precision as the rest of that layer's kv_b_proj had.
      if (quantized) {
        auto q = tensor::quantize(value, groupSize, bits);
        weights[key + ".weight"] = q.weight;
        weights[key + ".scales"] = q.scales;
        weights[key + ".biases"] = *q.biases;
      } else {
        weights[key + ".weight"] = value;
      }
    }
  }
  // Prediction layers are numbered after the decoder's own, so with 47 layers the entries of layer
  // 47 are dropped. With a count of 0 nothing is removed.
  if (c.numNextnPredictLayers >= 1)
    std::erase_if(weights, [&](const auto& entry) { return isExtraLayerKey(entry.first, c.hiddenLayers); });
  return weights;
}

} // namespace pellucor
