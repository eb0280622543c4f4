/*
 * Reads either spelling of a MiMo-V2-Flash configuration, checks it, and assembles the decoder
 * layer by layer. `decode` first rewrites the transformers spelling into the released keys, so the
 * reading code handles one key set. The two pattern lists then steer construction: `isSliding`
 * picks a layer's head sizes, rotary base and sinks, and `isMoe` picks an expert block or a dense
 * one. `validateSizes` runs at the end of `decode` and again before building, because the builder
 * indexes the patterns and dereferences the expert count without tests of its own. `sanitize`
 * brings checkpoint tensors into the layout of the built layers.
 */
#include "PellucorLLM/Models/MiMoV2Flash.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;

namespace {

/// One entry per layer: 1 where `kinds` names `marked`, 0 where it names `other`.
json layerFlags(const std::vector<std::string>& kinds, const char* key, const char* marked, const char* other) {
  json flags = json::array();
  for (const auto& kind : kinds) {
    // A misspelled kind throws instead of counting as 0, which would silently build the layer as
    // the other kind.
    if (kind != marked && kind != other) throw DecodingError(key, "unknown value '" + kind + "'");
    flags.push_back(kind == marked ? 1 : 0);
  }
  return flags;
}

/// A config.json in the form transformers writes it (MiMoV2FlashConfig: "layer_types",
/// "mlp_layer_types", "rope_parameters" per layer kind, "sliding_window", "rms_norm_eps") turned
/// into the released checkpoint's keys, with that configuration's defaults and its fixed layout:
/// sliding layers have twice the key-value heads and the attention sinks, full layers neither.
json releasedKeys(const json& j) {
  // A configuration that already has "hybrid_layer_pattern" is returned untouched, even if it
  // lists "layer_types" too, and gets none of the defaults below.
  if (dc::find(j, "hybrid_layer_pattern") || !dc::find(j, "layer_types")) return j;
  json out = j;
  // Writes a key only where `find` reports none, so a released key given in the input wins over
  // the derived value.
  auto fill = [&](const char* key, const json& value) {
    if (!dc::find(out, key)) out[key] = value;
  };
  const auto kinds = *dc::readStrings(j, "layer_types");
  // For example, a sliding layer followed by a full one gives [1, 0], the values `isSliding`
  // compares with 1.
  fill("hybrid_layer_pattern", layerFlags(kinds, "layer_types", "sliding_attention", "full_attention"));
  std::vector<std::string> mlps;
  // Without a list of its own, the first layer is dense and the rest are sparse: four layers give
  // the flags [0, 1, 1, 1].
  if (auto given = dc::readStrings(j, "mlp_layer_types")) mlps = *given;
  else
    for (size_t i = 0; i < kinds.size(); ++i) mlps.push_back(i == 0 ? "dense" : "sparse");
  fill("moe_layer_freq", layerFlags(mlps, "mlp_layer_types", "sparse", "dense"));
  fill("add_swa_attention_sink_bias", true);
  fill("add_full_attention_sink_bias", false);
  // "sliding_window" counts the current token and the released key does not: 129 becomes 128 here,
  // and `attentionWindow()` adds the 1 back.
  fill("sliding_window_size", dc::readInt(j, "sliding_window", 129) - 1);
  fill("layernorm_epsilon", dc::readFloat(j, "rms_norm_eps", 1e-5f));
  const json* rope = dc::find(j, "rope_parameters");
  // Falls back when the map, the entry for the layer kind, or the key within it is absent. The
  // value is passed on as raw JSON, so its type is checked only when `decode` reads it as a
  // number.
  auto ropeEntry = [&](const char* kind, const char* key, double fallback) -> json {
    if (rope && rope->is_object())
      if (const json* entry = dc::find(*rope, kind); entry && entry->is_object())
        if (const json* value = dc::find(*entry, key)) return *value;
    return fallback;
  };
  fill("rope_theta", ropeEntry("full_attention", "rope_theta", 5000000.0));
  fill("swa_rope_theta", ropeEntry("sliding_attention", "rope_theta", 10000.0));
  fill("partial_rotary_factor", ropeEntry("full_attention", "partial_rotary_factor", 0.334));
  // Each kind's entry names its own rotated share.
  fill("swa_partial_rotary_factor", ropeEntry("sliding_attention", "partial_rotary_factor", 0.334));
  // Read once with defaults, so that the full and the sliding counts start from the same numbers:
  // 4 key-value heads for full layers become 8 for sliding layers.
  const int64_t heads = dc::readInt(j, "num_attention_heads", 64), kvHeads = dc::readInt(j, "num_key_value_heads", 4);
  fill("num_attention_heads", heads);
  fill("num_key_value_heads", kvHeads);
  fill("swa_num_attention_heads", heads);
  fill("swa_num_key_value_heads", 2 * kvHeads);
  fill("head_dim", dc::readInt(j, "head_dim", 192));
  fill("v_head_dim", dc::readInt(j, "v_head_dim", 128));
  // These two copy from `out`, not `j`, and so must follow the fills of "head_dim" and
  // "v_head_dim", which guarantee the keys exist.
  fill("swa_head_dim", out["head_dim"]);
  fill("swa_v_head_dim", out["v_head_dim"]);
  fill("topk_method", "noaux_tc");
  fill("scoring_func", "sigmoid");
  fill("max_position_embeddings", 131072);
  return out;
}

} // namespace

MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(const json& input) {
  dc::requireObject(input);
  const json j = releasedKeys(input);
  ConfigurationReader r(j, "MiMoV2FlashConfiguration");
  // A missing pattern is an error of its own kind here; an empty list would only fail later as a
  // length mismatch.
  auto ints = [&](const char* key) {
    auto list = dc::optionalInts(j, key);
    if (!list) throw DecodingError(DecodingError::Kind::keyNotFound, key, "required key is missing");
    return *list;
  };
  MiMoV2FlashConfiguration c;
  c.modelType = r.text("model_type");
  c.numExpertsPerTok = r.integer("num_experts_per_tok");
  c.hybridLayerPattern = ints("hybrid_layer_pattern");
  c.moeLayerFreq = ints("moe_layer_freq");
  c.addSwaAttentionSinkBias = r.boolean("add_swa_attention_sink_bias");
  c.addFullAttentionSinkBias = r.boolean("add_full_attention_sink_bias");
  c.slidingWindowSize = r.integer("sliding_window_size");
  c.vocabularySize = r.integer("vocab_size");
  c.hiddenSize = r.integer("hidden_size");
  c.intermediateSize = r.integer("intermediate_size");
  c.moeIntermediateSize = r.integer("moe_intermediate_size");
  c.hiddenLayers = r.integer("num_hidden_layers");
  c.attentionHeads = r.integer("num_attention_heads");
  c.kvHeads = r.integer("num_key_value_heads");
  c.nSharedExperts = r.optionalInteger("n_shared_experts");
  c.nRoutedExperts = r.optionalInteger("n_routed_experts");
  if (dc::find(j, "routed_scaling_factor")) c.routedScalingFactor = r.number("routed_scaling_factor");
  c.topkMethod = r.text("topk_method");
  c.scoringFunc = r.text("scoring_func");
  c.normTopkProb = r.boolean("norm_topk_prob");
  c.nGroup = r.integer("n_group");
  c.topkGroup = r.integer("topk_group");
  c.maxPositionEmbeddings = r.integer("max_position_embeddings");
  c.layernormEpsilon = r.number("layernorm_epsilon");
  c.ropeTheta = r.number("rope_theta");
  c.swaRopeTheta = r.number("swa_rope_theta");
  c.swaAttentionHeads = r.integer("swa_num_attention_heads");
  c.swaKvHeads = r.integer("swa_num_key_value_heads");
  c.headDim = r.integer("head_dim");
  c.vHeadDim = r.integer("v_head_dim");
  c.swaHeadDim = r.integer("swa_head_dim");
  c.swaVHeadDim = r.integer("swa_v_head_dim");
  c.partialRotaryFactor = r.number("partial_rotary_factor");
  if (dc::find(j, "swa_partial_rotary_factor")) c.swaPartialRotaryFactor = r.number("swa_partial_rotary_factor");
  // Looks at the JSON entry directly because three cases must stay apart: a missing key leaves the
  // member's initial value, null means unscaled values, and a number is read as given.
  if (auto it = j.find("attention_value_scale"); it != j.end())
    c.attentionValueScale = it->is_null() ? 1.0f : r.number("attention_value_scale");
  c.attentionBias = r.boolean("attention_bias", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  // Comes last because the checks compare fields with each other, such as pattern lengths with the
  // layer count.
  c.validateSizes();
  return c;
}

// Writes the released keys only. The output contains "hybrid_layer_pattern", so decoding it again
// skips the key translation and its defaults.
json MiMoV2FlashConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"num_experts_per_tok", numExpertsPerTok},
         {"hybrid_layer_pattern", hybridLayerPattern},
         {"moe_layer_freq", moeLayerFreq},
         {"add_swa_attention_sink_bias", addSwaAttentionSinkBias},
         {"add_full_attention_sink_bias", addFullAttentionSinkBias},
         {"sliding_window_size", slidingWindowSize},
         {"vocab_size", vocabularySize},
         {"hidden_size", hiddenSize},
         {"intermediate_size", intermediateSize},
         {"moe_intermediate_size", moeIntermediateSize},
         {"num_hidden_layers", hiddenLayers},
         {"num_attention_heads", attentionHeads},
         {"num_key_value_heads", kvHeads},
         {"topk_method", topkMethod},
         {"scoring_func", scoringFunc},
         {"norm_topk_prob", normTopkProb},
         {"n_group", nGroup},
         {"topk_group", topkGroup},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"layernorm_epsilon", layernormEpsilon},
         {"rope_theta", ropeTheta},
         {"swa_rope_theta", swaRopeTheta},
         {"swa_num_attention_heads", swaAttentionHeads},
         {"swa_num_key_value_heads", swaKvHeads},
         {"head_dim", headDim},
         {"v_head_dim", vHeadDim},
         {"swa_head_dim", swaHeadDim},
         {"swa_v_head_dim", swaVHeadDim},
         {"partial_rotary_factor", partialRotaryFactor},
         {"attention_value_scale", attentionValueScale}};
  // Unset optionals are left out rather than written as null, so that they are still unset after
  // another `decode`.
  if (swaPartialRotaryFactor) j["swa_partial_rotary_factor"] = *swaPartialRotaryFactor;
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  if (routedScalingFactor) j["routed_scaling_factor"] = *routedScalingFactor;
  if (attentionBias) j["attention_bias"] = true;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// A head width of 192 with a factor of 0.334 gives 64.128, truncated to 64. Sliding layers use
