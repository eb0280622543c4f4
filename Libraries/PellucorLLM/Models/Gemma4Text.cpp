/*
 * Decodes, checks and writes back the decoder's JSON configuration, builds the decoder from it,
 * runs it, and renames checkpoint tensors to fit the built modules. A pass goes from token ids or
 * ready embeddings through optional per-layer inputs and one attention mask per layer kind, then
 * through the layers in order to a final norm and the output head. Two layer kinds, sliding and
 * full attention, differ in head width, rotary settings, masks and caches. Trailing layers may own
 * no keys and values: each attention call returns its key/value state and rotary offset, and the
 * backbone hands those of an earlier layer to the layers that share them. Validation has to come
 * before the layers are built, because constructors and mask code index and divide by configured
 * values without checking them again.
 */
#include "PellucorLLM/Models/Gemma4Text.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/Gemma4Masks.h"
#include "PellucorCommon/Models/LogitSoftcap.h"
#include "PellucorCommon/Utilities/StringReplace.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

namespace {

// Both strings serve twice: as entries of "layer_types" and as keys of "rope_parameters". The
// masks in run are also stored under them, so the spelling must stay that of the JSON.
constexpr const char* slidingKind = "sliding_attention";
constexpr const char* fullKind = "full_attention";

/// A rotary setting as a float: numbers, and strings that are a whole finite number.
std::optional<float> ropeFloat(const RoPEScalingConfig& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  const StringOrNumber& value = it->second;
  switch (value.kind()) {
  case StringOrNumber::Kind::int_:
  case StringOrNumber::Kind::float_:
    return value.asFloat();
  case StringOrNumber::Kind::string: {
    const auto& text = std::get<std::string>(value.value());
    // strtof skips leading white space, and for an empty text its end pointer equals the end of
    // the text, so both would pass the check below. They are turned away here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    const float parsed = std::strtof(text.c_str(), &end);
    // The end pointer rejects trailing text such as "1e4x". The finite test rejects "inf", "nan"
    // and numbers too large for a float, such as "1e99", which strtof returns as infinity.
    if (end != text.c_str() + text.size() || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
  }
  default:
    return std::nullopt;
  }
}

/// transformers 5 saves the full layers' head width and key/value heads as overrides by layer
/// ("per_layer_config": {"5": {"head_dim": 512, "num_key_value_heads": 2}, …}) in place of
/// "global_head_dim" and "num_global_key_value_heads", and then reads nothing else for them. The
/// overrides are read back into those two values; overrides the decoder cannot build (of another
/// setting, of a sliding layer, full layers that differ) are refused rather than ignored.
void readPerLayerOverrides(const json& j, const ConfigurationReader& r, Gemma4TextConfiguration& c) {
  const json* overrides = decoderconfig::find(j, "per_layer_config");
  if (!overrides) return;
  if (!overrides->is_object()) throw DecodingError("per_layer_config", "expected an object");
  const size_t n = c.layerTypes.size();
  // Layers without an override keep an empty object, so the loop below finds nothing to check for
  // them and they fall back to the base values.
  std::vector<json> byLayer(n, json::object());
  for (const auto& [key, entry] : overrides->items()) {
    // The limit of nine digits keeps std::stoul from overflowing, and the digit test keeps out
    // signs and spaces that it would accept. The calls below rely on refuse not returning, since
    // the index is used right after.
    const bool digits = !key.empty() && key.size() <= 9 && std::all_of(key.begin(), key.end(), [](unsigned char ch) {
      return std::isdigit(ch);
    });
    if (!digits || std::stoul(key) >= n)
      r.refuse("per_layer_config", "names layer '" + key + "', which the " + std::to_string(n) + " layers do not have");
    if (!entry.is_object()) throw DecodingError("per_layer_config", "expected an object for layer " + key);
    byLayer[std::stoul(key)] = entry;
  }
  // What a layer gets without an override: a setting of the file, for these two the base values.
  const json base = [&] {
    json b = j;
    // The decoded values replace what the file says, so a setting that the file leaves out is
    // still compared with the default in effect.
    b["head_dim"] = c.headDim;
    b["num_key_value_heads"] = c.numKeyValueHeads;
    return b;
  }();
  std::optional<json> full; // the full layers' settings, which must agree
  for (size_t i = 0; i < n; ++i) {
    const bool isFull = c.layerTypes[i] == fullKind;
    for (const auto& [key, value] : byLayer[i].items()) {
      const bool widthOrHeads = key == "head_dim" || key == "num_key_value_heads";
      // An override that only repeats the base value is harmless and passes. With a base head_dim
      // of 256, a sliding layer that sets 256 is accepted and one that sets 512 is refused; a full
      // layer may set either.
      if ((!isFull || !widthOrHeads) && !(base.contains(key) && base[key] == value))
        r.refuse("per_layer_config", "sets '" + key + "' of layer " + std::to_string(i) +
                                         ", which this decoder cannot set layer by layer");
    }
    if (!isFull) continue;
    // A full layer that does not override one of the two settings gets the base value here, not
    // "global_head_dim" or "num_global_key_value_heads". Even an empty "per_layer_config" object
    // therefore sets the full layers' head width to head_dim.
    json settings{{"head_dim", byLayer[i].value("head_dim", base["head_dim"])},
                  {"num_key_value_heads", byLayer[i].value("num_key_value_heads", base["num_key_value_heads"])}};
    // The configuration holds a single width and a single head count for the full layers, so each
    // of them must resolve to the same pair as the one before.
    if (full && *full != settings)
      r.refuse("per_layer_config", "gives full layer " + std::to_string(i) + " other settings than the full layers before it");
    full = std::move(settings);
  }
  if (!full) return;
  const ConfigurationReader settings(*full, r.record() + ".per_layer_config");
  c.globalHeadDim = settings.integer("head_dim");
  const int64_t heads = settings.integer("num_key_value_heads");
  // Without attention_k_eq_v the attention constructor gives each layer numKeyValueHeads, so a
  // different count for the full layers could not take effect and is refused.
  if (c.attentionKeqV) c.numGlobalKeyValueHeads = heads;
  else if (heads != c.numKeyValueHeads)
    r.refuse("per_layer_config", "gives the full layers " + std::to_string(heads) +
                                     " key/value heads, which needs attention_k_eq_v");
}

/// a + RMSNorm(b) with the layer's epsilon.
Array addRMSNorm(const Array& residual, const Array& x, const Array& weight, float eps) {
  return tensor::add(residual, tensor::fast::rmsNorm(x, weight, eps));
}

} // namespace

// ---- Configuration ---------------------------------------------------------------------------

Gemma4TextConfiguration Gemma4TextConfiguration::decode(const json& j) {
  decoderconfig::requireObject(j);
  ConfigurationReader r(j, "Gemma4TextConfiguration");
  Gemma4TextConfiguration c;
  c.modelType = decoderconfig::readString(j, "model_type", c.modelType);
  // These values only replace the defaults. A key present in the JSON still wins in the reads
  // below, so a file of this type without "hidden_size" gets 3840 and one with it gets its own
  // value.
  if (isUnifiedModelType(c.modelType)) {
    c.hiddenSize = 3840;
    c.numHiddenLayers = 48;
    c.intermediateSize = 15360;
    c.numAttentionHeads = 16;
    c.numKeyValueHeads = 8;
    c.numGlobalKeyValueHeads = 1;
    c.numKvSharedLayers = 0;
    c.hiddenSizePerLayerInput = 0;
    c.slidingWindow = 1024;
    c.slidingWindowPattern = 6;
    c.attentionKeqV = true;
    c.useBidirectionalAttention = "vision";
  }
  // Without a rotary table: the published default's (sliding layers 10000, full layers 1000000 on a
  // quarter of each head, proportionally).
  c.ropeParameters = std::map<std::string, RoPEScalingConfig>{
      {fullKind,
       {{"partial_rotary_factor", StringOrNumber(0.25f)},
        {"rope_theta", StringOrNumber(1000000.0f)},
        {"rope_type", StringOrNumber(std::string("proportional"))}}},
      {slidingKind, {{"rope_theta", StringOrNumber(10000.0f)}, {"rope_type", StringOrNumber(std::string("default"))}}}};
  // Keys are read in the record's order (the first bad one is the one reported), except that the
  // rotary table comes before the layer kinds.
  c.hiddenSize = r.integer("hidden_size", c.hiddenSize);
  c.numHiddenLayers = r.integer("num_hidden_layers", c.numHiddenLayers);
  c.intermediateSize = r.integer("intermediate_size", c.intermediateSize);
  c.numAttentionHeads = r.integer("num_attention_heads", c.numAttentionHeads);
  c.numKeyValueHeads = r.integer("num_key_value_heads", c.numKeyValueHeads);
  // Assigned only when the key yields a value, so that the unified default of 1 set above survives
  // a file that leaves it out.
  if (auto heads = r.optionalInteger("num_global_key_value_heads")) c.numGlobalKeyValueHeads = heads;
  c.headDim = r.integer("head_dim", c.headDim);
  c.globalHeadDim = r.integer("global_head_dim", c.globalHeadDim);
  c.globalPartialRotaryFactor = r.number("global_partial_rotary_factor", c.globalPartialRotaryFactor);
  c.vocabSize = r.integer("vocab_size", c.vocabSize);
  c.vocabSizePerLayerInput = r.integer("vocab_size_per_layer_input", c.vocabSizePerLayerInput);
  c.numKvSharedLayers = r.integer("num_kv_shared_layers", c.numKvSharedLayers);
  c.hiddenSizePerLayerInput = r.integer("hidden_size_per_layer_input", c.hiddenSizePerLayerInput);
  c.slidingWindow = r.integer("sliding_window", c.slidingWindow);
  c.slidingWindowPattern = r.integer("sliding_window_pattern", c.slidingWindowPattern);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", c.maxPositionEmbeddings);
  c.rmsNormEps = r.number("rms_norm_eps", c.rmsNormEps);
  c.ropeTraditional = r.boolean("rope_traditional", c.ropeTraditional);
  // A written null means no cap, as the published model reads it; an absent key keeps the default.
  if (const auto cap = j.find("final_logit_softcapping"); cap != j.end() && cap->is_null())
    c.finalLogitSoftcapping = std::numeric_limits<float>::quiet_NaN();
  else
    c.finalLogitSoftcapping = r.number("final_logit_softcapping", c.finalLogitSoftcapping);
  c.useDoubleWideMlp = r.boolean("use_double_wide_mlp", c.useDoubleWideMlp);
  c.enableMoEBlock = r.boolean("enable_moe_block", c.enableMoEBlock);
  c.numExperts = r.optionalInteger("num_experts");
  c.topKExperts = r.optionalInteger("top_k_experts");
  c.moeIntermediateSize = r.optionalInteger("moe_intermediate_size");
  c.attentionKeqV = r.boolean("attention_k_eq_v", c.attentionKeqV);
  // A written null keeps media runs causal, as the published configuration reads it (the unified
  // default is "vision").
  if (const auto mode = j.find("use_bidirectional_attention"); mode != j.end() && mode->is_null())
    c.useBidirectionalAttention.reset();
  // Any string is accepted. The model tests for "vision" and "all"; with another value the masks
  // in run get no both-ways treatment.
  if (const json* mode = decoderconfig::find(j, "use_bidirectional_attention")) {
    if (!mode->is_string()) throw DecodingError("use_bidirectional_attention", "expected a string");
    c.useBidirectionalAttention = mode->get<std::string>();
  }
  if (const json* parameters = decoderconfig::find(j, "rope_parameters")) {
    if (!parameters->is_object()) throw DecodingError("rope_parameters", "expected an object");
    std::map<std::string, RoPEScalingConfig> entries;
    for (const auto& [kind, entry] : parameters->items()) {
      // A null entry counts as absent, so its layer kind takes the fallback values set below.
      if (entry.is_null()) continue;
      auto map = decoderconfig::readRopeMap(*parameters, kind.c_str());
      entries[kind] = map ? *map : RoPEScalingConfig{};
    }
    // A table in the file replaces the default table as a whole; kinds are not merged. The three
    // derived values are therefore reset first. A table holding just full_attention with
    // rope_theta 500000 gives a full theta of 500000, a partial factor of 1 rather than the
    // default table's 0.25, and a sliding theta of 10000.
    c.ropeParameters = std::move(entries);
    c.slidingRopeTheta = 10000.0f;
    c.fullRopeTheta = 1000000.0f;
    c.fullPartialRotaryFactor = 1.0f;
    if (auto it = c.ropeParameters->find(slidingKind); it != c.ropeParameters->end())
      c.slidingRopeTheta = ropeFloat(it->second, "rope_theta").value_or(10000.0f);
    if (auto it = c.ropeParameters->find(fullKind); it != c.ropeParameters->end()) {
      c.fullRopeTheta = ropeFloat(it->second, "rope_theta").value_or(1000000.0f);
      c.fullPartialRotaryFactor = ropeFloat(it->second, "partial_rotary_factor").value_or(1.0f);
    }
  }
  if (auto types = decoderconfig::readStrings(j, "layer_types")) {
    c.layerTypes = std::move(*types);
  } else if (c.numHiddenLayers > 0) {
    // One period of pattern − 1 sliding layers and a full one, repeated over the layers; a
    // pattern of 1 or less makes every layer a full-attention layer.
    decoderconfig::requireLayerCount(c.numHiddenLayers, "num_hidden_layers");
    // Raising the period to at least 1 avoids a remainder by zero. With a pattern of 6 and 48
    // layers, the full layers are 5, 11, 17 and so on up to 47.
    const int64_t period = std::max<int64_t>(c.slidingWindowPattern, 1);
    for (int64_t i = 0; i < c.numHiddenLayers; ++i)
      c.layerTypes.push_back((i + 1) % period == 0 ? fullKind : slidingKind);
  }
  // The last layer attends globally, as the published configuration forces it.
  if (!c.layerTypes.empty() && c.layerTypes.back() != fullKind) c.layerTypes.back() = fullKind;
  // This has to follow the layer kinds, which decide which layers are full and how many may be
  // named. It also has to follow the reads of the global width and head count, because it
  // overwrites them.
  readPerLayerOverrides(j, r, c);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", c.tieWordEmbeddings);
  return c;
}

// Decodes like the text decoder except for one key. The null check comes after decode because that
// has already required an object and settled vocabSize, which may itself be a default.
Gemma4TextConfiguration Gemma4TextConfiguration::decodeVisionLanguageText(const json& j) {
  Gemma4TextConfiguration c = decode(j);
  // A written null names no table size: the vocabulary's.
  if (const auto v = j.find("vocab_size_per_layer_input"); v != j.end() && v->is_null()) c.vocabSizePerLayerInput = c.vocabSize;
  return c;
}

// Writes the settings under the keys decode reads. Unset optional values are left out rather than
// written as null, since null has a meaning of its own for some keys.
json Gemma4TextConfiguration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = numAttentionHeads;
  j["head_dim"] = headDim;
  j["global_head_dim"] = globalHeadDim;
  j["global_partial_rotary_factor"] = globalPartialRotaryFactor;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabSize;
  j["vocab_size_per_layer_input"] = vocabSizePerLayerInput;
  j["num_key_value_heads"] = numKeyValueHeads;
  if (numGlobalKeyValueHeads) j["num_global_key_value_heads"] = *numGlobalKeyValueHeads;
  j["num_kv_shared_layers"] = numKvSharedLayers;
  j["hidden_size_per_layer_input"] = hiddenSizePerLayerInput;
  j["sliding_window"] = slidingWindow;
  j["sliding_window_pattern"] = slidingWindowPattern;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["attention_k_eq_v"] = attentionKeqV;
  j["rope_traditional"] = ropeTraditional;
  if (useBidirectionalAttention) j["use_bidirectional_attention"] = *useBidirectionalAttention;
  // JSON has no NaN, so the "no cap" marker is written as null, which decode turns back into NaN.
  j["final_logit_softcapping"] = std::isnan(finalLogitSoftcapping) ? json(nullptr) : json(finalLogitSoftcapping);
  j["use_double_wide_mlp"] = useDoubleWideMlp;
  j["enable_moe_block"] = enableMoEBlock;
  if (numExperts) j["num_experts"] = *numExperts;
  if (topKExperts) j["top_k_experts"] = *topKExperts;
  if (moeIntermediateSize) j["moe_intermediate_size"] = *moeIntermediateSize;
  j["layer_types"] = layerTypes;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (ropeParameters) {
    json parameters = json::object();
    for (const auto& [kind, entry] : *ropeParameters) parameters[kind] = encodeScalingMap(entry);
    j["rope_parameters"] = parameters;
  }
  return j;
}

