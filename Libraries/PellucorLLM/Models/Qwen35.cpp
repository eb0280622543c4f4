/*
 * Builds and runs a hybrid decoder whose layers mix positions either with a gated delta net, which
 * carries a convolution state and a recurrent state, or with gated attention, each followed by a
 * dense or expert feed-forward part. The configuration resolves one type per layer, and layers,
 * caches and masks follow it. One-token steps with caches try compiled traces first and fall back
 * to the plain layer loop when a mask or cache does not fit. prepareInference belongs after weight
 * loading, as it merges loaded projections and drops the traces. Checkpoint preparation detects
 * the weight layout and shifts offset norms at most once.
 */
#include "PellucorLLM/Models/Qwen35.h"

#include "PellucorCommon/GatedDelta.h"
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/HybridAttentionSchedule.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/Qwen35CheckpointPolicy.h"
#include "PellucorCommon/Models/TopKRouting.h"
#include "PellucorCommon/Models/VocabularyProjection.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/GatedDeltaDecodeStep.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Conv.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

// ---- Configuration ---------------------------------------------------------------------------

Qwen35TextConfiguration Qwen35TextConfiguration::decode(const json& j, bool mixtureOfExperts) {
  dc::requireObject(j);
  Qwen35TextConfiguration c;
  c.modelType = dc::readString(j, "model_type", "");
  // Either sign is enough. The wrapper passes the flag from its own model_type, so a nested text
  // record without a telling type still gets the expert defaults.
  const bool experts = mixtureOfExperts || c.modelType == "qwen3_5_moe_text" || c.modelType == "qwen3_5_moe";
  // Changes defaults only: the reads below take the current member value as fallback, so a key in
  // the file still wins.
  if (experts) c.hiddenSize = 2048, c.hiddenLayers = 40, c.kvHeads = 2;
  c.hiddenSize = dc::readInt(j, "hidden_size", c.hiddenSize);
  c.hiddenLayers = dc::readInt(j, "num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = dc::readInt(j, "intermediate_size", c.intermediateSize);
  c.attentionHeads = dc::readInt(j, "num_attention_heads", c.attentionHeads);
  c.kvHeads = dc::readInt(j, "num_key_value_heads", c.kvHeads);
  c.linearNumValueHeads = dc::readInt(j, "linear_num_value_heads", c.linearNumValueHeads);
  c.linearNumKeyHeads = dc::readInt(j, "linear_num_key_heads", c.linearNumKeyHeads);
  c.linearKeyHeadDim = dc::readInt(j, "linear_key_head_dim", c.linearKeyHeadDim);
  c.linearValueHeadDim = dc::readInt(j, "linear_value_head_dim", c.linearValueHeadDim);
  c.linearConvKernelDim = dc::readInt(j, "linear_conv_kernel_dim", c.linearConvKernelDim);
  c.rmsNormEps = dc::readFloat(j, "rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = dc::readInt(j, "vocab_size", c.vocabularySize);
  c.maxPositionEmbeddings = dc::readInt(j, "max_position_embeddings", c.maxPositionEmbeddings);
  c.tieWordEmbeddings = dc::readBool(j, "tie_word_embeddings", false);
  c.attentionBias = dc::readBool(j, "attention_bias", false);
  // A missing key becomes 256, not hiddenSize / attentionHeads, so headDim holds a value after
  // decoding. The division in resolvedHeadDim serves records built by hand.
  c.headDim = dc::readInt(j, "head_dim", 256);
  c.fullAttentionInterval = dc::readInt(j, "full_attention_interval", c.fullAttentionInterval);
  c.layerTypes = dc::readStrings(j, "layer_types");
  // The schedule holds one entry per layer: refuse absurd counts before building it.
  if (c.hiddenLayers > dc::maximumLayerCount)
    throw ModelFactoryError::invalidConfiguration("num_hidden_layers must be at most " +
                                                  std::to_string(dc::maximumLayerCount) + ", got " +
                                                  std::to_string(c.hiddenLayers));
  // Kept apart from layerTypes, which stays as the file gave it, so encode does not write a
  // schedule that was only derived.
  c.resolvedLayerTypes = HybridAttentionSchedule(c.hiddenLayers, c.fullAttentionInterval, c.layerTypes).layerTypes;
  c.mtpNumHiddenLayers = dc::readInt(j, "mtp_num_hidden_layers", 0);
  c.mtpUseDedicatedEmbeddings = dc::readBool(j, "mtp_use_dedicated_embeddings", false);
  // Zero experts selects dense feed-forward layers, and validateSizes then skips the expert
  // checks.
  c.numExperts = dc::readInt(j, "num_experts", experts ? 256 : 0);
  c.numExpertsPerTok = dc::readInt(j, "num_experts_per_tok", experts ? 8 : 0);
  c.decoderSparseStep = dc::readInt(j, "decoder_sparse_step", 1);
  c.sharedExpertIntermediateSize = dc::readInt(j, "shared_expert_intermediate_size", experts ? 512 : 0);
  c.moeIntermediateSize = dc::readInt(j, "moe_intermediate_size", experts ? 512 : 0);
  c.normTopkProb = dc::readBool(j, "norm_topk_prob", true);

  constexpr float defaultTheta = 10000.0f, defaultFactor = 0.25f;
  // A "rope_parameters" map takes precedence: when it is present, "rope_scaling" is not read.
  if (auto parameters = dc::readRopeMap(j, "rope_parameters")) {
    RoPEScalingConfig map = *parameters;
    // Copies the name over only when "type" is missing, so an explicit "type" wins if the two
    // disagree. An empty map stays empty.
    if (!map.empty() && !map.count("type") && map.count("rope_type")) map["type"] = map["rope_type"];
    // An entry the map lacks is taken from the top level, as the published configuration fills it in.
    auto floatEntry = [&](const char* key, float fallback) {
      // The order is map entry, then top-level key, then the default. With partial_rotary_factor
      // in neither place the result is 0.25.
      auto it = map.find(key);
      const float outer = dc::readFloat(j, key, fallback);
      if (it == map.end()) return outer;
      // An entry that cannot be read as a float falls back like a missing one.
      return it->second.asFloat().value_or(outer);
    };
    c.ropeTheta = floatEntry("rope_theta", defaultTheta);
    c.partialRotaryFactor = floatEntry("partial_rotary_factor", defaultFactor);
    // Moved last, because floatEntry reads this map by reference.
    c.ropeScaling = std::move(map);
  } else {
    c.ropeTheta = dc::readFloat(j, "rope_theta", defaultTheta);
    c.partialRotaryFactor = dc::readFloat(j, "partial_rotary_factor", defaultFactor);
    // With neither map in the file a default one is made below, so ropeScaling holds a value after
    // decoding on every path.
    c.ropeScaling = dc::readRopeMap(j, "rope_scaling");
    if (!c.ropeScaling)
      c.ropeScaling = RoPEScalingConfig{{"type", StringOrNumber(std::string("default"))},
                                        {"mrope_section", StringOrNumber(std::vector<int64_t>{11, 11, 10})},
                                        {"rope_theta", StringOrNumber(defaultTheta)},
                                        {"partial_rotary_factor", StringOrNumber(defaultFactor)}};
  }
  return c;
}

// An ordered object keeps the keys in the order they are assigned here. The theta and partial
// factor go to the top level and the map to "rope_scaling", so decoding the result takes the
// branch without "rope_parameters" and finds all three again.
nlohmann::ordered_json Qwen35TextConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["linear_num_value_heads"] = linearNumValueHeads;
  j["linear_num_key_heads"] = linearNumKeyHeads;
  j["linear_key_head_dim"] = linearKeyHeadDim;
  j["linear_value_head_dim"] = linearValueHeadDim;
  j["linear_conv_kernel_dim"] = linearConvKernelDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["rope_theta"] = ropeTheta;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  if (headDim) j["head_dim"] = *headDim;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["full_attention_interval"] = fullAttentionInterval;
  if (layerTypes) j["layer_types"] = *layerTypes;
  j["mtp_num_hidden_layers"] = mtpNumHiddenLayers;
  j["mtp_use_dedicated_embeddings"] = mtpUseDedicatedEmbeddings;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["decoder_sparse_step"] = decoderSparseStep;
  j["shared_expert_intermediate_size"] = sharedExpertIntermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["norm_topk_prob"] = normTopkProb;
  return j;
}

int64_t Qwen35TextConfiguration::resolvedHeadDim() const {
  if (headDim) return *headDim;
  // Zero stands for no usable width and avoids a division by zero; validateSizes refuses such a
  // record.
  return attentionHeads >= 1 ? hiddenSize / attentionHeads : 0;
}

int64_t Qwen35TextConfiguration::rotaryDimensions() const {
  // The product is truncated and kept at one or more: 0.25 * 256 gives 64, while 0.25 * 3 = 0.75
  // would give 0 and becomes 1.
  return std::max<int64_t>(1, int64_t(partialRotaryFactor * float(resolvedHeadDim())));
}

// Throws on the first rule that fails, so the order decides which error is reported. Some checks
// also protect the arithmetic of later ones.
void Qwen35TextConfiguration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("Qwen35TextConfiguration");
  auto refuse = [](const std::string& text) { throw ModelFactoryError::invalidConfiguration(text); };
  if (!headDim && attentionHeads < 1) refuse("num_attention_heads must be at least 1 when head_dim is absent");
  if (vocabularySize < 1) refuse("vocab_size must be at least 1");
  // Must come before the remainder below, which would divide by zero.
  if (linearNumKeyHeads < 1) refuse("linear_num_key_heads must be at least 1");
  if (linearNumValueHeads % linearNumKeyHeads != 0)
    refuse("linear_num_value_heads must be a multiple of linear_num_key_heads");
  // One tap is a convolution without history: its state holds no positions.
  if (linearConvKernelDim < 1) refuse("linear_conv_kernel_dim must be at least 1");
  // A model with experts builds no dense MLP, so an intermediate size below 1 is passed as 1 and
  // does not count against it. A dense model gets its real value checked.
  limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize < 1 && numExperts > 0 ? 1 : intermediateSize,
                             attentionHeads, kvHeads, resolvedHeadDim(), vocabularySize);
  // Still needed after the remainder test, since 0 is a multiple of any head count.
  limits.requireAtLeast("linear_num_value_heads", linearNumValueHeads, 1);
  limits.requireAtLeast("linear_key_head_dim", linearKeyHeadDim, 1);
  limits.requireAtLeast("linear_value_head_dim", linearValueHeadDim, 1);
  limits.requireAtLeast("max_position_embeddings", maxPositionEmbeddings, 1);
  limits.requireProduct("linear_num_key_heads", {2, linearNumKeyHeads, linearKeyHeadDim, hiddenSize});
  // The size of the recurrent state for one batch row, as zeroStates lays it out: one value by key
  // matrix for each value head.
  limits.requireProduct("linear_num_value_heads", {linearNumValueHeads, linearValueHeadDim, linearKeyHeadDim});
  limits.requireProduct("linear_num_value_heads", {2, linearNumValueHeads, linearValueHeadDim, hiddenSize});
  if (numExperts > 0) {
    limits.requireAtLeast("num_experts_per_tok", numExpertsPerTok, 1);
    // The router cannot pick more experts than there are: 8 per token out of 4 is refused.
    if (numExpertsPerTok > numExperts) refuse("num_experts_per_tok must not exceed num_experts");
    limits.requireAtLeast("moe_intermediate_size", moeIntermediateSize, 1);
    limits.requireAtLeast("shared_expert_intermediate_size", sharedExpertIntermediateSize, 1);
    // Each expert has three matrices between the hidden and the expert width, and they are all
    // counted together.
    limits.requireProduct("num_experts", {numExperts, 3, moeIntermediateSize, hiddenSize});
  }
  validateRoPEConfiguration(ropeScaling, "Qwen35TextConfiguration.rope_scaling");
}

