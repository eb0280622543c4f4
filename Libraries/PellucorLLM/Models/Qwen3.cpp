/*
 * Decodes and checks a configuration, builds the blocks from it, and runs ids through embedding,
 * blocks, final norm and output head. The body does its own validation because it can be
 * constructed without Qwen3Model around it. Hidden states and logits are separate steps,
 * hiddenStates then projectLogits, which lets nextTokenLogits shorten the hidden states between
 * them. The head is lmHead when that pointer is set and the embedding table otherwise, and
 * sanitize may set it later.
 */
#include "PellucorLLM/Models/Qwen3.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/Models/VocabularyProjection.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
namespace dc = decoderconfig;
using nlohmann::json;

Qwen3Configuration Qwen3Configuration::decode(const json& input) {
  const json j = decoderconfig::withRopeParameters(input);
  ConfigurationReader r(j, "Qwen3Configuration");
  Qwen3Configuration c;
  // Absent keys take the published configuration's defaults.
  c.hiddenSize = r.integer("hidden_size", 4096);
  c.hiddenLayers = r.integer("num_hidden_layers", 32);
  c.intermediateSize = r.integer("intermediate_size", 22016);
  c.attentionHeads = r.integer("num_attention_heads", 32);
  c.rmsNormEps = r.number("rms_norm_eps", 1e-6f);
  c.vocabularySize = r.integer("vocab_size", 151936);
  c.kvHeads = decoderconfig::readKeyValueHeads(j, 32, c.attentionHeads);
  c.ropeTheta = r.number("rope_theta", 10000.0f);
  // The width is read by itself and not derived: a file with hidden_size 2048, 32 heads and no
  // head_dim gets 128 here, not 2048 / 32 = 64.
  c.headDim = r.integer("head_dim", 128);
  c.ropeScaling = r.scalingMap("rope_scaling");
  c.tieWordEmbeddings = r.boolean("tie_word_embeddings", false);
  c.hiddenAct = decoderconfig::readGatedActivation(j);
  // The fallback is stored as a plain number, so encode writes a limit even when the input had
  // none.
  c.maxPositionEmbeddings = r.optionalInteger("max_position_embeddings").value_or(32768);
  c.attentionBias = r.boolean("attention_bias", false);
  const int64_t maxWindowLayers = r.integer("max_window_layers", 28);
  // The predicate holds for layers at or past max_window_layers, so a model with 28 layers or
  // fewer has none under the default.
  c.sliding = dc::readSlidingLayers(j, c.hiddenLayers, 4096, [&](int64_t i) { return i >= maxWindowLayers; });
  // Sizes are checked before the rotary map, so a record with both kinds of error is refused for
  // its size.
  c.validateSizes();
  c.validateModelConfiguration();
  return c;
}

json Qwen3Configuration::encode() const {
  json j = json::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["head_dim"] = headDim;
  if (ropeScaling) j["rope_scaling"] = encodeScalingMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (hiddenAct != "silu") j["hidden_act"] = hiddenAct;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  // Left out when false, which is also what decode assumes for a missing key.
  if (attentionBias) j["attention_bias"] = true;
  dc::writeSlidingLayers(j, sliding);
  return j;
}

void Qwen3Configuration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3Configuration.rope_scaling");
}

void Qwen3Configuration::validateSizes() const {
  const ConfigurationReader limits = dc::limits("Qwen3Configuration");
  limits.requireDecoderSizes(hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, headDim,
                             vocabularySize);
  // Only the scaled rotary layers read the position limit; the plain one ignores it.
  if (ropeScaling) limits.requireAtLeast("max_position_embeddings", maxPositionEmbeddings, 1);
  dc::requireRotaryDimensions(limits, "head_dim", headDim, headDim);
  // Three hidden by intermediate matrices per layer make up the MLP weights; the product is
  // checked as a whole because factors that are fine alone can be too large together.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 3, hiddenSize, intermediateSize});
  // Query and output matrices scale with attentionHeads, key and value with kvHeads, hence twice
  // their sum.
  limits.requireProduct("num_hidden_layers", {hiddenLayers, 2, attentionHeads + kvHeads, headDim, hiddenSize});
}

// ---- Modules -------------------------------------------------------------------------------