// Checks the sizes the constructors and the forward pass depend on. The order matters: a value is
// bounded before it is used as a divisor, an index or a dereferenced optional, and this relies on
// refuse not returning.
void Gemma4TextConfiguration::validateModelConfiguration(Gemma4Conventions conventions) const {
  // The empty object is never read for settings; the reader serves for its checks and for the
  // record name in its messages.
  ConfigurationReader r(json::object(), "Gemma4TextConfiguration");
  const int64_t n = numHiddenLayers;
  r.requireLayerCount("num_hidden_layers", n);
  r.requireAtLeast("hidden_size", hiddenSize, 1);
  r.requireAtLeast("intermediate_size", intermediateSize, 1);
  r.requireAtLeast("num_attention_heads", numAttentionHeads, 1);
  r.requireAtLeast("vocab_size", vocabSize, 1);
  r.requireAtLeast("sliding_window", slidingWindow, 1);
  r.requireAtLeast("hidden_size_per_layer_input", hiddenSizePerLayerInput, 0);
  for (auto [key, width] : {std::pair<const char*, int64_t>{"head_dim", headDim}, {"global_head_dim", globalHeadDim}}) {
    r.requireAtLeast(key, width, 1);
    // The upper limit matters because the attention constructor casts the head width to int for
    // initializeRope. Both widths are checked whichever kinds the layers have.
    if (width % 2 != 0 || width > INT32_MAX) r.refuse(key, "rotary positions need an even head width, got " + std::to_string(width));
    r.requireProduct(key, {numAttentionHeads, width});
  }
  // The lower bound is tested first so that the remainder never divides by zero. With 16 attention
  // heads, 8 and 1 pass, while 6 is refused because 16 leaves a remainder of 4.
  auto requireHeads = [&](const char* key, int64_t heads) {
    r.requireAtLeast(key, heads, 1);
    if (numAttentionHeads % heads != 0)
      r.refuse(key, std::to_string(heads) + " does not divide num_attention_heads " + std::to_string(numAttentionHeads));
  };
  requireHeads("num_key_value_heads", numKeyValueHeads);
  // The global count is checked just under attention_k_eq_v, the one setting under which the
  // attention layers use it.
  if (attentionKeqV && numGlobalKeyValueHeads) requireHeads("num_global_key_value_heads", *numGlobalKeyValueHeads);
  r.requireProduct("vocab_size", {vocabSize, hiddenSize});
  // The factor 2 covers the doubled feed-forward width that Gemma4MLP may pick, and it is applied
  // whether or not that option is on.
  r.requireProduct("intermediate_size", {intermediateSize, hiddenSize, 2});
  if (hiddenSizePerLayerInput >= 1) {
    r.requireAtLeast("vocab_size_per_layer_input", vocabSizePerLayerInput, 1);
    // These are the element counts of the two largest per-layer input weights: the embedding table
    // with one row of n times p values per token, and the projection from the hidden size to that
    // same row.
    r.requireProduct("hidden_size_per_layer_input", {vocabSizePerLayerInput, n, hiddenSizePerLayerInput});
    r.requireProduct("hidden_size_per_layer_input", {hiddenSize, n, hiddenSizePerLayerInput});
  }
  // A longer list passes, because the loops over layers stop at the layer count. A shorter one
  // would be read past its end.
  if (int64_t(layerTypes.size()) < n)
    r.refuse("layer_types", "has " + std::to_string(layerTypes.size()) + " entries for " + std::to_string(n) + " layers");
  // Shared layers reuse the history of an owning layer, so at least one layer must own its keys
  // and values; an owner of each shared layer's kind must exist among the owning layers.
  r.requireAtLeast("num_kv_shared_layers", numKvSharedLayers, 0);
  if (numKvSharedLayers > 0 && numKvSharedLayers >= n)
    r.refuse("num_kv_shared_layers", std::to_string(numKvSharedLayers) + " leaves no layer of the " +
                                         std::to_string(n) + " to own keys and values");
  const int64_t first = firstKvSharedLayer();
  if (numKvSharedLayers > 0) {
    // With first = 2 and the kinds sliding, sliding, full, layer 2 is refused because no earlier
    // full layer has keys and values to lend. Otherwise the backbone would find no source for it,
    // and its attention would throw on the first pass.
    std::set<std::string> owned(layerTypes.begin(), layerTypes.begin() + first);
    for (int64_t i = first; i < n; ++i)
      if (!owned.count(layerTypes[size_t(i)]))
        r.refuse("layer_types", "shared layer " + std::to_string(i) + " is of kind '" + layerTypes[size_t(i)] +
                                    "', which no earlier layer owns");
  }
  // Written as a negated comparison so that NaN is caught as well; the second test catches
  // infinity.
  if (!(rmsNormEps >= 0) || !std::isfinite(rmsNormEps)) r.refuse("rms_norm_eps", "must be a finite number of at least 0");
  if (enableMoEBlock) {
    // The text decoder's messages name the configuration; the vision-language models' do not.
    const std::string where = conventions == Gemma4Conventions::text ? " in config" : "";
    // Presence is tested before the bounds below dereference the optional values.
    if (!numExperts || !topKExperts) r.refuse("num_experts", "Gemma4 MoE router requires numExperts and topKExperts" + where);
    if (!moeIntermediateSize)
      r.refuse("moe_intermediate_size", "Gemma4 MoE experts require numExperts and moeIntermediateSize" + where);
    r.requireAtLeast("num_experts", *numExperts, 1);
    r.requireAtLeast("moe_intermediate_size", *moeIntermediateSize, 1);
    // The router takes the last topKExperts positions out of numExperts, so a larger count would
    // start the slice before the first expert.
    if (*topKExperts < 1 || *topKExperts > *numExperts)
      r.refuse("top_k_experts", "must lie between 1 and num_experts " + std::to_string(*numExperts) + ", got " +
                                    std::to_string(*topKExperts));
    // The factor 3 stands for the gate, up and down projections that each expert has.
    r.requireProduct("moe_intermediate_size", {*numExperts, *moeIntermediateSize, hiddenSize, 3});
  }
}