// their own factor if one is set and the common one otherwise. The upper bound keeps the
// conversion to an integer defined and lets the builder narrow the result to `int`. Zero is a
// valid answer and means no rotation; a negative product gives −1.
int64_t MiMoV2FlashConfiguration::rotaryDimensions(int64_t headWidth, bool sliding) const {
  const float factor = sliding && swaPartialRotaryFactor ? *swaPartialRotaryFactor : partialRotaryFactor;
  const float dims = factor * float(headWidth);
  return std::isfinite(dims) && dims >= 0.0f && dims < 2147483647.0f ? int64_t(dims) : -1;
}

void MiMoV2FlashConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("MiMoV2FlashConfiguration");
  limits.requireAtLeast("vocab_size", vocabularySize, 1);
  limits.requireAtLeast("hidden_size", hiddenSize, 1);
  limits.requireAtLeast("intermediate_size", intermediateSize, 1);
  limits.requireLayerCount("num_hidden_layers", hiddenLayers);
  // Patterns may be longer than the layer count, and the extra entries are never read. A shorter
  // one would make `isSliding` or `isMoe` index past its end.
  for (auto [list, key] : {std::pair{&hybridLayerPattern, "hybrid_layer_pattern"}, std::pair{&moeLayerFreq, "moe_layer_freq"}})
    if (int64_t(list->size()) < hiddenLayers)
      limits.refuse(key, "has " + std::to_string(list->size()) + " entries for " + std::to_string(hiddenLayers) +
                             " layers");
  limits.requireAtLeast("sliding_window_size", slidingWindowSize, 1);
  // The strict bound leaves room for the 1 that `attentionWindow()` adds: the largest accepted
  // size, 2147483646, gives a window of 2147483647, which still fits 32 bits.
  if (slidingWindowSize >= INT32_MAX) limits.refuse("sliding_window_size", "is too large");
  struct Kind {
    int64_t heads, kvHeads, headDim, vHeadDim;
    const char *headsKey, *kvKey, *dimKey, *vKey, *rotaryKey;
    bool sliding;
  };
  // Both kinds are checked even if the pattern uses just one of them. For sliding layers the
  // rotary key is the one that actually supplied the factor, so that an error points at the right
  // entry.
  for (const Kind& k : {Kind{attentionHeads, kvHeads, headDim, vHeadDim, "num_attention_heads", "num_key_value_heads",
                             "head_dim", "v_head_dim", "partial_rotary_factor", false},
                        Kind{swaAttentionHeads, swaKvHeads, swaHeadDim, swaVHeadDim, "swa_num_attention_heads",
                             "swa_num_key_value_heads", "swa_head_dim", "swa_v_head_dim",
                             swaPartialRotaryFactor ? "swa_partial_rotary_factor" : "partial_rotary_factor", true}}) {
    limits.requireAtLeast(k.headsKey, k.heads, 1);
    limits.requireAtLeast(k.kvKey, k.kvHeads, 1);
    // The modulo relies on the check above that the key-value heads are at least 1.
    if (k.heads % k.kvHeads != 0)
      limits.refuse(k.kvKey, std::to_string(k.kvHeads) + " does not divide " + k.headsKey + " " + std::to_string(k.heads));
    limits.requireAtLeast(k.dimKey, k.headDim, 1);
    limits.requireAtLeast(k.vKey, k.vHeadDim, 1);
    // Keys and values can have different widths, so the wider one bounds both: widths of 192 and
    // 128 are checked as 192.
    limits.requireProduct(k.headsKey, {k.heads, std::max(k.headDim, k.vHeadDim), hiddenSize});
    const int64_t rotated = rotaryDimensions(k.headDim, k.sliding);
    // Only a negative width is refused. Zero skips the rotary check as well, since the builder
    // then creates no rotary layer.
    if (rotated < 0) limits.refuse(k.rotaryKey, "gives no usable rotary width");
    if (rotated > 0) dc::requireRotaryDimensions(limits, k.rotaryKey, rotated, k.headDim);
  }
  // Counts three feed-forward matrices for every layer as if all were dense, which is an upper
  // bound when some hold experts.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  bool anyMoe = false;
  // Calling `isMoe` is valid here only because the pattern lengths were checked above.
  for (int64_t i = 0; i < hiddenLayers; ++i) anyMoe = anyMoe || isMoe(i);
  // The expert settings matter only if some layer uses them, so an all-dense configuration may
  // omit "n_routed_experts".
  if (!anyMoe) return;
  if (!nRoutedExperts) limits.refuse("n_routed_experts", "MiMoV2FlashMoE requires nRoutedExperts.");
  if (topkMethod != "noaux_tc") limits.refuse("topk_method", "unsupported method '" + topkMethod + "'");
  // The dereference depends on the refusal of a missing count just above.
  requireExpertSizes(limits, *nRoutedExperts, numExpertsPerTok, hiddenSize, moeIntermediateSize, "n_routed_experts",
                     "num_experts_per_tok", "moe_intermediate_size");
  limits.requireProduct("num_hidden_layers", {hiddenLayers, *nRoutedExperts, 3, hiddenSize, moeIntermediateSize});
  // A single group leaves nothing to limit. The builder turns group scoring on under the same
  // condition, so the two must change together.
  if (nGroup > 1) requireExpertGroups(limits, *nRoutedExperts, nGroup, topkGroup, true, "n_group", "topk_group");
  if (nSharedExperts) {
    limits.requireAtLeast("n_shared_experts", *nSharedExperts, 1);
    limits.requireProduct("n_shared_experts", {*nSharedExperts, moeIntermediateSize, hiddenSize, 3});
  }
}

