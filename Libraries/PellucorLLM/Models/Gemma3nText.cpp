/*
 * Runs the Gemma 3n text decoder from token ids or ready embeddings to softcapped logits, and
 * reads, writes and checks its configuration and adapts its checkpoints. The hidden state travels
 * as a stack [streams, B, L, hidden]: a decoder layer predicts the streams from one another, runs
 * attention and feed-forward on the active one, and feeds the change back into the whole stack.
 * The last layers own no keys or values; they reuse the record that an earlier layer of the same
 * kind returned in the same pass, so layers must run in order. Caches, masks and checkpoint
 * filtering all follow that split between owning and sharing layers. Validation has to come before
 * construction, because the constructors index per-layer lists without checking them.
 */
#include "PellucorLLM/Models/Gemma3nText.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/LogitSoftcap.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Gemma3Text.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

namespace {

// Cache and mask selection compare layer kinds with these two spellings, so other names for a kind
// must be mapped to them first, as attentionLayerTypes does for "global_attention".
constexpr const char* slidingKind = "sliding_attention";
constexpr const char* fullKind = "full_attention";

/// Root mean square over the last axis, kept.
Array rootMeanSquare(const Array& x) { return tensor::sqrt(tensor::mean(tensor::square(x), -1, true)); }

/// Streams 1… of `streams` rescaled to the root-mean-square magnitude `target` of stream 0. A
/// stream's mean square counts as at least 1e-5, as in the published model, so a near-silent
/// stream is raised only so far.
Array matchMagnitudes(const Array& streams, const Array& target) {
  // `streams` is [N, ..., hidden] and `target` lacks the stream axis and has a last axis of 1, so
  // it broadcasts over the other streams. With a target of 2, a stream of RMS 0.5 is multiplied by
  // 4.
  const int64_t n = streams.shape(0);
  if (n < 2) return streams;
  Array rest = tensor::slice(streams, 0, 1, n);
  Array meanSquare = tensor::mean(tensor::square(rest), -1, true);
  // The floor makes the smallest divisor about 0.00316, so an all-zero stream stays zero instead
  // of becoming NaN.
  Array magnitude = tensor::sqrt(tensor::maximum(meanSquare, Array(1e-5f, meanSquare.dtype())));
  rest = tensor::divide(tensor::multiply(rest, target), magnitude);
  // Stream 0 is put back untouched and in first place, since callers address the streams by index.
  return tensor::concatenate({tensor::slice(streams, 0, 0, 1), rest}, 0);
}

// Picks one stream and drops the stream axis: [N, B, L, hidden] becomes [B, L, hidden].
Array stream(const Array& streams, int64_t i) { return tensor::squeeze(tensor::slice(streams, 0, i, i + 1), 0); }

} // namespace

// ---- Configuration ---------------------------------------------------------------------------

std::vector<std::string> Gemma3nTextConfiguration::attentionLayerTypes() const {
  // A null list is the published configuration's pattern: every fifth layer full, the rest sliding.
  std::vector<std::string> kinds = layerTypes ? *layerTypes : std::vector<std::string>{};
  // With 35 layers this makes layers 4, 9, 14, 19, 24, 29 and 34 full.
  if (!layerTypes)
    for (int64_t i = 0; i < numHiddenLayers; ++i) kinds.push_back((i + 1) % 5 == 0 ? fullKind : slidingKind);
  // The renaming works on a copy, so encode still writes the list with the spelling that was read.
  for (auto& kind : kinds)
    if (kind == "global_attention") kind = fullKind;
  return kinds;
}

float Gemma3nTextConfiguration::activationSparsity(int64_t layer) const {
  // The list is indexed directly; validateModelConfiguration makes sure that it has an entry for
  // each layer.
  if (activationSparsityPattern) return (*activationSparsityPattern)[size_t(layer)];
  // Without a list, layers 0 to 9 get 0.95, but only in a stack of more than ten layers; a
  // ten-layer stack is dense throughout.
  return numHiddenLayers > 10 && layer < 10 ? 0.95f : 0.0f;
}

// Settings come either from "text_config" or from the top level, never from a mix: once the nested
// object exists, a key missing there takes its default even if the top level has it. Ranges are
// not checked here but in validateModelConfiguration.
Gemma3nTextConfiguration Gemma3nTextConfiguration::decode(const json& top) {
  decoderconfig::requireObject(top);
  const json* nested = decoderconfig::find(top, "text_config");
  if (nested && !nested->is_object()) throw DecodingError("text_config", "expected an object");
  const json& j = nested ? *nested : top;
  ConfigurationReader r(j, "Gemma3nTextConfiguration");
  Gemma3nTextConfiguration c;
  // Absent keys take the published text configuration's defaults (the E4B shape): 35 layers with
  // every fifth one full, the last 15 sharing keys and values, the top ten sparse. Null lists of
  // kinds and sparsities are filled in the same way.
  c.modelType = decoderconfig::readString(j, "model_type", "gemma3n_text");
  c.hiddenSize = r.integer("hidden_size", 2048);
  c.numHiddenLayers = r.integer("num_hidden_layers", 35);
  const json* intermediate = decoderconfig::find(j, "intermediate_size");
  // A single number stands for all layers, a list gives one width per layer; validation checks the
  // list's length once the layer count is known.
  c.intermediateSize = intermediate ? IntOrIntArray::decode(*intermediate, "intermediate_size") : IntOrIntArray(16384);
  c.numAttentionHeads = r.integer("num_attention_heads", 8);
  c.headDim = r.integer("head_dim", 256);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.vocabSize = r.integer("vocab_size", 262400);
  c.numKeyValueHeads = r.integer("num_key_value_heads", 2);
  c.numKvSharedLayers = r.integer("num_kv_shared_layers", 15);
  c.queryPreAttnScalar = decoderconfig::find(j, "query_pre_attn_scalar")
                             ? std::optional<float>(r.number("query_pre_attn_scalar"))
                             : std::nullopt;
  c.vocabSizePerLayerInput = r.integer("vocab_size_per_layer_input", 262144);
  c.slidingWindow = r.integer("sliding_window", 512);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 32768);
  // These must be set before the next call, which leaves in place the value of a base that the
  // file does not give.
  c.ropeTheta = 1000000.0f, c.ropeLocalBaseFreq = 10000.0f;
  readGemma3RotaryBases(j, "Gemma3nTextConfiguration", c.ropeTheta, c.ropeLocalBaseFreq);
  c.finalLogitSoftcapping = r.number("final_logit_softcapping", 30.0f);
  c.layerTypes = decoderconfig::readStrings(j, "layer_types");
  c.activationSparsityPattern = decoderconfig::optionalFloats(j, "activation_sparsity_pattern");
  c.hiddenSizePerLayerInput = r.integer("hidden_size_per_layer_input", 256);
  c.altupNumInputs = r.integer("altup_num_inputs", 4);
  c.altupCoefClip = r.number("altup_coef_clip", 120.0f);
  c.altupCorrectScale = r.boolean("altup_correct_scale", true);
  c.altupActiveIdx = r.integer("altup_active_idx", 0);
  c.laurelRank = r.integer("laurel_rank", 64);
  c.ropeScaling = r.scalingMap("rope_scaling");
  // An explicit "rope_scaling" wins; "rope_parameters" is consulted only when that gave nothing.
  if (!c.ropeScaling) c.ropeScaling = gemma3ScalingFromRopeParameters(j);
  c.slidingWindowPattern = r.optionalInteger("sliding_window_pattern");
  return c;
}