Qwen3TransformerBlock::Qwen3TransformerBlock(const Qwen3Configuration& args) {
  DenseAttentionShape shape;
  shape.hiddenSize = args.hiddenSize;
  shape.heads = args.attentionHeads;
  shape.kvHeads = args.kvHeads;
  shape.headWidth = args.headDim;
  shape.scale = std::pow(float(args.headDim), -0.5f);
  // The per-head query and key norms share the epsilon of the block norms.
  shape.headNormEps = args.rmsNormEps;
  // One flag sets the bias of all four projections, the output projection included.
  shape.qkvBias = shape.outputBias = args.attentionBias;
  // Each block makes its own rotary layer. The limit is clamped to the int range before the cast,
  // which would otherwise wrap for larger values.
  shape.rope = initializeRope(int(args.headDim), args.ropeTheta, false, args.ropeScaling,
                              int(std::min<int64_t>(args.maxPositionEmbeddings, INT32_MAX)));
  attention = std::make_shared<Qwen3Attention>(shape);
  mlp = std::make_shared<Qwen3MLP>(args.hiddenSize, args.intermediateSize, false);
  // Set after construction, since the activation is not among the constructor's arguments.
  mlp->gateActivation = decoderconfig::gatedActivation(args.hiddenAct);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  // These strings are the checkpoint keys, so they must not follow a renaming of the C++ members.
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array Qwen3TransformerBlock::operator()(const Array& x, const MaskMode& mask, KVCache* cache) const {
  // Both sums take the unnormalised value as residual, and the MLP already sees the attention's
  // contribution: h = x + attention(norm(x)), then h + mlp(norm(h)).
  Array h = tensor::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

Qwen3ModelInner::Qwen3ModelInner(const Qwen3Configuration& args) : sliding(args.sliding) {
  // Must precede the embedding and the loop, which allocate from these sizes.
  args.validateSizes();
  args.validateModelConfiguration();
  embedTokens = std::make_shared<tn::Embedding>(args.vocabularySize, args.hiddenSize);
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen3TransformerBlock>(args));
  norm = std::make_shared<tn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
}

Array Qwen3ModelInner::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  Array h = (*embedTokens)(ids);
  // The runner gets the same sliding record that newCache uses; if the two differed, a layer could
  // run with a cache of the wrong kind.
  return (*norm)(dc::runDecoderBlocks(h, layers, cache, "Qwen3Model", sliding));
}

Qwen3Model::Qwen3Model(Qwen3Configuration c) : configuration(std::move(c)) {
  // Built before the cast of hiddenLayers to size_t below, where a negative count would turn into
  // an enormous one.
  model = std::make_shared<Qwen3ModelInner>(configuration); // checks the configuration first
  vocabularySize = configuration.vocabularySize;
  kvHeadCounts.assign(size_t(configuration.hiddenLayers), configuration.kvHeads);
  registerModule("model", model);
  if (!configuration.tieWordEmbeddings)
    lmHead = std::make_shared<tn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
  registerModule("lm_head", lmHead);
}

Array Qwen3Model::hiddenStates(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return (*model)(ids, cache);
}

Array Qwen3Model::projectLogits(const Array& hidden) const {
  // A null lmHead means tied embeddings: the table of shape [vocabulary, hidden] then serves as
  // the output matrix.
  return lmHead ? (*lmHead)(hidden) : model->embedTokens->asLinear(hidden);
}

Array Qwen3Model::operator()(const Array& ids, const std::vector<KVCachePtr>* cache) const {
  return projectLogits(hiddenStates(ids, cache));
}


std::vector<KVCachePtr> Qwen3Model::newCache(const GenerateParameters& parameters) const {
  return dc::layerKindCaches(parameters, model->layers.size(), model->sliding);
}

LMOutput Qwen3Model::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return LMOutput((*this)(asBatch(input.tokens), &caches));
}

// Works like forward but may drop leading positions, so callers should read the last position and
// not count on one row per input token. The state argument is ignored.
LMOutput Qwen3Model::nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                                     const std::optional<LMOutputState>&) {
  Array h = hiddenStates(asBatch(input.tokens), &caches);
  // Has to happen before the projection, as it is the vocabulary product that gets smaller. A
  // separate head gets all positions.
  if (!lmHead) h = quantizedVocabularyProjectionInput(h, *model->embedTokens);
  return LMOutput(projectLogits(h));
}

tn::ArrayMap Qwen3Model::sanitize(tn::ArrayMap weights) const {
  // lmHead is handed over so that it can be built here; once set, projectLogits uses it in place
  // of the embedding.
  return sanitizeOutputHead(std::move(weights), configuration.tieWordEmbeddings, lmHead, configuration.hiddenSize,
                            configuration.vocabularySize, kind());
}

std::optional<ReasoningConfig> Qwen3Model::reasoningConfig() const { return QwenReasoningProtocol::qwen3(); }

} // namespace pellucor
