/*
 * Decodes and checks a Phi-3 configuration, builds the decoder from it and maps token ids to
 * logits. One test, usesLongFactors(), picks both the scaling checks in validate() and the rotary
 * layer in Phi3Attention, so the two must change together. Queries, keys and values share one
 * projection, as do the two halves of the MLP input, and a fixed slice order ties both to the
 * checkpoint layout. The attention window is worked out once at construction; the forward pass and
 * newCache() both read that stored value.
 */
#include "PellucorLLM/Models/Phi3.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

// ---- Configuration -------------------------------------------------------------------------

RopeScalingWithFactorArrays RopeScalingWithFactorArrays::decode(const json& j) {
  if (!j.is_object()) throw DecodingError("rope_scaling", "expected an object");
  // Entry errors name the full path ("rope_scaling.long_factor").
  auto entry = [](const char* key, auto read) {
    try {
      return read(key);
    } catch (const DecodingError& e) {
      throw DecodingError(std::string("rope_scaling.") + key, e.description());
    }
  };
  const ConfigurationReader r(j, "RopeScalingWithFactorArrays");
  auto text = [&](const char* key) { return r.optionalText(key); };
  // A missing key and an explicit null both mean "not given"; a present value is left to the
  // reader to convert or refuse.
  auto number = [&](const char* key) -> std::optional<float> {
    if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
    return r.number(key);
  };
  auto numbers = [&](const char* key) { return dc::optionalFloats(j, key); };
  RopeScalingWithFactorArrays out;
  // "rope_type", or the older "type", as transformers 5 reads the map.
  out.type = entry("rope_type", text);
  // The older key is read only when the newer gave nothing, so "rope_type" wins if both are
  // present.
  if (!out.type) out.type = entry("type", text);
  out.factor = entry("factor", number);
  out.longFactor = entry("long_factor", numbers);
  out.shortFactor = entry("short_factor", numbers);
  out.longMScale = entry("long_mscale", number);
  out.shortMScale = entry("short_mscale", number);
  return out;
}

// The type goes out under "type" whichever key it came from; decode() accepts that name, so the
// value survives a round trip. Absent entries are left out.
json RopeScalingWithFactorArrays::encode() const {
  json j = json::object();
  if (type) j["type"] = *type;
  if (factor) j["factor"] = *factor;
  if (longFactor) j["long_factor"] = *longFactor;
  if (shortFactor) j["short_factor"] = *shortFactor;
  if (longMScale) j["long_mscale"] = *longMScale;
  if (shortMScale) j["short_mscale"] = *shortMScale;
  return j;
}

// Both arrays are required as well as the type name: a "longrope" map with just one of them does
// not count as long-factor and gets the standard rotation.
bool RopeScalingWithFactorArrays::usesLongFactors() const {
  return type && (*type == "su" || *type == "longrope") && longFactor && shortFactor;
}

Phi3Configuration Phi3Configuration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "Phi3Configuration");
  Phi3Configuration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 3072);
  c.hiddenLayers = r.integer("num_hidden_layers", 32);
  c.intermediateSize = r.integer("intermediate_size", 8192);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-5f);
  c.vocabularySize = r.integer("vocab_size", 32064);
  c.kvHeads = r.integer("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeTraditional = r.boolean("rope_traditional", false);
  if (auto s = j.find("rope_scaling"); s != j.end() && !s->is_null())
    c.ropeScaling = RopeScalingWithFactorArrays::decode(*s);
  c.partialRotaryFactor = r.number("partial_rotary_factor", 1.0f);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 4096);
  c.originalMaxPositionEmbeddings = r.integer("original_max_position_embeddings", 4096);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = dc::readGatedActivation(j);
  c.slidingWindow = r.optionalInteger("sliding_window");
  c.validate();
  return c;
}

// Optional members without a value and the "silu" activation are left out; the other entries are
// written even when they equal decode()'s defaults.
json Phi3Configuration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = ropeScaling->encode();
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  return j;
}

