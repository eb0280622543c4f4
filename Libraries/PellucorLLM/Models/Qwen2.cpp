/*
 * Turns a JSON configuration into a checked record and builds from it a decoder whose body is the
 * shared pre-norm decoder. decode validates what it reads and the model constructor validates
 * again, so a record filled in by hand meets the same refusals before any layer exists. A call
 * runs ids through the body to hidden states, then through lmHead, or through the embedding table
 * as a linear map when lmHead is null. Because sanitize can build lmHead after construction, the
 * head is chosen at each call.
 */
#include "PellucorLLM/Models/Qwen2.h"

#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

namespace {

/// The factor of a "linear" scaling map (named by "type", else by "rope_type").
std::optional<StringOrNumber> linearFactor(const std::optional<RoPEScalingConfig>& scaling) {
  // The dereferences below rely on this test: an absent map has to leave here, since scaling is
  // used without a further check.
  if (dc::scalingType(scaling) != "linear") return std::nullopt;
  auto factor = scaling->find("factor");
  if (factor == scaling->end()) return std::nullopt;
  return factor->second;
}

} // namespace

// headDim() divides by attentionHeads when no head width is given, so this must not run on a
// record with zero heads. The position limit is clamped before it is narrowed: 3000000000 becomes
// 2147483647 instead of wrapping to a negative int.
RotaryLayerPtr Qwen2Configuration::makeRope() const {
  return dc::scaledRotaryLayer(int(headDim()), ropeTraditional, ropeTheta, ropeScaling,
                               int(std::min<int64_t>(maxPositionEmbeddings.value_or(32768), INT32_MAX)));
}

Qwen2Configuration Qwen2Configuration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "Qwen2Configuration");
  Qwen2Configuration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 4096);
  c.hiddenLayers = r.integer("num_hidden_layers", 32);
  c.intermediateSize = r.integer("intermediate_size", 22016);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.vocabularySize = r.integer("vocab_size", 151936);
  // Has to follow the read of attentionHeads, which is handed on here.
  c.kvHeads = decoderconfig::readKeyValueHeads(j, 32, c.attentionHeads);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeTraditional = r.boolean("rope_traditional", false);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.maxPositionEmbeddings = r.optionalInteger("max_position_embeddings");
  c.headDimensions = r.optionalInteger("head_dim");
  const int64_t maxWindowLayers = r.integer("max_window_layers", 28);
  // The predicate holds from layer max_window_layers on: with 32 layers and the default 28 it is
  // true for layers 28 to 31.
  c.sliding = dc::readSlidingLayers(j, c.hiddenLayers, 4096, [&](int64_t i) { return i >= maxWindowLayers; });
  c.validate();
  return c;
}

// Optional fields are written only when they hold a value, so an absent position limit stays
// absent and the fallback 32768 does not turn into a stored setting.
json Qwen2Configuration::encode() const {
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
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (headDimensions) j["head_dim"] = *headDimensions;
  dc::writeSlidingLayers(j, sliding);
  return j;
}

void Qwen2Configuration::validate() const {
  const ConfigurationReader limits = dc::limits("Qwen2Configuration");
  // Gives back the head width used by the checks below. It must come before makeRope, which may
  // divide by attentionHeads.
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                   kvHeads, headDimensions, vocabularySize);
  // The refusal names the key the width came from, so the reader of the message knows which entry
  // to change.
  dc::requireRotaryDimensions(limits, headDimensions ? "head_dim" : "num_attention_heads", width, width);
  // Counts the MLP weights, three hidden by intermediate matrices per layer. The defaults give 32
  // * 3 * 4096 * 22016 = 8657043456, already beyond 32 bits.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  // Counts the attention weights: query and output use attentionHeads, key and value use kvHeads,
  // each times width and hidden size.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, attentionHeads + kvHeads, width, hiddenSize});
  if (auto factor = linearFactor(ropeScaling)) {
    auto value = factor->asFloat();
    if (!value) throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
    // A zero, negative or non-finite factor would turn every rotation into NaN.
    if (!(*value > 0.0f) || !std::isfinite(*value))
      limits.refuse("rope_scaling", "ropeScaling.factor must be positive and finite");
  }
  if (ropeScaling) {
    // The scaled layers read the position limit; the rotary factory's own refusals come here,
    // before any layer is built.
    if (maxPositionEmbeddings) limits.requireAtLeast("max_position_embeddings", *maxPositionEmbeddings, 1);
    // The layer is thrown away; the call is made for the exceptions it can raise.
    makeRope();
  }
}

// ---- Modules -------------------------------------------------------------------------------

namespace {

PreNormBlockShape qwen2BlockShape(const Qwen2Configuration& args) {
  const int64_t width = args.headDim();
  PreNormBlockShape block;
  block.attention.hiddenSize = args.hiddenSize;
  block.attention.heads = args.attentionHeads;
  block.attention.kvHeads = args.kvHeads;
  block.attention.headWidth = width;
  block.attention.qkvBias = true;
  // One over the square root of the head width: width 64 gives 0.125.
  block.attention.scale = std::pow(float(width), -0.5f);
  block.attention.rope = args.makeRope();
  block.intermediateSize = args.intermediateSize;
  block.gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  block.rmsNormEps = args.rmsNormEps;
  return block;
}

} // namespace

Qwen2Model::Qwen2Model(Qwen2Configuration c) : configuration(std::move(c)) {
  // c has been moved from, so everything from here on reads the member.
  configuration.validate();
  vocabularySize = configuration.vocabularySize;
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  model = std::make_shared<Qwen2ModelInner>(configuration.vocabularySize, configuration.hiddenSize,
                                            configuration.hiddenLayers, configuration.rmsNormEps,
                                            [&](int64_t) { return qwen2BlockShape(configuration); });
  // Set after construction and before use, because newCache reads the same record to pick its
  // cache kinds.
  model->sliding = configuration.sliding;
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Qwen2Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, dc::checkedCaches(cache, model->layers.size(), "Qwen2Model"));
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

std::vector<KVCachePtr> Qwen2Model::newCache(const GenerateParameters& parameters) const {
  return dc::layerKindCaches(parameters, model->layers.size(), model->sliding);
}

LMOutput Qwen2Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A flat list of 5 tokens becomes a batch of shape [1, 5]; input with a batch axis passes
  // through.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, &caches));
}

tn::ArrayMap Qwen2Model::sanitize(tn::ArrayMap weights) const {
  // The decoder pass runs first, so the head step works on its result and may fill in lmHead.
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), configuration.tieWordEmbeddings,
                            lmHead, configuration.hiddenSize, configuration.vocabularySize, kind());
}

} // namespace pellucor
