/*
 * Builds a hybrid decoder in which each layer mixes tokens with either a Mamba 2 state-space mixer
 * or grouped-query attention, then applies a dense gated MLP or routed experts with an optional
 * shared MLP. The JSON configuration is decoded first, and validate runs at the start of the inner
 * model's constructor, because the layer constructors dereference optional sizes without testing
 * them. A forward pass scales the embeddings, makes one mask for each kind of mixer, runs the
 * layers in order with one cache apiece, and ends in a norm, a vocabulary projection and a
 * division. Caches must stand in layer order, since a mixer needs a MambaCache in its own place.
 * Checkpoint weights go through sanitize, which renames and splits them to fit the names
 * registered in the constructors.
 */
#include "PellucorLLM/Models/GraniteMoeHybrid.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorCommon/Models/TopKRouting.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Mamba2.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

// ---- Configuration ---------------------------------------------------------------------------

GraniteMoeHybridConfiguration GraniteMoeHybridConfiguration::decode(const json& input) {
  dc::requireObject(input);
  // A file saved by the published library keeps the rotary settings only in "rope_parameters".
  const json j = dc::withRopeParameters(input);
  GraniteMoeHybridConfiguration c;
  c.modelType = dc::readString(j, "model_type", "granitemoehybrid");
  // Absent keys take the published configuration's defaults: every layer a Mamba 2 mixer, 8
  // experts with 2 a token, and the mixer's head width its expanded width over its heads. Expert
  // and mixer sizes written null mean none (which the mixers and experts then refuse).
  c.vocabularySize = dc::readInt(j, "vocab_size", 32000);
  c.hiddenSize = dc::readInt(j, "hidden_size", 4096);
  c.intermediateSize = dc::readInt(j, "intermediate_size", 11008);
  c.hiddenLayers = dc::readInt(j, "num_hidden_layers", 32);
  c.maxPositionEmbeddings = dc::readInt(j, "max_position_embeddings", 2048);
  c.attentionHeads = dc::readInt(j, "num_attention_heads", 32);
  // Must follow the read of num_attention_heads: without its own key, each query head gets its own
  // key/value head.
  c.kvHeads = dc::readInt(j, "num_key_value_heads", c.attentionHeads);
  c.attentionBias = dc::readBool(j, "attention_bias", false);
  c.embeddingMultiplier = dc::readFloat(j, "embedding_multiplier", 1.0f);
  c.attentionMultiplier = dc::readFloat(j, "attention_multiplier", 1.0f);
  c.logitsScaling = dc::readFloat(j, "logits_scaling", 1.0f);
  c.residualMultiplier = dc::readFloat(j, "residual_multiplier", 1.0f);
  // value_or builds its argument even when the key is present, so the clamp always matters: it
  // comes before the cast, and a layer count of -1 gives an empty list rather than a huge size_t.
  c.layerTypes = dc::readStrings(j, "layer_types")
                     .value_or(std::vector<std::string>(size_t(std::clamp<int64_t>(c.hiddenLayers, 0, dc::maximumLayerCount)),
                                                        "mamba"));
  // The published library saves the layer kinds under their newer names.
  for (auto& type : c.layerTypes) {
    // The remaining code tests only for "mamba" and "attention". Any other name passes through
    // here unchanged and is refused by validate.
    if (type == "linear_attention") type = "mamba";
    else if (type == "full_attention") type = "attention";
  }
  c.rmsNormEps = dc::readFloat(j, "rms_norm_eps", 1e-6f);
  c.ropeTheta = dc::readFloat(j, "rope_theta", 10000.0f);
  c.ropeScaling = dc::readRopeMap(j, "rope_scaling");
  c.numLocalExperts = dc::readIntOrNull(j, "num_local_experts", 8);
  c.numExpertsPerToken = dc::readIntOrNull(j, "num_experts_per_tok", 2);
  c.sharedIntermediateSize = dc::readIntOrNull(j, "shared_intermediate_size", 1024);
  c.mambaHeads = dc::readIntOrNull(j, "mamba_n_heads", 128);
  // Three cases: a number is taken as it is, a written null clears the width, and "auto" or an
  // absent key derives it. With the defaults the derived width is 2 * 4096 / 128 = 64.
  if (const json* head = dc::find(j, "mamba_d_head"); head && !head->is_string()) {
    c.mambaHeadDim = dc::readInt(j, "mamba_d_head");
  } else if (!head && j.contains("mamba_d_head")) {
    c.mambaHeadDim = std::nullopt;
  } else {
    if (head && head->get<std::string>() != "auto")
      throw DecodingError(DecodingError::Kind::typeMismatch, "mamba_d_head", "expected an integer or \"auto\"");
    const int64_t expanded = dc::checkedProduct(dc::readInt(j, "mamba_expand", 2), c.hiddenSize, "mamba_expand");
    // Needs mamba_n_heads to be read already. A null or non-positive head count skips the
    // division, and validate refuses such a count if a layer is a mixer.
    if (c.mambaHeads && *c.mambaHeads > 0) c.mambaHeadDim = expanded / *c.mambaHeads;
  }
  // Left unset when the key gives no value, so the mixer's own fallback applies: no bias on the
  // projections, but a bias on the convolution.
  if (dc::find(j, "mamba_proj_bias")) c.mambaProjBias = dc::readBool(j, "mamba_proj_bias");
  c.mambaStateDim = dc::readIntOrNull(j, "mamba_d_state", 256);
  c.mambaConvKernel = dc::readIntOrNull(j, "mamba_d_conv", 4);
  c.mambaGroups = dc::readIntOrNull(j, "mamba_n_groups", 1);
  if (dc::find(j, "mamba_conv_bias")) c.mambaConvBias = dc::readBool(j, "mamba_conv_bias");
  c.mlpBias = dc::readBool(j, "mlp_bias", false);
  c.positionEmbeddingType = dc::readOptionalString(j, "position_embedding_type");
  c.tieWordEmbeddings = dc::readBool(j, "tie_word_embeddings", false);
  c.hiddenAct = dc::readGatedActivation(j);
  c.timeStepLimit = dc::optionalFloats(j, "time_step_limit");
  return c;
}

