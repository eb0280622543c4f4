/*
 * Turns a Cohere configuration into a stack of decoder blocks and runs token ids through it to
 * scaled logits. CohereConfiguration::decode checks the sizes, and the constructors then divide by
 * them and allocate from them without checking again. Ids pass through the embedding, the blocks
 * and the final norm, and then through the same embedding as output head. The names given to
 * registerModule line up with the weight paths that sanitize spells out, so the two must change
 * together.
 */
#include "PellucorLLM/Models/Cohere.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

CohereConfiguration CohereConfiguration::decode(const json& input) {
  // The reader keeps a reference to this copy, so j must be declared before r and outlive it.
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "CohereConfiguration");
  CohereConfiguration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 8192);
  c.hiddenLayers = r.integer("num_hidden_layers", 40);
  c.intermediateSize = r.integer("intermediate_size", 22528);
  c.attentionHeads = r.integer("num_attention_heads", 64);
  c.layerNormEps = r.number("layer_norm_eps", 1e-5f);
  c.vocabularySize = r.integer("vocab_size", 256000);
  // Falls back to one key/value head per query head, so attentionHeads has to be read first.
  c.kvHeads = r.integer("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.number("rope_theta", 500000.0f);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.maxPositionEmbeddings = r.integer("max_position_embeddings", 8192);
  c.logitScale = r.number("logit_scale", 0.0625f);
  c.useQkNorm = r.boolean("use_qk_norm", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  // With no explicit head width the check uses hidden_size / num_attention_heads, 8192 / 64 = 128
  // for the defaults, which matches headWidth().
  r.requireDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        std::nullopt, c.vocabularySize);
  return c;
}

// Writes the keys decode reads. "rope_traditional" is written only, since decode never looks at
// it.
json CohereConfiguration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["vocab_size"] = vocabularySize;
  j["layer_norm_eps"] = layerNormEps;
  j["logit_scale"] = logitScale;
  j["use_qk_norm"] = useQkNorm;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["max_position_embeddings"] = maxPositionEmbeddings;
  // An omitted "silu" comes back through decode's fallback.
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

CohereTransformerBlock::CohereTransformerBlock(const CohereConfiguration& args) {
  const int64_t width = args.headWidth();
  DenseAttentionShape shape;
  shape.hiddenSize = args.hiddenSize;
  shape.heads = args.attentionHeads;
  shape.kvHeads = args.kvHeads;
  shape.headWidth = width;
  // Scaled dot-product attention divides by the square root of the head width: 128 gives about
  // 0.0884.
  shape.scale = std::pow(float(width), -0.5f);
  // ropeMaxPositions is empty only for an empty argument; a plain integer is passed here, so the
  // dereference holds.
  shape.rope = decoderconfig::scaledRotaryLayer(int(width), args.ropeTraditional, args.ropeTheta, args.ropeScaling,
                                                *ropeMaxPositions(args.maxPositionEmbeddings));
  if (args.useQkNorm) shape.headLayerNormEps = args.layerNormEps;
  attention = std::make_shared<CohereAttention>(shape);
  mlp = std::make_shared<CohereMLP>(args.hiddenSize, args.intermediateSize, false);
  // For "silu" this assigns an empty function, which stands for the fused SiLU product.
  mlp->gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  inputLayerNorm = std::make_shared<tn::LayerNorm>(args.hiddenSize, args.layerNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
}

Array CohereTransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array n = (*inputLayerNorm)(x);
  // Both branches read the normed n, but the residual adds the unnormed x.
  return tensor::add(tensor::add((*attention)(n, mask, cache), (*mlp)(n)), x);
}

CohereModelInner::CohereModelInner(const CohereConfiguration& args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<CohereTransformerBlock>(args));
  norm = std::make_shared<tn::LayerNorm>(args.hiddenSize, args.layerNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array CohereModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*embedTokens)(ids);
  return (*norm)(decoderconfig::runDecoderBlocks(h, layers, cache, "CohereModel"));
}

CohereModel::CohereModel(const CohereConfiguration& c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads), logitScale(c.logitScale) {
  model = std::make_shared<CohereModelInner>(c);
  registerModule("model", model);
}

Array CohereModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // The default scale of 0.0625 divides the logits by 16.
  return tensor::multiply(model->embedTokens->asLinear(h), Array(logitScale));
}

tn::ArrayMap CohereModel::sanitize(tn::ArrayMap weights) const {
  // Published Cohere checkpoints store only the scale of each layer norm: a zero bias is the
  // same norm.
  auto addBias = [&](const std::string& prefix) {
    auto w = weights.find(prefix + ".weight");
    // An existing bias is kept, and a missing scale adds nothing. The zeros copy the scale's shape
    // and dtype, so the pair stays consistent.
    if (w != weights.end() && !weights.count(prefix + ".bias"))
      weights.emplace(prefix + ".bias", tensor::zeros(w->second.shape(), w->second.dtype()));
  };
  addBias("model.norm");
  // Counts the layers of the built model, not those found in the weights.
  for (size_t i = 0; i < model->layers.size(); ++i) addBias("model.layers." + std::to_string(i) + ".input_layernorm");
  return weights;
}

LMOutput CohereModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A single sequence of 7 tokens, shape [7], becomes a batch of one, [1, 7].
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