// Passing no weight leaves the plain normalization, so this norm has nothing learned to load.
Array RMSNormNoScale::operator()(const Array& x) const { return tensor::fast::rmsNorm(x, std::nullopt, eps); }

// ---- Attention -------------------------------------------------------------------------------

Gemma4Attention::Gemma4Attention(const Gemma4TextConfiguration& config, int64_t layer, bool kvSharedOnly,
                                 Gemma4Conventions conventions)
    : layerIdx(layer), conventions(conventions), isSliding(config.isSliding(layer)),
      effectiveHeadDim(isSliding ? config.headDim : config.globalHeadDim), nHeads(config.numAttentionHeads) {
  // Under attention_k_eq_v a full layer makes its values from its keys and may have its own head
  // count, while a sliding layer keeps the ordinary arrangement. With the unified defaults,
  // sliding layers get 8 key/value heads and full layers 1.
  if (config.attentionKeqV) {
    useKeqV = !isSliding;
    nKvHeads = !isSliding && config.numGlobalKeyValueHeads ? *config.numGlobalKeyValueHeads : config.numKeyValueHeads;
  } else {
    useKeqV = false;
    nKvHeads = config.numKeyValueHeads;
  }
  const int64_t d = effectiveHeadDim, hidden = config.hiddenSize;
  qProj = std::make_shared<tn::Linear>(hidden, nHeads * d, false);
  oProj = std::make_shared<tn::Linear>(nHeads * d, hidden, false);
  qNorm = std::make_shared<tn::RMSNorm>(d, config.rmsNormEps);
  vNorm = std::make_shared<RMSNormNoScale>(config.rmsNormEps);
  // A layer that shares keys and values has no use for these projections, and they stay null.
  // Calling it then requires sharedKV. A null vProj on a layer that does have kProj means
  // something else: the values come from the keys.
  if (!config.isKvShared(layer) && !kvSharedOnly) {
    kProj = std::make_shared<tn::Linear>(hidden, nKvHeads * d, false);
    if (!useKeqV) vProj = std::make_shared<tn::Linear>(hidden, nKvHeads * d, false);
    kNorm = std::make_shared<tn::RMSNorm>(d, config.rmsNormEps);
  }
  if (conventions == Gemma4Conventions::visionLanguage) {
    // The vision-language decoders rotate each layer kind by that kind's own rotary table (its
    // type, factors and the model's length), as the published model builds it.
    std::optional<RoPEScalingConfig> table;
    // If the table has no entry for this kind, initializeRope gets no scaling map and only the
    // theta distinguishes the kind.
    if (config.ropeParameters)
      if (auto it = config.ropeParameters->find(isSliding ? slidingKind : fullKind); it != config.ropeParameters->end())
        table = it->second;
    rope = initializeRope(int(d), isSliding ? config.slidingRopeTheta : config.fullRopeTheta, config.ropeTraditional,
                          table, ropeMaxPositions(config.maxPositionEmbeddings));
  } else if (isSliding) {
    rope = initializeRope(int(d), config.slidingRopeTheta, config.ropeTraditional, std::nullopt, std::nullopt);
  } else {
    // The text decoder takes just the theta and the partial factor from the configuration. A
    // "rope_type" in the file has no effect here: full layers are always proportional, and sliding
    // layers get no scaling at all.
    RoPEScalingConfig scaling{{"type", StringOrNumber(std::string("proportional"))},
                              {"partial_rotary_factor", StringOrNumber(config.fullPartialRotaryFactor)}};
    rope = initializeRope(int(d), config.fullRopeTheta, config.ropeTraditional, scaling, std::nullopt);
  }
  // These names are the last module parts of the checkpoint keys. sanitize matches
  // "self_attn.k_proj", "self_attn.v_proj" and "self_attn.k_norm" by text, so a rename here must
  // be made there too.
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
  registerModule("v_norm", vNorm);
}