// Writes the resolved values, not the original spelling: layer kinds appear as "mamba" and
// "attention", and a head width read as "auto" becomes its number, which no longer follows a later
// change of hidden_size.
nlohmann::ordered_json GraniteMoeHybridConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["attention_bias"] = attentionBias;
  j["embedding_multiplier"] = embeddingMultiplier;
  j["attention_multiplier"] = attentionMultiplier;
  j["logits_scaling"] = logitsScaling;
  j["residual_multiplier"] = residualMultiplier;
  j["layer_types"] = layerTypes;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  // For keys whose absence already decodes to an unset value, so leaving them out keeps the round
  // trip exact.
  auto optional = [&](const char* key, const auto& value) {
    if (value) j[key] = *value;
  };
  // Unset sizes are written null: absent, they would read as the published defaults.
  auto orNull = [&](const char* key, const std::optional<int64_t>& value) { j[key] = dc::intOrNull(value); };
  orNull("num_local_experts", numLocalExperts);
  orNull("num_experts_per_tok", numExpertsPerToken);
  orNull("shared_intermediate_size", sharedIntermediateSize);
  orNull("mamba_n_heads", mambaHeads);
  orNull("mamba_d_head", mambaHeadDim);
  optional("mamba_proj_bias", mambaProjBias);
  orNull("mamba_d_state", mambaStateDim);
  orNull("mamba_d_conv", mambaConvKernel);
  orNull("mamba_n_groups", mambaGroups);
  optional("mamba_conv_bias", mambaConvBias);
  j["mlp_bias"] = mlpBias;
  optional("position_embedding_type", positionEmbeddingType);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  optional("time_step_limit", timeStepLimit);
  return j;
}

// Takes the first and last entries as the two bounds and ignores those between. A list of one
// number gives equal bounds; an unset or empty list falls back to the defaults of
// SSMTimeStepLimit.
SSMTimeStepLimit GraniteMoeHybridConfiguration::limits() const {
  if (timeStepLimit && !timeStepLimit->empty()) return {timeStepLimit->front(), timeStepLimit->back()};
  return {};
}