// ---- Shared pieces ---------------------------------------------------------------------------

Qwen3NextRMSNormGated::Qwen3NextRMSNormGated(int64_t dimensions, float eps)
    : weight(tensor::ones({dimensions})), eps(eps) {
  registerParameter("weight", weight);
}

// Normalises x and, when a gate is given, multiplies by silu(gate). The gated product is computed
// in float32 and cast back to the type of x, so 16-bit input keeps its type but is rounded only
// once, at the end.
Array Qwen3NextRMSNormGated::operator()(const Array& x, const std::optional<Array>& gate) const {
  Array r = tensor::fast::rmsNorm(x, weight, eps);
  if (!gate) return r;
  return tensor::multiply(tn::silu(gate->asType(tensor::float32)), r.asType(tensor::float32)).asType(x.dtype());
}

Qwen3NextMLP::Qwen3NextMLP(int64_t dimensions, int64_t hiddenDimensions) {
  gateProj = std::make_shared<tn::Linear>(dimensions, hiddenDimensions, false);
  downProj = std::make_shared<tn::Linear>(hiddenDimensions, dimensions, false);
  upProj = std::make_shared<tn::Linear>(dimensions, hiddenDimensions, false);
  registerModule("gate_proj", gateProj);
  registerModule("down_proj", downProj);
  registerModule("up_proj", upProj);
}

Array Qwen3NextMLP::operator()(const Array& x) const {
  // The gate branch passes through silu and scales the up branch element by element before the
  // projection back to the model width.
  return tn::applyDown(tensor::multiply(tn::silu((*gateProj)(x)), (*upProj)(x)), *downProj);
}

// ---- Gated delta net -------------------------------------------------------------------------

GatedDeltaMixerCore::GatedDeltaMixerCore(int64_t hiddenSize, int64_t numVHeads, int64_t numKHeads, int64_t headKDim,
                                         int64_t headVDim, int64_t convKernelSize, float rmsNormEps)
    : hiddenSize(hiddenSize), numVHeads(numVHeads), numKHeads(numKHeads), headKDim(headKDim), headVDim(headVDim),
      keyDim(numKHeads * headKDim), valueDim(numVHeads * headVDim), convKernelSize(convKernelSize),
      convDim(2 * keyDim + valueDim) {
  // Repeated from validateSizes because this core can be built from plain numbers. The first half
  // of the test guards the remainder. As an example of the widths, 2 key heads of 4 and 4 value
  // heads of 3 give keyDim 8, valueDim 12 and convDim 2 * 8 + 12 = 28.
  if (numKHeads < 1 || numVHeads % numKHeads != 0)
    throw ModelFactoryError::invalidConfiguration(
        "linear_num_value_heads must be a multiple of linear_num_key_heads");
  if (convKernelSize < 1) throw ModelFactoryError::invalidConfiguration("linear_conv_kernel_dim must be at least 1");
  // One group per channel makes the convolution depthwise. The padding is 0 because callers put
  // the history in front of the input themselves.
  conv1d = std::make_shared<tn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, false);
  dtBias = tensor::ones({numVHeads});
  // The lower bound 1e-3 keeps the logarithm finite; the start values lie between about -6.9 and
  // 2.8.
  aLog = tensor::log(tensor::random::uniform(Array(1e-3f), Array(16.0f), {numVHeads}));
  norm = std::make_shared<Qwen3NextRMSNormGated>(headVDim, rmsNormEps);
  outProj = std::make_shared<tn::Linear>(valueDim, hiddenSize, false);
  registerModule("conv1d", conv1d);
  registerParameter("dt_bias", dtBias);
  registerParameter("A_log", aLog);
  registerModule("norm", norm);
  registerModule("out_proj", outProj);
}

// States for a sequence that has not begun. The convolution state holds convKernelSize - 1
// positions, 3 for a kernel of 4 and none for a kernel of 1. The recurrent state is float32
// whatever dtype is asked for.
std::pair<Array, Array> GatedDeltaMixerCore::zeroStates(int64_t batch, tensor::Dtype dtype) const {
  return {tensor::zeros({batch, convKernelSize - 1, convDim}, dtype),
          tensor::zeros({batch, numVHeads, headVDim, headKDim}, tensor::float32)};
}

