/*
 * Implements the Hunyuan dense decoder, from reading and checking its configuration to producing
 * logits. Construction validates the sizes first, then builds the embedding, a stack of pre-norm
 * blocks and the output head. In a pass, token ids are embedded, run through the blocks with their
 * caches, normalised and projected to the vocabulary. Each attention block owns a rotary layer
 * chosen from the scaling map, and it rotates queries and keys before normalising them. The names
 * given to registerModule are part of the layout that stored weights have to match.
 */
#include "PellucorLLM/Models/Hunyuan.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorLLM/Models/ConfigurationReader.h"

#include <nlohmann/json.hpp>
#include "Tensor/Ops.h"
#include "Tensor/nn/Activations.h"

#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
using namespace decoderconfig;

// A missing map, a missing "alpha" and a value that does not read as a number all give 1.
float HunyuanConfiguration::ropeAlpha() const {
  if (!ropeScaling) return 1.0f;
  auto it = ropeScaling->find("alpha");
  if (it == ropeScaling->end()) return 1.0f;
  return it->second.asFloat().value_or(1.0f);
}

// For example, kind "dynamic" with alpha 1000 gives the NTK-alpha layer, while "linear" with
// factor 2 goes to the shared factory. An alpha of 0 counts as absent when the kind is "dynamic",
// so that map goes to the factory too.
RotaryLayerPtr HunyuanConfiguration::rotaryLayer() const {
  // As the published model reads the map: "dynamic" with an alpha is the fixed NTK-alpha base,
  // "dynamic" without one the dynamic NTK scaling, and the factory's other kinds ("linear",
  // "yarn", "llama3", ...) are built there; no kind, or "default", keeps the alpha rule.
  const auto type = decoderconfig::scalingType(ropeScaling);
  const bool alpha = ropeScaling && ropeScaling->count("alpha") && ropeAlpha() != 0.0f;
  if (type && *type != "default" && !(*type == "dynamic" && alpha))
    return decoderconfig::scaledRotaryLayer(int(headDim), false, ropeTheta, ropeScaling,
                                            *ropeMaxPositions(maxPositionEmbeddings));
  return std::make_shared<DynamicNTKAlphaRoPE>(int(headDim), ropeTheta, ropeAlpha(), false);
}

HunyuanConfiguration HunyuanConfiguration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  if (!j.is_object()) throw DecodingError("", "expected a configuration object");
  HunyuanConfiguration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = readInt(j, "hidden_size", 4096);
  c.hiddenLayers = readInt(j, "num_hidden_layers", 32);
  c.intermediateSize = readInt(j, "intermediate_size", 11008);
  c.attentionHeads = readInt(j, "num_attention_heads", 32);
  // Falls back to the head count just read, which means one key-value head per query head; the
  // attention heads have to be read first.
  c.kvHeads = readInt(j, "num_key_value_heads", c.attentionHeads);
  c.rmsNormEps = readFloat(j, "rms_norm_eps", 1e-5f);
  c.vocabularySize = readInt(j, "vocab_size", 290943);
  // An explicit width wins and need not equal hidden_size / num_attention_heads. With the defaults
  // the derived width is 4096 / 32 = 128.
  std::optional<int64_t> headDim = readOptionalInt(j, "head_dim");
  if (!headDim) headDim = readOptionalInt(j, "attention_head_dim");
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.attentionBias = readBool(j, "attention_bias", false);
  c.useQkNorm = readBool(j, "use_qk_norm", true);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.hiddenAct = readGatedActivation(j);
  c.maxPositionEmbeddings = readInt(j, "max_position_embeddings", 32768);
  if (headDim) {
    c.headDim = *headDim;
  } else {
    // checkLimits has not run yet, so this guards the division below against a zero head count.
    requireAtLeast(c.attentionHeads, 1, "num_attention_heads");
    c.headDim = c.hiddenSize / c.attentionHeads;
  }
  c.checkLimits();
  return c;
}

// Runs both after decoding and at model construction, so a configuration filled in by hand meets
// the same limits. The lower bounds come first because the later remainder and products rely on
// them.
void HunyuanConfiguration::checkLimits() const {
  requireAtLeast(vocabularySize, 1, "vocab_size");
  requireLayerCount(hiddenLayers, "num_hidden_layers");
  requireAtLeast(hiddenSize, 1, "hidden_size");
  requireAtLeast(intermediateSize, 1, "intermediate_size");
  requireAtLeast(attentionHeads, 1, "num_attention_heads");
  requireAtLeast(kvHeads, 1, "num_key_value_heads");
  // Each key-value head serves a whole number of query heads: 32 with 8 gives groups of 4, while
  // 32 with 6 leaves 2 over and throws.
  if (attentionHeads % kvHeads != 0)
    throw DecodingError("num_key_value_heads", "must divide num_attention_heads");
  // The NTK-alpha rotary layer pairs features and stretches its base by alpha^(d / (d - 2)).
  requireAtLeast(headDim, 4, "head_dim");
  if (headDim % 2 != 0) throw DecodingError("head_dim", "must be even");
  // These products are the element counts of the weight matrices built below. The output
  // projection has as many elements as the query projection, so it needs no line of its own.
  checkedElements({attentionHeads, headDim, hiddenSize}, "num_attention_heads");
  checkedElements({kvHeads, headDim, hiddenSize}, "num_key_value_heads");
  checkedElements({vocabularySize, hiddenSize}, "vocab_size");
  checkedElements({intermediateSize, hiddenSize}, "intermediate_size");
}

