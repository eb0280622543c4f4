/*
 * Builds the Helium decoder from its JSON configuration and runs it from token ids to logits.
 * Decoding fills the configuration and checks its sizes; the constructor then turns it into one
 * block description that PreNormDecoder uses for its layers. A call goes through that decoder and
 * then through a separate output head, or through the embedding matrix when no head exists. Weight
 * loading passes through sanitize, which may change which of the two is used.
 */
#include "PellucorLLM/Models/Helium.h"

#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

// The keys are read from j, the result of withRopeParameters, rather than from the raw input. The
// size check comes last because it needs the final values, defaults included.
HeliumConfiguration HeliumConfiguration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "HeliumConfiguration");
  HeliumConfiguration c;
  // Absent keys take the published configuration's defaults (the 2B shape but 24 layers).
  c.hiddenSize = r.integer("hidden_size", 2560);
  c.hiddenLayers = r.integer("num_hidden_layers", 24);
  c.intermediateSize = r.integer("intermediate_size", 7040);
  c.attentionHeads = r.integer("num_attention_heads", 20);
  c.headDimensions = r.integer("head_dim", 128);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-8f);
  c.vocabularySize = r.integer("vocab_size", 48000);
  c.kvHeads = r.integer("num_key_value_heads", 20);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 4096);
  c.ropeTheta = r.number("rope_theta", 100000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.attentionBias = r.boolean("attention_bias", false);
  c.mlpBias = r.boolean("mlp_bias", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  r.requireDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.headDimensions, c.vocabularySize);
  return c;
}

// Optional values are written only when set, and the activation only when it differs from "silu".
json HeliumConfiguration::encode() const {
  json j{{"hidden_size", hiddenSize},
         {"num_hidden_layers", hiddenLayers},
         {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads},
         {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabularySize},
         {"num_key_value_heads", kvHeads},
         {"rope_theta", ropeTheta},
         {"tie_word_embeddings", tieWordEmbeddings},
         {"attention_bias", attentionBias},
         {"mlp_bias", mlpBias},
         {"head_dim", headDimensions}};
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// Members initialise in declaration order, so the vocabulary size and the per-layer head counts
// are read from c before configuration takes it over. The body must therefore use configuration,
// not c.
HeliumModel::HeliumModel(HeliumConfiguration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads), configuration(std::move(c)) {
  const auto& args = configuration;
  // The scaling map turns the positions as the published model reads it.
  RotaryLayerPtr rope = decoderconfig::scaledRotaryLayer(int(args.headWidth()), args.ropeTraditional, args.ropeTheta,
                                                         args.ropeScaling,
                                                         ropeMaxPositions(args.maxPositionEmbeddings).value_or(4096));
  // The layer index is ignored: the description is the same for each layer, and the layers share
  // one rotary object.
  auto block = [&](int64_t) {
    const int64_t width = args.headWidth();
    PreNormBlockShape s;
    s.attention.hiddenSize = args.hiddenSize;
    s.attention.heads = args.attentionHeads;
    s.attention.kvHeads = args.kvHeads;
    s.attention.headWidth = width;
    s.attention.qkvBias = args.attentionBias;
    s.attention.outputBias = false;
    // Scaled dot-product attention divides by the square root of the head width: 128 gives a
    // factor of about 0.088.
    s.attention.scale = std::pow(float(width), -0.5f);
    s.attention.rope = rope;
    s.intermediateSize = args.intermediateSize;
    s.mlpBias = args.mlpBias;
    s.gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
    s.rmsNormEps = args.rmsNormEps;
    return s;
  };
  model = std::make_shared<HeliumModelInner>(args.vocabularySize, args.hiddenSize, args.hiddenLayers, args.rmsNormEps,
                                             block);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, which the call operator takes as the sign to project
  // through the embedding.
  if (!args.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(args.hiddenSize, args.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array HeliumModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// The decoder clean-up runs first, so the head decision sees the already filtered map.
tn::ArrayMap HeliumModel::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), configuration.tieWordEmbeddings,
                            lmHead, configuration.hiddenSize, configuration.vocabularySize, kind());
}

// An empty cache list means an uncached pass, so it is handed on as null.
LMOutput HeliumModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