// Puts the stored positions in front of the new ones and convolves without padding, so an output
// sees only its own and earlier inputs. With a kernel of 4 and 5 new positions, padded has 3 + 5 =
// 8 and the output has 5.
std::pair<Array, Array> GatedDeltaMixerCore::generalConv(const Array& convState, const Array& qkv) const {
  Array padded = tensor::concatenate({convState.asType(qkv.dtype()), qkv}, 1);
  Array out = tensor::conv1d(padded, conv1d->weight, 1, 0, 1, convDim);
  const int64_t n = padded.shape()[1];
  // The last convKernelSize - 1 inputs become the next state: positions 5 to 7 of the 8 above. For
  // a kernel of 1 the range is empty.
  Array state = tensor::contiguous(tensor::slice(padded, 1, n - (convKernelSize - 1), n));
  return {out, state};
}

// The convolution for exactly one new position, written as a weighted sum. The window then has as
// many positions as the kernel has taps; with more positions the product with taps would not line
// up.
std::pair<Array, Array> GatedDeltaMixerCore::decodeConv(const Array& convState, const Array& qkv) const {
  const int64_t B = qkv.shape()[0];
  Array window = tensor::concatenate({convState.asType(qkv.dtype()), qkv}, 1); // [B, K, C]
  Array taps = tensor::transpose(tensor::reshape(conv1d->weight, {convDim, convKernelSize}), {1, 0}); // [K, C]
  // The sum is taken in float32 and cast back below, so half-precision input does not round at
  // each tap.
  Array out = tensor::sum(tensor::multiply(window.asType(tensor::float32), taps.asType(tensor::float32)), 1);
  // Drops the oldest position: of a window of 4, positions 1 to 3 stay.
  Array state = tensor::contiguous(tensor::slice(window, 1, 1, convKernelSize));
  return {tensor::reshape(out.asType(qkv.dtype()), {B, 1, convDim}), state};
}

// Runs everything between the input projections and the result: convolution, split into query, key
// and value, recurrence, gated norm and output projection. The caches are not touched here; the
// new states are returned and the caller stores them.
Qwen35DeltaNetResult GatedDeltaMixerCore::mix(Array qkv, const Array& z, const Array& b, const Array& a,
                                              const Array& convState, const std::optional<Array>& recState,
                                              const std::optional<Array>& mask,
                                              std::optional<int64_t> checkpointAfter) const {
  const int64_t B = qkv.shape()[0], S = qkv.shape()[1];
  // Masked positions are zeroed before the convolution, so their values reach neither their
  // neighbours' outputs nor the stored convolution state.
  if (mask) qkv = tensor::where(tensor::expandDims(*mask, -1), qkv, tensor::zeros({}, qkv.dtype()));

  // Only an unmasked single position in a 16-bit type takes the explicit sum; other input goes
  // through the general convolution.
  const bool halfStep = !mask && S == 1 && (qkv.dtype() == tensor::float16 || qkv.dtype() == tensor::bfloat16);
  auto [convOut, newConvState] = halfStep ? decodeConv(convState, qkv) : generalConv(convState, qkv);
  Array mixed = tn::silu(convOut);
  // The channels lie in the order query, key, value. With keyDim 8 and valueDim 12 the cuts are at
  // 8 and 16 of 28, and the input projection must keep this order.
  Array q = tensor::reshape(tensor::slice(mixed, 2, 0, keyDim), {B, S, numKHeads, headKDim});
  Array k = tensor::reshape(tensor::slice(mixed, 2, keyDim, 2 * keyDim), {B, S, numKHeads, headKDim});
  Array v = tensor::reshape(tensor::slice(mixed, 2, 2 * keyDim, convDim), {B, S, numVHeads, headVDim});

  // An RMS-normalised vector of width d has length sqrt(d), so the factor s brings it to length 1.
  // For a width of 64, s is 0.125: keys get length 8 * 0.125 = 1 and queries, scaled by s * s,
  // length 0.125.
  const float s = 1.0f / std::sqrt(float(headKDim));
  // The norm adds eps to the mean of the squares. Dividing by the width makes this the same as
  // adding 1e-6 to their sum.
  const float eps = 1e-6f / float(headKDim);
  q = tensor::multiply(tensor::fast::rmsNorm(q, std::nullopt, eps), Array(s * s, q.dtype()));
  k = tensor::multiply(tensor::fast::rmsNorm(k, std::nullopt, eps), Array(s, k.dtype()));

  // qkv only fills the output and recurrent state slots for now; both branches below replace the
  // state, and the output is set at the end.
  Qwen35DeltaNetResult result{qkv, newConvState, qkv, std::nullopt};
  Array y = qkv;
  // The kernel has no gradient: training takes the operation loop.
  const bool useKernel = !training();
  // The split needs at least one position on each side. A request for 0, or for S or more, runs as
  // one pass and leaves the checkpoint empty.
  if (checkpointAfter && *checkpointAfter >= 1 && *checkpointAfter < S) {
    // Two passes, so the states after the first c positions can be kept for a rollback.
    const int64_t c = *checkpointAfter;
    auto part = [](const Array& t, int64_t from, int64_t to) { return tensor::slice(t, 1, from, to); };
    std::optional<Array> m1, m2;
    if (mask) m1 = part(*mask, 0, c), m2 = part(*mask, c, S);
    // The second pass starts from s1, the state the first one ends in, so the split does not
    // restart the recurrence.
    auto [y1, s1] = gatedDeltaUpdate(part(q, 0, c), part(k, 0, c), part(v, 0, c), part(a, 0, c), part(b, 0, c), aLog,
                                     dtBias, recState, m1, useKernel);
    auto [y2, s2] = gatedDeltaUpdate(part(q, c, S), part(k, c, S), part(v, c, S), part(a, c, S), part(b, c, S), aLog,
                                     dtBias, s1, m2, useKernel);
    y = tensor::concatenate({y1, y2}, 1);
    result.recurrentState = s2;
    Array padded = tensor::concatenate({convState.asType(qkv.dtype()), qkv}, 1);
    // The checkpoint pairs s1 with the inputs that precede position c. With a kernel of 4 and c =
    // 2 the slice covers padded positions 2 to 4: the last stored one and the first two new ones.
    result.checkpoint = std::make_pair(tensor::contiguous(tensor::slice(padded, 1, c, c + convKernelSize - 1)), s1);
  } else {
    auto [yy, state] = gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias, recState, mask, useKernel);
    y = yy;
    result.recurrentState = state;
  }
  // z gates each value head before the heads are joined, so it has to come in the shape of y.
  y = (*norm)(y, z);
  result.output = (*outProj)(tensor::reshape(y, {B, S, valueDim}));
  return result;
}

Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const Qwen35TextConfiguration& c)
    : GatedDeltaMixerCore(c.hiddenSize, c.linearNumValueHeads, c.linearNumKeyHeads, c.linearKeyHeadDim,
                          c.linearValueHeadDim, c.linearConvKernelDim, c.rmsNormEps) {
  // One matrix yields query, key and value side by side, in the order in which mix cuts them
  // apart.
  inProjQKV = std::make_shared<tn::Linear>(hiddenSize, convDim, false);
  inProjZ = std::make_shared<tn::Linear>(hiddenSize, valueDim, false);
  inProjB = std::make_shared<tn::Linear>(hiddenSize, numVHeads, false);
  inProjA = std::make_shared<tn::Linear>(hiddenSize, numVHeads, false);
  registerModule("in_proj_qkv", inProjQKV);
  registerModule("in_proj_z", inProjZ);
  registerModule("in_proj_b", inProjB);
  registerModule("in_proj_a", inProjA);
  // Read once here, so a later change of the setting does not reach a net that already exists.
  fusedInputProjectionEnabled = qwen35FourGDNEnabled();
}

// A fingerprint of the four projections: the address of each layer and the ids of its arrays.
// Comparing two fingerprints shows a replaced layer or a reloaded weight without reading any
// values.
Qwen35GatedDeltaNet::Projections Qwen35GatedDeltaNet::currentProjections() const {
  Projections current;
  for (const auto& l : {inProjQKV, inProjZ, inProjB, inProjA}) {
    std::vector<const void*> ids;
    if (l) {
      ids = {l->weight.id(), l->bias.id()};
      // Scales and biases count too, since replacing only these would also make a merged copy
      // stale.
      if (auto* q = dynamic_cast<const tn::QuantizedLinear*>(l.get())) ids.insert(ids.end(), {q->scales.id(), q->biases.id()});
    }
    current.emplace_back(l.get(), std::move(ids));
  }
  return current;
}