// Attends with the layer's own keys and values or, when sharedKV is given, with those of another
// layer; in the second case the cache is not updated. The state and the offset used are returned
// beside the output so that the caller can pass both to a later sharing layer.
Gemma4Attention::Output Gemma4Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                                                    const std::optional<Gemma4SharedKVState>& sharedKV,
                                                    const std::optional<RoPEOffset>& positionOffset) const {
  const int64_t b = x.shape(0), l = x.shape(1), d = effectiveHeadDim;
  Array queries = (*qNorm)(tensor::reshape((*qProj)(x), {b, l, nHeads, d}));
  std::optional<RoPEOffset> offset = positionOffset;
  // An offset from the caller wins, because a sharing layer has no cache to ask and must rotate
  // its queries from the same start as the owner's keys. It is read before the cache is updated
  // below, so that keys and queries of one pass use the same start.
  if (!offset && cache) offset = cache->ropeOffset();

  std::optional<Gemma4SharedKVState> state = sharedKV;
  if (!state) {
    // vProj is not tested here, since a layer without it legitimately derives its values from the
    // keys.
    if (!kProj || !kNorm)
      throw std::logic_error(conventions == Gemma4Conventions::text
                                 ? "Gemma4Attention layer " + std::to_string(layerIdx) +
                                       " computed its own K/V but has no k_proj/k_norm; "
                                       "KV-shared layers must be passed `sharedKV`."
                                 : std::string("Gemma4 attention called without sharedKV on a KV-shared layer"));
    // The unnormalized keys are kept in a variable of their own because a layer without vProj
    // feeds them to vNorm. Taking the result of kNorm instead would put the learned key scale into
    // the values.
    Array rawKeys = tensor::reshape(tn::applyKept(x, *kProj), {b, l, nKvHeads, d});
    Array keys = tensor::transpose((*kNorm)(rawKeys), {0, 2, 1, 3});
    // Rotation comes after the transpose to batch, heads, positions, width. Only keys and queries
    // are rotated; the values carry no position.
    keys = applyRotaryPosition(*rope, keys, offset);
    Array values = vProj ? (*vNorm)(tensor::reshape(tn::applyKept(x, *vProj), {b, l, nKvHeads, d})) : (*vNorm)(rawKeys);
    values = tensor::transpose(values, {0, 2, 1, 3});
    // The quantized protocol is tested first, as such a cache would also satisfy the plain branch.
    // Its group size, bits and mode travel with the state because a sharing layer sees the state
    // but not the cache.
    if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
      auto [qk, qv] = quantized->updateQuantized(keys, values);
      state = Gemma4SharedKVState{
          Gemma4SharedKVState::Quantized{qk, qv, quantized->groupSize(), quantized->bits(), quantized->mode()}};
    } else if (cache) {
      state = Gemma4SharedKVState{cache->update(keys, values)};
    } else {
      state = Gemma4SharedKVState{KeyValues{keys, values}};
    }
  }
  queries = applyRotaryPosition(*rope, tensor::transpose(queries, {0, 2, 1, 3}), offset);

  // A mask wider than the keys is cut to as many columns: the text decoder keeps the first
  // ones, the vision-language decoder the last ones.
  const int64_t keyLength = state->sequenceLength();
  // For the text decoder, a mask of 12 columns over 8 keys keeps columns 0 to 7. A mask that is no
  // wider than the keys is used as it is.
  MaskMode used = mask;
  if (conventions == Gemma4Conventions::visionLanguage) used = gemma4AdjustAttentionMask(mask, keyLength);
  else if (mask.kind == MaskMode::Kind::array && !mask.arrays.empty() && mask.arrays.front().shape(-1) > keyLength)
    used = MaskMode::array(tensor::slice(mask.arrays.front(), -1, 0, keyLength));
  Array out;
  if (const auto* quantized = std::get_if<Gemma4SharedKVState::Quantized>(&state->state))
    out = quantizedScaledDotProductAttention(queries, quantized->keys, quantized->values, scale, used,
                                             quantized->groupSize, quantized->bits, quantized->mode);
  else {
    const auto& [keys, values] = std::get<KeyValues>(state->state);
    out = tensor::fast::scaledDotProductAttention(queries, keys, values, scale, used);
  }
  // Goes from batch, heads, positions, width back to batch, positions, and all heads joined; the
  // -1 resolves to nHeads times the head width, which is the input size of oProj.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1});
  return Output{(*oProj)(out), std::move(*state), offset};
}

// ---- Feed-forward ----------------------------------------------------------------------------