namespace {

// Builds one attention and one feed-forward part per layer, then tells the decoder which layers
// slide. Validation comes first because nothing below tests its inputs again.
std::shared_ptr<ExpertDecoderInner> buildMiMoV2FlashInner(const MiMoV2FlashConfiguration& c) {
  c.validateSizes();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  std::vector<bool> sliding;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    const bool swa = c.isSliding(i);
    // Pushed once per layer, in the same order as `layers`, so that index i means the same layer
    // in both lists.
    sliding.push_back(swa);
    SinkAttentionShape a;
    a.hiddenSize = c.hiddenSize;
    // Every size in this group must come from the same kind. Mixing them would give projections
    // whose shapes differ from the ones `validateSizes` checked.
    a.heads = swa ? c.swaAttentionHeads : c.attentionHeads;
    a.kvHeads = swa ? c.swaKvHeads : c.kvHeads;
    a.headDim = swa ? c.swaHeadDim : c.headDim;
    a.valueDim = swa ? c.swaVHeadDim : c.vHeadDim;
    a.sinkKey = "attention_sink_bias", a.sinkInit = 1.0f, a.quantizedCachesAllowed = false;
    a.valueScale = c.attentionValueScale;
    a.bias = c.attentionBias, a.outputBias = false; // the output projection never has one
    a.hasSinks = swa ? c.addSwaAttentionSinkBias : c.addFullAttentionSinkBias;
    const int64_t rotated = c.rotaryDimensions(a.headDim, swa);
    // With a rotated width of 0, `rope` keeps its initial state. The base is chosen per kind,
    // while the width already reflects the kind's own factor.
    if (rotated > 0)
      a.rope = initializeRope(int(rotated), swa ? c.swaRopeTheta : c.ropeTheta, false, std::nullopt, std::nullopt);
    std::shared_ptr<SparseExpertBlock> sparse;
    std::shared_ptr<LlamaMLP> dense;
    if (c.isMoe(i)) {
      SparseExpertShape s;
      // Assigned only when `gatedActivation` returns something, so the shape's own default
      // survives otherwise; the dense branch below takes the result as it is.
      if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
      s.hiddenSize = c.hiddenSize, s.expertWidth = c.moeIntermediateSize;
      s.rawGate = true, s.correctionBias = true;
      // The shared experts are expressed as one combined width: 2 of them at 1024 each give 2048,
      // and none gives 0.
      s.sharedWidth = c.nSharedExperts ? c.moeIntermediateSize * *c.nSharedExperts : 0;
      ExpertRouting& r = s.routing;
      r.family = ExpertRouting::Family::biasedSigmoid;
      // The count was proven present by `validateSizes`, which requires it as soon as any layer is
      // an expert layer.
      r.experts = *c.nRoutedExperts, r.topK = int(c.numExpertsPerTok);
      // A missing scaling factor becomes 1, which leaves the expert output at its own scale.
      r.normalize = c.normTopkProb, r.normEpsilon = 1e-20f, r.scaling = c.routedScalingFactor.value_or(1.0f);
      if (c.nGroup > 1) {
        r.groupScore = ExpertRouting::GroupScore::topTwoSum;
        r.groups = c.nGroup, r.keptGroups = c.topkGroup;
      }
      // Placed after the routing fields are filled in, since `r` refers into `s`, and before the
      // block is created from that shape.
      usePublishedGroupRouting(s);
      sparse = std::make_shared<SparseExpertBlock>(s);
    } else {
      dense = std::make_shared<LlamaMLP>(c.hiddenSize, c.intermediateSize, false);
      dense->gateActivation = decoderconfig::gatedActivation(c.hiddenAct);
    }
    // Exactly one of `sparse` and `dense` is set at this point; the other stays null.
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.layernormEpsilon,
                                                          std::make_shared<SinkAttention>(a), sparse, dense));
  }
  auto inner =
      std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.layernormEpsilon, std::move(layers));
  // Uses `attentionWindow()` rather than the stored size, so that the current token is counted in
  // the window.
  inner->setSlidingLayers(std::move(sliding), c.attentionWindow());
  return inner;
}

} // namespace

// The base class is initialized before `configuration`, so the decoder is built from `c` before it
// is moved away. The key-value count passed on is the one for full layers; sliding layers have
// their own in `swaKvHeads`.
MiMoV2FlashModel::MiMoV2FlashModel(MiMoV2FlashConfiguration c)
    : ExpertDecoderModel(buildMiMoV2FlashInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, false),
      configuration(std::move(c)) {}

// Dequantizing comes first, so that stacking sees the experts' converted weights. The fallback
// count of 1 serves all-dense configurations, which may have no expert count.
tensor::nn::ArrayMap MiMoV2FlashModel::sanitize(tensor::nn::ArrayMap weights) const {
  weights = dequantizeBlockScaledWeights(std::move(weights), true);
  stackExpertWeights(weights, configuration.hiddenLayers, configuration.nRoutedExperts.value_or(1), "mlp",
                     {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}},
                     {"weight", "scales", "biases"});
  // The prefix has no trailing dot or underscore, so names such as "model.mtp.x" and
  // "model.mtp_layers.x" both match.
  std::erase_if(weights, [](const auto& entry) { return entry.first.rfind("model.mtp", 0) == 0; });
  return weights;
}

} // namespace pellucor