bool Qwen35GatedDeltaNet::prepareFusedInputProjection() {
  // The cache's verdict, a merge or a refusal, holds for the projections it was given: once they
  // are replaced or reloaded (new weights; a LoRA layer put in, or taken out again) they are
  // examined afresh.
  if (verdictFor_ != currentProjections()) fusedInputProjection.invalidate();
  // A projection that is not a QuantizedLinear leaves a null entry, so the places still stand for
  // qkv, z, b and a in that order.
  std::vector<QuantizedLinearPtr> linears;
  for (const auto& l : {inProjQKV, inProjZ, inProjB, inProjA})
    linears.push_back(std::dynamic_pointer_cast<tn::QuantizedLinear>(l));
  // The destructor takes the fingerprint after prepare has returned or thrown, when the callback
  // may already have swapped layers. Taken earlier, it would describe the old layers, and
  // liveFusedInputProjection would turn down the fresh merge.
  struct Record {
    Qwen35GatedDeltaNet& net;
    ~Record() { net.verdictFor_ = net.currentProjections(); }
  } record{*this};
  return fusedInputProjection.prepare(fusedInputProjectionEnabled, linears, [this](const std::vector<QuantizedLinearPtr>& v) {
    if (v.size() != 4) throw std::invalid_argument("four input projections are needed");
    // The vector follows the order of linears above, and the names must match it, or the streams
    // would be exchanged.
    tn::NamedModules replacement{{"in_proj_qkv", v[0]}, {"in_proj_z", v[1]}, {"in_proj_b", v[2]}, {"in_proj_a", v[3]}};
    updateModules(replacement, tn::Verify::none);
  });
}

// Returns the merged projection only while the four layers are still the ones it was judged on.
// After a replacement without a new prepareFusedInputProjection call this gives null, and the
// separate projections are used.
std::shared_ptr<tn::QuantizedLinear> Qwen35GatedDeltaNet::liveFusedInputProjection() const {
  if (!fusedInputProjectionEnabled || !fusedInputProjection.isPrepared() || verdictFor_ != currentProjections())
    return nullptr;
  return fusedInputProjection.fused();
}

Qwen35GatedDeltaNet::ProjectedInputs Qwen35GatedDeltaNet::projectInputs(const Array& x) const {
  const int64_t B = x.shape()[0], S = x.shape()[1];
  // With convDim 28, valueDim 12 and 4 value heads the cuts below fall at 28, 40 and 44 of 48
  // columns.
  if (auto fused = liveFusedInputProjection()) {
    // One product; the four streams are consecutive column ranges of its output.
    std::vector<Array> parts = tensor::split((*fused)(x), {convDim, convDim + valueDim, convDim + valueDim + numVHeads}, -1);
    return {parts[0], tensor::reshape(parts[1], {B, S, numVHeads, headVDim}), parts[2], parts[3]};
  }
  // The separate route returns the same four shapes as the merged one, so callers need not know
  // which was taken.
  return {(*inProjQKV)(x), tensor::reshape((*inProjZ)(x), {B, S, numVHeads, headVDim}), (*inProjB)(x), (*inProjA)(x)};
}

// The step for an unmasked input whose states both exist; it can neither mask nor keep a
// checkpoint. Use forward for those.
Qwen35DeltaNetResult Qwen35GatedDeltaNet::decodeForward(const Array& x, const Array& convState,
                                                        const Array& recState) const {
  ProjectedInputs p = projectInputs(x);
  return decodeMix(p.qkv, p.z, p.b, p.a, convState, recState);
}

Qwen35DeltaNetResult GatedDeltaMixerCore::decodeMix(const Array& qkv, const Array& z, const Array& b, const Array& a,
                                                    const Array& convState, const Array& recState) const {
  // The single kernel is used only outside training, for one position, and for floating types
  // other than float64. Other input takes mix, which returns the same kind of result.
  if (training() || qkv.shape(1) != 1 || !tensor::isFloating(qkv.dtype()) || qkv.dtype() == tensor::float64)
    return mix(qkv, z, b, a, convState, recState, std::nullopt, std::nullopt);
  // The whole mixer between the input and output projections as one kernel.
  GatedDeltaDecodeInputs in{qkv,           z,    b,      a,     convState,
                            conv1d->weight, aLog, dtBias, recState.asType(tensor::float32),
                            norm->weight,   norm->eps, numKHeads, headKDim};
  std::vector<Array> out = gatedDeltaDecodeStep(in);
  // The kernel returns the mixed values, the convolution state and the recurrent state in that
  // order; only the output projection is left to do.
  return {(*outProj)(out[0]), out[1], out[2], std::nullopt};
}

Qwen35DeltaNetResult Qwen35GatedDeltaNet::forward(const Array& x, const Array& convState,
                                                  const std::optional<Array>& recState,
                                                  const std::optional<Array>& mask,
                                                  std::optional<int64_t> checkpointAfter) const {
  ProjectedInputs p = projectInputs(x);
  return mix(p.qkv, p.z, p.b, p.a, convState, recState, mask, checkpointAfter);
}

// ---- Gated attention and expert block --------------------------------------------------------

