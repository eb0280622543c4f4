/*
 * Reads and writes the SmolLM3 configuration and builds the decoder from shared pre-norm blocks.
 * Decoding checks the sizes, then settles the rotation flags, then the windowed layers; each step
 * relies on the one before. The constructor checks again, builds the layers alike with a rotary
 * layer, and swaps that layer for a pass-through where the flag is 0. A call sends the ids through
 * the decoder, with the caches if given, and projects the hidden states with the separate head if
 * there is one, else with the embedding.
 */
#include "PellucorLLM/Models/SmolLM3.h"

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

// A given list is returned as it stands, whatever its length, so callers must bound their own
// indexing. Otherwise layers count from 1: with 8 layers and an interval of 4, i = 3 and i = 7 get
// 0 and the other six get 1. The interval is the divisor here and must not be 0.
std::vector<int64_t> SmolLM3Configuration::rotaryFlags() const {
  if (noRopeLayers) return *noRopeLayers;
  std::vector<int64_t> flags;
  for (int64_t i = 0; i < hiddenLayers; ++i) flags.push_back((i + 1) % noRopeLayerInterval == 0 ? 0 : 1);
  return flags;
}

SmolLM3Configuration SmolLM3Configuration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "SmolLM3Configuration");
  SmolLM3Configuration c;
  c.modelType = r.optionalText("model_type").value_or("smollm3");
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 2048);
  c.hiddenLayers = r.integer("num_hidden_layers", 36);
  c.intermediateSize = r.integer("intermediate_size", 11008);
  c.attentionHeads = r.integer("num_attention_heads", 16);
  c.headDimensions = r.optionalInteger("head_dim");
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.vocabularySize = r.integer("vocab_size", 128256);
  c.kvHeads = dc::readKeyValueHeads(j, 4, c.attentionHeads);
  c.maxPositionEmbeddings = r.optionalInteger("max_position_embeddings");
  c.ropeTheta = r.number("rope_theta", 2000000.0f);
  c.ropeTraditional = r.boolean("rope_traditional", false);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", true);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.attentionBias = r.boolean("attention_bias", false);
  c.mlpBias = r.boolean("mlp_bias", false);
  c.noRopeLayerInterval = r.optionalInteger("no_rope_layer_interval").value_or(4);
  c.noRopeLayers = dc::optionalInts(j, "no_rope_layers");
  // Has to precede the derivation of the flags, which divides by the interval: this call refuses a
  // zero one.
  c.validate();
  if (!c.noRopeLayers) c.noRopeLayers = c.rotaryFlags();
  // Without "layer_types" the layers without rotation are the windowed ones.
  c.sliding = dc::readSlidingLayers(j, c.hiddenLayers, std::nullopt, [&](int64_t i) {
    // A list shorter than the layer count leaves the remaining layers unwindowed by this rule,
    // just as the constructor leaves them their rotation.
    return size_t(i) < c.noRopeLayers->size() && (*c.noRopeLayers)[size_t(i)] == 0;
  });
  return c;
}

json SmolLM3Configuration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  dc::writeSlidingLayers(j, sliding);
  j["no_rope_layer_interval"] = noRopeLayerInterval;
  // Written in full even if only the interval was set, so decoding the result takes the list and
  // no longer derives the pattern.
  j["no_rope_layers"] = rotaryFlags();
  return j;
}

namespace {

/// The rotation of the layers that have one, scaled as "rope_scaling" asks, as in the published
/// model; the layers without rotation ignore the table.
RotaryLayerPtr smolLM3Rope(const SmolLM3Configuration& c) {
  // The position limit is clamped before the cast because a larger int64_t would not fit an int:
  // 3000000000 becomes 2147483647.
  return dc::scaledRotaryLayer(int(c.headDim()), c.ropeTraditional, c.ropeTheta, c.ropeScaling,
                               int(std::min<int64_t>(c.maxPositionEmbeddings.value_or(32768), INT32_MAX)));
}

} // namespace

