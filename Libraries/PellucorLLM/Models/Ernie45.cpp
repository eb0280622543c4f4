/*
 * Decodes an "ernie4_5" configuration and assembles the decoder from shared pre-norm blocks. The
 * constructor describes one block shape, which the decoder uses for all its layers, and adds an
 * output head unless the embeddings are tied. A forward call batches the tokens, runs the decoder
 * and projects its hidden states to the vocabulary. `sanitize` can change which projection is
 * used, so weights go through it before the first pass.
 */
#include "PellucorLLM/Models/Ernie45.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

Ernie45Configuration Ernie45Configuration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "Ernie45Configuration");
  Ernie45Configuration c;
  // Absent keys take the published configuration's defaults (the 0.3B shape); key-value heads
  // written null are the query heads and a head width written null is hidden_size /
  // num_attention_heads, as the published configuration fills them in.
  c.hiddenSize = r.integer("hidden_size", 1024);
  c.intermediateSize = r.integer("intermediate_size", 3072);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 131072);
  c.numAttentionHeads = r.integer("num_attention_heads", 16);
  c.numKeyValueHeads = decoderconfig::readKeyValueHeads(j, 2, c.numAttentionHeads);
  // Absent gives 128, but null gives the quotient, 1024 / 16 = 64 with the other defaults. The
  // fallback is computed even when the key is present, so zero heads must be caught here to avoid
  // dividing by zero.
  c.headDim = decoderconfig::readIntOrNull(j, "head_dim", 128)
                  .value_or(c.numAttentionHeads > 0 ? c.hiddenSize / c.numAttentionHeads : 0);
  c.numHiddenLayers = r.integer("num_hidden_layers", 18);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-5f);
  c.vocabularySize = r.integer("vocab_size", 103424);
  c.ropeTheta = r.number("rope_theta", 500000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.useBias = r.boolean("use_bias", false);
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", true);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  // Comes after all the sizes are read, since the head width and key-value heads may be derived
  // from others.
  r.requireDecoderSizes(c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads,
                        c.numKeyValueHeads, c.headDim, c.vocabularySize);
  return c;
}

json Ernie45Configuration::encode() const {
  json j{{"hidden_size", hiddenSize},
              {"intermediate_size", intermediateSize},
              {"max_position_embeddings", maxPositionEmbeddings},
              {"num_attention_heads", numAttentionHeads},
              {"num_key_value_heads", numKeyValueHeads},
              {"head_dim", headDim},
              {"num_hidden_layers", numHiddenLayers},
              {"rms_norm_eps", rmsNormEps},
              {"vocab_size", vocabularySize},
              {"rope_theta", ropeTheta},
              {"use_bias", useBias},
              {"tie_word_embeddings", tieWordEmbeddings}};
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// Expects sizes that `decode` has accepted. The key-value head count is repeated once per layer,
// so the defaults give 18 entries of 2.
Ernie45Model::Ernie45Model(const Ernie45Configuration& c)
    : vocabularySize(c.vocabularySize), hiddenSize(c.hiddenSize),
      kvHeadCounts(size_t(c.numHiddenLayers), c.numKeyValueHeads),
      tieWordEmbeddings(c.tieWordEmbeddings) {
  // The scaling map turns the positions as the published model reads it.
  RotaryLayerPtr rope = decoderconfig::scaledRotaryLayer(int(c.headDim), true, c.ropeTheta, c.ropeScaling,
                                                         *ropeMaxPositions(c.maxPositionEmbeddings)); // shared
  // The layer index is ignored because all layers are alike. `c` and `rope` are captured by
  // reference, so the lambda must not be kept beyond this constructor.
  auto block = [&](int64_t) {
    PreNormBlockShape s;
    s.attention.hiddenSize = c.hiddenSize;
    s.attention.heads = c.numAttentionHeads;
    s.attention.kvHeads = c.numKeyValueHeads;
    s.attention.headWidth = c.headDim;
    s.attention.qkvBias = c.useBias;
    s.attention.outputBias = c.useBias;
    // One over the square root of the head width, about 0.088 for 128.
    s.attention.scale = std::pow(float(c.headDim), -0.5f);
    s.attention.rope = rope;
    s.intermediateSize = c.intermediateSize;
    s.mlpBias = c.useBias;
    s.gateActivation = decoderconfig::gatedActivation(c.hiddenAct);
    s.rmsNormEps = c.rmsNormEps;
    return s;
  };
  model = std::make_shared<Ernie45ModelInner>(c.vocabularySize, c.hiddenSize, c.numHiddenLayers, c.rmsNormEps, block);
  registerModule("model", model);
  if (!c.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(c.hiddenSize, c.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Ernie45Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // Tests the head itself and not `tieWordEmbeddings`, because a tied checkpoint may have brought
  // its own head through `sanitize`. Without one, the embedding table serves as the projection.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

tn::ArrayMap Ernie45Model::sanitize(tn::ArrayMap weights) const {
  // `lmHead` is mutable so that this const method can hand it over to be created.
  return sanitizeOutputHead(std::move(weights), tieWordEmbeddings, lmHead, hiddenSize, vocabularySize, kind());
}

LMOutput Ernie45Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // An empty cache list is passed as null, which runs the decoder without caches.
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