// Checks the mixer, attention and feed-forward settings only where a layer uses them, so an
// attention-only model may leave the Mamba sizes null.
void GraniteMoeHybridConfiguration::validate() const {
  const auto r = dc::limits("GraniteMoeHybridConfiguration");
  r.requireLayerCount("layer_types", int64_t(layerTypes.size()));
  r.requireAtLeast("vocab_size", vocabularySize, 1);
  r.requireAtLeast("hidden_size", hiddenSize, 1);
  r.requireProduct("vocab_size * hidden_size", {vocabularySize, hiddenSize, 4});
  // Records which kinds occur, as this decides which of the two blocks below runs.
  bool mamba = false, attention = false;
  for (const auto& type : layerTypes) {
    if (type == "mamba") mamba = true;
    else if (type == "attention") attention = true;
    else throw ModelFactoryError::invalidConfiguration("Unknown layer type: " + type);
  }
  if (mamba) {
    // Must precede the dereferences below, since reading an empty optional is undefined behaviour.
    if (!mambaHeads || !mambaHeadDim || !mambaStateDim || !mambaConvKernel || !mambaGroups)
      throw ModelFactoryError::invalidConfiguration(
          "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration");
    r.requireAtLeast("mamba_n_heads", *mambaHeads, 1);
    r.requireAtLeast("mamba_d_head", *mambaHeadDim, 1);
    r.requireAtLeast("mamba_d_state", *mambaStateDim, 1);
    r.requireAtLeast("mamba_d_conv", *mambaConvKernel, 1);
    r.requireAtLeast("mamba_n_groups", *mambaGroups, 1);
    // The lower bounds are checked first so that this remainder never divides by zero.
    if (*mambaHeads % *mambaGroups != 0) r.refuse("mamba_n_groups", "must divide mamba_n_heads");
    const int64_t inner = r.requireProduct("mamba_n_heads * mamba_d_head", {*mambaHeads, *mambaHeadDim});
    const int64_t groups = r.requireProduct("mamba_n_groups * mamba_d_state", {2, *mambaGroups, *mambaStateDim});
    // The sum is the output width of in_proj: gate, convolution input and one time step per head.
    // With 128 heads of width 64, one group and 256 states it is 8192 + 512 + 8192 + 128 = 17024.
    // It has to agree with the size the mixer's constructor computes.
    r.requireProduct("in_proj", {hiddenSize, inner + groups + inner + *mambaHeads, 4});
    r.requireProduct("scan state", {*mambaHeads, *mambaHeadDim, *mambaStateDim, 4});
    const SSMTimeStepLimit l = limits();
    // NaN needs its own test, because any comparison with it is false and the order check alone
    // would let it through.
    if (std::isnan(l.low) || std::isnan(l.high) || l.low > l.high)
      r.refuse("time_step_limit", "the lower bound must not exceed the upper bound");
  }
  if (attention) {
    r.requireAtLeast("num_attention_heads", attentionHeads, 1);
    r.requireAtLeast("num_key_value_heads", kvHeads, 1);
    if (attentionHeads % kvHeads != 0) r.refuse("num_key_value_heads", "must divide num_attention_heads");
    // The division truncates and an uneven split is accepted: 100 over 3 heads gives width 33, and
    // the projections then use 99 channels. More heads than channels gives 0, which the next check
    // refuses.
    const int64_t width = hiddenSize / attentionHeads;
    r.requireAtLeast("num_attention_heads", width, 1);
    // Rotary embedding turns channels in pairs, so an odd width matters only when positions are
    // rotated.
    if (usesRope() && width % 2 != 0)
      r.refuse("num_attention_heads", "the rotated head width must be even");
  }
  if (usesExperts()) {
    if (!numExpertsPerToken)
      throw ModelFactoryError::invalidConfiguration("GraniteMoeHybridMoE requires MoE parameters in the configuration");
    if (!sharedIntermediateSize)
      throw ModelFactoryError::invalidConfiguration(
          "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled");
    r.requireAtLeast("num_experts_per_tok", *numExpertsPerToken, 1);
    // The router selects this many distinct entries along the expert axis, so asking for 9 of 8
    // experts would index past its end.
    if (*numExpertsPerToken > *numLocalExperts) r.refuse("num_experts_per_tok", "must not exceed num_local_experts");
    r.requireAtLeast("intermediate_size", intermediateSize, 1);
    // A zero-width shared MLP adds nothing to the experts' sum, as the published model runs it.
    r.requireAtLeast("shared_intermediate_size", *sharedIntermediateSize, 0);
    r.requireProduct("experts", {*numLocalExperts, intermediateSize, hiddenSize, 12});
    r.requireProduct("shared_mlp", {*sharedIntermediateSize, hiddenSize, 12});
  } else {
    // A zero-width MLP (a written "shared_intermediate_size" of 0) adds nothing, as the published
    // model runs it.
    r.requireAtLeast(sharedIntermediateSize ? "shared_intermediate_size" : "intermediate_size", denseWidth(),
                     sharedIntermediateSize ? 0 : 1);
    r.requireProduct("mlp", {denseWidth(), hiddenSize, 12});
  }
}

