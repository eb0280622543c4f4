/*
 * Reads a Granite decoder configuration from JSON, builds the network from it and turns token ids
 * into scaled logits. Decoding fills in defaults and checks values before a configuration is
 * returned; the constructor then passes a per-layer shape to the shared decoder stack. Three of
 * the four multipliers take effect inside that stack, while the logit scaling is applied here
 * after the output head. The optional head is shared state: the constructor decides whether it
 * exists, and both weight loading and the forward pass depend on that choice.
 */
#include "PellucorLLM/Models/Granite.h"

#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

GraniteConfiguration GraniteConfiguration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "GraniteConfiguration");
  GraniteConfiguration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 4096);
  c.hiddenLayers = r.integer("num_hidden_layers", 32);
  c.intermediateSize = r.integer("intermediate_size", 11008);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.vocabularySize = r.integer("vocab_size", 32000);
  c.logitsScaling = r.number("logits_scaling", 1.0f);
  c.attentionMultiplier = r.number("attention_multiplier", 1.0f);
  c.embeddingMultiplier = r.number("embedding_multiplier", 1.0f);
  c.residualMultiplier = r.number("residual_multiplier", 1.0f);
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 2048);
  // Must follow the read of num_attention_heads, whose value is the fallback: with 32 attention
  // heads and no num_key_value_heads, this gives 32.
  c.kvHeads = r.integer("num_key_value_heads", c.attentionHeads);
  c.attentionBias = r.boolean("attention_bias", false);
  c.mlpBias = r.boolean("mlp_bias", false);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  r.requireDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads, std::nullopt,
                        c.vocabularySize);
  // The logits are divided by the scaling: zero or a non-finite multiplier turns every logit
  // into infinity or NaN.
  if (!std::isfinite(c.logitsScaling) || c.logitsScaling == 0.0f)
    r.refuse("logits_scaling", "must be a finite non-zero number");
  // Unlike the logit scaling, zero passes here, since these values are not used as divisors in
  // this code.
  for (auto [key, value] : {std::pair{"attention_multiplier", c.attentionMultiplier},
                            std::pair{"embedding_multiplier", c.embeddingMultiplier},
                            std::pair{"residual_multiplier", c.residualMultiplier}})
    if (!std::isfinite(value)) r.refuse(key, "must be a finite number");
  return c;
}

// Writes rope_theta and rope_scaling as top-level keys. Two keys are conditional: rope_scaling
// appears only when a map is held, and hidden_act only when it differs from "silu".
json GraniteConfiguration::encode() const {
  json j{{"hidden_size", hiddenSize},
         {"num_hidden_layers", hiddenLayers},
         {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads},
         {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabularySize},
         {"logits_scaling", logitsScaling},
         {"attention_multiplier", attentionMultiplier},
         {"embedding_multiplier", embeddingMultiplier},
         {"residual_multiplier", residualMultiplier},
         {"max_position_embeddings", maxPositionEmbeddings},
         {"num_key_value_heads", kvHeads},
         {"attention_bias", attentionBias},
         {"mlp_bias", mlpBias},
         {"rope_theta", ropeTheta},
         {"tie_word_embeddings", tieWordEmbeddings}};
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// The layer count must not be negative, because the cast to size_t would make it a huge vector
// length. With 32 layers and 8 key/value heads, kvHeadCounts holds 32 entries of 8.
GraniteModel::GraniteModel(GraniteConfiguration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads),
      logitsScaling(c.logitsScaling), configuration(std::move(c)) {
  // Read the stored member from here on, as the parameter has been moved from.
  const auto& args = configuration;
  // Built first: a scaling map the factory refuses stops the construction before any layer.
  // The layer holds no weights, so every block shares it.
  RotaryLayerPtr rope = initializeRope(int(args.headWidth()), args.ropeTheta, args.ropeTraditional, args.ropeScaling,
                                       ropeMaxPositions(args.maxPositionEmbeddings));
  // Ignores the layer index, so every layer gets the same shape. It captures locals by reference
  // and must not be called after the constructor returns.
  auto block = [&](int64_t) {
    const int64_t width = args.headWidth();
    PreNormBlockShape s;
    s.attention.hiddenSize = args.hiddenSize;
    s.attention.heads = args.attentionHeads;
    s.attention.kvHeads = args.kvHeads;
    s.attention.headWidth = width;
    s.attention.qkvBias = args.attentionBias;
    s.attention.outputBias = args.attentionBias;
    // The attention scale comes straight from the configuration and is not derived from the head
    // width.
    s.attention.scale = args.attentionMultiplier;
    s.attention.rope = rope;
    s.intermediateSize = args.intermediateSize;
    s.mlpBias = args.mlpBias;
    s.gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
    s.rmsNormEps = args.rmsNormEps;
    s.residualMultiplier = args.residualMultiplier;
    return s;
  };
  model = std::make_shared<GraniteModelInner>(args.vocabularySize, args.hiddenSize, args.hiddenLayers,
                                              args.rmsNormEps, block, args.embeddingMultiplier);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, which is how the forward pass knows to project through
  // the embedding table.
  if (!args.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(args.hiddenSize, args.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array GraniteModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  Array logits = lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
  // The divisor is created in the logits' dtype so both operands match. With a scaling of 8, a raw
  // logit of 24 becomes 3.
  return tensor::divide(logits, Array(logitsScaling, logits.dtype()));
}

// The general decoder cleanup runs first, and its result goes to the output head step, which also
// receives the tying flag and the head's dimensions.
tn::ArrayMap GraniteModel::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), configuration.tieWordEmbeddings,
                            lmHead, configuration.hiddenSize, configuration.vocabularySize, kind());
}

// An empty cache list is passed on as a null pointer, so the stack sees either no list or one with
// entries.
LMOutput GraniteModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