// A window at least as long as the position limit can hide nothing within it, so it counts as
// none: with a limit of 4096, 2047 is kept while 4096 gives no window.
std::optional<int64_t> Phi3Configuration::attentionWindow() const {
  if (slidingWindow && *slidingWindow < maxPositionEmbeddings) return slidingWindow;
  return std::nullopt;
}

void Phi3Configuration::validate() const {
  const ConfigurationReader limits = dc::limits("Phi3Configuration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                   kvHeads, std::nullopt, vocabularySize);
  if (!(partialRotaryFactor > 0.0f && partialRotaryFactor <= 1.0f))
    limits.refuse("partial_rotary_factor", "must be above 0 and at most 1");
  dc::requireRotaryDimensions(limits, "partial_rotary_factor", ropeDim(), width);
  // gate_up_proj is hidden × 2·intermediate and down_proj intermediate × hidden, so a layer's MLP
  // holds three such products.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  // qkv_proj produces heads + 2·kvHeads head widths and o_proj takes in heads more, which sums to
  // 2·(heads + kvHeads). With 32, 32 and a width of 96 that is 12288, times the hidden size.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, attentionHeads + kvHeads, width, hiddenSize});
  // A window below 1 would hide every position, the current one included.
  if (slidingWindow) limits.requireAtLeast("sliding_window", *slidingWindow, 1);
  if (!ropeScaling) return;
  if (ropeScaling->usesLongFactors()) {
    // The long-factor layer takes one factor per rotated pair and positive position limits.
    const size_t pairs = size_t(ropeDim() / 2);
    if (ropeScaling->longFactor->size() != pairs || ropeScaling->shortFactor->size() != pairs)
      limits.refuse("rope_scaling", "long_factor and short_factor must have " + std::to_string(pairs) + " entries");
    for (auto [value, key] : {std::pair{maxPositionEmbeddings, "max_position_embeddings"},
                              std::pair{originalMaxPositionEmbeddings, "original_max_position_embeddings"}}) {
      limits.requireAtLeast(key, value, 1);
      // Phi3Attention casts both limits to int for the long-factor layer, so a value beyond the
      // 32-bit range must stop here.
      if (value > INT32_MAX) limits.refuse(key, "is too large");
    }
  } else if (ropeScaling->type == "linear" && ropeScaling->factor &&
             (!(*ropeScaling->factor > 0.0f) || !std::isfinite(*ropeScaling->factor))) {
    // Phi3Attention uses 1 / factor as the rotation's scale; zero would make it infinite and a
    // negative factor would flip its sign.
    limits.refuse("rope_scaling", "factor must be positive and finite");
  }
}

// ---- Modules -------------------------------------------------------------------------------

Phi3Attention::Phi3Attention(const Phi3Configuration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads), headDim(args.headDim()), ropeDim(args.ropeDim()) {
  scale = std::pow(float(headDim), -0.5f);
  wqkv = std::make_shared<tn::Linear>(args.hiddenSize, (heads + 2 * kvHeads) * headDim, false);
  wo = std::make_shared<tn::Linear>(heads * headDim, args.hiddenSize, false);
  const auto& scaling = args.ropeScaling;
  // validate() has checked the array lengths and the int range of the limits under this same
  // condition, so the arrays can be dereferenced and the limits keep their values when cast.
  if (scaling && scaling->usesLongFactors()) {
    rope = std::make_shared<SuScaledRoPE>(int(ropeDim), args.ropeTheta, int(args.maxPositionEmbeddings),
                                          int(args.originalMaxPositionEmbeddings), *scaling->shortFactor,
                                          *scaling->longFactor);
  } else {
    // Stays 1 unless the type is "linear" and has a factor; a factor of 4 gives 0.25.
    float ropeScale = 1.0f;
    if (scaling && scaling->type == "linear" && scaling->factor) ropeScale = 1.0f / *scaling->factor;
    rope = std::make_shared<StandardRoPE>(int(ropeDim), args.ropeTraditional, args.ropeTheta, ropeScale);
  }
  registerModule("qkv_proj", wqkv);
  registerModule("o_proj", wo);
}

Array Phi3Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  // The slices below follow the column order query, key, value. With 32 query heads, 8 key-value
  // heads and a head width of 96 they cover 0 to 3072, 3072 to 3840 and 3840 to 4608; another
  // order would give trained weights the wrong role.
  const int64_t queryWidth = heads * headDim, kvWidth = kvHeads * headDim;
  Array qkv = (*wqkv)(x);
  auto toHeads = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  Array queries = toHeads(tensor::slice(qkv, -1, 0, queryWidth), heads);
  Array keys = toHeads(tensor::slice(qkv, -1, queryWidth, queryWidth + kvWidth), kvHeads);
  Array values = toHeads(tensor::slice(qkv, -1, queryWidth + kvWidth, queryWidth + 2 * kvWidth), kvHeads);
  // The offset is read before the cache is handed to attentionWithCacheUpdate, so queries and keys
  // of this call rotate from the same position.
  std::optional<RoPEOffset> offset;
  if (cache) offset = cache->ropeOffset();
  queries = applyRotaryPosition(*rope, queries, offset);
  keys = applyRotaryPosition(*rope, keys, offset);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

Phi3MLP::Phi3MLP(int64_t dimensions, int64_t hiddenDimensions) {
  gateUp = std::make_shared<tn::Linear>(dimensions, 2 * hiddenDimensions, false);
  down = std::make_shared<tn::Linear>(hiddenDimensions, dimensions, false);
  registerModule("gate_up_proj", gateUp);
  registerModule("down_proj", down);
}

Array Phi3MLP::operator()(const Array& x) const {
  Array gu = (*gateUp)(x);
  const int64_t half = gu.shape(-1) / 2;
  // The first half of the columns is the gate, the second the value it scales; swapping them would
  // activate the wrong half.
  Array gate = tensor::slice(gu, -1, 0, half);
  Array up = tensor::slice(gu, -1, half, 2 * half);
  // gateActivation may be empty, and SiLU then stands in; calling an empty function would throw.
  return (*down)(tensor::multiply(gateActivation ? gateActivation(gate) : tn::silu(gate), up));
}

Phi3TransformerBlock::Phi3TransformerBlock(const Phi3Configuration& args) {
  attention = std::make_shared<Phi3Attention>(args);
  mlp = std::make_shared<Phi3MLP>(args.hiddenSize, args.intermediateSize);
  // Set after construction because the MLP's constructor takes sizes alone; without this step a
  // configured activation would be ignored in favour of SiLU.
  mlp->gateActivation = dc::gatedActivation(args.hiddenAct);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// The two steps are sequential: the MLP reads h, which already holds the attention output, and
// both residuals add the value from before the norm.
Array Phi3TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Phi3ModelInner::Phi3ModelInner(const Phi3Configuration& args) : window(args.attentionWindow()) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Phi3TransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Phi3ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*embedTokens)(ids);
  return (*norm)(dc::runDecoderBlocks(h, layers, cache, "Phi3Model", window));
}

Phi3Model::Phi3Model(Phi3Configuration c) : args(std::move(c)) {
  args.validate();
  vocabularySize = args.vocabularySize;
  kvHeadCounts.assign(size_t(args.hiddenLayers), args.kvHeads);
  model = std::make_shared<Phi3ModelInner>(args);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, and the call operator takes that as the sign to reuse
  // the embedding table as the output projection.
  if (!args.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(args.hiddenSize, args.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Phi3Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput Phi3Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // Unbatched [L] tokens gain a leading batch axis of 1, which the [B, L] reads in attention
  // depend on.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, &caches));
}

tn::ArrayMap Phi3Model::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(std::move(weights), args.tieWordEmbeddings, lmHead, args.hiddenSize, args.vocabularySize,
                            kind());
}

// Uses the window the inner model was built with, so the caches and the forward pass are given the
// same span.
std::vector<KVCachePtr> Phi3Model::newCache(const GenerateParameters& parameters) const {
  return dc::uniformLayerCaches(parameters, model->layers.size(), model->window);
}

} // namespace pellucor