// Writes flat keys, without a "text_config" level. The rotary bases and scaling go out as
// resolved, so a file that gave them through "rope_parameters" comes back with "rope_theta",
// "rope_local_base_freq" and "rope_scaling" instead. Optional settings are written only when set,
// which keeps an absent list of kinds or sparsities absent on the next read.
json Gemma3nTextConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["intermediate_size"] = intermediateSize.encode();
  j["num_attention_heads"] = numAttentionHeads;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabSize;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["num_kv_shared_layers"] = numKvSharedLayers;
  if (queryPreAttnScalar) j["query_pre_attn_scalar"] = *queryPreAttnScalar;
  j["vocab_size_per_layer_input"] = vocabSizePerLayerInput;
  j["sliding_window"] = slidingWindow;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_local_base_freq"] = ropeLocalBaseFreq;
  j["rope_theta"] = ropeTheta;
  j["final_logit_softcapping"] = finalLogitSoftcapping;
  if (layerTypes) j["layer_types"] = *layerTypes;
  if (activationSparsityPattern) j["activation_sparsity_pattern"] = *activationSparsityPattern;
  j["hidden_size_per_layer_input"] = hiddenSizePerLayerInput;
  j["altup_num_inputs"] = altupNumInputs;
  if (altupCoefClip) j["altup_coef_clip"] = *altupCoefClip;
  j["altup_correct_scale"] = altupCorrectScale;
  j["altup_active_idx"] = altupActiveIdx;
  j["laurel_rank"] = laurelRank;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (slidingWindowPattern) j["sliding_window_pattern"] = *slidingWindowPattern;
  return j;
}

// Checks what the constructors and the forward pass rely on, in an order that matters: the lower
// bounds come first because later checks divide by these values and use them as list lengths.
void Gemma3nTextConfiguration::validateModelConfiguration() const {
  // The reader gets an empty object because the values are already decoded; here it serves to test
  // them and to report refusals.
  ConfigurationReader r(json::object(), "Gemma3nTextConfiguration");
  const int64_t n = numHiddenLayers;
  r.requireLayerCount("num_hidden_layers", n);
  for (auto [key, value] : std::initializer_list<std::pair<const char*, int64_t>>{
           {"hidden_size", hiddenSize}, {"num_attention_heads", numAttentionHeads}, {"head_dim", headDim},
           {"vocab_size", vocabSize}, {"num_key_value_heads", numKeyValueHeads},
           {"vocab_size_per_layer_input", vocabSizePerLayerInput}, {"hidden_size_per_layer_input", hiddenSizePerLayerInput},
           {"altup_num_inputs", altupNumInputs}, {"laurel_rank", laurelRank}})
    r.requireAtLeast(key, value, 1);
  // Rotary encoding turns features in pairs, hence the even width. The upper limit is there
  // because the attention constructor casts the width to int.
  if (headDim % 2 != 0 || headDim > INT32_MAX)
    r.refuse("head_dim", "rotary positions need an even head width, got " + std::to_string(headDim));
  // Each key/value head serves a whole group of query heads: 8 query heads with 2 key/value heads
  // make groups of 4. The bound of 1 above keeps this remainder from dividing by zero.
  if (numAttentionHeads % numKeyValueHeads != 0)
    r.refuse("num_key_value_heads", std::to_string(numKeyValueHeads) + " does not divide num_attention_heads " +
                                        std::to_string(numAttentionHeads));
  r.requireProduct("num_attention_heads", {numAttentionHeads, headDim});
  r.requireProduct("vocab_size", {vocabSize, hiddenSize});
  // The per-layer table has one row per token and a block of hidden_size_per_layer_input columns
  // for each layer, so its size grows with three factors; the next check covers the projection
  // from the hidden state to the same columns.
  r.requireProduct("vocab_size_per_layer_input", {vocabSizePerLayerInput, n, hiddenSizePerLayerInput});
  r.requireProduct("hidden_size_per_layer_input", {hiddenSize, n, hiddenSizePerLayerInput});
  r.requireProduct("altup_num_inputs", {altupNumInputs, altupNumInputs, hiddenSize});
  if (altupActiveIdx < 0 || altupActiveIdx >= altupNumInputs)
    r.refuse("altup_active_idx", "must name one of the " + std::to_string(altupNumInputs) + " streams, got " +
                                     std::to_string(altupActiveIdx));
  const auto& sizes = intermediateSize.values;
  // One entry or at least one per layer: for 35 layers, 1, 35 and 40 entries pass, while 2 are
  // refused. Surplus entries are still checked below although no layer reads them.
  if (sizes.empty() || (sizes.size() != 1 && int64_t(sizes.size()) < n))
    r.refuse("intermediate_size", "needs one entry or one per layer, got " + std::to_string(sizes.size()));
  for (int64_t size : sizes) {
    r.requireAtLeast("intermediate_size", size, 1);
    r.requireProduct("intermediate_size", {size, hiddenSize});
  }
  if (activationSparsityPattern) {
    if (int64_t(activationSparsityPattern->size()) < n)
      r.refuse("activation_sparsity_pattern", "needs one entry per layer, got " +
                                                  std::to_string(activationSparsityPattern->size()));
    // A level of 1 or more would put the cutoff at infinity and silence the layer.
    for (float p : *activationSparsityPattern)
      if (!(p < 1.0f)) r.refuse("activation_sparsity_pattern", "levels must be below 1");
  }
  // Uses the filled-in and renamed kinds, the same list the language model builds its layers,
  // masks and caches from.
  const auto kinds = attentionLayerTypes();
  gemma::requireLayerKinds(r, kinds, n);
  r.requireAtLeast("num_kv_shared_layers", numKvSharedLayers, 0);
  // Index of the first sharing layer, which is also the number of owning layers: 35 layers with 15
  // sharing give 20, so layers 0 to 19 own keys and values.
  const int64_t first = n - numKvSharedLayers;
  // At least one layer owns keys and values, also in a stack without layers.
  if (first < 1)
    r.refuse("num_kv_shared_layers", std::to_string(numKvSharedLayers) + " leaves no layer of the " +
                                         std::to_string(n) + " to own keys and values");
  // A sharing layer can only borrow from an owner of its own kind, as the kinds differ in rotary
  // base and mask. For example, kinds sliding, sliding, full with one sharing layer are refused,
  // because no owner is full.
  for (int64_t i = std::max<int64_t>(first, 0); i < n; ++i) {
    bool owned = false;
    for (int64_t k = 0; k < first; ++k) owned = owned || kinds[size_t(k)] == kinds[size_t(i)];
    if (!owned)
      r.refuse("layer_types", "shared layer " + std::to_string(i) + " is of kind '" + kinds[size_t(i)] +
                                  "', which no earlier layer owns");
  }
  // Zero passes this check on purpose: the forward pass takes it to mean that the logits are not
  // capped.
  if (!std::isfinite(finalLogitSoftcapping)) r.refuse("final_logit_softcapping", "must be a finite number");
}

