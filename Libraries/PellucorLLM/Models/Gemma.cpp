/*
 * Builds and runs a Gemma decoder from its JSON configuration, and defines the norm, MLP, residual
 * and output head pieces in the `gemma` namespace. GemmaConfiguration::decode yields checked
 * sizes, from which GemmaModel builds the embedding table, the blocks and the final norm. Token
 * ids are looked up, scaled and passed through the blocks with one cache per layer, then normed
 * and turned into logits by the output head. The head is either a layer of its own or the
 * embedding table again, and `sanitize` can still change that choice, so it has to run before
 * weights are assigned to the modules.
 */
#include "PellucorLLM/Models/Gemma.h"

#include "PellucorCommon/Chat/NoSystemMessageGenerator.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

// ---- Shared Gemma pieces ---------------------------------------------------------------------

namespace gemma {

RMSNorm::RMSNorm(int64_t dimensions, float e) : eps(e) {
  registerParameter("weight", weight);
  // With ones here and 1 added on each call, a norm without loaded weights scales by 2, not by 1.
  weight = tensor::ones({dimensions});
}

// For scale, bfloat16 values just above 1 are 0.0078 apart, so an offset of 0.003 added in that
// precision would round back to 1.
Array RMSNorm::operator()(const Array& x) const {
  // The offset is added in float32: rounded to a 16-bit weight's precision, 1 + weight would lose
  // most of a small offset (the published norm adds it in float32 too).
  return tensor::fast::rmsNorm(x, tensor::add(tensor::asType(weight, tensor::float32), Array(1.0f)), eps);
}

Array clipResidual(const Array& a, const Array& b) {
  // Only the dtype of `a` selects the path. In float16, 60000 + 10000 comes back as 65504, the
  // largest finite value.
  if (a.dtype() != tensor::float16) return tensor::add(a, b);
  constexpr float bound = 65504.0f;
  Array sum = tensor::add(tensor::asType(a, tensor::float32), tensor::asType(b, tensor::float32));
  return tensor::asType(tensor::clip(sum, Array(-bound), Array(bound)), tensor::float16);
}

Array embeddingScale(int64_t hiddenSize, bool roundToBFloat16, tensor::Dtype dtype) {
  Array scale(std::sqrt(float(hiddenSize)));
  // The extra rounding shows only when `dtype` is finer than bfloat16: for 3072 the root 55.426
  // becomes 55.5 and stays 55.5 after the cast to float32.
  if (roundToBFloat16) scale = tensor::asType(scale, tensor::bfloat16);
  return tensor::asType(scale, dtype);
}

OutputHead::OutputHead(bool tied, int64_t hiddenSize, int64_t vocabularySize)
    : tied_(tied), hiddenSize_(hiddenSize), vocabularySize_(vocabularySize) {
  if (!tied) build();
}

void OutputHead::build() {
  // An existing head is kept, so calling this again for an untied model does not replace the layer
  // made in the constructor.
  if (!own) own = std::make_shared<tn::Linear>(hiddenSize_, vocabularySize_, false);
}

tn::ArrayMap OutputHead::sanitize(tn::ArrayMap weights, const std::string& model) {
  // The helper works on `weights` in place, and its result says whether a head layer is needed. A
  // model configured as tied can therefore gain one here.
  if (sanitizeTiedHeadWeights(weights, tied_, model)) build();
  return weights;
}

Array OutputHead::operator()(const tn::Embedding& table, const Array& h) const {
  // The presence of `own` decides, not `tied_`, because a checkpoint may have brought a head
  // despite a tied configuration.
  return own ? (*own)(h) : table.asLinear(h);
}

MLP::MLP(int64_t dims, int64_t hidden, bool approximate) : approximateGelu(approximate) {
  gate = std::make_shared<tn::Linear>(dims, hidden, false);
  down = std::make_shared<tn::Linear>(hidden, dims, false);
  up = std::make_shared<tn::Linear>(dims, hidden, false);
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

Array MLP::operator()(const Array& x) const {
  Array g = (*gate)(x);
  g = approximateGelu ? tn::geluApprox(g) : tn::gelu(g);
  return (*down)(tensor::multiply(g, (*up)(x)));
}

void requireLayerKinds(const ConfigurationReader& r, const std::vector<std::string>& kinds, int64_t layers) {
  // The count is checked first, then each name by exact comparison; the message gives the
  // zero-based index of the layer.
  if (int64_t(kinds.size()) != layers)
    r.refuse("layer_types", "has " + std::to_string(kinds.size()) + " entries for " + std::to_string(layers) + " layers");
  for (size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i] != "sliding_attention" && kinds[i] != "full_attention")
      r.refuse("layer_types", "Unknown layer type: " + kinds[i] + " for layer " + std::to_string(i));
}

} // namespace gemma

// ---- Configuration ---------------------------------------------------------------------------

