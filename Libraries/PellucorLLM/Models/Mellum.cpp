/*
 * Turns a Mellum configuration into a decoder assembled from the shared expert-decoder parts, with
 * the attention and feed-forward kinds chosen layer by layer. decode fills the configuration
 * without comparing list lengths; buildMellumInner runs validateSizes first and then relies on its
 * guarantees while it creates the layers. The two kind lists are indexed by layer and the rotary
 * settings are looked up by the attention kind's written name, so the three have to agree.
 * sanitize brings checkpoint weights into the structure built here, and hiddenStates and
 * projectLogits are the two halves of a pass from ids to logits.
 */
#include "PellucorLLM/Models/Mellum.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

namespace pellucor {

using nlohmann::json;
namespace dc = decoderconfig;
using AttentionKind = MellumConfiguration::AttentionKind;
using FeedForwardKind = MellumConfiguration::FeedForwardKind;

namespace {

// Serves both as the text written to the configuration and as the key into ropeParameters.
// Whatever is not full is written as sliding, so a further kind would need a branch of its own.
const char* rawValue(AttentionKind kind) { return kind == AttentionKind::full ? "full_attention" : "sliding_attention"; }

// Maps a list of names to kinds through the given table. A missing key gives each layer the
// fallback, while a list that is present is taken at its own length, which
// validateModelConfiguration later compares with the layer count.
template <typename Kind>
std::vector<Kind> readKinds(const json& j, const char* key, int64_t layers, Kind fallback,
                            const std::vector<std::pair<const char*, Kind>>& names) {
  auto texts = dc::readStrings(j, key);
  if (!texts) {
    // The count sizes the vector below, and a negative one cast to size_t would ask for an
    // enormous allocation.
    dc::requireLayerCount(layers, "num_hidden_layers");
    return std::vector<Kind>(size_t(layers), fallback);
  }
  std::vector<Kind> kinds;
  for (const auto& text : *texts) {
    auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) { return text == n.first; });
    // A name outside the table is refused and not replaced by the fallback, so a misspelt kind
    // cannot silently change the architecture.
    if (it == names.end()) throw DecodingError(key, "unknown value '" + text + "'");
    kinds.push_back(it->second);
  }
  return kinds;
}

} // namespace

MellumConfiguration MellumConfiguration::decode(const json& j) {
  ConfigurationReader r(j, "MellumConfiguration");
  MellumConfiguration c;
  // Absent keys take the published configuration's defaults (MellumConfig), the head width and
  // the window included; a window written null means none.
  c.hiddenSize = r.integer("hidden_size", 2304);
  c.hiddenLayers = r.integer("num_hidden_layers", 28);
  c.intermediateSize = r.integer("intermediate_size", 7168);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  c.kvHeads = r.integer("num_key_value_heads", 4);
  // Independent of the hidden size: 2304 / 32 would be 72, while the default is 128, so the heads
  // together are 4096 wide.
  c.headDim = r.integer("head_dim", 128);
  // transformers writes the expert count as "num_local_experts".
  c.numExperts = r.integer(dc::presentKey(j, "num_experts", "num_local_experts"), 64);
  c.numExpertsPerToken = r.integer("num_experts_per_tok", 8);
  c.moeIntermediateSize = r.integer("moe_intermediate_size", 896);
  c.normTopkProb = r.boolean("norm_topk_prob", true);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.vocabularySize = r.integer("vocab_size", 98304);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 131072);
  c.slidingWindow = dc::readIntOrNull(j, "sliding_window", 1024);
  c.attentionBias = r.boolean("attention_bias", false);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.layerTypes = readKinds(j, "layer_types", c.hiddenLayers, AttentionKind::full,
                           {{"full_attention", AttentionKind::full}, {"sliding_attention", AttentionKind::sliding}});
  c.mlpLayerTypes = readKinds(j, "mlp_layer_types", c.hiddenLayers, FeedForwardKind::sparse,
                              {{"dense", FeedForwardKind::dense}, {"sparse", FeedForwardKind::sparse}});
  if (const json* p = dc::find(j, "rope_parameters")) {
    if (!p->is_object()) throw DecodingError("rope_parameters", "expected an object");
    // Keys are kept as written, whether or not they name an attention kind. An entry that yields
    // no map is left out, which matters only if some layer uses that kind: validation then reports
    // it missing.
    for (auto it = p->begin(); it != p->end(); ++it)
      if (auto map = dc::readRopeMap(*p, it.key().c_str())) c.ropeParameters[it.key()] = *map;
  } else {
    // These defaults apply only when the whole object is absent. A file that gives just
    // "full_attention" gets no sliding entry, and a sliding layer then fails validation.
    c.ropeParameters["full_attention"] = RoPEScalingConfig{{"rope_theta", StringOrNumber(500000.0f)}};
    c.ropeParameters["sliding_attention"] = RoPEScalingConfig{{"rope_theta", StringOrNumber(10000.0f)}};
  }
  return c;
}

