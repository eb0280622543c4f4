/*
 * Turns a JSON configuration into a hybrid decoder of attention and short-convolution layers.
 * decode() fills the record, validateModelConfiguration() refuses sizes that cannot be built, and
 * the LFM2Model constructor repeats that check before it creates layers and hands them to the
 * shared base through build(). The feed-forward width is kept raw in the record and adjusted by
 * one function, which both the validator and LFM2MLP go through, so the width checked is the width
 * built. sanitize() then fits checkpoint weights to the resulting modules.
 */
#include "PellucorLLM/Models/LFM2.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
namespace dc = decoderconfig;

namespace {
/// The largest tensor a configuration may ask for, so that a corrupt file cannot ask for
/// terabytes before anything is read.
constexpr int64_t maximumElements = int64_t(1) << 40;

// Compares by division before multiplying, so the running product cannot overflow: with 2^16
// accumulated and a next factor of 2^25, the limit is 2^40 / 2^25 = 2^15 and the call throws.
// Factors below 1 count as 1, so zero or negative sizes need a check of their own.
void requireElements(std::initializer_list<int64_t> factors, const char* what) {
  int64_t product = 1;
  for (int64_t f : factors) {
    if (f > 0 && product > maximumElements / f)
      throw ModelFactoryError::invalidConfiguration(std::string(what) + " is too large.");
    product *= std::max<int64_t>(f, 1);
  }
}
} // namespace

// For w = 1000, k = 1 and m = 256: 2000 / 3 truncates to 666, and (666 + 255) / 256 = 3 blocks
// give 768. Without k the result stays 666. The arithmetic is 32-bit float with truncation at both
// steps; other precision could shift a width and no longer match stored weight shapes. m must be
// at least 1, since it divides.
int64_t lfm2AdjustedFeedForwardDim(int64_t w, int64_t m, bool autoAdjust, std::optional<float> k) {
  if (!autoAdjust) return w;
  int64_t a = int64_t(float(2 * w) / 3.0f);
  if (!k) return a;
  int64_t b = int64_t(*k * float(a));
  return m * ((b + m - 1) / m);
}

LFM2Configuration LFM2Configuration::decode(const json& j) {
  dc::requireObject(j);
  LFM2Configuration c;
  c.modelType = dc::readString(j, "model_type", "lfm2");
  c.vocabularySize = dc::readInt(j, "vocab_size", 65536);
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = dc::readInt(j, "hidden_size", 2560);
  c.hiddenLayers = dc::readInt(j, "num_hidden_layers", 32);
  c.attentionHeads = dc::readInt(j, "num_attention_heads", 32);
  c.kvHeads = dc::readInt(j, "num_key_value_heads", 8);
  c.maxPositionEmbeddings = dc::readOptionalInt(j, "max_position_embeddings");
  c.normEps = dc::readFloat(j, "norm_eps", 1e-5f);
  c.convBias = dc::readBool(j, "conv_bias", false);
  c.convLCache = dc::readInt(j, "conv_L_cache", 3);
  c.blockDimValue = dc::readOptionalInt(j, "block_dim");
  c.blockFFDimValue = dc::readOptionalInt(j, "block_ff_dim");
  c.intermediateSize = dc::readOptionalInt(j, "intermediate_size");
  c.blockMultipleOf = dc::readInt(j, "block_multiple_of", 256);
  // A written null means no multiplier (and no rounding up), as the published model reads it.
  const auto multiplier = j.find("block_ffn_dim_multiplier");
  if (multiplier != j.end() && multiplier->is_null()) c.blockFFNDimMultiplier = std::nullopt;
  else c.blockFFNDimMultiplier = dc::readFloat(j, "block_ffn_dim_multiplier", 1.0f);
  c.blockAutoAdjustFFDim = dc::readBool(j, "block_auto_adjust_ff_dim", true);
  c.fullAttnIdxsValue = dc::optionalInts(j, "full_attn_idxs");
  c.layerTypes = dc::readStrings(j, "layer_types");
  c.ropeParameters = dc::readRopeMap(j, "rope_parameters");
  // Needs ropeParameters, so it follows the line that reads them; the top-level rope_theta is
  // passed along with its own default.
  c.ropeTheta = lfm2ResolvedRopeTheta(c.ropeParameters, dc::readFloat(j, "rope_theta", 1000000.0f));
  c.tieWordEmbeddings = lfm2TiedEmbeddings(j);
  return c;
}