// ---- Attention and feed-forward ----------------------------------------------------------------

MaskMode gemma3nAdjustedAttentionMask(const MaskMode& mask, int64_t keySequenceLength) {
  if (mask.kind != MaskMode::Kind::array || mask.arrays.empty()) return mask;
  const Array& m = mask.arrays.front();
  if (m.ndim() < 1 || keySequenceLength >= m.shape(-1)) return mask;
  return MaskMode::array(tensor::slice(m, -1, 0, keySequenceLength));
}

// Passing no weight leaves out the learned scale, so this norm brings no tensor of its own to
// load.
Array RMSNoScale::operator()(const Array& x) const { return tensor::fast::rmsNorm(x, std::nullopt, eps); }

// Builds either an owning layer or a sharing one, depending on whether the index lies in the last
// numKvSharedLayers. A sharing layer gets only query and output projections; its key and value
// members stay null, which matches prepareCheckpoint dropping those tensors.
Gemma3nAttention::Gemma3nAttention(const Gemma3nTextConfiguration& config, int64_t layer)
    : isSliding(config.attentionLayerTypes()[size_t(layer)] == slidingKind), numHeads(config.numAttentionHeads),
      numKVHeads(config.numKeyValueHeads), headDim(config.headDim), layerIdx(layer),
      isKvSharedLayer(layer >= config.numHiddenLayers - config.numKvSharedLayers) {
  const int64_t hidden = config.hiddenSize;
  qProj = std::make_shared<tn::Linear>(hidden, numHeads * headDim, false);
  oProj = std::make_shared<tn::Linear>(numHeads * headDim, hidden, false);
  qNorm = std::make_shared<tn::RMSNorm>(headDim, config.rmsNormEps);
  // The queries need their own norm and projection in both cases, but keys and values arrive
  // already normed and rotated in a sharing layer.
  if (!isKvSharedLayer) {
    kProj = std::make_shared<tn::Linear>(hidden, numKVHeads * headDim, false);
    vProj = std::make_shared<tn::Linear>(hidden, numKVHeads * headDim, false);
    kNorm = std::make_shared<tn::RMSNorm>(headDim, config.rmsNormEps);
    vNorm = std::make_shared<RMSNoScale>(config.rmsNormEps);
  }
  // The sliding layers turn plainly at the local base; the full ones as their scaling map says.
  if (isSliding)
    rope = initializeRope(int(headDim), checkedRotaryBase(config.ropeLocalBaseFreq, "rope_local_base_freq"), false,
                          std::nullopt, std::nullopt);
  else
    rope = decoderconfig::scaledRotaryLayer(int(headDim), false, config.ropeTheta, config.ropeScaling,
                                            *ropeMaxPositions(config.maxPositionEmbeddings));
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
  registerModule("v_norm", vNorm);
}