// ---- Layers ----------------------------------------------------------------------------------

namespace {

// One input projection yields the gate, the convolution stream and the time steps. The convolved
// stream is cut into the values and two state-sized inputs for the scan; the scan's output is then
// normalised together with the gate and projected back to the hidden width.
class GraniteMoeHybridMamba2Mixer : public tn::Module {
public:
  // Dereferences the Mamba optionals directly, so the configuration must have passed validate with
  // at least one "mamba" layer.
  explicit GraniteMoeHybridMamba2Mixer(const GraniteMoeHybridConfiguration& c)
      : numHeads(*c.mambaHeads), ssmStateSize(*c.mambaStateDim), convKernelSize(*c.mambaConvKernel),
        intermediateSize(*c.mambaHeads * *c.mambaHeadDim), numGroups(*c.mambaGroups), headDim(*c.mambaHeadDim),
        convDim(intermediateSize + 2 * numGroups * ssmStateSize), timeStepLimit(c.limits()),
        activation(dc::gatedActivation(c.hiddenAct)) {
    const bool projBias = c.mambaProjBias.value_or(false);
    // As many groups as channels, so each channel has its own filter. With no padding a kernel of
    // 4 alone would shorten the sequence by 3 steps, yet the reshapes in operator() need all l
    // steps back from mambaConvolution.
    conv1d = std::make_shared<tn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim,
                                          c.mambaConvBias.value_or(true));
    inProj = std::make_shared<tn::Linear>(c.hiddenSize, intermediateSize + convDim + numHeads, projBias);
    outProj = std::make_shared<tn::Linear>(intermediateSize, c.hiddenSize, projBias);
    dtBias = tensor::ones({numHeads});
    // The end of the range is exclusive, so 4 heads start with log 1, log 2, log 3 and log 4, one
    // value per head like dt_bias and D.
    aLog = tensor::log(tensor::arange(1.0, double(numHeads + 1), 1.0, tensor::float32));
    D = tensor::ones({numHeads});
    norm = std::make_shared<Mamba2RMSNormGated>(intermediateSize, c.rmsNormEps, numGroups);
    registerModule("conv1d", conv1d);
    registerModule("in_proj", inProj);
    registerModule("out_proj", outProj);
    registerParameter("dt_bias", dtBias);
    registerParameter("A_log", aLog);
    registerParameter("D", D);
    registerModule("norm", norm);
  }
  const char* kind() const override { return "GraniteMoeHybridMamba2Mixer"; }
  Array operator()(const Array& x, const std::optional<Array>& mask, MambaCache* cache) const {
    const int64_t b = x.shape(0), l = x.shape(1);
    // The shape lists cut positions, not sizes. With the widths from the 17024 example the cuts
    // fall at 8192 and 16896, leaving 8192 gate channels, 8704 for the convolution and 128 time
    // steps.
    auto parts = tensor::split((*inProj)(x), tensor::Shape{intermediateSize, intermediateSize + convDim}, -1);
    Array xBC = mambaConvolution(*conv1d, parts[1], convKernelSize, mask, cache, activation);
    // Again cut positions: the values come first, then two equal parts of numGroups * ssmStateSize
    // channels, which the scan takes as separate inputs.
    auto s = tensor::split(xBC, tensor::Shape{intermediateSize, intermediateSize + numGroups * ssmStateSize}, -1);
    std::optional<Array> state;
    // Slot 1 carries the scan state from the previous call; without a cache the scan is handed no
    // state.
    if (cache) state = (*cache)[1];
    auto [y, next] = ssmUpdate(tensor::reshape(s[0], {b, l, numHeads, headDim}), aLog,
                               tensor::reshape(s[1], {b, l, numGroups, ssmStateSize}),
                               tensor::reshape(s[2], {b, l, numGroups, ssmStateSize}), D, parts[2], dtBias, state,
                               timeStepLimit, mask, std::nullopt, 256);
    // The new state replaces the old one only after the scan has used it, and the position then
    // moves on by the l tokens just processed. Skipping either would make the next call continue
    // from the wrong place.
    if (cache) {
      cache->setSlot(1, next);
      cache->advance(l);
    }
    return (*outProj)((*norm)(tensor::reshape(y, {b, l, intermediateSize}), parts[0]));
  }
  // Members are initialised in declaration order, and convDim is computed from intermediateSize,
  // numGroups and ssmStateSize, so it must stay after them.
  int64_t numHeads, ssmStateSize, convKernelSize, intermediateSize, numGroups, headDim, convDim;
  SSMTimeStepLimit timeStepLimit;
  std::function<Array(const Array&)> activation; // after the convolution; none: silu
  std::shared_ptr<tn::Conv1d> conv1d;
  std::shared_ptr<tn::Linear> inProj, outProj;
  Array dtBias, aLog, D;
  std::shared_ptr<Mamba2RMSNormGated> norm;
};

