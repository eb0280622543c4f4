/*
 * Decodes and checks a Nanbeige configuration, then runs a decoder whose one stack of layers is
 * applied passCount() times. Token ids are embedded, go through each pass of attention and MLP
 * blocks with normalization in between or at the end, and become logits through a separate head or
 * the embedding matrix. Passes share weights but not caches, so newCache, cacheSlotCount and the
 * inner model's loop must agree on pass-major order. The constructor validates before it builds
 * any module, and sanitize may still add an output head afterwards.
 */
#include "PellucorLLM/Models/Nanbeige.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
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

// An empty list counts as absent. Three loss weights give 4 passes whatever "num_loops" says; here
// only the length of the list matters, not its values.
int64_t NanbeigeConfiguration::passCount() const {
  if (loopLossWeights && !loopLossWeights->empty()) return int64_t(loopLossWeights->size()) + 1;
  return numLoops;
}

NanbeigeConfiguration NanbeigeConfiguration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  requireObject(j);
  NanbeigeConfiguration c;
  c.hiddenSize = readInt(j, "hidden_size");
  c.hiddenLayers = readInt(j, "num_hidden_layers");
  c.intermediateSize = readInt(j, "intermediate_size");
  c.attentionHeads = readInt(j, "num_attention_heads");
  c.rmsNormEps = readFloat(j, "rms_norm_eps");
  c.vocabularySize = readInt(j, "vocab_size");
  c.kvHeads = readInt(j, "num_key_value_heads");
  c.headDim = readOptionalInt(j, "head_dim");
  c.maxPositionEmbeddings = readOptionalInt(j, "max_position_embeddings");
  c.ropeTheta = readFloat(j, "rope_theta", 10000.0f);
  c.ropeScaling = readRopeMap(j, "rope_scaling");
  c.attentionBias = readBool(j, "attention_bias", false);
  c.mlpBias = readBool(j, "mlp_bias", false);
  c.tieWordEmbeddings = readBool(j, "tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  c.numLoops = readInt(j, "num_loops", 1);
  c.loopLossWeights = optionalFloats(j, "loop_loss_weights");
  c.skipLoopFinalNorm = readBool(j, "skip_loop_final_norm", false);
  c.enableDoubleLoopSplit = readBool(j, "enable_double_loop_split", false);
  c.loopShareKV = readBool(j, "loop_share_kv", false);
  c.enableDepthAttention = readBool(j, "enable_depth_attention", false);
  // The model-type table tests the rotary scaling and the loop options before anything else; a
  // record that fails those is refused there, so its sizes are only checked by the constructor.
  try {
    c.validateModelConfiguration();
  } catch (const ModelFactoryError&) {
    // The error is dropped here but not lost: the model constructor runs the same validation first
    // and throws it again. Until then the sizes in c are unchecked, so headWidth() may not be
    // usable.
    return c;
  }
  c.check();
  return c;
}

void NanbeigeConfiguration::check() const {
  checkDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim, vocabularySize);
  // No pass at all answers from the embedding (normed when the norm closes only the last pass).
  requireAtLeast(passCount(), 0, "num_loops");
  // The pass count is tested alone before it is multiplied. The product is the number of layer
  // runs and so of cache slots: 2 passes over 32 layers make 64.
  requireLayerCount(passCount(), "num_loops");
  requireLayerCount(passCount() * hiddenLayers, "num_loops");
}

void NanbeigeConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "NanbeigeConfiguration.rope_scaling");
  // These options are decoded and encoded like the others, but any one of them being true refuses
  // the model.
  if (enableDoubleLoopSplit || loopShareKV || enableDepthAttention)
    throw ModelFactoryError::invalidConfiguration(
        "NanbeigeConfiguration: enable_double_loop_split, loop_share_kv, and enable_depth_attention are not yet "
        "supported.");
}

json NanbeigeConfiguration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (headDim) j["head_dim"] = *headDim;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  // Writes the stored value, not passCount(). The loss weights go beside it, so decoding the
  // result gives the same number of passes.
  j["num_loops"] = numLoops;
  if (loopLossWeights) j["loop_loss_weights"] = *loopLossWeights;
  j["skip_loop_final_norm"] = skipLoopFinalNorm;
  j["enable_double_loop_split"] = enableDoubleLoopSplit;
  j["loop_share_kv"] = loopShareKV;
  j["enable_depth_attention"] = enableDepthAttention;
  return j;
}

// ---- Modules -------------------------------------------------------------------------------

NanbeigeAttention::NanbeigeAttention(const NanbeigeConfiguration& args) : heads(args.attentionHeads), kvHeads(args.kvHeads) {
  const int64_t width = args.headWidth();
  scale = std::pow(float(width), -0.5f);
  // Projection widths follow the head width, not the hidden size. With 1024 hidden, 16 heads, 4
  // key/value heads and "head_dim" 128, queries are 2048 wide, keys and values 512, and the output
  // projection returns to 1024.
  wq = std::make_shared<tn::Linear>(args.hiddenSize, heads * width, args.attentionBias);
  wk = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * width, args.attentionBias);
  wv = std::make_shared<tn::Linear>(args.hiddenSize, kvHeads * width, args.attentionBias);
  wo = std::make_shared<tn::Linear>(heads * width, args.hiddenSize, args.attentionBias);
  rope = initializeRope(int(width), args.ropeTheta, false, args.ropeScaling, ropeMaxPositions(args.maxPositionEmbeddings));
  // The registered names are the parameter paths under which weights are matched, so they have to
  // stay equal to the checkpoint's.
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
}