json MellumConfiguration::encode() const {
  json layers = json::array(), mlps = json::array(), rope = json::object();
  for (auto k : layerTypes) layers.push_back(rawValue(k));
  for (auto k : mlpLayerTypes) mlps.push_back(k == FeedForwardKind::dense ? "dense" : "sparse");
  for (const auto& [kind, map] : ropeParameters) rope[kind] = encodeScalingMap(map);
  json j{{"hidden_size", hiddenSize},
         {"num_hidden_layers", hiddenLayers},
         {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads},
         {"num_key_value_heads", kvHeads},
         {"head_dim", headDim},
         {"num_experts", numExperts},
         {"num_experts_per_tok", numExpertsPerToken},
         {"moe_intermediate_size", moeIntermediateSize},
         {"norm_topk_prob", normTopkProb},
         {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabularySize},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"attention_bias", attentionBias},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"layer_types", layers},
         {"mlp_layer_types", mlps},
         {"rope_parameters", rope}};
  // A missing window is written out as null, because leaving the key out would make decode read it
  // back as 1024.
  j["sliding_window"] = dc::intOrNull(slidingWindow);
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// Returns the rotary base and the complete map for a kind. Without an entry the result is 10000
// and no scaling; an entry whose "rope_theta" is missing or not a number also gives 10000, but its
// map is still passed on. With the default settings, full attention gets 500000 and sliding 10000.
std::pair<float, std::optional<RoPEScalingConfig>> MellumConfiguration::rope(AttentionKind kind) const {
  auto it = ropeParameters.find(rawValue(kind));
  if (it == ropeParameters.end()) return {10000.0f, std::nullopt};
  float theta = 10000.0f;
  if (auto t = it->second.find("rope_theta"); t != it->second.end()) theta = t->second.asFloat().value_or(10000.0f);
  return {theta, it->second};
}

// Checks how the fields fit together, and throws at the first mismatch.
void MellumConfiguration::validateModelConfiguration() const {
  auto refuse = [](const std::string& text) { throw ModelFactoryError::invalidConfiguration(text); };
  // Both lists must match the layer count exactly, because buildMellumInner indexes them with each
  // layer number.
  if (int64_t(layerTypes.size()) != hiddenLayers || int64_t(mlpLayerTypes.size()) != hiddenLayers)
    refuse("layer_types and mlp_layer_types need " + std::to_string(hiddenLayers) + " entries, got " +
           std::to_string(layerTypes.size()) + " and " + std::to_string(mlpLayerTypes.size()));
  // Zero is tested first so that the remainder never divides by it. With 32 heads and 4 key/value
  // heads, each key/value head serves 8 query heads.
  if (kvHeads == 0 || attentionHeads % kvHeads != 0)
    refuse("num_attention_heads (" + std::to_string(attentionHeads) + ") must be a multiple of " +
           "num_key_value_heads (" + std::to_string(kvHeads) + ")");
  // The expert counts matter only if at least one layer is sparse; an all-dense configuration
  // passes with any values here.
  const bool anySparse = std::count(mlpLayerTypes.begin(), mlpLayerTypes.end(), FeedForwardKind::sparse) > 0;
  if (anySparse && (numExpertsPerToken < 1 || numExpertsPerToken > numExperts))
    refuse("num_experts_per_tok (" + std::to_string(numExpertsPerToken) + ") must be in 1..." +
           std::to_string(numExperts));
  // The set visits each kind in use once, so a kind that no layer uses needs no rotary entry, and
  // an entry it does have is not checked.
  for (AttentionKind kind : std::set<AttentionKind>(layerTypes.begin(), layerTypes.end())) {
    auto it = ropeParameters.find(rawValue(kind));
    // refuse always throws, so the iterator is valid on the next line.
    if (it == ropeParameters.end()) refuse(std::string("rope_parameters has no entry for ") + rawValue(kind));
    validateRoPEConfiguration(it->second, std::string("MellumConfiguration.rope_parameters.") + rawValue(kind));
  }
}

// Adds the size limits to the consistency checks, which run first. Must succeed before any layer
// is created.
void MellumConfiguration::validateSizes() const {
  validateModelConfiguration();
  const ConfigurationReader limits = dc::limits("MellumConfiguration");
  limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim,
                             vocabularySize);
  dc::requireRotaryDimensions(limits, "head_dim", headDim, headDim);
  // An absent window means unlimited attention and passes; one that is present has to cover at
  // least one position.
  if (slidingWindow) limits.requireAtLeast("sliding_window", *slidingWindow, 1);
  if (std::count(mlpLayerTypes.begin(), mlpLayerTypes.end(), FeedForwardKind::sparse) > 0) {
    requireExpertSizes(limits, numExperts, numExpertsPerToken, hiddenSize, moeIntermediateSize, "num_experts",
                       "num_experts_per_tok", "moe_intermediate_size");
    // Bounds the expert weights of the whole model, the 3 matching the three projections that
    // sanitize stacks. Each layer is counted as sparse even if some are dense, so the product is
    // an upper estimate: 28 · 64 · 3 · 2304 · 896 is about 11.1 billion with the defaults.
    limits.requireProduct("num_hidden_layers", {hiddenLayers, numExperts, 3, hiddenSize, moeIntermediateSize});
  }
}