Gemma4MLP::Gemma4MLP(const Gemma4TextConfiguration& config, int64_t layer) {
  // Only the layers from the first sharing one onwards are doubled, and only if the option is set.
  // With an intermediate size of 4096 and first = 20, layer 19 gets 4096 and layer 20 gets 8192.
  // The checkpoint's tensor shapes must agree with this choice.
  const int64_t first = config.firstKvSharedLayer();
  const bool doubleWide = config.useDoubleWideMlp && first >= 1 && layer >= first;
  const int64_t width = config.intermediateSize * (doubleWide ? 2 : 1);
  gateProj = std::make_shared<tn::Linear>(config.hiddenSize, width, false);
  upProj = std::make_shared<tn::Linear>(config.hiddenSize, width, false);
  downProj = std::make_shared<tn::Linear>(width, config.hiddenSize, false);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

Array Gemma4MLP::operator()(const Array& x) const {
  // The activated gate scales the up projection element by element before the result is brought
  // back to the hidden size.
  return (*downProj)(tensor::multiply(tn::geluApprox((*gateProj)(x)), (*upProj)(x)));
}

// The fallback of 1 for topKExperts only lets the initializer run without reading an empty
// optional; the check in the body then rejects such a configuration. For a hidden size of 3840,
// rootSize is about 0.0161.
Gemma4TextRouter::Gemma4TextRouter(const Gemma4TextConfiguration& config)
    : topKExperts(config.topKExperts.value_or(1)), hiddenSize(config.hiddenSize), rmsNormEps(config.rmsNormEps),
      rootSize(std::pow(float(config.hiddenSize), -0.5f)) {
  if (!config.numExperts || !config.topKExperts)
    throw ModelFactoryError::invalidConfiguration("Gemma4 MoE router requires numExperts and topKExperts in config");
  proj = std::make_shared<tn::Linear>(hiddenSize, *config.numExperts, false);
  registerModule("proj", proj);
  registerParameter("scale", scale);
  registerParameter("per_expert_scale", perExpertScale);
  // Ones are neutral for both scales and give the parameters their shapes: one value per hidden
  // channel and one per expert.
  scale = tensor::ones({hiddenSize});
  perExpertScale = tensor::ones({*config.numExperts});
}

// Picks the experts for each position and returns their indices with matching weights, both with
// topKExperts entries on the last axis. The learned scale times rootSize acts as the weight of the
// RMS norm, so the input needs no separate norm beforehand.
std::pair<Array, Array> Gemma4TextRouter::operator()(const Array& x) const {
  Array w = tensor::asType(tensor::multiply(scale, Array(rootSize)), x.dtype());
  Array logits = tn::applyRouter(tensor::fast::rmsNorm(x, w, rmsNormEps), *proj);
  const int64_t e = logits.shape(-1);
  // argPartition moves the topKExperts largest logits to the end without sorting them. With 128
  // experts and a top 8, the slice takes places 120 to 127. Their order is arbitrary, so the
  // weights must be gathered with these same indices.
  Array indices = tensor::slice(tensor::argPartition(logits, int(-topKExperts), -1), -1, e - topKExperts, e);
  // The softmax runs over the chosen logits alone, so the weights sum to 1 before the per-expert
  // scale and need not do so after it. Two equal logits give 0.5 and 0.5; with scales of 1 and 2
  // they become 0.5 and 1.
  Array weights = tensor::softmax(tensor::takeAlong(logits, indices, -1), -1, false);
  weights = tensor::multiply(weights, tensor::asType(tensor::take(perExpertScale, indices), weights.dtype()));
  return {indices, weights};
}

Gemma4TextExperts::Gemma4TextExperts(const Gemma4TextConfiguration& config) {
  if (!config.numExperts || !config.moeIntermediateSize)
    throw ModelFactoryError::invalidConfiguration("Gemma4 MoE experts require numExperts and moeIntermediateSize in config");
  switchGLU = std::make_shared<SwitchGLU>(config.hiddenSize, *config.moeIntermediateSize, *config.numExperts,
                                          Activation([](const Array& a) { return tn::geluApprox(a); }), false);
  registerModule("switch_glu", switchGLU);
}

// Batch and position are folded into one axis, so the experts see a plain list of b times l tokens
// with k choices each. The weighted sum removes the expert axis, and the last reshape restores the
// input's shape.
Array Gemma4TextExperts::operator()(const Array& x, const Array& indices, const Array& weights) const {
  const int64_t b = x.shape(0), l = x.shape(1), h = x.shape(2), k = indices.shape(-1);
  Array flat = tensor::reshape(x, {b * l, h});
  Array y = (*switchGLU)(flat, tensor::reshape(indices, {b * l, k}));
  Array w = tensor::asType(tensor::reshape(weights, {b * l, k}), y.dtype());
  return tensor::reshape(weightedExpertSum(y, w), {b, l, h});
}

// ---- Decoder layer ---------------------------------------------------------------------------

Gemma4DecoderLayer::Gemma4DecoderLayer(const Gemma4TextConfiguration& config, int64_t layer, bool kvSharedOnly,
                                       Gemma4Conventions conventions)
    : layerIdx(layer), enableMoE(config.enableMoEBlock) {
  const int64_t h = config.hiddenSize, p = config.hiddenSizePerLayerInput;
  auto norm = [&] { return std::make_shared<tn::RMSNorm>(h, config.rmsNormEps); };
  selfAttn = std::make_shared<Gemma4Attention>(config, layer, kvSharedOnly, conventions);
  mlp = std::make_shared<Gemma4MLP>(config, layer);
  inputLayerNorm = norm();
  postAttentionLayerNorm = norm();
  preFeedforwardLayerNorm = norm();
  postFeedforwardLayerNorm = norm();
  registerModule("self_attn", selfAttn);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
  // The dense mlp above is built in either case, since a mixture layer runs it beside the experts.
  // With the option off these pointers stay null, and the forward pass tests for that.
  if (enableMoE) {
    router = std::make_shared<Gemma4TextRouter>(config);
    experts = std::make_shared<Gemma4TextExperts>(config);
    postFeedforwardLayerNorm1 = norm();
    postFeedforwardLayerNorm2 = norm();
    preFeedforwardLayerNorm2 = norm();
  }
  registerModule("router", router);
  registerModule("experts", experts);
  registerModule("post_feedforward_layernorm_1", postFeedforwardLayerNorm1);
  registerModule("post_feedforward_layernorm_2", postFeedforwardLayerNorm2);
  registerModule("pre_feedforward_layernorm_2", preFeedforwardLayerNorm2);
  // Needed only when the model has per-layer inputs; the gate narrows the hidden state to their
  // width p and the projection widens the product again.
  if (p >= 1) {
    perLayerInputGate = std::make_shared<tn::Linear>(h, p, false);
    perLayerProjection = std::make_shared<tn::Linear>(p, h, false);
    postPerLayerInputNorm = norm();
  }
  registerModule("per_layer_input_gate", perLayerInputGate);
  registerModule("per_layer_projection", perLayerProjection);
  registerModule("post_per_layer_input_norm", postPerLayerInputNorm);
  registerParameter("layer_scalar", layerScalar);
  // The neutral value until weights are loaded. Its float16 type does not leak into the
  // activations, because the forward pass casts it to their type.
  layerScalar = tensor::ones({1}, tensor::float16);
}

// Runs attention, feed-forward and the optional per-layer input as three residual steps. Each
// step's result is normalized before it is added, so the residual itself is never normalized
// inside the layer.
Gemma4Attention::Output Gemma4DecoderLayer::operator()(const Array& x, const MaskMode& mask, KVCache* cache,
                                                       const std::optional<Array>& perLayerInput,
                                                       const std::optional<Gemma4SharedKVState>& sharedKV,
                                                       const std::optional<RoPEOffset>& positionOffset) const {
  auto attended = (*selfAttn)((*inputLayerNorm)(x), mask, cache, sharedKV, positionOffset);
  Array h = addRMSNorm(x, attended.output, postAttentionLayerNorm->weight, postAttentionLayerNorm->eps);
  if (enableMoE && router && experts && postFeedforwardLayerNorm1 && postFeedforwardLayerNorm2 &&
      preFeedforwardLayerNorm2) {
    // Dense and expert branches start from the same h, each with norms of its own. The router gets
    // h without a pre-norm because it normalizes inside. The two results are summed and normalized
    // once more before the residual is added.
    Array h1 = (*postFeedforwardLayerNorm1)((*mlp)((*preFeedforwardLayerNorm)(h)));
    auto [indices, weights] = (*router)(h);
    Array h2 = (*postFeedforwardLayerNorm2)((*experts)((*preFeedforwardLayerNorm2)(h), indices, weights));
    h = addRMSNorm(h, tensor::add(h1, h2), postFeedforwardLayerNorm->weight, postFeedforwardLayerNorm->eps);
  } else {
    h = addRMSNorm(h, (*mlp)((*preFeedforwardLayerNorm)(h)), postFeedforwardLayerNorm->weight, postFeedforwardLayerNorm->eps);
  }
  // The modules exist only for a positive per-layer width, and a caller may still pass no input;
  // in either case the step is skipped.
  if (perLayerInputGate && perLayerProjection && postPerLayerInputNorm && perLayerInput) {
    Array g = tensor::multiply(tn::geluApprox((*perLayerInputGate)(h)), *perLayerInput);
    h = addRMSNorm(h, (*perLayerProjection)(g), postPerLayerInputNorm->weight, postPerLayerInputNorm->eps);
  }
  // The scalar multiplies the whole hidden state, residual included. Replacing the output in place
  // keeps the attention state and offset for the caller.
  attended.output = tensor::multiply(h, tensor::asType(layerScalar, h.dtype()));
  return attended;
}

// ---- Model -----------------------------------------------------------------------------------

Gemma4TextModelInner::Gemma4TextModelInner(const Gemma4TextConfiguration& c, Gemma4Conventions conventions)
    : config(c), embedScale(std::sqrt(float(c.hiddenSize))),
      perLayerProjectionScale(c.hiddenSizePerLayerInput >= 1 ? std::pow(float(c.hiddenSize), -0.5f) : 1.0f),
      firstKvSharedLayerIdx(c.firstKvSharedLayer()) {
  const int64_t n = c.numHiddenLayers, p = c.hiddenSizePerLayerInput;
  embedTokens = std::make_shared<tn::Embedding>(c.vocabSize, c.hiddenSize);
  for (int64_t i = 0; i < n; ++i) layers.push_back(std::make_shared<Gemma4DecoderLayer>(c, i, false, conventions));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  if (p >= 1) {
    // One row holds the vectors of all layers for a token side by side. With 30 layers and a width
    // of 256 a row has 7680 values, later reshaped to 30 by 256.
    embedTokensPerLayer = std::make_shared<tn::Embedding>(c.vocabSizePerLayerInput, n * p);
    perLayerModelProjection = std::make_shared<tn::Linear>(c.hiddenSize, n * p, false);
    perLayerProjectionNorm = std::make_shared<tn::RMSNorm>(p, c.rmsNormEps);
  }
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  registerModule("embed_tokens_per_layer", embedTokensPerLayer);
  registerModule("per_layer_model_projection", perLayerModelProjection);
  registerModule("per_layer_projection_norm", perLayerProjectionNorm);

  // An entry equal to its own index means that the layer makes its own keys and values. A sharing
  // layer points at the last owning layer of its kind. For the kinds sliding, sliding, full,
  // sliding, full with first = 3, the result is 0, 1, 2, 1, 2.
  for (int64_t i = 0; i < n; ++i) previousKvs.push_back(i);
  if (c.numKvSharedLayers >= 1) {
    std::map<std::string, int64_t> lastOfKind;
    for (int64_t i = 0; i < firstKvSharedLayerIdx; ++i) lastOfKind[c.layerTypes[size_t(i)]] = i;
    for (int64_t i = std::max<int64_t>(firstKvSharedLayerIdx, 0); i < n; ++i)
      if (auto it = lastOfKind.find(c.layerTypes[size_t(i)]); it != lastOfKind.end()) previousKvs[size_t(i)] = it->second;
  }
}

Array Gemma4TextModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Gemma4BackboneInputs inputs;
  inputs.ids = ids;
  return run(inputs, cache).hidden;
}