// Returns the attention output together with the keys and values it used, so that the caller can
// hand them to later sharing layers. An owning layer makes the record and updates its cache; a
// sharing layer attends over the record it was given and passes it on.
std::pair<Array, Gemma3nSharedKV> Gemma3nAttention::forward(const Array& x, const MaskMode& mask, KVCache* cache,
                                                             const std::optional<Gemma3nSharedKV>& sharedKV) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // The offset has to be taken before the cache update below, which adds the new positions. A
  // sharing layer takes it from the record instead, because by the time it runs the source's cache
  // has already moved on; its queries then turn by the same positions as the source's keys.
  std::optional<RoPEOffset> offset;
  if (sharedKV && sharedKV->positionOffset) offset = sharedKV->positionOffset;
  else if (cache) offset = cache->ropeOffset();
  // The -1 resolves to the number of heads, giving [B, L, heads, headDim]. The norm works on the
  // last axis, that is per head, and precedes both the transpose to [B, heads, L, headDim] and the
  // rotation.
  Array queries = (*qNorm)(tensor::reshape((*qProj)(x), {b, l, -1, headDim}));
  queries = applyRotaryPosition(*rope, tensor::transpose(queries, {0, 2, 1, 3}), offset);

  Gemma3nSharedKV record;
  if (isKvSharedLayer) {
    // A missing record means that the source layer has not run or its record was not kept, and a
    // cache would go unused here, so both are treated as errors of the caller.
    if (!sharedKV || cache)
      throw std::logic_error("Gemma3nAttention layer " + std::to_string(layerIdx) +
                             " shares keys and values: it needs the record of its source layer and no cache");
    record = *sharedKV;
  } else {
    Array keys = (*kNorm)(tensor::reshape(tn::applyKept(x, *kProj), {b, l, -1, headDim}));
    keys = applyRotaryPosition(*rope, tensor::transpose(keys, {0, 2, 1, 3}), offset);
    // Values are normed without a learned scale and, unlike keys, are not rotated: position only
    // affects how strongly a key matches.
    Array values = tensor::transpose((*vNorm)(tensor::reshape(tn::applyKept(x, *vProj), {b, l, -1, headDim})), {0, 2, 1, 3});
    // Pairs the keys and values after the update with the offset from before it, which is what a
    // sharing layer needs for the same new positions.
    record = Gemma3nSharedKV{AttentionKVState::update(keys, values, cache), offset};
  }
  // The width is taken from the record after the update, since it then includes both cached and
  // new keys.
  const MaskMode fitted = gemma3nAdjustedAttentionMask(mask, record.attention.sequenceLength());
  Array out = record.attention.attend(queries, scale, fitted);
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1});
  return {(*oProj)(out), std::move(record)};
}

Gemma3nMLP::Gemma3nMLP(const Gemma3nTextConfiguration& config, int64_t layer)
    : intermediateSize(config.intermediateSize[size_t(layer)]),
      activationSparsity(config.activationSparsity(layer)) {
  gateProj = std::make_shared<tn::Linear>(config.hiddenSize, intermediateSize, false);
  upProj = std::make_shared<tn::Linear>(config.hiddenSize, intermediateSize, false);
  downProj = std::make_shared<tn::Linear>(intermediateSize, config.hiddenSize, false);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
  // Turns a sparsity level into a number of standard deviations, the normal quantile √2·erfinv(2p
  // − 1). For p = 0.95 that is √2·erfinv(0.9) ≈ 1.645, the point that about 5% of normally
  // distributed values exceed. At level 0 erfinv(−1) would be minus infinity, so a dense layer
  // sets no multiplier.
  if (activationSparsity > 0.0f)
    stdMultiplier = tensor::multiply(Array(std::sqrt(2.0f)), tensor::erfinv(Array(2.0f * activationSparsity - 1.0f)));
}

Array Gemma3nMLP::operator()(const Array& x) const {
  Array g = (*gateProj)(x);
  if (activationSparsity > 0.0f && stdMultiplier) {
    // Only the part of each gate activation above mean + k·sd of its position survives.
    Array mean = tensor::mean(g, -1, true);
    // The mean is taken over all features without a sample correction, so this is the population
    // deviation of one position's activations.
    Array sd = tensor::sqrt(tensor::mean(tensor::square(tensor::subtract(g, mean)), -1, true));
    Array cutoff = tensor::add(mean, tensor::multiply(sd, tensor::asType(*stdMultiplier, sd.dtype())));
    // Survivors are shifted, not just kept: with mean 1, deviation 2 and multiplier 1.645 the
    // cutoff is 4.29, so a gate value of 6 becomes 1.71 and one of 3 becomes 0.
    g = tensor::maximum(tensor::subtract(g, cutoff), Array(0.0f, g.dtype()));
  }
  return (*downProj)(tensor::multiply(tn::geluApprox(g), (*upProj)(x)));
}

// ---- AltUp and Laurel ------------------------------------------------------------------------

Gemma3nAltUp::Gemma3nAltUp(const Gemma3nTextConfiguration& config)
    : routerInputScale(1.0f / float(config.hiddenSize)), numInputs(config.altupNumInputs),
      activeIdx(config.altupActiveIdx) {
  const int64_t n = numInputs;
  registerParameter("correct_output_scale", correctOutputScale);
  correctOutputScale = tensor::zeros({config.hiddenSize});
  correctionCoefs = std::make_shared<tn::Linear>(n, n, false);
  // Maps n router outputs to a full n × n mixing matrix per position: 4 streams need 16
  // coefficients.
  predictionCoefs = std::make_shared<tn::Linear>(n, n * n, false);
  modalityRouter = std::make_shared<tn::Linear>(config.hiddenSize, n, false);
  routerNorm = std::make_shared<tn::RMSNorm>(config.hiddenSize, config.rmsNormEps);
  registerModule("correction_coefs", correctionCoefs);
  registerModule("prediction_coefs", predictionCoefs);
  registerModule("modality_router", modalityRouter);
  registerModule("router_norm", routerNorm);
}

// Derives n router values per position, from [B, L, hidden] to [B, L, n]. The normed input is
// scaled by 1/hidden before the projection, and tanh keeps the results between −1 and 1. They are
// computed in float32, as are the coefficients made from them.
Array Gemma3nAltUp::computeRouterModalities(const Array& x) const {
  Array r = tensor::multiply((*routerNorm)(x), Array(routerInputScale, routerNorm->weight.dtype()));
  return tensor::tanh(tensor::asType((*modalityRouter)(r), tensor::float32));
}

namespace {
/// The coefficient weights as stored: "altup_coef_clip" bounds them while training only, so
/// inference, as in the published model, uses them unclipped.
Array coefficients(const Array& weight) { return tensor::asType(weight, tensor::float32); }
} // namespace