Qwen35Attention::Qwen35Attention(const Qwen35TextConfiguration& c)
    : attentionHeads(c.attentionHeads), kvHeads(c.kvHeads), headDim(c.resolvedHeadDim()),
      scale(std::pow(float(headDim), -0.5f)) {
  // Twice the width the queries need, because the second half of each head's columns is the output
  // gate.
  qProj = std::make_shared<tn::Linear>(c.hiddenSize, 2 * attentionHeads * headDim, c.attentionBias);
  kProj = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, c.attentionBias);
  vProj = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, c.attentionBias);
  oProj = std::make_shared<tn::Linear>(attentionHeads * headDim, c.hiddenSize, c.attentionBias);
  qNorm = std::make_shared<tn::RMSNorm>(headDim, c.rmsNormEps);
  kNorm = std::make_shared<tn::RMSNorm>(headDim, c.rmsNormEps);
  // Only the first rotaryDimensions() components of a head are rotated, 64 of 256 for a factor of
  // 0.25. The position limit is clamped to the int range before the cast.
  rope = initializeRope(int(c.rotaryDimensions()), c.ropeTheta, false, c.ropeScaling,
                        int(std::min<int64_t>(c.maxPositionEmbeddings, INT32_MAX)));
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Produces everything attention needs before positions come in. It reads neither cache nor offset,
// which is what lets the decoder layer run it as a trace.
Qwen35Attention::Projected Qwen35Attention::projectPreRope(const Array& x) const {
  const int64_t B = x.shape()[0], L = x.shape()[1];
  // Query and gate alternate head by head, so the split has to follow the reshape. With a head
  // width of 256 each head owns 512 columns, 0 to 255 for the query and 256 to 511 for the gate;
  // halving the flat output would mix up heads.
  Array qg = tensor::reshape((*qProj)(x), {B, L, attentionHeads, 2 * headDim});
  Array query = tensor::slice(qg, 3, 0, headDim);
  Array gate = tensor::reshape(tensor::slice(qg, 3, headDim, 2 * headDim), {B, L, attentionHeads * headDim});
  // The norm works on the last axis, one head's width, and the heads then move in front of the
  // positions for attention.
  Array queries = tensor::transpose((*qNorm)(query), {0, 2, 1, 3});
  Array keys = tensor::transpose((*kNorm)(tensor::reshape(tn::applyKept(x, *kProj), {B, L, kvHeads, headDim})), {0, 2, 1, 3});
  Array values = tensor::transpose(tensor::reshape(tn::applyKept(x, *vProj), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  return {queries, gate, keys, values};
}

// Takes attention as [B, heads, L, headDim] and brings it back to [B, L, heads * headDim], the
// layout the gate already has, so the two multiply column by column before the output projection.
Array Qwen35Attention::mergeHeadsAndProject(const Array& attention, const Array& gate) const {
  const int64_t B = attention.shape()[0], L = attention.shape()[2];
  Array o = tensor::reshape(tensor::transpose(attention, {0, 2, 1, 3}), {B, L, attentionHeads * headDim});
  return (*oProj)(tensor::multiply(o, tensor::sigmoid(gate)));
}

Qwen35SparseMoeBlock::Qwen35SparseMoeBlock(const Qwen35TextConfiguration& c, bool renormalize)
    : normTopkProb(renormalize), numExperts(c.numExperts), topK(c.numExpertsPerTok),
      compiledForward([](Qwen35SparseMoeBlock& self) { return std::vector<tn::ModulePtr>{self.shared_from_this()}; },
                      [](const std::vector<Array>& in, Qwen35SparseMoeBlock& self) {
                        return std::vector<Array>{self.forward(in[0])};
                      }) {
  gate = std::make_shared<tn::Linear>(c.hiddenSize, numExperts, false);
  switchMLP = std::make_shared<SwitchGLU>(c.hiddenSize, c.moeIntermediateSize, numExperts, false);
  sharedExpert = std::make_shared<Qwen3NextMLP>(c.hiddenSize, c.sharedExpertIntermediateSize);
  sharedExpertGate = std::make_shared<tn::Linear>(c.hiddenSize, 1, false);
  registerModule("gate", gate);
  registerModule("switch_mlp", switchMLP);
  registerModule("shared_expert", sharedExpert);
  registerModule("shared_expert_gate", sharedExpertGate);
}

// Sends single positions through a compiled trace and longer input through forward. The trace
// state calls shared_from_this, so the block must be owned by a shared_ptr. The trace also wants a
// non-const object, hence the cast.
Array Qwen35SparseMoeBlock::operator()(const Array& x) const {
  if (x.ndim() >= 2 && x.shape(1) == 1) return compiledForward(x, const_cast<Qwen35SparseMoeBlock&>(*this));
  return forward(x);
}

// Adds two parts: the top experts the router picks for a position, and a shared expert that runs
// on every position.
Array Qwen35SparseMoeBlock::forward(const Array& x) const {
  Array probs = tensor::softmax(tn::applyRouter(x, *gate), -1, true);
  auto [indices, scores] = moeRouterTopK(probs, int(topK), normTopkProb);
  const int64_t d = x.shape().back();
  // Leading axes are folded into one list of positions: input of shape [2, 5, d] is routed as 10
  // rows and unfolded again afterwards.
  const int64_t n = x.size() / d;
  Array routed = switchMLP->callAndWeightedReduce(tensor::reshape(x, {n, d}), tensor::reshape(indices, {n, topK}),
                                                  tensor::reshape(scores, {n, topK}), true);
  routed = tensor::reshape(routed, x.shape());
  Array shared = (*sharedExpert)(x);
  // The shared gate has one output column, so a single sigmoid weight scales the shared expert's
  // whole vector at a position.
  return tensor::add(routed, tensor::multiply(tensor::sigmoid((*sharedExpertGate)(x)), shared));
}

// ---- Decoder layer ---------------------------------------------------------------------------

namespace {
using LayerTrace = CompiledTrace<Qwen35DecoderLayer>;

/// The layer, and the merged input projection of its delta net when there is one (it is held
/// by the projection cache, not as a child module).
std::vector<tn::ModulePtr> layerTraceState(Qwen35DecoderLayer& layer) {
  std::vector<tn::ModulePtr> state{layer.shared_from_this()};
  if (layer.linearAttn)
    if (auto fused = layer.linearAttn->liveFusedInputProjection()) state.push_back(fused);
  return state;
}
} // namespace

Qwen35DecoderLayer::Qwen35DecoderLayer(const Qwen35TextConfiguration& c, int64_t layerIdx, bool forceFullAttention)
    : compiledLinearLayer(layerTraceState,
                          [](const std::vector<Array>& in, Qwen35DecoderLayer& self) {
                            return self.linearLayerBody(in[0], in[1], in[2]);
                          }),
      compiledAttentionPre([](Qwen35DecoderLayer& self) { return std::vector<tn::ModulePtr>{self.shared_from_this()}; },
                           [](const std::vector<Array>& in, Qwen35DecoderLayer& self) {
                             // The input norm is part of the trace, so its caller passes x as it
                             // came into the layer.
                             auto p = self.selfAttn->projectPreRope((*self.inputLayerNorm)(in[0]));
                             return std::vector<Array>{p.queries, p.gate, p.keys, p.values};
                           }),
      compiledAttentionPost([](Qwen35DecoderLayer& self) { return std::vector<tn::ModulePtr>{self.shared_from_this()}; },
                            [](const std::vector<Array>& in, Qwen35DecoderLayer& self) {
                              return std::vector<Array>{self.attentionPostBody(in[0], in[1], in[2])};
                            }) {
  // A forced attention layer never looks at the schedule, so its index is not checked. For others
  // the test must stand before the lookup below.
  if (!forceFullAttention && (layerIdx < 0 || layerIdx >= int64_t(c.resolvedLayerTypes.size())))
    throw ModelFactoryError::invalidConfiguration("layer index " + std::to_string(layerIdx) +
                                                  " is outside the layer schedule");
  isLinear = !forceFullAttention && c.resolvedLayerTypes[size_t(layerIdx)] == HybridAttentionSchedule::linearAttention;
  // Exactly one of the two mixers exists, and isLinear tells which; the code below dereferences
  // them on that basis.
  if (isLinear) linearAttn = std::make_shared<Qwen35GatedDeltaNet>(c);
  else selfAttn = std::make_shared<Qwen35Attention>(c);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  // Both names are registered although one pointer is null.
  registerModule("self_attn", selfAttn);
  registerModule("linear_attn", linearAttn);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  if (c.numExperts < 1) {
    denseMLP = std::make_shared<Qwen3NextMLP>(c.hiddenSize, c.intermediateSize);
    registerModule("mlp", denseMLP);
  } else {
    sparseMLP = std::make_shared<Qwen35SparseMoeBlock>(c, true);
    registerModule("mlp", sparseMLP);
  }
}

Array Qwen35DecoderLayer::feedForward(const Array& x) const { return denseMLP ? (*denseMLP)(x) : (*sparseMLP)(x); }

// Calls forward on the expert block instead of its call operator, which would enter a second trace
// from inside the one being recorded.
Array Qwen35DecoderLayer::feedForwardBody(const Array& x) const {
  return denseMLP ? (*denseMLP)(x) : sparseMLP->forward(x);
}

// The traced body of a recurrent layer. States come in and go out as arrays and no cache is
// touched, because a cache update made while tracing would not be repeated when the trace is
// replayed.
std::vector<Array> Qwen35DecoderLayer::linearLayerBody(const Array& x, const Array& convState,
                                                       const Array& recState) const {
  auto r = linearAttn->decodeForward((*inputLayerNorm)(x), convState, recState);
  Array h = tensor::add(x, r.output);
  return {tensor::add(h, feedForwardBody((*postAttentionLayerNorm)(h))), r.convState, r.recurrentState};
}

// The second half of an attention step. x is the input before the norm, so the residual sum is the
// same as on the plain path.
Array Qwen35DecoderLayer::attentionPostBody(const Array& x, const Array& attention, const Array& gate) const {
  Array h = tensor::add(x, selfAttn->mergeHeadsAndProject(attention, gate));
  return tensor::add(h, feedForwardBody((*postAttentionLayerNorm)(h)));
}

Array Qwen35DecoderLayer::decodeLinearLayer(const Array& x, MambaCache& cache) const {
  // The zero states stand in for slots that are still empty, so the first cached token uses the
  // same trace inputs as later ones.
  auto [zeroConv, zeroRec] = linearAttn->zeroStates(x.shape(0), x.dtype());
  Array convState = cache[0] ? *cache[0] : zeroConv;
  Array recState = cache[1] ? *cache[1] : zeroRec;
  auto out = compiledLinearLayer(std::vector<Array>{x, convState, recState}, const_cast<Qwen35DecoderLayer&>(*this));
  if (linearAttn->convKernelSize >= 2) cache.setSlot(0, out[1]); // a one-tap convolution keeps no inputs
  cache.setSlot(1, out[2]);
  // The position count moves only after the new states are stored.
  cache.advance(1);
  return out[0];
}

// Splits the step into two traces with the cache work between them: the rotation depends on the
// cache offset and the update changes the cache, so both stay outside the traced parts.
Array Qwen35DecoderLayer::decodeAttentionLayer(const Array& x, const MaskMode& mask, KVCache& cache) const {
  auto self = const_cast<Qwen35DecoderLayer*>(this);
  std::vector<Array> p = compiledAttentionPre(std::vector<Array>{x}, *self);
  // Both rotations must come before attentionWithCacheUpdate, which moves the cache on; queries
  // and keys need the same offset. The trace returns queries, gate, keys and values, hence the
  // indices 0, 2, 3 and, for the gate, 1.
  Array queries = applyRotaryPosition(*selfAttn->rope, p[0], &cache);
  Array keys = applyRotaryPosition(*selfAttn->rope, p[2], &cache);
  Array o = attentionWithCacheUpdate(queries, keys, p[3], &cache, selfAttn->scale, mask);
  return compiledAttentionPost(std::vector<Array>{x, o, p[1]}, *self).front();
}

Array Qwen35DecoderLayer::operator()(const Array& x, const MaskMode& attentionMask,
                                     const std::optional<Array>& ssmMask, KVCache* cache,
                                     std::optional<RoPEOffset> positionOffset,
                                     std::optional<int64_t> checkpointAfter) const {
  // The compiled routes cover one position with a cache and without a recurrent mask.
  // checkpointAfter needs no test, because a single position cannot be split in two.
  if (compiledDecoding && x.shape(1) == 1 && !ssmMask && cache) {
    if (isLinear) {
      // A recurrent layer given another kind of cache falls through to the plain path, which then
      // treats it as having none.
      if (auto* mamba = dynamic_cast<MambaCache*>(cache)) return decodeLinearLayer(x, *mamba);
    } else if (!positionOffset && usesPlainAttentionCacheRoute(cache)) {
      return decodeAttentionLayer(x, attentionMask, *cache);
    }
  }
  Array h = (*inputLayerNorm)(x);
  Array out = h;
  if (isLinear) {
    auto* mamba = dynamic_cast<MambaCache*>(cache);
    // Only the convolution needs explicit zeros; the recurrence accepts an absent state.
    auto [zeroConv, zeroRec] = linearAttn->zeroStates(h.shape()[0], h.dtype());
    (void)zeroRec;
    Array convState = zeroConv;
    std::optional<Array> recState;
    if (mamba) {
      if ((*mamba)[0]) convState = *(*mamba)[0];
      recState = (*mamba)[1];
    }
    auto r = linearAttn->forward(h, convState, recState, ssmMask, checkpointAfter);
    if (mamba) {
      // A one-tap convolution keeps no inputs: its slot stays empty.
      if (linearAttn->convKernelSize >= 2) mamba->setSlot(0, r.convState);
      mamba->setSlot(1, r.recurrentState);
      // A checkpoint exists only if mix really split the input, so a request at or past its end
      // saves nothing.
      if (r.checkpoint && checkpointAfter)
        mamba->saveSpeculativeCheckpoint(r.checkpoint->first, r.checkpoint->second, *checkpointAfter);
      // Counts all positions of the input, masked ones included.
      mamba->advance(x.shape()[1]);
    }
    out = r.output;
  } else {
    auto p = selfAttn->projectPreRope(h);
    std::optional<RoPEOffset> offset = positionOffset;
    // An explicit offset wins over the cache's. The value is taken here because the cache moves on
    // during the attention call.
    if (!offset && cache) offset = cache->ropeOffset();
    Array queries = applyRotaryPosition(*selfAttn->rope, p.queries, offset);
    Array keys = applyRotaryPosition(*selfAttn->rope, p.keys, offset);
    Array o = attentionWithCacheUpdate(queries, keys, p.values, cache, selfAttn->scale, attentionMask);
    out = selfAttn->mergeHeadsAndProject(o, p.gate);
  }
  // The sum takes the layer's input x, not the normalised h, on both kinds of layer.
  Array r = tensor::add(x, out);
  return tensor::add(r, feedForward((*postAttentionLayerNorm)(r)));
}

// ---- Model core ------------------------------------------------------------------------------

Qwen35TextModelInner::Qwen35TextModelInner(const Qwen35TextConfiguration& c) {
  c.validateSizes();
  // Catches a record whose schedule was never resolved, for instance one filled in by hand and not
  // by decode.
  if (int64_t(c.resolvedLayerTypes.size()) != c.hiddenLayers)
    throw ModelFactoryError::invalidConfiguration("layer_types does not match num_hidden_layers");
  embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  for (int64_t i = 0; i < c.hiddenLayers; ++i) {
    layers.push_back(std::make_shared<Qwen35DecoderLayer>(c, i));
    // The first layer of each kind is remembered, and its cache later stands for all layers of
    // that kind when masks are made.
    if (layers.back()->isLinear && !ssmIdx) ssmIdx = i;
    if (!layers.back()->isLinear && !faIdx) faIdx = i;
  }
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);

  // The pattern of recurrent and attention layers decides where the compiled step is cut into
  // segments.
  std::vector<bool> linear;
  for (const auto& layer : layers) linear.push_back(layer->isLinear);
  decodeSegments = CompiledDecodeSegment::schedule(linear);
  compiledSegments = std::make_unique<CompiledDecodeSegmentCache<Qwen35TextModelInner>>(
      int(decodeSegments.size()),
      [](Qwen35TextModelInner& self, int s) {
        // Every layer of the segment with its merged input projection, the embedding table
        // for the first segment and the final norm for the last.
        std::vector<tn::ModulePtr> state;
        for (int i : self.decodeSegments[size_t(s)].layerIndices()) {
          auto layerState = layerTraceState(*self.layers[size_t(i)]);
          state.insert(state.end(), layerState.begin(), layerState.end());
        }
        // With a single segment both this test and the next hold, and the state gets the embedding
        // as well as the norm.
        if (s == 0) state.push_back(self.embedTokens);
        if (size_t(s) + 1 == self.decodeSegments.size()) state.push_back(self.norm);
        return state;
      },
      [](const std::vector<Array>& inputs, Qwen35TextModelInner& self, int s) { return self.segmentBody(s, inputs); });
}

// The whole-model step and the per-layer routes have separate flags, so both must change together;
// otherwise the layers would go on using traces after the model's were turned off.
void Qwen35TextModelInner::setCompiledDecoding(bool on) {
  compiledDecoding_ = on;
  for (auto& layer : layers) layer->compiledDecoding = on;
}

// The first segment receives token ids and embeds them, later ones receive hidden states. The last
// one is told so, as the final norm belongs to it.
std::vector<Array> Qwen35TextModelInner::segmentBody(int s, const std::vector<Array>& inputs) const {
  return compiledSegmentBody(decodeSegments[size_t(s)], size_t(s) + 1 == decodeSegments.size(), layers, *norm,
                             s == 0 ? (*embedTokens)(inputs[0]) : inputs[0], inputs);
}

// Tries the whole model as compiled segments for one position. nullopt means the step was declined
// before any segment ran, so the caller can run the plain loop on the same caches.
std::optional<Array> Qwen35TextModelInner::decodeStep(const Array& inputs, const std::vector<KVCachePtr>& cache,
                                                     const Qwen35AttentionRotation* rotate) const {
  if (!compiledDecoding_ || cache.size() != layers.size()) return std::nullopt;
  const int64_t L = inputs.shape(1);
  // The step has no place for masks. The first recurrent cache is asked here and the first
  // attention cache below; if either wants one, the step is declined.
  if (ssmIdx)
    if (auto* mamba = dynamic_cast<MambaCache*>(cache[size_t(*ssmIdx)].get()))
      if (mamba->makeMask(L)) return std::nullopt;
  if (faIdx) {
    const KVCache* first = cache[size_t(*faIdx)].get();
    if (!first || createAttentionMask(inputs, first, std::nullopt, false).kind != MaskMode::Kind::none)
      return std::nullopt;
  }
  // Looks at all the caches, not just the first of each kind, before the run starts to change
  // them.
  if (!cachesTakeCompiledDecode(layers, cache)) return std::nullopt;

  auto& self = const_cast<Qwen35TextModelInner&>(*this);
  return runCompiledDecodeSegments(
      decodeSegments, *compiledSegments, self, inputs, cache,
      [&](int layer, const Array& q, const Array& k, const Array& v) {
        const Qwen35Attention& attention = *layers[size_t(layer)]->selfAttn;
        KVCache* c = cache[size_t(layer)].get();
        // A caller's own rotation replaces the plain one if given. Either way both arrays are
        // rotated before the update below moves the offset.
        auto [queries, keys] = rotate ? (*rotate)(attention, q, k, *c)
                                      : std::pair{applyRotaryPosition(*attention.rope, q, c),
                                                  applyRotaryPosition(*attention.rope, k, c)};
        return attentionWithCacheUpdate(queries, keys, v, c, attention.scale, MaskMode::none());
      });
}

// Without the final norm the result is the raw output of the last layer, and the caller has to
// apply norm itself before projecting.
Array Qwen35TextModelInner::forward(const Array& inputs, const std::vector<KVCachePtr>* cache, bool applyFinalNorm,
                                    std::optional<int64_t> checkpointAfter) const {
  // An empty list counts as no caches at all, while a list of any other wrong length is refused
  // below.
  const bool cached = cache && !cache->empty();
  if (cached && cache->size() != layers.size())
    throw ModelFactoryError::invalidConfiguration("Qwen35TextModel needs one cache per layer (" +
                                                  std::to_string(layers.size()) + "), got " +
                                                  std::to_string(cache->size()));
  // Only requests for normed output may go this way, since the last compiled segment belongs with
  // the final norm. The step also takes no checkpointAfter.
  if (applyFinalNorm && cached && inputs.ndim() == 2 && inputs.shape(1) == 1)
    if (auto h = decodeStep(inputs, *cache)) return *h;
  auto layerCache = [&](size_t i) -> KVCache* { return cached ? (*cache)[i].get() : nullptr; };
  Array h = (*embedTokens)(inputs);
  MaskMode attentionMask = MaskMode::none();
  // One mask serves all attention layers and is made before any of them runs. This holds as long
  // as their caches stand at the same offset; after the first layer's update it would be too late.
  if (faIdx) attentionMask = createAttentionMask(h, layerCache(size_t(*faIdx)), std::nullopt, false);
  std::optional<Array> ssmMask;
  if (ssmIdx)
    if (auto* mamba = dynamic_cast<MambaCache*>(layerCache(size_t(*ssmIdx)))) ssmMask = mamba->makeMask(h.shape()[1]);
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool linear = layers[i]->isLinear;
    // Each kind gets its own mask and never the other's: attention layers see no recurrent mask,
    // and recurrent layers no attention mask.
    h = (*layers[i])(h, linear ? MaskMode::none() : attentionMask, linear ? ssmMask : std::nullopt, layerCache(i),
                     std::nullopt, checkpointAfter);
  }
  return applyFinalNorm ? (*norm)(h) : h;
}