// Grouped-query attention: keys and values may have fewer heads than queries, and validate makes
// sure the counts divide.
class GraniteMoeHybridAttention : public tn::Module {
public:
  explicit GraniteMoeHybridAttention(const GraniteMoeHybridConfiguration& c)
      : heads(c.attentionHeads), kvHeads(c.kvHeads), headDim(c.hiddenSize / c.attentionHeads),
        scale(c.attentionMultiplier) {
    q = std::make_shared<tn::Linear>(c.hiddenSize, heads * headDim, c.attentionBias);
    k = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, c.attentionBias);
    v = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, c.attentionBias);
    o = std::make_shared<tn::Linear>(heads * headDim, c.hiddenSize, c.attentionBias);
    registerModule("q_proj", q);
    registerModule("k_proj", k);
    registerModule("v_proj", v);
    registerModule("o_proj", o);
    // Otherwise rope stays null and queries and keys carry no position information of their own.
    if (c.usesRope())
      rope = initializeRope(int(headDim), c.ropeTheta, false, c.ropeScaling, ropeMaxPositions(c.maxPositionEmbeddings));
  }
  const char* kind() const override { return "GraniteMoeHybridAttention"; }
  Array operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
    const int64_t b = x.shape(0), l = x.shape(1);
    // Turns [b, l, n * headDim] into [b, n, l, headDim]; n differs between queries and keys or
    // values.
    auto split = [&](const Array& a, int64_t n) {
      return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
    };
    Array queries = split((*q)(x), heads), keys = split((*k)(x), kvHeads), values = split((*v)(x), kvHeads);
    if (rope) {
      // Both rotations come before the attention call, which updates the cache. Rotating
      // afterwards would take the position from a cache that already counts these tokens.
      queries = applyRotaryPosition(*rope, queries, cache);
      keys = applyRotaryPosition(*rope, keys, cache);
    }
    Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
    return (*o)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, heads * headDim}));
  }
  int64_t heads, kvHeads, headDim;
  // The configured multiplier is used as it stands, in place of the usual one over the square root
  // of the head width.
  float scale;
  std::shared_ptr<tn::Linear> q, k, v, o;
  RotaryLayerPtr rope;
};

// Chooses topK experts per token and weighs them by a softmax over the chosen logits alone, so the
// gates sum to 1. For logits 2, 0, 1 and topK 2, experts 0 and 2 get about 0.73 and 0.27.
class GraniteMoeHybridTopKGating : public tn::Module {
public:
  explicit GraniteMoeHybridTopKGating(const GraniteMoeHybridConfiguration& c)
      : numExperts(*c.numLocalExperts), topK(*c.numExpertsPerToken) {
    layer = std::make_shared<tn::Linear>(c.hiddenSize, numExperts, false);
    registerModule("layer", layer);
  }
  const char* kind() const override { return "GraniteMoeHybridTopKGating"; }
  std::pair<Array, Array> operator()(const Array& x) const {
    Array logits = tn::applyRouter(x, *layer);
    Array indices, values;
    // The fused path asks for descending order while the fallback promises none. Callers may rely
    // only on each index matching its gate.
    if (supportsFusedRouterTopK(logits, int(topK))) {
      std::tie(indices, values) =
          fusedRouterTopK(logits, logits, int(topK), false, FusedRouterTopKOrder::descending);
    } else {
      // argPartition puts the smallest entries first, so the logits are negated to bring the
      // largest to the front. The kth position counts from 0, hence topK - 1.
      indices = tensor::slice(tensor::argPartition(tensor::negative(logits), int(topK - 1), -1), -1, 0, topK);
      values = tensor::takeAlong(logits, indices, -1);
    }
    return {indices, tensor::softmax(values, -1, true)};
  }
  int64_t numExperts, topK;
  std::shared_ptr<tn::Linear> layer;
};