// The resolved head width is written even if it was derived on reading, so decoding the result
// does not depend on the fallback again.
json HunyuanConfiguration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["head_dim"] = headDim;
  j["rope_theta"] = ropeTheta;
  j["attention_bias"] = attentionBias;
  j["use_qk_norm"] = useQkNorm;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

HunyuanAttention::HunyuanAttention(const HunyuanConfiguration& args)
    : heads(args.attentionHeads), kvHeads(args.kvHeads), headDim(args.headDim) {
  // One over the square root of the head width, so that the size of the dot products does not grow
  // with it.
  scale = std::pow(float(headDim), -0.5f);
  // Queries get heads * headDim features and keys and values only kvHeads * headDim; the output
  // projection maps back to hiddenSize even when heads * headDim differs from it.
  wq = std::make_shared<tn::Linear>(args.hiddenSize, heads * headDim, args.attentionBias);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * headDim, args.attentionBias);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * headDim, args.attentionBias);
  wo = std::make_shared<tn::Linear>(heads * headDim, args.hiddenSize, args.attentionBias);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  // The published model has both norms whatever "use_qk_norm" says.
  queryNorm = std::make_shared<tn::RMSNorm>(headDim, args.rmsNormEps);
  // The norms are headDim wide, not hiddenSize, because they act on one head's vector at a time.
  keyNorm = std::make_shared<tn::RMSNorm>(headDim, args.rmsNormEps);
  registerModule("query_layernorm", queryNorm);
  registerModule("key_layernorm", keyNorm);
  rope = args.rotaryLayer();
}

// Takes x as [B, L, hiddenSize] and returns the same shape. In between, heads4 moves the head axis
// ahead of the sequence axis, giving [B, n, L, headDim], so that rotation and attention work along
// the sequence within each head.
Array HunyuanAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  int64_t b = x.shape(0), l = x.shape(1);
  auto heads4 = [&](const Array& a, int64_t n) {
    return tensor::transpose(tensor::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3});
  };
  Array queries = heads4((*wq)(x), heads);
  Array keys = heads4(tn::applyKept(x, *wk), kvHeads);
  Array values = heads4(tn::applyKept(x, *wv), kvHeads);
  // The rotary position comes from the cache, so queries and keys are both rotated before the
  // cache goes to the attention step; new tokens then line up with the same positions on both
  // sides.
  queries = applyRotaryPosition(*rope, queries, cache);
  keys = applyRotaryPosition(*rope, keys, cache);
  // The norms see the rotated vectors.
  queries = (*queryNorm)(queries);
  // The keys that reach the cache step are already rotated and normalised. Swapping norm and
  // rotation would change the result, since the norm has a weight per feature and the rotation
  // mixes features.
  keys = (*keyNorm)(keys);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  // The head axis has to move back behind the sequence axis before the reshape; otherwise the
  // merge would mix values of different positions.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, heads * headDim});
  return (*wo)(out);
}

// The MLP has no bias whatever "attention_bias" says, and its gate activation is set after
// construction.
HunyuanTransformerBlock::HunyuanTransformerBlock(const HunyuanConfiguration& args) {
  attention = std::make_shared<HunyuanAttention>(args);
  mlp = std::make_shared<LlamaMLP>(args.hiddenSize, args.intermediateSize, false);
  mlp->gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Each norm touches only the input of its branch; the residual sum carries the unnormalised values
// from block to block. The MLP sees the state after attention has been added.
Array HunyuanTransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

HunyuanModelInner::HunyuanModelInner(const HunyuanConfiguration& args) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i)
    layers.push_back(std::make_shared<HunyuanTransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

// The blocks leave their output unnormalised, so the final norm is applied once here, before the
// head.
Array HunyuanModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*embedTokens)(ids);
  return (*norm)(decoderconfig::runDecoderBlocks(h, layers, cache, "HunyuanModel"));
}

namespace {
// Returns its argument so that the check can run inside the first member initialiser. A negative
// layer count is thus rejected before it is cast to size_t for the head counts, where it would
// become a huge size.
const HunyuanConfiguration& checkedHunyuan(const HunyuanConfiguration& c) {
  c.checkLimits();
  return c;
}
} // namespace

HunyuanModel::HunyuanModel(HunyuanConfiguration c)
    : vocabularySize(checkedHunyuan(c).vocabularySize), kvHeadCounts(size_t(c.hiddenLayers), c.kvHeads),
      configuration(std::move(c)) {
  // The parameter c has been moved from by now, so the body reads the stored configuration.
  model = std::make_shared<HunyuanModelInner>(configuration);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array HunyuanModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// May fill lmHead although the method is const, since that member is mutable. Later calls then use
// the new head instead of the embedding.
tn::ArrayMap HunyuanModel::sanitize(tn::ArrayMap weights) const {
  return sanitizeOutputHead(std::move(weights), configuration.tieWordEmbeddings, lmHead, configuration.hiddenSize,
                            configuration.vocabularySize, kind());
}

// A flat token list [L] becomes a batch of one, [1, L]; batched input passes unchanged. An empty
// cache list becomes null.
LMOutput HunyuanModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

} // namespace pellucor