// Estimates all streams before the layer's main work, by adding to each one a position-dependent
// mix of the whole stack. The router looks only at the active stream. As the mix is added to the
// input, coefficients of zero return the stack unchanged.
Array Gemma3nAltUp::predict(const Array& x) const {
  const int64_t n = numInputs, b = x.shape(1), l = x.shape(2);
  Array modalities = computeRouterModalities(stream(x, activeIdx));
  // The weights are multiplied by hand rather than by calling the layer so that the product stays
  // in float32; the transpose is needed because a linear layer stores its weight as [outputs,
  // inputs].
  Array coefs = tensor::matmul(modalities, tensor::transpose(coefficients(predictionCoefs->weight)));
  coefs = tensor::reshape(coefs, {b, l, n, n});
  // The stack is mixed in float32 and cast back to its own type only after the sum.
  Array xf = tensor::asType(x, tensor::float32);
  // Stream i gains Σ_j C[i, j] · stream j, with the coefficients of each position.
  Array mixed = tensor::matmul(coefs, tensor::transpose(xf, {1, 2, 0, 3}));
  return tensor::asType(tensor::add(xf, tensor::transpose(mixed, {2, 0, 1, 3})), x.dtype());
}

// Spreads what the layer learned on the active stream over the whole stack. The difference between
// the activated and the predicted active stream is added to each stream, weighted per position.
Array Gemma3nAltUp::correct(const Array& predictions, const Array& activated) const {
  Array modalities = computeRouterModalities(activated);
  // The added 1 makes full correction the neutral case: when the projection gives 0, a predicted 2
  // with an activated 5 becomes 2 + 1·3 = 5 in the active stream, and the other streams also move
  // by 3.
  Array k = tensor::add(tensor::matmul(modalities, tensor::transpose(coefficients(correctionCoefs->weight))),
                        Array(1.0f));
  Array innovation = tensor::subtract(activated, stream(predictions, activeIdx));
  // k [B, L, N] → [N, B, L, 1]: one coefficient per stream, row and position.
  Array perStream = tensor::expandDims(tensor::transpose(k, {2, 0, 1}), -1);
  Array out = tensor::add(predictions, tensor::multiply(perStream, tensor::expandDims(innovation, 0)));
  return tensor::asType(out, activated.dtype());
}

Array Gemma3nAltUp::scaleCorrectOutput(const Array& x) const { return tensor::multiply(x, correctOutputScale); }

Gemma3nTextLaurelBlock::Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& config) {
  linearLeft = std::make_shared<tn::Linear>(config.hiddenSize, config.laurelRank, false);
  linearRight = std::make_shared<tn::Linear>(config.laurelRank, config.hiddenSize, false);
  postLaurelNorm = std::make_shared<tn::RMSNorm>(config.hiddenSize, config.rmsNormEps);
  registerModule("linear_left", linearLeft);
  registerModule("linear_right", linearRight);
  registerModule("post_laurel_norm", postLaurelNorm);
}

// A low-rank detour with a residual: the input is squeezed to laurelRank features, widened again,
// normed and added to the input. The result therefore still contains the input itself.
Array Gemma3nTextLaurelBlock::operator()(const Array& x) const {
  return tensor::add(x, (*postLaurelNorm)((*linearRight)((*linearLeft)(x))));
}

// ---- Decoder layer ---------------------------------------------------------------------------

Gemma3nDecoderLayer::Gemma3nDecoderLayer(const Gemma3nTextConfiguration& config, int64_t layer)
    : layerIdx(layer), activeIdx(config.altupActiveIdx), correctScale(config.altupCorrectScale) {
  const int64_t h = config.hiddenSize;
  auto norm = [&] { return std::make_shared<tn::RMSNorm>(h, config.rmsNormEps); };
  selfAttn = std::make_shared<Gemma3nAttention>(config, layer);
  mlp = std::make_shared<Gemma3nMLP>(config, layer);
  inputLayerNorm = norm();
  postAttentionLayerNorm = norm();
  preFeedforwardLayerNorm = norm();
  postFeedforwardLayerNorm = norm();
  altup = std::make_shared<Gemma3nAltUp>(config);
  laurel = std::make_shared<Gemma3nTextLaurelBlock>(config);
  perLayerInputGate = std::make_shared<tn::Linear>(h, config.hiddenSizePerLayerInput, false);
  perLayerProjection = std::make_shared<tn::Linear>(config.hiddenSizePerLayerInput, h, false);
  postPerLayerInputNorm = norm();
  registerModule("self_attn", selfAttn);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
  registerModule("altup", altup);
  registerModule("laurel", laurel);
  registerModule("per_layer_input_gate", perLayerInputGate);
  registerModule("per_layer_projection", perLayerProjection);
  registerModule("post_per_layer_input_norm", postPerLayerInputNorm);
}

// Runs one layer on the stack [streams, B, L, hidden] and returns the new stack along with the
// attention record. Prediction must come first, since the correction is measured against the
// predicted active stream, and the per-layer input enters last, after the correction.
std::pair<Array, Gemma3nSharedKV> Gemma3nDecoderLayer::forward(const Array& x, const MaskMode& mask, KVCache* cache,
                                                                const Array& perLayerInput,
                                                                const std::optional<Gemma3nSharedKV>& sharedKV) const {
  Array predictions = altup->predict(x);
  Array active = stream(predictions, activeIdx);
  Array normed = (*inputLayerNorm)(active);
  // Laurel and attention run side by side on the same normed input; neither sees the other's
  // result.
  Array laurelOut = (*laurel)(normed);
  auto [attn, kv] = selfAttn->forward(normed, mask, cache, sharedKV);
  Array g = tensor::add(active, (*postAttentionLayerNorm)(attn));
  // The two branches are summed and divided by √2, which keeps the magnitude near that of one
  // branch when they are of similar size and unrelated.
  Array al = tensor::multiply(tensor::add(g, laurelOut), Array(1.0f / std::sqrt(2.0f), active.dtype()));
  Array f = (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(al)));
  Array activated = tensor::add(al, f);
  Array corrected = altup->correct(predictions, activated);

  // This copy of the active stream only drives the per-layer gate. Scaling it leaves the stack
  // itself unscaled.
  Array p = stream(corrected, activeIdx);
  if (correctScale) p = altup->scaleCorrectOutput(p);
  // `perLayerInput` is [B, L, hiddenSizePerLayerInput], the width the gate projects to, so the two
  // multiply feature by feature.
  p = tensor::multiply(tn::geluApprox((*perLayerInputGate)(p)), perLayerInput);
  p = (*postPerLayerInputNorm)((*perLayerProjection)(p));
  const int64_t n = corrected.shape(0);
  // The per-layer signal goes to streams 1 and up, never to stream 0, and reaches stream 0 only
  // through the mixing in later layers. With a single stream there is nothing to add it to and it
  // is dropped.
  if (n > 1)
    corrected = tensor::concatenate({tensor::slice(corrected, 0, 0, 1),
                                     tensor::add(tensor::slice(corrected, 0, 1, n), tensor::expandDims(p, 0))},
                                    0);
  return {corrected, std::move(kv)};
}