Array Gemma4TextModelInner::embed(const Array& ids) const {
  const Array e = (*embedTokens)(ids);
  // The scale is converted to the embedding's type before multiplying, so the result keeps that
  // type and the scale is rounded to it. For a hidden size of 3840 the root is about 61.97, which
  // becomes 62 in bfloat16.
  return tensor::multiply(e, Array(embedScale, e.dtype()));
}

Array Gemma4TextModelInner::getPerLayerInputs(const Array& ids) const {
  // Without the table there is nothing to look up; run tests for it before calling.
  if (!embedTokensPerLayer) throw std::logic_error("Per-layer inputs requested for a model without embed_tokens_per_layer");
  const int64_t p = config.hiddenSizePerLayerInput, layerCount = int64_t(layers.size());
  const Array wide = tensor::asType(ids, tensor::int64);
  // The per-layer table may cover fewer tokens than the vocabulary, so ids outside it read row 0
  // instead of going out of bounds. With a table of 100, the ids 5, 100 and -1 look up rows 5, 0
  // and 0. Comparing in int64 keeps large ids from wrapping before the test.
  const Array inRange = tensor::logicalAnd(tensor::greaterEqual(wide, Array(int64_t(0), tensor::int64)),
                                           tensor::less(wide, Array(config.vocabSizePerLayerInput, tensor::int64)));
  const Array safe = tensor::where(inRange, tensor::asType(ids, tensor::int32), Array(0, tensor::int32));
  // Scalars take the dtype of what they scale, so the per-layer inputs stay in the model's dtype.
  Array e = (*embedTokensPerLayer)(safe);
  // Scales by the root of the width, as embed does for the hidden size; a width of 256 gives a
  // factor of 16.
  e = tensor::multiply(e, Array(std::sqrt(float(std::max<int64_t>(p, 1))), e.dtype()));
  tensor::Shape shape = ids.shape();
  shape.push_back(layerCount);
  shape.push_back(p);
  return tensor::reshape(e, shape);
}

// Combines a projection of the input embeddings with the looked-up per-layer vectors. Without
// looked-up vectors, as when a caller passes bare embeddings, the projection is used alone and
// unscaled by the final factor.
std::optional<Array> Gemma4TextModelInner::projectPerLayerInputs(const Array& h, const std::optional<Array>& perLayer) const {
  if (!perLayerModelProjection || !perLayerProjectionNorm) return std::nullopt;
  // The two scales multiply in float32 and the product is rounded to the activations' dtype, as
  // the published model multiplies by Python floats; rounding the scales themselves to bfloat16
  // would scale every per-layer input up to 0.2 % off.
  auto scaled = [](const Array& x, float scale) {
    return tensor::asType(tensor::multiply(tensor::asType(x, tensor::float32), Array(scale)), x.dtype());
  };
  Array projected = scaled((*perLayerModelProjection)(h), perLayerProjectionScale);
  tensor::Shape shape = h.shape();
  // The last axis of n times p values is split into layers and width, so the norm that follows
  // works on each layer's p values separately.
  shape.back() = int64_t(layers.size());
  shape.push_back(config.hiddenSizePerLayerInput);
  projected = (*perLayerProjectionNorm)(tensor::reshape(projected, shape));
  if (!perLayer) return projected;
  // The factor is one over the square root of 2, which offsets the growth from adding two terms of
  // similar size.
  return scaled(tensor::add(projected, tensor::asType(*perLayer, projected.dtype())), 0.70710677f);
}

