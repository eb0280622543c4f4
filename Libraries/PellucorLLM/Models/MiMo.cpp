/*
 * Turns a "config.json" into a checked MiMoConfiguration, builds a PreNormDecoder with an optional
 * separate head from it, and fits checkpoint weights to that model. The limits run at the end of
 * `decode` and again when a model is constructed, so a configuration filled in by hand meets the
 * same rules. Tokens pass from `forward` through batching into `operator()`, then through the
 * decoder and either `lmHead` or the embedding matrix. `sanitize` shares the mutable `lmHead` with
 * `operator()`, so it belongs before the first forward pass.
 */
#include "PellucorLLM/Models/MiMo.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

namespace {

RotaryLayerPtr makeRope(const MiMoConfiguration& c) {
  // MiMo's rotary layer is built without a trained length: variants that read one take the
  // factory's default, whatever max_position_embeddings says.
  return initializeRope(int(c.headDim()), c.ropeTheta, c.ropeTraditional, c.ropeScaling, std::nullopt);
}

} // namespace

MiMoConfiguration MiMoConfiguration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
  MiMoConfiguration c;
  c.hiddenSize = readInt(j, "hidden_size");
  c.hiddenLayers = readInt(j, "num_hidden_layers");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.attentionHeads = readInt(j, "num_attention_heads");
  c.rmsNormEps = readFloat(j, "rms_norm_eps");
  c.vocabularySize = readInt(j, "vocab_size");
  c.kvHeads = readInt(j, "num_key_value_heads");
  c.maxPositionEmbeddings = readInt(j, "max_position_embeddings", 32768);
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.ropeTraditional = readBool(j, "rope_traditional", false);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.hiddenAct = readGatedActivation(j);
  // Kept so that `encode` can write it back; the constructor never reads it.
  c.numNextnPredictLayers = readInt(j, "num_nextn_predict_layers", 2);
  c.checkLimits();
  return c;
}

// The order matters: `headDim()` divides by the attention heads and the modulo divides by the
// key-value heads, so both must be known to be at least 1 first.
void MiMoConfiguration::checkLimits() const {
  requireAtLeast(vocabularySize, 1, "vocab_size");
  requireLayerCount(hiddenLayers, "num_hidden_layers");
  requireAtLeast(hiddenSize, 1, "hidden_size");
  requireAtLeast(intermediateSize, 1, "intermediate_size");
  requireAtLeast(attentionHeads, 1, "num_attention_heads");
  requireAtLeast(kvHeads, 1, "num_key_value_heads");
  // Each key-value head serves an equal group of query heads: 32 heads with 8 key-value heads
  // gives groups of 4, while 32 with 6 leaves a remainder of 2 and is refused.
  if (attentionHeads % kvHeads != 0)
    throw DecodingError("num_key_value_heads", "must divide num_attention_heads");
  // The division truncates, so a hidden size of 16 with 32 heads gives a width of 0 and stops
  // here.
  requireAtLeast(headDim(), 1, "hidden_size");
  // These products are the element counts of the largest weights: query, key or value, embedding,
  // and feed-forward.
  checkedElements({attentionHeads, headDim(), hiddenSize}, "num_attention_heads");
  checkedElements({kvHeads, headDim(), hiddenSize}, "num_key_value_heads");
  checkedElements({vocabularySize, hiddenSize}, "vocab_size");
  checkedElements({intermediateSize, hiddenSize}, "intermediate_size");
}

json MiMoConfiguration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["num_nextn_predict_layers"] = numNextnPredictLayers;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

namespace {
// Hands back its argument so that the checks can run inside the constructor's initializer list.
const MiMoConfiguration& checkedMiMo(const MiMoConfiguration& c) {
  c.checkLimits();
  makeRope(c); // a rotary map the factory refuses fails here, before any weight is allocated
  return c;
}
} // namespace

// `vocabularySize` is the first member declared, so the checks run before `kvHeadCounts` converts
// the layer count to `size_t`. `configuration` is declared after both and may therefore move from
// `c`.
MiMoModel::MiMoModel(MiMoConfiguration c)
    : vocabularySize(checkedMiMo(c).vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads),
      configuration(std::move(c)) {
  // The Llama block layout: biased query, key and value projections, unbiased output; every
  // block shares one rotary layer.
  PreNormBlockShape block;
  // The power is the attention scale 1/sqrt(headDim): a head width of 64 gives 0.125.
  block.attention = {configuration.hiddenSize, configuration.attentionHeads, configuration.kvHeads,
                     configuration.headDim(), true, false, std::pow(float(configuration.headDim()), -0.5f),
                     makeRope(configuration), std::nullopt};
  block.intermediateSize = configuration.intermediateSize;
  block.gateActivation = decoderconfig::gatedActivation(configuration.hiddenAct);
  block.rmsNormEps = configuration.rmsNormEps;
  model = std::make_shared<PreNormDecoder>(configuration.vocabularySize, configuration.hiddenSize,
                                           configuration.hiddenLayers, configuration.rmsNormEps,
                                           [&](int64_t) { return block; });
  registerModule("model", model);
  // A null head is the signal for `operator()` to project through the embedding weights.
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array MiMoModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

tn::ArrayMap MiMoModel::sanitize(tn::ArrayMap weights) const {
  // `rfind` with position 0 matches at the start of the name only, so a key that holds this text
  // further in is kept.
  std::erase_if(weights, [](const auto& entry) { return entry.first.rfind("model.mtp_layers.", 0) == 0; });
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), configuration.tieWordEmbeddings,
                            lmHead, configuration.hiddenSize, configuration.vocabularySize, kind());
}

LMOutput MiMoModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // An empty cache list becomes a null pointer, which `operator()` takes as running without
  // caches.
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