// ---- Language model --------------------------------------------------------------------------

Gemma3nLanguageModel::Gemma3nLanguageModel(const Gemma3nTextConfiguration& c)
    : config(c), layerKinds(c.attentionLayerTypes()), firstKvSharedLayerIdx(c.numHiddenLayers - c.numKvSharedLayers),
      perLayerProjectionScale(std::pow(float(c.hiddenSize), -0.5f)) {
  const int64_t n = c.numHiddenLayers, hpl = c.hiddenSizePerLayerInput;
  embedTokens = std::make_shared<tn::Embedding>(c.vocabSize, c.hiddenSize);
  for (int64_t i = 0; i < n; ++i) layers.push_back(std::make_shared<Gemma3nDecoderLayer>(c, i));
  embedTokensPerLayer = std::make_shared<tn::Embedding>(c.vocabSizePerLayerInput, n * hpl);
  perLayerModelProjection = std::make_shared<tn::Linear>(c.hiddenSize, n * hpl, false);
  perLayerProjectionNorm = std::make_shared<tn::RMSNorm>(hpl, c.rmsNormEps);
  // Stream 0 is the embedding itself, so only the others need projections: 4 streams make 3 pairs,
  // and pair k − 1 belongs to stream k.
  for (int64_t k = 1; k < c.altupNumInputs; ++k) {
    altupProjections.push_back(std::make_shared<tn::Linear>(c.hiddenSize, c.hiddenSize, false));
    altupUnembedProjections.push_back(std::make_shared<tn::Linear>(c.hiddenSize, c.hiddenSize, false));
  }
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("embed_tokens_per_layer", embedTokensPerLayer);
  registerModule("per_layer_model_projection", perLayerModelProjection);
  registerModule("per_layer_projection_norm", perLayerProjectionNorm);
  registerModules("altup_projections", altupProjections);
  registerModules("altup_unembed_projections", altupUnembedProjections);
  registerModule("norm", norm);

  // Finds the first owning layer of each kind, whose cache later determines the mask for that
  // kind. The index stays unset when no owning layer has the kind.
  for (int64_t i = 0; i < firstKvSharedLayerIdx; ++i) {
    if (!firstSlidingIdx && layerKinds[size_t(i)] == slidingKind) firstSlidingIdx = i;
    if (!firstFullIdx && layerKinds[size_t(i)] == fullKind) firstFullIdx = i;
  }
  // Gives each layer the index of the owner whose keys and values it uses, its own index if it is
  // an owner. A sharing layer takes the nearest owner of its kind: with the default 35 layers,
  // owners end at 19, so sliding layers from 20 on read layer 18 and full ones read layer 19.
  // Since owners come first in the stack, the same index also addresses the cache list.
  for (int64_t i = 0; i < n; ++i) {
    int64_t source = i;
    if (i >= firstKvSharedLayerIdx) {
      for (int64_t k = firstKvSharedLayerIdx - 1; k >= 0; --k)
        if (layerKinds[size_t(k)] == layerKinds[size_t(i)]) {
          source = k;
          break;
        }
      // Remembers which owners are borrowed from, so that the forward pass keeps only their
      // records.
      kvSharingSources.insert(source);
    }
    layerIdxToCacheIdx.push_back(source);
  }
}

// The factor is rounded to the embeddings' own type before multiplying: for width 2048, √2048 ≈
// 45.255 becomes 45.25 in bfloat16. Multiplying by the unrounded value would give slightly
// different activations.
Array gemma3nScaledEmbeddings(const Array& embeddings, int64_t width) {
  const Array scale = tensor::asType(Array(std::sqrt(float(width))), embeddings.dtype());
  return tensor::multiply(embeddings, scale);
}

// Looks up a separate small embedding for each layer and returns [B, L, layers,
// hiddenSizePerLayerInput].
Array Gemma3nLanguageModel::getPerLayerInputs(const Array& ids) const {
  // The per-layer table may have fewer rows than the main vocabulary (262144 against 262400 by
  // default), so ids outside it, such as 262200 or a negative one, read row 0 instead of running
  // past the table.
  Array valid = tensor::logicalAnd(tensor::greaterEqual(ids, Array(0, ids.dtype())),
                                   tensor::less(ids, Array(config.vocabSizePerLayerInput, ids.dtype())));
  Array tokens = tensor::where(valid, ids, Array(0, ids.dtype()));
  Array e = (*embedTokensPerLayer)(tokens);
  e = gemma3nScaledEmbeddings(e, config.hiddenSizePerLayerInput);
  tensor::Shape shape = ids.shape();
  shape.push_back(config.numHiddenLayers);
  shape.push_back(config.hiddenSizePerLayerInput);
  return tensor::reshape(e, shape);
}