// ---- Text model ------------------------------------------------------------------------------

Qwen35TextModel::Qwen35TextModel(Qwen35TextConfiguration c) : configuration(std::move(c)) {
  // The core validates the configuration, so it is built before hiddenLayers is cast to size_t
  // below.
  model = std::make_shared<Qwen35TextModelInner>(configuration);
  vocabularySize = configuration.vocabularySize;
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Qwen35TextModel::projectLogits(const Array& hidden) const {
  // Asked at each call, since sanitize may have built a head for a model that was constructed
  // tied.
  return lmHead ? (*lmHead)(hidden) : model->embedTokens->asLinear(hidden);
}

Array Qwen35TextModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return projectLogits(model->forward(ids, cache, true));
}


LMOutput Qwen35TextModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(asBatch(input.tokens), &caches));
}

LMOutput Qwen35TextModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                                  const std::optional<LMOutputState>& state) {
  return forwardWithState(input, caches, state, false);
}

LMOutput Qwen35TextModel::nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                                          const std::optional<LMOutputState>& state) {
  return forwardWithState(input, caches, state, true);
}

// The common body of the stateful entry points. Without a state, or with the emit flag missing or
// false, it is an ordinary forward run that can shorten the hidden states; otherwise it also
// publishes what a drafter needs.
LMOutput Qwen35TextModel::forwardWithState(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                                           const std::optional<LMOutputState>& state, bool lastTokenOnly) {
  const Array ids = asBatch(input.tokens);
  if (!state || !state->get(mtp::emitFlagKey).value_or(false)) {
    Array h = model->forward(ids, &caches, true);
    if (lastTokenOnly) {
      // The same choice as in projectLogits, so the positions are cut for the matrix that will
      // multiply them.
      const tn::Module& head = lmHead ? static_cast<const tn::Module&>(*lmHead) : *model->embedTokens;
      h = quantizedVocabularyProjectionInput(h, head);
    }
    return LMOutput(projectLogits(h));
  }
  // Drafter mode: the core runs without its final norm (so never on the compiled one-token
  // step, which cannot keep checkpoints) and the norm is applied here.
  const std::optional<int64_t> checkpoint = state->get(mtp::cacheCheckpointIndexKey);
  // lastTokenOnly has no effect in this mode: hidden states and logits cover all positions of the
  // input.
  Array h = (*model->norm)(model->forward(ids, &caches, false, checkpoint));
  // The incoming state is const, so a copy is extended, and entries other than the published ones
  // are carried along.
  LMOutputState result = *state;
  // Runs after the forward call, so the published keys, values and offsets already include this
  // input.
  qwen35PublishDrafterState(result, h, &caches, model->faIdx);
  return LMOutput(projectLogits(h), std::move(result));
}