class GraniteMoeHybridMoE : public tn::Module {
public:
  explicit GraniteMoeHybridMoE(const GraniteMoeHybridConfiguration& c) {
    switchMLP = std::make_shared<SwitchGLU>(c.hiddenSize, c.intermediateSize, *c.numLocalExperts,
                                            dc::gatedActivation(c.hiddenAct), false);
    router = std::make_shared<GraniteMoeHybridTopKGating>(c);
    registerModule("switch_mlp", switchMLP);
    registerModule("router", router);
  }
  const char* kind() const override { return "GraniteMoeHybridMoE"; }
  Array operator()(const Array& x) const {
    // Gates and indices correspond position by position, and the expert outputs come back in that
    // same order, so neither may be reordered alone.
    auto [indices, gates] = (*router)(x);
    return weightedExpertSum((*switchMLP)(x, indices), gates);
  }
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<GraniteMoeHybridTopKGating> router;
};

// A gated MLP whose gate and up projections are fused in one matrix: a width of 1024 gives an
// input projection of 2048 channels. It has no bias, whatever mlp_bias says.
class GraniteMoeHybridSharedMLP : public tn::Module {
public:
  explicit GraniteMoeHybridSharedMLP(const GraniteMoeHybridConfiguration& c)
      : activation(dc::gatedActivation(c.hiddenAct)) {
    input = std::make_shared<tn::Linear>(c.hiddenSize, 2 * *c.sharedIntermediateSize, false);
    output = std::make_shared<tn::Linear>(*c.sharedIntermediateSize, c.hiddenSize, false);
    registerModule("input_linear", input);
    registerModule("output_linear", output);
  }
  const char* kind() const override { return "GraniteMoeHybridSharedMLP"; }
  Array operator()(const Array& x) const {
    auto halves = tensor::split((*input)(x), 2, -1);
    // The first half is activated and the second multiplies it. sanitize relies on the same order
    // when it splits fused tensors.
    return (*output)(tensor::multiply(activation ? activation(halves[0]) : tn::silu(halves[0]), halves[1]));
  }
  std::function<Array(const Array&)> activation; // none: silu
  std::shared_ptr<tn::Linear> input, output;
};

// The same gated form with separate projections, used when there are no experts. Its gate and up
// weights may come from a fused shared_mlp tensor that sanitize has split.
class GraniteMoeHybridMLP : public tn::Module {
public:
  explicit GraniteMoeHybridMLP(const GraniteMoeHybridConfiguration& c) : activation(dc::gatedActivation(c.hiddenAct)) {
    const int64_t width = c.denseWidth();
    gate = std::make_shared<tn::Linear>(c.hiddenSize, width, c.mlpBias);
    down = std::make_shared<tn::Linear>(width, c.hiddenSize, c.mlpBias);
    up = std::make_shared<tn::Linear>(c.hiddenSize, width, c.mlpBias);
    registerModule("gate_proj", gate);
    registerModule("down_proj", down);
    registerModule("up_proj", up);
  }
  const char* kind() const override { return "GraniteMoeHybridMLP"; }
  Array operator()(const Array& x) const {
    Array g = (*gate)(x);
    return (*down)(tensor::multiply(activation ? activation(g) : tn::silu(g), (*up)(x)));
  }
  std::function<Array(const Array&)> activation; // none: silu
  std::shared_ptr<tn::Linear> gate, down, up;
};

} // namespace