// Projects the main embeddings to one small vector per layer and, when token-based inputs are
// given, combines both. The sum is divided by √2 to keep its magnitude close to that of one part.
Array Gemma3nLanguageModel::projectPerLayerInputs(const Array& h, const std::optional<Array>& perLayerInputs) const {
  Array q = tensor::multiply((*perLayerModelProjection)(h), Array(perLayerProjectionScale, h.dtype()));
  tensor::Shape shape = h.shape();
  shape.pop_back();
  shape.push_back(config.numHiddenLayers);
  shape.push_back(config.hiddenSizePerLayerInput);
  q = (*perLayerProjectionNorm)(tensor::reshape(q, shape));
  if (!perLayerInputs) return q;
  Array p = *perLayerInputs;
  if (p.shape() != q.shape()) {
    // Inputs prepared for more layers than this model has are cut to its first layers; when the
    // layer axis is the only difference, the addition below then fits.
    const int64_t keep = std::min<int64_t>(p.shape(-2), config.numHiddenLayers);
    p = tensor::slice(p, -2, 0, keep);
  }
  return tensor::multiply(tensor::add(q, p), Array(0.7071067811865476, h.dtype()));
}

// The whole forward pass. When both ids and embeddings are given, the embeddings enter the first
// layer, and the ids serve only for the per-layer lookup. Embeddings alone are accepted only with
// ready per-layer inputs, because those cannot be recovered without ids.
Array Gemma3nLanguageModel::operator()(const std::optional<Array>& inputs, const std::optional<Array>& inputsEmbeds,
                                       const std::optional<MaskMode>& mask, const std::vector<KVCachePtr>* cache,
                                       const std::optional<Array>& perLayerInputs) const {
  if (!inputs && !inputsEmbeds) throw std::invalid_argument("Either inputs or inputsEmbeds must be provided");
  if (!inputs && !perLayerInputs) throw std::invalid_argument("Cannot generate per layer inputs without input ids");
  // One cache is expected per owning layer, not per layer: 20 for the default 35, the number
  // newCache creates.
  const size_t sources = size_t(std::max<int64_t>(firstKvSharedLayerIdx, 0));
  cache = decoderconfig::checkedCaches(cache, sources, "Gemma3nTextModel");

  Array h;
  if (inputsEmbeds) {
    // Ready embeddings are used as they are; the caller has to apply the √hidden scale beforehand,
    // unlike looked-up rows, which get it below.
    h = *inputsEmbeds;
  } else {
    Array e = (*embedTokens)(*inputs);
    h = gemma3nScaledEmbeddings(e, config.hiddenSize);
  }
  Array perLayer = projectPerLayerInputs(h, perLayerInputs ? perLayerInputs : std::optional<Array>(getPerLayerInputs(*inputs)));

  const int64_t l = h.shape(1);
  auto kindMask = [&](const std::optional<int64_t>& first, bool sliding) -> MaskMode {
    // Without an owner of this kind there is no layer of the kind at all in a validated
    // configuration, so the missing mask is not used.
    if (!first) return MaskMode::none();
    const KVCache* c = decoderconfig::layerCache(cache, size_t(*first));
    std::optional<int64_t> window;
    // The window is put into the mask only when the cache has no size limit or there is no cache.
    // A bounded cache already limits the keys itself, so no window is passed for it.
    if (sliding && !(c && c->maxSize())) window = config.effectiveSlidingWindow();
    return makeAttentionMask(l, c, window, false);
  };
  // A mask passed by the caller replaces both kinds, so sliding layers then get no window from
  // here.
  const MaskMode fullMask = mask ? *mask : kindMask(firstFullIdx, false);
  const MaskMode slidingMask = mask ? *mask : kindMask(firstSlidingIdx, true);

  // The streams: h and its projections, each brought to h's magnitude.
  const Array target = rootMeanSquare(h);
  std::vector<Array> streams{h};
  for (const auto& projection : altupProjections) streams.push_back(tensor::asType((*projection)(h), h.dtype()));
  Array s = matchMagnitudes(tensor::stack(streams, 0), target);

  std::map<int64_t, Gemma3nSharedKV> shared;
  for (size_t i = 0; i < layers.size(); ++i) {
    const auto& attention = *layers[i]->selfAttn;
    // Cuts this layer's own vector out of [B, L, layers, width], leaving [B, L, width].
    Array input = tensor::squeeze(tensor::slice(perLayer, 2, int64_t(i), int64_t(i) + 1), 2);
    const int64_t source = layerIdxToCacheIdx[i];
    KVCache* layerCache = nullptr;
    std::optional<Gemma3nSharedKV> sharedKV;
    if (attention.isKvSharedLayer) {
      // If the record is missing the optional stays empty, and the attention layer throws rather
      // than attending over nothing.
      if (auto it = shared.find(source); it != shared.end()) sharedKV = it->second;
    } else {
      layerCache = decoderconfig::layerCache(cache, size_t(source));
    }
    auto [next, kv] = layers[i]->forward(s, attention.isSliding ? slidingMask : fullMask, layerCache, input, sharedKV);
    s = std::move(next);
    // Records of owners that no later layer borrows from are released at the end of the iteration
    // instead of living until the end of the pass.
    if (!attention.isKvSharedLayer && kvSharingSources.count(int64_t(i))) shared[int64_t(i)] = std::move(kv);
  }

  // Merge: the extra streams are projected back, matched to stream 0's magnitude and averaged.
  const Array finalTarget = rootMeanSquare(stream(s, 0));
  std::vector<Array> merged{stream(s, 0)};
  for (size_t k = 0; k < altupUnembedProjections.size(); ++k)
    merged.push_back(tensor::asType((*altupUnembedProjections[k])(stream(s, int64_t(k) + 1)), h.dtype()));
  Array out = tensor::mean(matchMagnitudes(tensor::stack(merged, 0), finalTarget), 0, false);
  // The output head reuses the embedding table, which is why no separate head is built or loaded.
  Array logits = embedTokens->asLinear((*norm)(out));
  // A cap of zero would divide by zero; like the rest of the family, it leaves the logits uncapped.
  if (config.finalLogitSoftcapping == 0.0f) return logits;
  return gemma4LogitSoftcap(logits, config.finalLogitSoftcapping);
}