// Builds the sliding mask for attention in both directions. An ordinary windowed mask supplies the
// earlier keys, and a band of later new keys is added to it. A window of 8 gives a reach of 5
// positions to either side.
MaskMode gemma4BothWaysSlidingMask(int64_t l, const KVCache* cache, int64_t slidingWindow) {
  const int64_t reach = slidingWindow / 2 + 1;
  // Behind a filled cache the published model has kept only the reach − 1 latest keys, so the
  // first new token reaches one position less far back than the others.
  const int64_t offset = cache ? cache->offset() : 0;
  // A lone token behind a cache has no later keys. It is also the first new token, so it gets the
  // shorter window of reach rather than the reach + 1 used below.
  if (l == 1 && offset > 0) {
    if (cache->maxSize()) return makeAttentionMask(1, cache, reach, true);
    return MaskMode::array(createCausalMask(1, offset, reach));
  }
  MaskMode mask = makeAttentionMask(l, cache, reach + 1, true);
  // A single token has nothing later to reveal, and a mask that is not a boolean array cannot be
  // joined with the band below, so these are returned unchanged.
  if (l < 2 || mask.kind != MaskMode::Kind::array || mask.arrays.empty() || mask.arrays.front().dtype() != tensor::bool_)
    return mask;
  const Array& earlier = mask.arrays.front();
  const int64_t keys = earlier.shape(-1);
  // The band is lined up with the last l columns, which needs at least that many.
  if (keys < l) return mask;
  // The new keys are the mask's last columns: the later ones within reach become visible.
  Array later = tensor::logicalAnd(tensor::asType(tensor::tri(l, l, reach), tensor::bool_),
                                   tensor::logicalNot(tensor::asType(tensor::tri(l, l, 0), tensor::bool_)));
  // Cached keys lie before the new tokens and are never later ones, so their columns are filled
  // with false. With 7 cached keys and 3 new tokens, the first row of the band shows columns 8 and
  // 9, and the last row shows none.
  if (keys > l) later = tensor::concatenate({tensor::zeros({l, keys - l}, tensor::bool_), later}, -1);
  Array visible = tensor::logicalOr(earlier, later);
  // The size test also keeps the index below from going under zero. In the first row the flat
  // index equals the column: with 10 keys, 3 new tokens and a reach of 5 it is column 2, five
  // places before the first new token in column 7.
  if (offset > 0 && keys - l >= reach) {
    // The cached key `reach` positions before the first new token is the one it no longer has.
    std::vector<uint8_t> gone(size_t(l * keys), 0);
    gone[size_t(keys - l - reach)] = 1;
    visible = tensor::logicalAnd(visible, tensor::logicalNot(Array(gone, {l, keys}, tensor::bool_)));
  }
  return MaskMode::array(visible);
}

// Prepares embeddings, per-layer inputs and masks, then runs the layers in order. Order is
// essential, since a sharing layer reads the state an earlier layer left behind in this same pass.
Gemma4BackboneOutput Gemma4TextModelInner::run(const Gemma4BackboneInputs& in, const std::vector<KVCachePtr>* cache) const {
  const size_t n = layers.size();
  const size_t owning = size_t(std::max<int64_t>(firstKvSharedLayerIdx, 0));
  // Sharing layers have no cache of their own. The count must match the number of caches that
  // newCache makes.
  const size_t cached = config.numKvSharedLayers >= 1 ? owning : n;
  cache = decoderconfig::checkedCaches(cache, cached, "Gemma4TextModel");
  auto cacheOf = [&](size_t i) { return i < cached ? decoderconfig::layerCache(cache, i) : nullptr; };

  std::optional<Array> ids;
  // Ids without a batch axis are treated as a batch of one, and embeddings of two axes are handled
  // the same way below.
  if (in.ids) ids = in.ids->ndim() == 1 ? tensor::expandDims(*in.ids, 0) : *in.ids;
  Array h;
  // Embeddings take precedence over ids and are used as given, without the scale that embed
  // applies. Ids passed beside them still serve to look up the per-layer inputs.
  if (in.inputsEmbeds) {
    h = in.inputsEmbeds->ndim() == 2 ? tensor::expandDims(*in.inputsEmbeds, 0) : *in.inputsEmbeds;
  } else if (ids) {
    h = embed(*ids);
  } else {
    throw std::logic_error("Either inputs or inputsEmbeds must be provided");
  }
  const int64_t l = h.shape(1);

  std::optional<Array> perLayer;
  if (config.hiddenSizePerLayerInput >= 1) {
    std::optional<Array> source = in.perLayerInputs;
    if (!source && ids && embedTokensPerLayer) source = getPerLayerInputs(*ids);
    perLayer = projectPerLayerInputs(h, source);
  }

  // One mask per layer kind, from the first layer of that kind. A cache that bounds itself knows
  // its window; otherwise sliding layers are given it. Media runs of a fresh prompt see each
  // other both ways when the checkpoint asks for it, on the layers its model family names.
  bool bidirectional = false;
  // An explicit mask, or a step of a single token, leaves no room for the overlay. The token types
  // are read back to the host, and without a 1 or a 2 among them the ordinary causal masks are
  // kept.
  if (!in.mask && in.tokenTypeIds && config.useBidirectionalAttention == std::string("vision") && l > 1) {
    const auto types = tensor::asType(*in.tokenTypeIds, tensor::int32).toVector<int32_t>();
    bidirectional = std::any_of(types.begin(), types.end(), [](int32_t t) { return t == 1 || t == 2; });
  }
  const bool everyLayer = in.mediaAttention == Gemma4MediaAttention::everyLayer;
  // "all": every token attends both ways, full layers to every key.
  const bool bothWays = config.useBidirectionalAttention == std::string("all");
  std::map<std::string, MaskMode> masks;
  for (size_t i = 0; i < n; ++i) {
    const std::string& kind = config.layerTypes[i];
    // The first layer's cache decides the mask for its whole kind, which relies on the caches of
    // one kind standing at the same offset with the same limit.
    if (masks.count(kind)) continue;
    // A mask from the caller is used for both kinds as it is, with no sliding window added.
    if (in.mask) {
      masks.emplace(kind, *in.mask);
      continue;
    }
    const KVCache* c = cacheOf(i);
    const bool sliding = kind == slidingKind;
    if (bothWays) {
      masks.emplace(kind, sliding ? gemma4BothWaysSlidingMask(l, c, config.slidingWindow) : MaskMode::none());
      continue;
    }
    std::optional<int64_t> window;
    // The window is withheld when the cache already bounds itself, so that the limit is not given
    // twice.
    if (sliding && !(c && c->maxSize())) window = config.slidingWindow;
    // Full layers join in only when the caller asks for every layer; otherwise just the sliding
    // layers are overlaid.
    const bool overlaid = bidirectional && (sliding || everyLayer);
    MaskMode mask = makeAttentionMask(l, c, window, overlaid);
    if (overlaid && sliding && !everyLayer)
      mask = gemma4ApplyWindowedBlockwiseOverlay(mask, *in.tokenTypeIds, l, config.slidingWindow);
    else if (overlaid)
      mask = gemma4ApplyBlockwiseBidirectionalOverlay(mask, *in.tokenTypeIds, l,
                                                       sliding ? std::optional<int64_t>(config.slidingWindow) : std::nullopt);
    masks.emplace(kind, std::move(mask));
  }

  // Filled as the layers run. Both lists stay indexed by layer, so a sharing layer finds its
  // owner's entry through previousKvs.
  std::vector<std::optional<Gemma4SharedKVState>> states(n);
  std::vector<std::optional<RoPEOffset>> offsets(n);
  for (size_t i = 0; i < n; ++i) {
    // For an owning layer the source is the layer itself, whose entry is still empty, so it
    // computes its own keys and values. For a sharing layer the source is an earlier index and
    // already filled.
    const size_t source = size_t(previousKvs[i]);
    std::optional<Array> input;
    // Takes this layer's plane from the axes batch, position, layer, width and drops the layer
    // axis.
    if (perLayer) input = tensor::squeeze(tensor::slice(*perLayer, 2, int64_t(i), int64_t(i) + 1), 2);
    auto out = (*layers[i])(h, masks.at(config.layerTypes[i]), cacheOf(i), input, states[source], offsets[source]);
    h = std::move(out.output);
    states[i] = std::move(out.state);
    offsets[i] = out.offset;
  }
  Gemma4BackboneOutput result{(*norm)(h), std::nullopt, {}};
  if (!in.emitDrafterState) return result;
  std::map<std::string, KeyValues> shared;
  std::map<std::string, int64_t> sources;
  // Going backwards finds the last layer of each kind first. With the sources 0, 1, 2, 1, 2 from
  // five layers of kinds sliding, sliding, full, sliding, full, the full state comes from layer 4
  // with source 2 and the sliding one from layer 3 with source 1.
  for (size_t i = n; i-- > 0;) {
    const std::string& kind = config.layerTypes[i];
    if ((kind != fullKind && kind != slidingKind) || shared.count(kind) || !states[i]) continue;
    // A quantized state cannot be handed out as plain keys and values, so it is passed over.
    const auto* regular = std::get_if<KeyValues>(&states[i]->state);
    if (!regular) continue;
    shared.emplace(kind, *regular);
    sources.emplace(kind, previousKvs[i]);
    // The result is filled in only once both kinds are found. A model with a single kind, or with
    // quantized states for one of them, returns the hidden state without any shared state.
    if (shared.size() == 2) {
      result.sharedKV = std::move(shared);
      result.sharedKVSources = std::move(sources);
      return result;
    }
  }
  return result;
}

