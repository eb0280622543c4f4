/*
 * Reads an OLMo 2 configuration from JSON, checks it, and builds and runs the decoder it
 * describes. Token ids pass through the embedding, the blocks and a final norm, and then an output
 * head turns hidden states into logits. Sizes and rotary settings are checked before a layer is
 * constructed, both when decoding and when the model is built from a configuration made in code.
 * Blocks share no state with one another, and what persists between calls lives in the caller's
 * caches.
 */
#include "PellucorLLM/Models/Olmo2.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include <nlohmann/json.hpp>
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

Olmo2Configuration Olmo2Configuration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  requireObject(j);
  Olmo2Configuration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = readInt(j, "hidden_size", 4096);
  c.hiddenLayers = readInt(j, "num_hidden_layers", 32);
  c.intermediateSize = readInt(j, "intermediate_size", 11008);
  c.attentionHeads = readInt(j, "num_attention_heads", 32);
  // Stays empty when absent, and headWidth() then divides: with the defaults, 4096 / 32 = 128.
  c.headDimensions = readOptionalInt(j, "head_dim");
  // An absent key gives 1e-5 here, while a configuration made in code starts from the field's
  // 1e-6.
  c.rmsNormEps = readFloat(j, "rms_norm_eps", 1e-5f);
  c.vocabularySize = readInt(j, "vocab_size", 50304);
  // Must follow the attentionHeads read, which is its default: without the key, each query head
  // gets its own key/value head.
  c.kvHeads = readInt(j, "num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = readOptionalInt(j, "max_position_embeddings");
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.ropeTraditional = readBool(j, "rope_traditional", false);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  // Untied unless the file says otherwise, as the published OLMo 2 configuration has it: a
  // checkpoint with its own head never runs on the embedding in its place.
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.attentionBias = readBool(j, "attention_bias", false);
  c.mlpBias = readBool(j, "mlp_bias", false);
  c.check();
  return c;
}

// The size check goes first because headWidth() divides by attentionHeads. The rotary layer built
// afterwards is discarded; it is made only so that the factory can throw. Clamping to INT32_MAX
// keeps a huge width from wrapping in the cast to int, where 4294967298 would otherwise pass as 2.
void Olmo2Configuration::check() const {
  checkDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDimensions, vocabularySize);
  // The rotary factory's own refusals (odd head width, unknown scaling type) come before any
  // weight is made.
  initializeRope(int(std::min<int64_t>(headWidth(), INT32_MAX)), ropeTheta, ropeTraditional, ropeScaling,
                 ropeMaxPositions(maxPositionEmbeddings));
}

// Writes the key names that decode reads. Unset optionals are left out rather than written as
// null, and so is the activation when it is the field's default.
json Olmo2Configuration::encode() const {
  json j = json::object();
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
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

Olmo2Attention::Olmo2Attention(const Olmo2Configuration& args)
    : nHeads(args.attentionHeads), nKVHeads(args.kvHeads), headDim(args.headWidth()) {
  // Attention scores are multiplied by 1/sqrt(headDim), about 0.088 for a head width of 128.
  scale = std::pow(float(headDim), -0.5f);
  // Widths come from headDim, not hiddenSize, since an explicit "head_dim" can make nHeads *
  // headDim differ from it; wo maps back to hiddenSize so the residual sum fits.
  wq = std::make_shared<tn::Linear>(args.hiddenSize, nHeads * headDim, args.attentionBias);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, nKVHeads * headDim, args.attentionBias);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, nKVHeads * headDim, args.attentionBias);
  wo = std::make_shared<tn::Linear>(nHeads * headDim, args.hiddenSize, args.attentionBias);
  qNorm = std::make_shared<tn::RMSNorm>(nHeads * headDim, args.rmsNormEps);
  // Narrower than qNorm when key/value heads are grouped: 8 of them at width 128 give 1024,
  // against 4096 for 32 query heads.
  kNorm = std::make_shared<tn::RMSNorm>(nKVHeads * headDim, args.rmsNormEps);
  rope = initializeRope(int(headDim), args.ropeTheta, args.ropeTraditional, args.ropeScaling,
                        ropeMaxPositions(args.maxPositionEmbeddings));
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Takes x as [B, L, hidden] and returns the same shape. Inside, heads4 gives [B, heads, L,
// headDim], with the last size inferred from the projection width.
Array Olmo2Attention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  // The norms cover the whole projection, all heads together, before the split into heads.
  Array queries = heads4((*qNorm)((*wq)(x)), nHeads);
  Array keys = heads4((*kNorm)(tn::applyKept(x, *wk)), nKVHeads);
  Array values = heads4(tn::applyKept(x, *wv), nKVHeads);
  // Both rotations read the cache before attentionWithCacheUpdate receives it, so queries and keys
  // are rotated from the same cache state. Values carry no rotation.
  queries = applyRotaryPosition(*rope, queries, cache);
  keys = applyRotaryPosition(*rope, keys, cache);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

Olmo2TransformerBlock::Olmo2TransformerBlock(const Olmo2Configuration& args) {
  attention = std::make_shared<Olmo2Attention>(args);
  mlp = std::make_shared<LlamaMLP>(args.hiddenSize, args.intermediateSize, args.mlpBias);
  // The LlamaMLP constructor is not given the activation, so it is set here, before the block is
  // first run.
  mlp->gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postFeedforwardLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardLayerNorm);
}

// Each norm acts on the sublayer's output before the residual is added, so the running sum itself
// is never normalised inside a block. That is left to the final norm in Olmo2ModelInner.
Array Olmo2TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*postAttentionLayerNorm)((*attention)(x, mask, cache)));
  return tensor::add(h, (*postFeedforwardLayerNorm)((*mlp)(h)));
}

Olmo2ModelInner::Olmo2ModelInner(const Olmo2Configuration& args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Olmo2TransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Olmo2ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*embedTokens)(ids);
  return (*norm)(runDecoderBlocks(h, layers, cache, "Olmo2Model"));
}

Olmo2Model::Olmo2Model(Olmo2Configuration c)
    : vocabularySize(c.vocabularySize), configuration(std::move(c)) {
  // From here on the body reads configuration, because c has been moved from.
  configuration.check();
  // One entry per block, all equal, which kvHeads() reports.
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  model = std::make_shared<Olmo2ModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  // Also reached with tied embeddings, when lmHead is still null.
  registerModule("lm_head", lmHead);
}

Array Olmo2Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // Tests the pointer, not tieWordEmbeddings, because sanitize can give a tied model a head of its
  // own.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput Olmo2Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A flat list of L tokens becomes a batch of one, [1, L], as the attention reads both batch and
  // length from the shape.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  // An empty cache list means running without caches, so it is passed on as null.
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

// Cleans the decoder weights first, then settles the head on what remains. This can set lmHead
// despite being const, so it has to run before logits are computed for such a checkpoint.
tn::ArrayMap Olmo2Model::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), configuration.tieWordEmbeddings,
                            lmHead, configuration.hiddenSize, configuration.vocabularySize, kind());
}

} // namespace pellucor