// Creates caches for the owning layers only, in layer order, so that position i in the list
// belongs to layer i. Full layers get the general attention cache and sliding ones a cache bound
// to the window.
std::vector<KVCachePtr> Gemma3nLanguageModel::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  for (int64_t i = 0; i < firstKvSharedLayerIdx; ++i) {
    const std::string& kind = layerKinds[size_t(i)];
    if (kind == fullKind) caches.push_back(makeAttentionKVCache(cacheParameters));
    else if (kind == slidingKind)
      caches.push_back(makeSlidingWindowKVCache(cacheParameters, config.effectiveSlidingWindow()));
    else throw ModelFactoryError::invalidConfiguration("Unknown layer type: " + kind + " for layer " + std::to_string(i));
  }
  return caches;
}

// ---- Text model ------------------------------------------------------------------------------

Gemma3nTextModel::Gemma3nTextModel(Gemma3nTextConfiguration c)
    : config(std::move(c)), modelType(config.modelType),
      kvHeadCounts(size_t(std::max<int64_t>(config.numHiddenLayers, 0)), config.numKeyValueHeads) {
  // The initialisers above run before this check, which is why the size of kvHeadCounts is clamped
  // at 0: a negative layer count would otherwise turn into a huge size. The model itself is built
  // only after the check has passed.
  config.validateModelConfiguration();
  languageModel = std::make_shared<Gemma3nLanguageModel>(config);
  registerModule("language_model", languageModel);
}

Array Gemma3nTextModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return (*languageModel)(ids, std::nullopt, std::nullopt, cache);
}

LMOutput Gemma3nTextModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A flat token list is treated as a batch of one, since the model reads the length from axis 1.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  // An empty cache list is passed on as null, which runs the model without caching instead of
  // failing the count check.
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

std::vector<KVCachePtr> Gemma3nTextModel::newCache(const GenerateParameters& parameters) const {
  return languageModel->newCache(parameters);
}

// Runs no prefill: the whole prompt is handed back for the generation loop to evaluate, and the
// caches and chunking parameters are left alone. An empty prompt gives a warning and an empty
// token array rather than an error.
PrepareResult Gemma3nTextModel::prepare(const LMInput& input, std::vector<KVCachePtr>&, const std::optional<LMOutputState>&,
                                        const PrefillParameters&) {
  if (input.text.tokens.ndim() >= 1 && input.text.tokens.shape(0) >= 1) return PrepareResult{input.text, std::nullopt};
  std::cout << "Warning: Preparing with empty prompt tokens." << std::endl;
  return PrepareResult{LMInput::Text{Array(std::vector<int32_t>{}, {0}), std::nullopt}, std::nullopt};
}

// Brings names from several checkpoint layouts to this module tree and drops tensors that have no
// module here. Names already under "language_model." keep their name, so a second run leaves them
// in place.
ModelCheckpoint Gemma3nTextModel::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  static const std::string published = "model.language_model", own = "language_model";
  const int64_t first = languageModel->firstKvSharedLayerIdx;
  const int64_t layerCount = config.numHiddenLayers;
  // A text-only checkpoint as transformers saves it (Gemma3nForCausalLM, "gemma3n_text") keeps the
  // language model under "model." and has neither scope of a multimodal one.
  const bool textOnly = std::none_of(checkpoint.weights.begin(), checkpoint.weights.end(), [&](const auto& entry) {
    const std::string& name = entry.first;
    return name == published || name.starts_with(published + ".") || name == own || name.starts_with(own + ".");
  });
  // "model.language_model.norm.weight" becomes "language_model.norm.weight". In a text-only file
  // "model.norm.weight" gets the same name; cutting 5 characters leaves the dot in place. That
  // second rule must not apply to a multimodal file, where it would move tensors of other towers
  // under "model." into the language model.
  ModelCheckpoint prepared = checkpoint.mapNames([&](const std::string& name) -> std::optional<std::string> {
    std::string key = name;
    if (key == published) key = own;
    else if (key.compare(0, published.size() + 1, published + ".") == 0) key = own + key.substr(published.size());
    else if (textOnly && key.starts_with("model.")) key = own + key.substr(5);
    // Tensors of the other towers of a multimodal checkpoint belong to no module here.
    if (key != own && key.compare(0, own.size() + 1, own + ".") != 0) return std::nullopt;
    // Checkpoints may store key and value tensors for sharing layers too, but those layers have no
    // such modules. By default this removes them for layers 20 to 34.
    for (int64_t i = std::max<int64_t>(first, 0); i < layerCount; ++i)
      for (const char* part : {"k_proj", "v_proj", "k_norm", "v_norm"}) {
        const std::string prefix = "language_model.layers." + std::to_string(i) + ".self_attn." + part;
        // Requiring the whole name or a following dot keeps a longer name that merely starts with
        // the same letters from being dropped.
        if (key == prefix || key.compare(0, prefix.size() + 1, prefix + ".") == 0) return std::nullopt;
      }
    return key;
  });
  for (const char* name : {"language_model.model.embed_tokens.weight", "language_model.model.embed_tokens.scales",
                           "language_model.model.embed_tokens.biases", "language_model.lm_head.weight",
                           "language_model.lm_head.scales", "language_model.lm_head.biases"}) {
    auto it = prepared.weights.find(name);
    if (it != prepared.weights.end() && it->second.ndim() >= 1 && it->second.shape(0) > config.vocabSize)
      it->second = tensor::slice(it->second, 0, 0, config.vocabSize);
  }
  // The output head is the embedding table: a stored head has no module to go to.
  std::erase_if(prepared.weights, [](const auto& entry) { return entry.first.starts_with("language_model.lm_head."); });
  return prepared;
}

tn::ArrayMap Gemma3nTextModel::sanitize(tn::ArrayMap weights) const {
  // Gives callers that hold only a weight map the same renaming and filtering as a full
  // checkpoint.
  return prepareCheckpoint(ModelCheckpoint(std::move(weights), {}, {})).weights;
}

} // namespace pellucor