// Two pre-norm residual steps, first the mixer and then the feed-forward part, each branch scaled
// by residualMultiplier before it is added.
class GraniteMoeHybridLayer : public tn::Module {
public:
  GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c, const std::string& type)
      : isMamba(type == "mamba"), residualMultiplier(c.residualMultiplier), useMoE(c.usesExperts()) {
    // Without this test any unknown kind would be built as attention, since isMamba is simply
    // false for it.
    if (type != "mamba" && type != "attention") throw ModelFactoryError::invalidConfiguration("Unknown layer type: " + type);
    inputLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
    postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
    if (isMamba) {
      mamba = std::make_shared<GraniteMoeHybridMamba2Mixer>(c);
      registerModule("mamba", mamba);
    } else {
      selfAttn = std::make_shared<GraniteMoeHybridAttention>(c);
      registerModule("self_attn", selfAttn);
    }
    if (useMoE) {
      moe = std::make_shared<GraniteMoeHybridMoE>(c);
      registerModule("block_sparse_moe", moe);
      // With width 0 the pointer stays null, and the forward pass uses the experts' output alone.
      if (*c.sharedIntermediateSize > 0) {
        shared = std::make_shared<GraniteMoeHybridSharedMLP>(c);
        registerModule("shared_mlp", shared);
      }
    } else if (c.denseWidth() > 0) {
      mlp = std::make_shared<GraniteMoeHybridMLP>(c);
      registerModule("mlp", mlp);
    }
  }
  const char* kind() const override { return "GraniteMoeHybridLayer"; }
  Array operator()(const Array& x, const MaskMode& attentionMask, const std::optional<Array>& ssmMask,
                   KVCache* cache) const {
    Array h = (*inputLayerNorm)(x);
    // A cache of another type turns into null in the cast, and the mixer would then run without
    // carried state. newCache avoids this by choosing the cache by layer kind.
    Array m = isMamba ? (*mamba)(h, ssmMask, dynamic_cast<MambaCache*>(cache)) : (*selfAttn)(h, attentionMask, cache);
    Array r = tensor::add(x, tensor::multiply(m, Array(residualMultiplier)));
    if (!useMoE && !mlp) return r; // a zero-width feed-forward part adds nothing
    Array h2 = (*postAttentionLayerNorm)(r);
    // Experts and shared MLP read the same normalised input and are summed before scaling, so the
    // multiplier applies once to the whole branch.
    Array f = !useMoE ? (*mlp)(h2) : shared ? tensor::add((*moe)(h2), (*shared)(h2)) : (*moe)(h2);
    return tensor::add(r, tensor::multiply(f, Array(residualMultiplier)));
  }
  bool isMamba;
  float residualMultiplier;
  bool useMoE;
  std::shared_ptr<tn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<GraniteMoeHybridMamba2Mixer> mamba;
  std::shared_ptr<GraniteMoeHybridAttention> selfAttn;
  std::shared_ptr<GraniteMoeHybridMoE> moe;
  std::shared_ptr<GraniteMoeHybridSharedMLP> shared;
  std::shared_ptr<GraniteMoeHybridMLP> mlp;
};

// ---- Model -----------------------------------------------------------------------------------

GraniteMoeHybridModelInner::GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& c)
    : embeddingMultiplier(c.embeddingMultiplier) {
  // Comes before any layer is built: the constructors below read optionals and allocate by these
  // sizes.
  c.validate();
  embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  // The number of layers follows the list of kinds, not hiddenLayers.
  for (const auto& type : c.layerTypes) layers.push_back(std::make_shared<GraniteMoeHybridLayer>(c, type));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  // Remembers the first layer of each kind, whose cache later supplies the mask for all layers of
  // that kind. An index stays unset when the kind does not occur.
  for (size_t i = 0; i < c.layerTypes.size(); ++i) {
    if (c.layerTypes[i] == "attention" && !firstAttentionIndex) firstAttentionIndex = int64_t(i);
    if (c.layerTypes[i] == "mamba" && !firstMambaIndex) firstMambaIndex = int64_t(i);
  }
}

Array GraniteMoeHybridModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* caches) const {
  // Layer i uses cache i, so a list of caches has to match the layers in number.
  caches = dc::checkedCaches(caches, layers.size(), "GraniteMoeHybridModel");
  Array h = tensor::multiply((*embedTokens)(ids), Array(embeddingMultiplier));
  // Without caches the attention stays causal, so a cache-less pass equals prefill.
  MaskMode attentionMask = createAttentionMask(
      h, firstAttentionIndex ? dc::layerCache(caches, size_t(*firstAttentionIndex)) : nullptr, std::nullopt, false);
  // Left-padded rows keep their padding out of the state-space layers.
  std::optional<Array> ssmMask;
  // One mask serves every mixer, because their caches all advance by the same tokens. Without a
  // mixer or its cache it stays unset.
  if (firstMambaIndex)
    if (auto* mamba = dynamic_cast<MambaCache*>(dc::layerCache(caches, size_t(*firstMambaIndex))))
      ssmMask = mamba->makeMask(h.shape(1));
  // Every layer receives both masks and reads only the one for its own kind.
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, attentionMask, ssmMask, dc::layerCache(caches, i));
  return (*norm)(h);
}