// Runs in decode and again in the constructor, so a configuration filled in by hand meets the same
// checks. The sizes come first, since the head width they yield feeds the rotary check and the
// second product.
void SmolLM3Configuration::validate() const {
  const ConfigurationReader limits = dc::limits("SmolLM3Configuration");
  const int64_t width = limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads,
                                                   kvHeads, headDimensions, vocabularySize);
  // The width comes from "head_dim" when that is set and from the head count otherwise, so a
  // refusal names the key that decided it.
  dc::requireRotaryDimensions(limits, headDimensions ? "head_dim" : "num_attention_heads", width, width);
  // Only a zero interval cannot derive the pattern; a negative one marks the same layers as its
  // magnitude, since only divisibility counts.
  if (!noRopeLayers && hiddenLayers > 0 && noRopeLayerInterval == 0)
    limits.refuse("no_rope_layer_interval", "must not be 0");
  // Each layer's MLP has three matrices of hidden by intermediate size. The defaults give 36 * 3 *
  // 2048 * 11008 = 2434793472 weights, already more than a signed 32-bit integer holds.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  // The q and o projections each span attentionHeads * width, k and v each kvHeads * width, hence
  // twice the sum. With 16 and 4 heads of width 128 and hidden size 2048, that is 2 * 20 * 128 *
  // 2048 = 10485760 weights per layer.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, attentionHeads + kvHeads, width, hiddenSize});
  // The scaled layers read the position limit; the rotary factory's own refusals come here,
  // before any layer is built.
  if (ropeScaling) {
    if (maxPositionEmbeddings) limits.requireAtLeast("max_position_embeddings", *maxPositionEmbeddings, 1);
    smolLM3Rope(*this);
  }
}

// ---- Modules -------------------------------------------------------------------------------

namespace {

PreNormBlockShape smolLM3BlockShape(const SmolLM3Configuration& args) {
  const int64_t width = args.headDim();
  PreNormBlockShape block;
  block.attention.hiddenSize = args.hiddenSize;
  block.attention.heads = args.attentionHeads;
  block.attention.kvHeads = args.kvHeads;
  block.attention.headWidth = width;
  block.attention.qkvBias = block.attention.outputBias = args.attentionBias;
  // The 1/sqrt(width) factor of dot-product attention: a width of 64 gives 0.125.
  block.attention.scale = std::pow(float(width), -0.5f);
  block.attention.rope = smolLM3Rope(args);
  block.intermediateSize = args.intermediateSize;
  block.gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  block.mlpBias = args.mlpBias;
  block.rmsNormEps = args.rmsNormEps;
  return block;
}

} // namespace

SmolLM3Model::SmolLM3Model(SmolLM3Configuration c) : configuration(std::move(c)) {
  configuration.validate();
  vocabularySize = configuration.vocabularySize;
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  // The shape function ignores its layer index, so the layers without rotation also start with a
  // rotary layer, which is replaced further down.
  model = std::make_shared<SmolLM3ModelInner>(configuration.vocabularySize, configuration.hiddenSize,
                                              configuration.hiddenLayers, configuration.rmsNormEps,
                                              [&](int64_t) { return smolLM3BlockShape(configuration); });
  // newCache reads this copy, so it must be set before caches are requested.
  model->sliding = configuration.sliding;
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
  // Flags past the last layer are ignored; layers past the end of the list keep the rotation.
  auto nope = std::make_shared<NoPE>();
  const auto flags = configuration.rotaryFlags();
  for (size_t i = 0; i < flags.size() && i < model->layers.size(); ++i)
    if (flags[i] == 0) model->layers[i]->attention->rope = nope;
}

Array SmolLM3Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, dc::checkedCaches(cache, model->layers.size(), "SmolLM3Model"));
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

std::vector<KVCachePtr> SmolLM3Model::newCache(const GenerateParameters& parameters) const {
  return dc::layerKindCaches(parameters, model->layers.size(), model->sliding);
}

LMOutput SmolLM3Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A plain token list [L] becomes a batch of one, [1, L], the shape the decoder expects.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, &caches));
}

// Passes lmHead on by reference to be filled if the weights call for it. Once it is set,
// operator() uses it in place of the embedding, even with tieWordEmbeddings true.
tn::ArrayMap SmolLM3Model::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), configuration.tieWordEmbeddings,
                            lmHead, configuration.hiddenSize, configuration.vocabularySize, kind());
}

} // namespace pellucor