Array NanbeigeAttention::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  const int64_t b = x.shape(0), l = x.shape(1);
  auto heads4 = [&](const Array& a, int64_t n) {
    // Splits [B, L, n · width] into [B, n, L, width]. The -1 infers the width, so one lambda
    // serves both queries and the fewer key/value heads.
    return tensor::transpose(tensor::reshape(a, {b, l, n, -1}), {0, 2, 1, 3});
  };
  // Queries and keys are both rotated before attentionWithCacheUpdate adds this step to the cache;
  // rotating either one afterwards would use a position already moved on by L.
  Array queries = applyRotaryPosition(*rope, heads4((*wq)(x), heads), cache);
  Array keys = applyRotaryPosition(*rope, heads4(tn::applyKept(x, *wk), kvHeads), cache);
  Array values = heads4(tn::applyKept(x, *wv), kvHeads);
  Array out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  return (*wo)(tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

NanbeigeTransformerBlock::NanbeigeTransformerBlock(const NanbeigeConfiguration& args) {
  attention = std::make_shared<NanbeigeAttention>(args);
  mlp = std::make_shared<LlamaMLP>(args.hiddenSize, args.intermediateSize, args.mlpBias);
  mlp->gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array NanbeigeTransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  // Each sublayer reads a normalized copy while the residual sum keeps the unnormalized input.
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

// The numLoops member holds the resolved pass count, which differs from the "num_loops" setting
// when loss weights are given. The layers are created once and reused by every pass.
NanbeigeModelInner::NanbeigeModelInner(const NanbeigeConfiguration& args)
    : numLoops(args.passCount()), skipLoopFinalNorm(args.skipLoopFinalNorm) {
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<NanbeigeTransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array NanbeigeModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  // An empty list means no caching. It has to become null before the check, which expects one
  // cache per pass and layer.
  if (cache && cache->empty()) cache = nullptr;
  cache = checkedCaches(cache, cacheSlotCount(), "NanbeigeModel");
  Array h = (*embedTokens)(ids);
  // Made once, before any layer advances its cache, and shared by all passes. This relies on all
  // caches standing at the same position, which holds as every call runs each slot once over the
  // same L tokens.
  MaskMode mask = createAttentionMask(h, cache, false);
  const size_t count = layers.size();
  for (size_t pass = 0; pass < size_t(numLoops); ++pass) {
    // Each pass sees different hidden states, so its keys and values need slots of their own. With
    // 32 layers, layer 3 of pass 1 uses slot 35.
    for (size_t j = 0; j < count; ++j) h = (*layers[j])(h, mask, cache ? (*cache)[pass * count + j].get() : nullptr);
    // Here the normalized states are also the input of the next pass. With skipLoopFinalNorm,
    // passes hand on raw states and the norm below runs once at the end. With zero passes, only
    // that setting norms the embedding.
    if (!skipLoopFinalNorm) h = (*norm)(h);
  }
  if (skipLoopFinalNorm) h = (*norm)(h);
  return h;
}

// vocabularySize is declared before configuration, so it is read from c before c is moved.
NanbeigeModel::NanbeigeModel(NanbeigeConfiguration c) : vocabularySize(c.vocabularySize), configuration(std::move(c)) {
  configuration.validateModelConfiguration();
  configuration.check();
  // The rotary factory's own refusals (an odd head width) before any weight is made.
  initializeRope(int(std::min<int64_t>(configuration.headWidth(), INT32_MAX)), configuration.ropeTheta, false,
                 configuration.ropeScaling, ropeMaxPositions(configuration.maxPositionEmbeddings));
  model = std::make_shared<NanbeigeModelInner>(configuration);
  registerModule("model", model);
  // With tied embeddings lmHead stays null, which is what the call operator tests.
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array NanbeigeModel::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*model)(ids, cache);
  // Tests the head itself, not tieWordEmbeddings, because sanitize can give a tied model its own
  // head.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

LMOutput NanbeigeModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  // A single sequence [L] becomes a batch of one, [1, L], since the attention reads both axes.
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  return LMOutput((*this)(ids, caches.empty() ? nullptr : &caches));
}

tn::ArrayMap NanbeigeModel::sanitize(tn::ArrayMap weights) const {
  // lmHead is mutable and is passed along so that this const method can set it. Run sanitize
  // before relying on which output path the model takes.
  return sanitizeOutputHead(sanitizeDecoderWeights(std::move(weights), false), configuration.tieWordEmbeddings,
                            lmHead, configuration.hiddenSize, configuration.vocabularySize, kind());
}

std::vector<KVCachePtr> NanbeigeModel::newCache(const GenerateParameters& parameters) const {
  const auto cacheParameters = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  // Filled in the order the inner loop indexes, pass · layers + layer, with a separate cache made
  // for each slot.
  for (size_t i = 0; i < model->cacheSlotCount(); ++i) caches.push_back(makeAttentionKVCache(cacheParameters));
  return caches;
}

std::optional<ReasoningConfig> NanbeigeModel::reasoningConfig() const { return QwenReasoningProtocol::tagged(); }

} // namespace pellucor