json LFM2Configuration::encode() const {
  json j = json::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["norm_eps"] = normEps;
  j["conv_bias"] = convBias;
  j["conv_L_cache"] = convLCache;
  if (blockDimValue) j["block_dim"] = *blockDimValue;
  if (blockFFDimValue) j["block_ff_dim"] = *blockFFDimValue;
  if (intermediateSize) j["intermediate_size"] = *intermediateSize;
  j["block_multiple_of"] = blockMultipleOf;
  // The null has to be written out. If the key were left off, decode() would take the default 1.0
  // and bring rounding back: a raw width of 1000 would build 768 instead of 666.
  j["block_ffn_dim_multiplier"] = blockFFNDimMultiplier ? json(*blockFFNDimMultiplier) : json(nullptr);
  j["block_auto_adjust_ff_dim"] = blockAutoAdjustFFDim;
  if (fullAttnIdxsValue) j["full_attn_idxs"] = *fullAttnIdxsValue;
  if (layerTypes) j["layer_types"] = *layerTypes;
  j["rope_theta"] = ropeTheta;
  if (ropeParameters) j["rope_parameters"] = encodeScalingMap(*ropeParameters);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

std::vector<int64_t> LFM2Configuration::fullAttnIdxs() const {
  // With neither source present, the loop below makes all layers attention layers, and the model
  // has no convolution layers.
  if (fullAttnIdxsValue || layerTypes) return lfm2DerivedAttentionIndices(fullAttnIdxsValue, layerTypes, {});
  std::vector<int64_t> all;
  for (int64_t i = 0; i < hiddenLayers; ++i) all.push_back(i);
  return all;
}

int64_t LFM2Configuration::rawFeedForwardDim() const {
  if (blockFFDimValue) return *blockFFDimValue;
  if (intermediateSize) return *intermediateSize;
  // Neither key: the published configuration's intermediate_size, not the hidden width.
  return 12288;
}

int64_t LFM2Configuration::feedForwardDim() const {
  return lfm2AdjustedFeedForwardDim(rawFeedForwardDim(), blockMultipleOf, blockAutoAdjustFFDim, blockFFNDimMultiplier);
}

LFM2MixerShape LFM2Configuration::mixerShape() const {
  // Positional initialisation: the order here must follow the field order of LFM2MixerShape, where
  // neighbouring integers could be swapped without a compile error.
  return {hiddenSize, attentionHeads, kvHeads, normEps, convBias, convLCache, ropeTheta};
}

// The order of checks matters. Head counts are tested before they divide, and the layer count is
// capped before fullAttnIdxs() may build a list with one entry per layer. The multiple, multiplier
// and raw width are bounded before feedForwardDim() computes with them.
void LFM2Configuration::validateModelConfiguration() const {
  using E = ModelFactoryError;
  if (modelType != "lfm2")
    throw E::invalidConfiguration("LFM2Configuration requires model_type 'lfm2', received '" + modelType + "'.");
  if (hiddenSize < 1 || hiddenLayers < 1 || vocabularySize < 1)
    throw E::invalidConfiguration("LFM2 dimensions and vocabulary size must be positive.");
  if (attentionHeads < 1 || kvHeads < 1 || hiddenSize % attentionHeads != 0 || attentionHeads % kvHeads != 0)
    throw E::invalidConfiguration(
        "hidden_size must be divisible by num_attention_heads, which must be divisible by num_key_value_heads.");
  if (blockDimValue && *blockDimValue != hiddenSize)
    throw E::invalidConfiguration("block_dim (" + std::to_string(*blockDimValue) + ") must match hidden_size (" +
                                  std::to_string(hiddenSize) + ") for residual connections.");
  const bool ffSourceBad = (blockFFDimValue || intermediateSize) && rawFeedForwardDim() < 1;
  // Written as !(x > 0) rather than x <= 0 so that NaN is refused too.
  if (ffSourceBad || blockMultipleOf < 1 || convLCache < 2 || !(normEps > 0) || !(ropeTheta > 0) ||
      (blockFFNDimMultiplier && !(*blockFFNDimMultiplier > 0)))
    throw E::invalidConfiguration("LFM2 feed-forward dimensions, norm_eps, rope_theta, and block_ffn_dim_multiplier "
                                  "must be positive; conv_L_cache must be at least 2.");
  if (maxPositionEmbeddings && *maxPositionEmbeddings <= 0)
    throw E::invalidConfiguration("max_position_embeddings must be positive.");
  // Limits of this build: sizes no real checkpoint comes near, refused before anything is allocated.
  if (hiddenLayers > dc::maximumLayerCount) throw E::invalidConfiguration("num_hidden_layers is too large.");
  lfm2ValidateLayout(hiddenLayers, fullAttnIdxsValue, layerTypes, fullAttnIdxs());
  if (convLCache > 4096) throw E::invalidConfiguration("conv_L_cache is too large.");
  // Bounds the multiplier and raw width first, because feedForwardDim() converts their float
  // product to an integer, and an infinite or huge float has no valid conversion.
  if ((blockFFNDimMultiplier && (!std::isfinite(*blockFFNDimMultiplier) || *blockFFNDimMultiplier > 1024.0f)) ||
      rawFeedForwardDim() > maximumElements)
    throw E::invalidConfiguration("The feed-forward width is too large.");
  requireElements({vocabularySize, hiddenSize}, "vocab_size × hidden_size");
  requireElements({3, hiddenSize, hiddenSize}, "hidden_size");
  requireElements({feedForwardDim(), blockDim()}, "The feed-forward width");
  // A positive raw width can still shrink to nothing: 1 becomes int(2 / 3) = 0, and zero rounded
  // up to a multiple stays 0. requireElements lets that through, as it counts 0 as 1.
  if (feedForwardDim() < 1) throw E::invalidConfiguration("The feed-forward width must be positive.");
}

LFM2MLP::LFM2MLP(int64_t dim, int64_t ffDim, int64_t multipleOf, bool autoAdjust, std::optional<float> multiplier) {
  const int64_t width = lfm2AdjustedFeedForwardDim(ffDim, multipleOf, autoAdjust, multiplier);
  w1 = std::make_shared<tn::Linear>(dim, width, false);
  w2 = std::make_shared<tn::Linear>(width, dim, false);
  w3 = std::make_shared<tn::Linear>(dim, width, false);
  registerModule("w1", w1);
  registerModule("w2", w2);
  registerModule("w3", w3);
}

// The order of arguments matters: w1 feeds the SiLU gate and w3 the plain factor.
Array LFM2MLP::operator()(const Array& x) const { return (*w2)(compiledSiluProduct((*w1)(x), (*w3)(x))); }

// The argument is moved into the member, so the body reads configuration and not c.
LFM2Model::LFM2Model(LFM2Configuration c) : configuration(std::move(c)) {
  // The factory validates before building; a record built in code is checked here too.
  configuration.validateModelConfiguration();
  vocabularySize = configuration.vocabularySize;
  hiddenLayers = configuration.hiddenLayers;
  fullAttnIdxs = configuration.fullAttnIdxs();
  const std::set<int64_t> attention(fullAttnIdxs.begin(), fullAttnIdxs.end());
  const LFM2MixerShape shape = configuration.mixerShape();
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  for (int64_t i = 0; i < hiddenLayers; ++i) {
    // Passes the raw width because LFM2MLP adjusts it itself. Giving it feedForwardDim() would
    // shrink it twice: 12288 becomes 8192, and a second round with the defaults gives 5632.
    auto ff = std::make_shared<LFM2MLP>(configuration.blockDim(), configuration.rawFeedForwardDim(),
                                        configuration.blockMultipleOf, configuration.blockAutoAdjustFFDim,
                                        configuration.blockFFNDimMultiplier);
    layers.push_back(std::make_shared<LFM2DecoderLayer>(shape, i, attention.count(i) != 0, ff));
  }
  // With tied embeddings lmHead stays null, and sanitize() passes that on together with the flag.
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, vocabularySize, false);
  build(std::make_shared<LFM2ModelInner>(vocabularySize, configuration.hiddenSize, configuration.normEps,
                                         std::move(layers), fullAttnIdxs),
        configuration.kvHeads, configuration.convLCache, shape.hiddenSize / shape.attentionHeads);
}

tn::ArrayMap LFM2Model::sanitize(tn::ArrayMap weights) const {
  // Scope prefixes come off first, so the output-head step sees the stripped key names.
  return sanitizeOutputHead(LFM2RuntimeSupport::stripScopeAndTransposeKernels(std::move(weights)),
                            configuration.tieWordEmbeddings, lmHead, configuration.hiddenSize, vocabularySize, kind());
}

} // namespace pellucor