namespace {
// Answers null for no list, no index or an index outside the list, so the two callers need a
// single test.
const KVCache* qwen35SharedLayerCache(const std::vector<KVCachePtr>* cache, std::optional<int64_t> index) {
  if (!cache || !index || *index < 0 || *index >= int64_t(cache->size())) return nullptr;
  return (*cache)[size_t(*index)].get();
}
} // namespace

MTPSharedKV qwen35SharedKVState(const std::vector<KVCachePtr>* cache, std::optional<int64_t> fullAttentionIndex) {
  const KVCache* layer = qwen35SharedLayerCache(cache, fullAttentionIndex);
  if (!layer) return {};
  std::vector<Array> arrays = layer->state();
  // Only a state of exactly two arrays, keys and values, can be shared. A cache that reports
  // anything else gives an empty result.
  if (arrays.size() != 2) return {};
  return MTPSharedKV{{"full_attention", {arrays[0], arrays[1]}}};
}

// Tells a missing layer (nullopt) from one at offset 0.
std::optional<std::map<std::string, int64_t>> qwen35SharedKVOffsets(const std::vector<KVCachePtr>* cache,
                                                                   std::optional<int64_t> fullAttentionIndex) {
  const KVCache* layer = qwen35SharedLayerCache(cache, fullAttentionIndex);
  if (!layer) return std::nullopt;
  return std::map<std::string, int64_t>{{"full_attention", layer->offset()}};
}

void qwen35PublishDrafterState(LMOutputState& state, const Array& hidden, const std::vector<KVCachePtr>* cache,
                               std::optional<int64_t> fullAttentionIndex) {
  state.set(mtp::lastHiddenStatesKey, hidden);
  state.set(mtp::sharedKVStatesKey, qwen35SharedKVState(cache, fullAttentionIndex));
  state.set(mtp::sharedKVOffsetsKey, qwen35SharedKVOffsets(cache, fullAttentionIndex));
  std::map<std::string, int64_t> sources;
  // With no attention layer in the model the map is published empty, so the key is still set.
  if (fullAttentionIndex) sources["full_attention"] = *fullAttentionIndex;
  state.set(mtp::sharedKVSourceIndicesKey, std::move(sources));
}

// Merges the input projections of the recurrent layers, then drops the traces. The order matters:
// traces recorded before the merge were made with the separate projections. Call it again after
// weights or layers are replaced.
void Qwen35TextModel::prepareInference() {
  for (const auto& layer : model->layers)
    if (layer->linearAttn) layer->linearAttn->prepareFusedInputProjection();
  invalidateCompiledTraces(*this);
}