// The initializers read c before config takes it by move, so config must be declared after those
// members in the class. The layer count is raised to at least 0 here because validation runs only
// in the body, and a negative count would become a huge size.
Gemma4TextModel::Gemma4TextModel(Gemma4TextConfiguration c, Gemma4Conventions conventions)
    : conventions(conventions), vocabularySize(c.vocabSize),
      kvHeadCounts(size_t(std::max<int64_t>(c.numHiddenLayers, 0)), c.numKeyValueHeads), config(std::move(c)) {
  config.validateModelConfiguration(conventions);
  if (conventions == Gemma4Conventions::text && config.finalLogitSoftcapping == 0)
    ConfigurationReader(json::object(), "Gemma4TextConfiguration")
        .refuse("final_logit_softcapping", "a cap of 0 divides the logits by zero");
  // Indexing layerTypes is possible because validation has ensured an entry for each layer. The
  // condition mirrors the head count choice in the attention constructor and has to change
  // together with it.
  for (size_t i = 0; i < kvHeadCounts.size(); ++i)
    if (config.attentionKeqV && config.numGlobalKeyValueHeads && config.layerTypes[i] == fullKind)
      kvHeadCounts[i] = *config.numGlobalKeyValueHeads;
  model = std::make_shared<Gemma4TextModelInner>(config, conventions);
  registerModule("model", model);
  // With tied embeddings the head stays null, and the logits come from the token embedding table
  // used as a linear layer.
  if (!config.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(config.hiddenSize, config.vocabSize, false);
  registerModule("lm_head", lmHead);
}

Array Gemma4TextModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  Array logits = lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
  return config.hasLogitSoftcap(conventions) ? gemma4LogitSoftcap(logits, config.finalLogitSoftcapping) : logits;
}

// An empty cache list is passed on as no cache at all, because the backbone expects either none or
// one per owning layer.
LMOutput Gemma4TextModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

PrepareResult Gemma4TextModel::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                                       const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  const auto& mask = input.text.mask;
  // A mask counts as padding as soon as it holds one zero; reading the answer back forces the
  // computation here.
  const bool padded = mask && !tensor::all(tensor::notEqual(*mask, tensor::zeros({}, mask->dtype()))).item<bool>();
  if (config.useBidirectionalAttention != std::string("all") || padded || input.text.tokens.size() < 1)
    return LLMModel::prepare(input, caches, state, prefill);
  // A chunk, or a last token run apart, could not see what follows it: one pass, and only the
  // last position goes through the head.
  Gemma4BackboneInputs in;
  in.ids = batchedTokens(input.text.tokens);
  const Array hidden = model->run(in, caches.empty() ? nullptr : &caches).hidden;
  const int64_t l = hidden.shape(1);
  // Keeping just the last position spares the head from computing vocabulary-sized logits for the
  // whole prompt.
  const Array last = tensor::slice(hidden, 1, l - 1, l);
  Array logits = lmHead ? (*lmHead)(last) : model->embedTokens->asLinear(last);
  if (config.hasLogitSoftcap(conventions)) logits = gemma4LogitSoftcap(logits, config.finalLogitSoftcapping);
  // The whole prompt has been consumed in one pass, so its full length l is reported.
  prefill.finishPrompt({logits}, 0, l);
  return PrepareResult{std::nullopt, LMOutput(logits)};
}

std::vector<KVCachePtr> Gemma4TextModel::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  // Only layers that make their own keys and values get a cache, in layer order, so that cache i
  // belongs to layer i in run.
  const int64_t owning = config.numKvSharedLayers >= 1 ? config.firstKvSharedLayer() : config.numHiddenLayers;
  std::vector<KVCachePtr> caches;
  for (int64_t i = 0; i < owning; ++i)
    caches.push_back(config.layerTypes[size_t(i)] == fullKind
                         ? makeAttentionKVCache(cacheParameters)
                         : makeSlidingWindowKVCache(cacheParameters, config.slidingWindow));
  return caches;
}

namespace {

/// The layer index right after the first "layers." in `key`, if digits follow it.
std::optional<int64_t> layerIndexOf(const std::string& key) {
  const size_t at = key.find("layers.");
  if (at == std::string::npos) return std::nullopt;
  // Skips the seven characters of "layers.". For "model.layers.12.self_attn.k_proj.weight" the
  // digits read are 1 and 2, which give 12.
  size_t i = at + 7;
  int64_t index = 0;
  bool any = false;
  while (i < key.size() && std::isdigit(static_cast<unsigned char>(key[i]))) {
    // Stops long before the multiplication by ten could overflow 64 bits; such a number is treated
    // as no index.
    if (index > (int64_t(1) << 40)) return std::nullopt;
    index = index * 10 + (key[i++] - '0');
    any = true;
  }
  return any ? std::optional<int64_t>(index) : std::nullopt;
}

} // namespace

// Drops tensors that have no place in the built modules and renames or splits the experts'
// tensors. The rest keep their names.
tn::ArrayMap Gemma4TextModel::sanitize(tn::ArrayMap weights) const {
  weights = sanitizeOutputHead(std::move(weights), config.tieWordEmbeddings, lmHead, config.hiddenSize, config.vocabSize,
                               kind());
  const int64_t first = config.firstKvSharedLayer();
  tn::ArrayMap out;
  for (auto& [key, value] : weights) {
    bool drop = false;
    for (const char* part : {"self_attn.rotary_emb", "input_max", "input_min", "output_max", "output_min"})
      drop = drop || key.find(part) != std::string::npos;
    if (drop) continue;
    // Checkpoints may carry these tensors for sharing layers too, but those layers have no such
    // modules. With first = 20, the keys of layer 19 stay and those of layer 20 are dropped; a key
    // without a layer number is kept.
    if (first >= 1 && (key.find("self_attn.k_proj") != std::string::npos ||
                       key.find("self_attn.v_proj") != std::string::npos ||
                       key.find("self_attn.k_norm") != std::string::npos)) {
      auto layer = layerIndexOf(key);
      if (layer && *layer >= first) continue;
    }
    if (key.ends_with(".experts.down_proj")) {
      out[replacingAll(key, ".experts.down_proj", ".experts.switch_glu.down_proj.weight")] = value;
    } else if (key.ends_with(".experts.gate_up_proj") && value.ndim() >= 2) {
      // The gate and up weights are stacked along the second axis from the end. With 8 rows, rows
      // 0 to 3 become the gate projection and rows 4 to 7 the up projection. Swapping the halves
      // would put the activation on the wrong one without any shape error.
      const int64_t rows = value.shape(-2), half = rows / 2;
      out[replacingAll(key, ".experts.gate_up_proj", ".experts.switch_glu.gate_proj.weight")] =
          tensor::slice(value, -2, 0, half);
      out[replacingAll(key, ".experts.gate_up_proj", ".experts.switch_glu.up_proj.weight")] =
          tensor::slice(value, -2, half, rows);
    } else {
      out[key] = value;
    }
  }
  return out;
}

std::optional<ReasoningConfig> Gemma4TextModel::reasoningConfig() const { return ReasoningConfig::gemma4(); }

} // namespace pellucor