GemmaConfiguration GemmaConfiguration::decode(const json& input) {
  // transformers 5 saves the rotary base under "rope_parameters" only.
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "GemmaConfiguration");
  // `tanhGelu` is not read from the file, so it stays true whatever activation the JSON names, and
  // `encode` does not write it.
  GemmaConfiguration c;
  // Absent keys take the published configuration's defaults.
  c.modelType = r.optionalText("model_type").value_or("gemma");
  c.hiddenSize = r.integer("hidden_size", 3072);
  c.hiddenLayers = r.integer("num_hidden_layers", 28);
  c.intermediateSize = r.integer("intermediate_size", 24576);
  c.attentionHeads = r.integer("num_attention_heads", 16);
  c.headDimensions = r.integer("head_dim", 256);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.vocabularySize = r.integer("vocab_size", 256000);
  c.kvHeads = r.integer("num_key_value_heads", 16);
  // These three stay empty when the key is absent, so the accessors supply the default and
  // `encode` can leave the key out: without "rope_theta", ropeTheta() gives 10000.
  if (decoderconfig::find(j, "rope_theta")) c.storedRopeTheta = r.number("rope_theta");
  if (decoderconfig::find(j, "rope_traditional")) c.storedRopeTraditional = r.boolean("rope_traditional");
  if (decoderconfig::find(j, "tie_word_embeddings")) c.storedTieWordEmbeddings = r.boolean("tie_word_embeddings");
  r.requireDecoderSizes(c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.headDimensions, c.vocabularySize);
  // Rotary positions turn channels in pairs: a width of 256 makes 128 pairs, while 255 would leave
  // one channel without a partner.
  if (c.headDimensions % 2 != 0) r.refuse("head_dim", "rotary positions need an even head width, got " +
                                                          std::to_string(c.headDimensions));
  return c;
}

json GemmaConfiguration::encode() const {
  json j{{"model_type", modelType},
         {"hidden_size", hiddenSize},
         {"num_hidden_layers", hiddenLayers},
         {"intermediate_size", intermediateSize},
         {"num_attention_heads", attentionHeads},
         {"head_dim", headDimensions},
         {"rms_norm_eps", rmsNormEps},
         {"vocab_size", vocabularySize},
         {"num_key_value_heads", kvHeads}};
  if (storedRopeTheta) j["rope_theta"] = *storedRopeTheta;
  if (storedRopeTraditional) j["rope_traditional"] = *storedRopeTraditional;
  if (storedTieWordEmbeddings) j["tie_word_embeddings"] = *storedTieWordEmbeddings;
  return j;
}

// ---- Modules ---------------------------------------------------------------------------------

GemmaTransformerBlock::GemmaTransformerBlock(const GemmaConfiguration& args) {
  DenseAttentionShape shape;
  shape.hiddenSize = args.hiddenSize;
  shape.heads = args.attentionHeads;
  shape.kvHeads = args.kvHeads;
  // The head width comes from the configuration and need not be hiddenSize / heads: the defaults
  // give 16 · 256 = 4096 channels for a hidden size of 3072. The scale below is then 1/√256 =
  // 0.0625.
  shape.headWidth = args.headDimensions;
  shape.scale = std::pow(float(args.headDimensions), -0.5f);
  shape.rope = initializeRope(int(args.headDimensions), args.ropeTheta(), args.ropeTraditional(), std::nullopt,
                              std::nullopt);
  attention = std::make_shared<GemmaAttention>(shape);
  mlp = std::make_shared<GemmaMLP>(args.hiddenSize, args.intermediateSize, args.tanhGelu);
  inputLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array GemmaTransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  // Each norm applies to the input of its branch only, so the residual sum itself is never normed.
  // The norm named post-attention is the one in front of the MLP.
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

GemmaModelInner::GemmaModelInner(const GemmaConfiguration& args) : hiddenSize(args.hiddenSize) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<GemmaTransformerBlock>(args));
  norm = std::make_shared<gemma::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array GemmaModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return fromEmbeddings((*embedTokens)(ids), cache);
}

Array GemmaModelInner::fromEmbeddings(const Array& embeddings, const std::vector<KVCachePtr>* cache,
                                      const std::optional<MaskMode>& mask) const {
  // Callers must pass unscaled embeddings, since the scaling happens here for looked-up rows too.
  // The factor takes the embeddings' dtype so that the product keeps it.
  Array h = tensor::multiply(embeddings, gemma::embeddingScale(hiddenSize, false, embeddings.dtype()));
  if (!mask) return (*norm)(decoderconfig::runDecoderBlocks(h, layers, cache, "GemmaModel"));
  // A caller's mask goes to every block unchanged, so the blocks are run by hand here. The caches
  // are checked against the number of layers before the first block runs.
  cache = decoderconfig::checkedCaches(cache, layers.size(), "GemmaModel");
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, *mask, decoderconfig::layerCache(cache, i));
  return (*norm)(h);
}

GemmaModel::GemmaModel(GemmaConfiguration c)
    : vocabularySize(c.vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads), modelType(c.modelType),
      configuration(std::move(c)),
      head(configuration.tieWordEmbeddings(), configuration.hiddenSize, configuration.vocabularySize) {
  model = std::make_shared<GemmaModelInner>(configuration);
  registerModule("model", model);
  // For a tied model `head.own` is still null at this point.
  registerModule("lm_head", head.own);
}

Array GemmaModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return head(*model->embedTokens, (*model)(ids, cache));
}

LMOutput GemmaModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // An empty cache list becomes a null pointer, which runs the whole input without caching instead
  // of counting as a list of the wrong length.
  return LMOutput((*this)(batchedTokens(input.tokens), caches.empty() ? nullptr : &caches));
}

// This const method can still build the head, because `head` is mutable.
tn::ArrayMap GemmaModel::sanitize(tn::ArrayMap weights) const { return head.sanitize(std::move(weights), "GemmaModel"); }

std::shared_ptr<const MessageGenerator> GemmaModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

} // namespace pellucor