// One cache per layer in layer order, which forward relies on when it picks a cache by layer
// index. Recurrent layers get a MambaCache and attention layers one that follows the parameters.
std::vector<KVCachePtr> Qwen35TextModel::newCache(const GenerateParameters& parameters) const {
  std::vector<KVCachePtr> caches;
  for (const auto& layer : model->layers) {
    if (layer->isLinear) caches.push_back(std::make_shared<MambaCache>());
    else caches.push_back(makeAttentionKVCache(parameters.kvCacheParameters()));
  }
  return caches;
}

std::vector<std::string> Qwen35TextModel::excludedCheckpointNamespaces() const {
  return Qwen35CheckpointPolicy::excludedTargetNamespaces();
}

ModelCheckpoint Qwen35TextModel::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  ModelCheckpoint prepared =
      Qwen35CheckpointPolicy::prepareTarget(checkpoint, Qwen35CheckpointPolicy::TargetLayout::text);
  // sanitize comes first, because the norm test reads the kernel layout it leaves behind. The
  // original checkpoint is not moved above, since its metadata is still needed here.
  prepared.weights = qwen35PublishedNorms(sanitize(std::move(prepared.weights)), checkpoint);
  return prepared;
}

// Tells whether the kernels alone settle the layout question. A kernel of shape [C, 4, 1] or [C,
// 1, 4] does; one with a single tap is [C, 1, 1] in both layouts and says nothing, as do weights
// with no kernel.
bool qwen35KernelsShowLayout(const tn::ArrayMap& weights) {
  for (const auto& [key, value] : weights)
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 && (value.shape(1) != 1 || value.shape(2) != 1))
      return true;
  return false;
}

// Adds 1 to norm weights that are stored as offsets from one, so a stored 0.02 becomes 1.02.
// Running it twice would add 2, so callers must make sure it happens once.
tn::ArrayMap qwen35ShiftOffsetNorms(tn::ArrayMap weights) {
  static const char* normSuffixes[] = {".input_layernorm.weight", ".post_attention_layernorm.weight",
                                       "model.norm.weight", ".q_norm.weight", ".k_norm.weight"};
  for (auto& [key, value] : weights) {
    if (value.ndim() != 1) continue;
    // Matching is by ending, so a prefix in front of the name does no harm. The delta net's own
    // norm, linear_attn.norm.weight, matches none of these and stays as stored.
    for (const char* suffix : normSuffixes)
      if (key.ends_with(suffix)) {
        // In float32, as the published norm adds it: rounded to a 16-bit weight's precision the
        // sum would lose most of a small offset.
        value = tensor::add(tensor::asType(value, tensor::float32), Array(1.0f));
        break;
      }
  }
  return weights;
}

tn::ArrayMap qwen35SanitizeTextWeights(tn::ArrayMap weights) {
  // Decided on the incoming weights, before names are changed or the kernels turned. A kernel that
  // does not end in an axis of 1 marks the whole set as unconverted.
  bool unconverted = false;
  for (const auto& [key, value] : weights)
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() >= 1 && value.shape().back() != 1)
      unconverted = true;
  weights = Qwen35CheckpointPolicy::targetWeights(std::move(weights));
  // Swaps the last two axes: [C, 1, 4] becomes [C, 4, 1], the layout that conv1d and decodeConv
  // use. A kernel already ending in 1 is left as it is.
  for (auto& [key, value] : weights)
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 && value.shape().back() != 1)
      value = tensor::transpose(value, {0, 2, 1});
  // The norms are shifted only when the kernels showed the unconverted layout; the one-tap case is
  // left to qwen35PublishedNorms.
  return unconverted ? qwen35ShiftOffsetNorms(std::move(weights)) : weights;
}

bool qwen35ConvertedFile(const ModelCheckpoint& checkpoint) {
  auto format = checkpoint.metadata().find("format");
  // A file without a format entry counts as not converted.
  if (format == checkpoint.metadata().end()) return false;
  std::string lowered = format->second;
  // The comparison ignores case, so "MLX" matches too. The unsigned char parameter matters, as
  // tolower is undefined for negative values.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return lowered == "mlx";
}

// Settles the norms where the kernels could not. With a kernel of 4, qwen35SanitizeTextWeights has
// already decided, and shifting here would count twice, so the weights pass unchanged. With a
// kernel of 1 the file's format entry decides instead.
tn::ArrayMap qwen35PublishedNorms(tn::ArrayMap sanitized, const ModelCheckpoint& source) {
  if (qwen35KernelsShowLayout(sanitized) || qwen35ConvertedFile(source)) return sanitized;
  return qwen35ShiftOffsetNorms(std::move(sanitized));
}

tn::ArrayMap Qwen35TextModel::sanitize(tn::ArrayMap weights) const { return sanitizeUnder(std::move(weights), "", kind()); }

// Shared by the bare model and the wrapper, which differ in the prefix of their weight names:
// empty here, "language_model." there. lmHead is handed over so that it can be built for the
// weights at hand.
tn::ArrayMap Qwen35TextModel::sanitizeUnder(tn::ArrayMap weights, const std::string& prefix,
                                            const std::string& model) const {
  return sanitizeNestedOutputHead(qwen35SanitizeTextWeights(std::move(weights)), prefix,
                                  configuration.tieWordEmbeddings, lmHead, configuration.hiddenSize,
                                  configuration.vocabularySize, model, true, "model.embed_tokens.");
}

// ---- Wrapper ---------------------------------------------------------------------------------

Qwen35Configuration Qwen35Configuration::decode(const json& j) {
  dc::requireObject(j);
  Qwen35Configuration c;
  c.modelType = dc::readString(j, "model_type");
  const json* text = dc::find(j, "text_config");
  // A missing or null "text_config" means the text settings stand at the top level, so the whole
  // object is decoded. The wrapper's type decides the expert defaults.
  c.textConfig = Qwen35TextConfiguration::decode(text && !text->is_null() ? *text : j, c.modelType == "qwen3_5_moe");
  // A nested record's head is tied as the top level says, as the published model reads it.
  if (text && !text->is_null() && dc::find(j, "tie_word_embeddings"))
    c.textConfig.tieWordEmbeddings = dc::readBool(j, "tie_word_embeddings", false);
  // Without a nested record, or without the key at the top level, the value decoded with the text
  // settings stands.
  return c;
}

json Qwen35Configuration::encode() const { return json{{"model_type", modelType}, {"text_config", textConfig.encode()}}; }

Qwen35Model::Qwen35Model(const Qwen35Configuration& c) {
  // The text model validates the configuration and throws from here, before the sizes are copied
  // below.
  languageModel = std::make_shared<Qwen35TextModel>(c.textConfig);
  vocabularySize = languageModel->vocabularySize;
  kvHeadCounts = languageModel->kvHeadCounts;
  registerModule("language_model", languageModel);
}

// Gives bare weights the wrapper's names by passing them through a checkpoint with empty
// companions, of which only the weights are kept.
tn::ArrayMap Qwen35Model::wrappedNames(tn::ArrayMap weights) const {
  return Qwen35CheckpointPolicy::prepareTarget(ModelCheckpoint(std::move(weights), {}, {}),
                                               Qwen35CheckpointPolicy::TargetLayout::wrappedText)
      .weights;
}

ModelCheckpoint Qwen35Model::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  ModelCheckpoint prepared =
      Qwen35CheckpointPolicy::prepareTarget(checkpoint, Qwen35CheckpointPolicy::TargetLayout::wrappedText);
  // sanitize applies wrappedNames to weights prepared just above, so the naming step has to leave
  // names that are already wrapped as they are.
  prepared.weights = qwen35PublishedNorms(sanitize(std::move(prepared.weights)), checkpoint);
  return prepared;
}

tn::ArrayMap Qwen35Model::sanitize(tn::ArrayMap weights) const {
  return languageModel->sanitizeUnder(wrappedNames(std::move(weights)), "language_model.", kind());
}

std::optional<ToolCallFormat> Qwen35TextModel::toolCallFormat() const { return ToolCallFormat::qwen35; }
std::optional<ReasoningConfig> Qwen35TextModel::reasoningConfig() const { return QwenReasoningProtocol::qwen35(); }

} // namespace pellucor