GraniteMoeHybridModel::GraniteMoeHybridModel(GraniteMoeHybridConfiguration c) : configuration(std::move(c)) {
  // Reads the member, as the parameter has already been moved from. Invalid settings throw here,
  // before the head is created.
  model = std::make_shared<GraniteMoeHybridModelInner>(configuration);
  vocabularySize = configuration.vocabularySize;
  logitsScaling = configuration.logitsScaling;
  // Mixer layers report 0 because they keep no keys or values: "mamba", "attention" with 4
  // key/value heads gives 0, 4.
  for (const auto& type : configuration.layerTypes) kvHeadCounts.push_back(type == "attention" ? configuration.kvHeads : 0);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array GraniteMoeHybridModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // A null head means tied embeddings, and the embedding matrix then projects back to the
  // vocabulary.
  Array logits = lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
  // A scaling of 8 turns a logit of 16 into 2. It flattens the distribution but leaves the ranking
  // unchanged.
  return tensor::divide(logits, Array(logitsScaling));
}

LMOutput GraniteMoeHybridModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  const Array& tokens = input.tokens;
  // A plain token list [L] becomes a batch of one, [1, L], as the layers read batch and length
  // from the first two dimensions.
  return LMOutput((*this)(tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens, &caches));
}

// Gives one cache per layer in layer order; the generation parameters affect only the attention
// layers.
std::vector<KVCachePtr> GraniteMoeHybridModel::newCache(const GenerateParameters& parameters) const {
  std::vector<KVCachePtr> caches;
  for (const auto& type : configuration.layerTypes) {
    if (type == "mamba") caches.push_back(std::make_shared<MambaCache>());
    else caches.push_back(makeAttentionKVCache(parameters.kvCacheParameters()));
  }
  return caches;
}

// Brings a checkpoint to the registered names. The fused feed-forward tensors are converted only
// when layer 0 still has one, so weights already split pass through that part untouched.
tn::ArrayMap GraniteMoeHybridModel::sanitize(tn::ArrayMap weights) const {
  weights = filterLMHeadWeights(weights, configuration.tieWordEmbeddings);
  transposeConvolutionWeights(weights);
  // The value is copied out before the erase, which destroys the map entry it refers to. A missing
  // source is ignored; an existing target is overwritten.
  auto move = [&](const std::string& from, const std::string& to) {
    auto it = weights.find(from);
    if (it == weights.end()) return;
    Array value = it->second;
    weights.erase(it);
    weights[to] = value;
  };
  const bool experts = configuration.usesExperts();
  // Layer 0 can serve as the marker because the feed-forward layout is the same for all layers,
  // whichever mixer they use.
  const std::string trigger = experts ? "model.layers.0.block_sparse_moe.input_linear.weight"
                                      : "model.layers.0.shared_mlp.input_linear.weight";
  // A zero-width shared MLP is saved as empty tensors; the model has none to load them into.
  if ((experts ? *configuration.sharedIntermediateSize : configuration.denseWidth()) == 0)
    std::erase_if(weights, [](const auto& entry) {
      return entry.first.find(".shared_mlp.") != std::string::npos && entry.second.size() == 0;
    });
  if (weights.empty() || !weights.count(trigger)) return weights;
  for (int64_t j = 0; j < configuration.hiddenLayers; ++j) {
    const std::string p = "model.layers." + std::to_string(j);
    // With experts only block_sparse_moe is split; shared_mlp keeps its fused input_linear, which
    // is the form its module registers. Without experts shared_mlp itself becomes the dense mlp.
    const std::string source = experts ? p + ".block_sparse_moe" : p + ".shared_mlp";
    const std::string target = experts ? p + ".block_sparse_moe.switch_mlp" : p + ".mlp";
    auto it = weights.find(source + ".input_linear.weight");
    // A layer without the fused input is skipped entirely, its output_linear included.
    if (it == weights.end()) continue;
    Array fused = it->second;
    weights.erase(it);
    // Expert tensors have a leading expert axis, so the doubled width is axis 1: [8, 22016, 4096]
    // splits into two of [8, 11008, 4096]. A dense matrix has it on axis 0.
    const int axis = experts ? 1 : 0;
    // The rank is tested first, since shape(axis) is meaningful only if that axis exists. An odd
    // size has no equal halves.
    if (fused.ndim() <= axis || fused.shape(axis) % 2 != 0)
      throw ModelFactoryError::invalidConfiguration(source + ".input_linear.weight cannot be split into gate and up halves");
    auto halves = tensor::split(fused, 2, axis);
    weights[target + ".gate_proj.weight"] = halves[0];
    weights[target + ".up_proj.weight"] = halves[1];
    // The output projection was never fused, so it only changes its name.
    move(source + ".output_linear.weight", target + ".down_proj.weight");
  }
  return weights;
}

} // namespace pellucor