namespace {

// Validation comes first because the loop indexes both kind lists without checking their lengths.
std::shared_ptr<ExpertDecoderInner> buildMellumInner(const MellumConfiguration& c) {
  c.validateSizes();
  std::vector<std::shared_ptr<ExpertDecoderLayer>> layers;
  std::vector<bool> sliding;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    const AttentionKind kind = c.layerTypes[size_t(i)];
    sliding.push_back(kind == AttentionKind::sliding);
    // Looked up per layer, since full and sliding layers may use different bases and scaling
    // within one model.
    auto [theta, scaling] = c.rope(kind);
    GroupedAttentionShape a;
    a.hiddenSize = c.hiddenSize, a.heads = c.attentionHeads, a.kvHeads = c.kvHeads, a.headDim = c.headDim;
    a.qkvBias = a.outputBias = c.attentionBias;
    a.qkNorm = GroupedAttentionShape::QKNorm::perHead, a.normEps = c.rmsNormEps;
    // One over the square root of the head width: about 0.088 for 128.
    a.scale = std::pow(float(c.headDim), -0.5f);
    a.rope = initializeRope(int(c.headDim), theta, false, scaling, ropeMaxPositions(c.maxPositionEmbeddings));
    // Exactly one of these two is filled in for a layer; the other stays null and is handed to the
    // layer as such.
    std::shared_ptr<SparseExpertBlock> sparse;
    std::shared_ptr<LlamaMLP> dense;
    if (c.mlpLayerTypes[size_t(i)] == FeedForwardKind::sparse) {
      SparseExpertShape s;
      // Assigned only when a function comes back, so that an empty result leaves the block's own
      // default activation in place.
      if (auto act = decoderconfig::gatedActivation(c.hiddenAct)) s.activation = act;
      s.hiddenSize = c.hiddenSize, s.expertWidth = c.moeIntermediateSize, s.weightedReduce = true;
      s.routing.family = ExpertRouting::Family::softmaxTopK, s.routing.sharedTopK = true;
      s.routing.experts = c.numExperts, s.routing.topK = int(c.numExpertsPerToken);
      s.routing.normalize = c.normTopkProb;
      sparse = std::make_shared<SparseExpertBlock>(s);
    } else {
      dense = std::make_shared<LlamaMLP>(c.hiddenSize, c.intermediateSize, false);
      // An empty function may be assigned here, unlike for the experts, because LlamaMLP takes it
      // to mean its fused SiLU.
      dense->gateActivation = decoderconfig::gatedActivation(c.hiddenAct);
    }
    layers.push_back(std::make_shared<ExpertDecoderLayer>(c.hiddenSize, c.rmsNormEps,
                                                          std::make_shared<GroupedAttention>(a), sparse, dense));
  }
  auto inner = std::make_shared<ExpertDecoderInner>(c.vocabularySize, c.hiddenSize, c.rmsNormEps, std::move(layers));
  // Without a window, sliding layers attend like full ones (plain caches, unwindowed mask).
  if (c.slidingWindow) inner->setSlidingLayers(std::move(sliding), *c.slidingWindow);
  return inner;
}

} // namespace

// The base class is constructed before the member, so c is still intact when its fields are read
// and is moved from only afterwards. A configuration that fails validation throws here, and no
// model comes into being.
MellumModel::MellumModel(MellumConfiguration c)
    : ExpertDecoderModel(buildMellumInner(c), c.vocabularySize, c.hiddenSize, c.kvHeads, c.tieWordEmbeddings),
      configuration(std::move(c)) {}

// Stops before the output head. Ids of shape [L] are given a batch axis first and become [1, L];
// the caches are passed by pointer and carry the state between calls.
tensor::Array MellumModel::hiddenStates(const tensor::Array& ids, std::vector<KVCachePtr>& caches) {
  return (*model)(ids.ndim() == 1 ? tensor::expandDims(ids, 0) : ids, &caches, kind());
}

// Applies the head to what hiddenStates returns; with no separate head, the embedding table does
// the projection.
tensor::Array MellumModel::projectLogits(const tensor::Array& hidden) const {
  return lmHead ? (*lmHead)(hidden) : model->embedTokens->asLinear(hidden);
}

// Settles the output head, drops unused weights, then merges the separate weights of each layer's
// experts into one tensor per projection under "switch_mlp". Stacking is asked for on all layers,
// the dense ones included; these have no expert weights, so missing experts have to be skipped and
// not treated as an error.
tensor::nn::ArrayMap MellumModel::sanitize(tensor::nn::ArrayMap weights) const {
  weights = sanitizeTiedHead(std::move(weights), configuration.tieWordEmbeddings);
  // The checkpoint's next-token-prediction layer ("mtp.…") is not part of the model.
  std::erase_if(weights, [](const auto& entry) { return entry.first.starts_with("mtp."); });
  // The experts that are there are stacked; a stack with a gap is short and fails the load on
  // its shape.
  stackExpertWeights(weights, configuration.hiddenLayers, configuration.numExperts, "mlp",
                     {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}}, {"weight"},
                     "switch_mlp", 0, MissingExpert::skip);
  return weights;
}

} // namespace pellucor
