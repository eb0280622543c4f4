/*
 * Drafts several tokens at once for a larger LFM2 target, which can then accept or reject them.
 * Features tapped from the target are fused and stored as keys and values in one cache per drafter
 * layer; a block made of the last token and mask tokens attends to them in a single pass, and a
 * Markov bias links the sampled tokens. Embedding and output projection are borrowed from the
 * target. The order of use is makeState, prepareDrafterState, then draftBlockWithState and
 * commitDrafterState in turn, with caches holding committed context between rounds.
 */
#include "PellucorLLM/Models/LFM2DSpark.h"

#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/PromptCacheOperations.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/MTPDrafting.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/LFM2.h"
#include "PellucorLLM/Models/LFM2MoE.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;
namespace dc = decoderconfig;

namespace {
// Turns the optional reader's empty result into an error, so an absent list is not mistaken for an
// empty one.
std::vector<std::string> requiredStrings(const json& j, const char* key) {
  auto value = dc::readStrings(j, key);
  if (!value) throw DecodingError(key, "Missing required key.");
  return *value;
}
std::vector<int64_t> requiredInts(const json& j, const char* key) {
  auto value = dc::optionalInts(j, key);
  if (!value) throw DecodingError(key, "Missing required key.");
  return *value;
}
} // namespace

// Unlike the LFM2 configuration, no reader here is given a default value: the record has to come
// from the file itself.
LFM2DSparkConfiguration LFM2DSparkConfiguration::decode(const json& j) {
  dc::requireObject(j);
  LFM2DSparkConfiguration c;
  c.architectures = requiredStrings(j, "architectures");
  c.modelType = dc::readString(j, "model_type");
  c.hiddenSize = dc::readInt(j, "hidden_size");
  c.hiddenLayers = dc::readInt(j, "num_hidden_layers");
  c.attentionHeads = dc::readInt(j, "num_attention_heads");
  c.kvHeads = dc::readInt(j, "num_key_value_heads");
  c.headDimension = dc::readInt(j, "head_dim");
  c.intermediateSize = dc::readInt(j, "intermediate_size");
  c.hiddenActivation = dc::readString(j, "hidden_act");
  c.rmsNormEps = dc::readFloat(j, "rms_norm_eps");
  c.vocabularySize = dc::readInt(j, "vocab_size");
  c.ropeTheta = dc::readFloat(j, "rope_theta");
  c.maxPositionEmbeddings = dc::readInt(j, "max_position_embeddings");
  c.layerTypes = requiredStrings(j, "layer_types");
  c.blockSize = dc::readInt(j, "block_size");
  // The mask token and target taps live in a nested object, so its presence and type are checked
  // before the inner keys are read.
  const json* dflash = dc::find(j, "dflash_config");
  if (!dflash) throw DecodingError("dflash_config", "Missing required key.");
  if (!dflash->is_object()) throw DecodingError("dflash_config", "Expected an object.");
  c.dflash.maskTokenID = dc::readInt(*dflash, "mask_token_id");
  c.dflash.targetLayerIDs = requiredInts(*dflash, "target_layer_ids");
  c.dflash.targetLayerCount = dc::readInt(*dflash, "num_target_layers");
  c.markovRank = dc::readInt(j, "markov_rank");
  c.ropeIsNeoxStyle = dc::readBool(j, "rope_is_neox_style");
  c.enableConfidenceHead = dc::readBool(j, "enable_confidence_head");
  c.markovHeadType = dc::readString(j, "markov_head_type");
  return c;
}

json LFM2DSparkConfiguration::encode() const {
  json j = json::object();
  j["architectures"] = architectures;
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["head_dim"] = headDimension;
  j["intermediate_size"] = intermediateSize;
  j["hidden_act"] = hiddenActivation;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["rope_theta"] = ropeTheta;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["layer_types"] = layerTypes;
  j["block_size"] = blockSize;
  // Each inner pair starts with a string, which makes nlohmann::json build an object here rather
  // than an array of arrays.
  j["dflash_config"] = json{{"mask_token_id", dflash.maskTokenID},
                            {"target_layer_ids", dflash.targetLayerIDs},
                            {"num_target_layers", dflash.targetLayerCount}};
  j["markov_rank"] = markovRank;
  j["rope_is_neox_style"] = ropeIsNeoxStyle;
  j["enable_confidence_head"] = enableConfidenceHead;
  j["markov_head_type"] = markovHeadType;
  return j;
}

// Collects related conditions into one flag per group, so a message covers the whole group. The &&
// chains also guard the arithmetic: a false flag stops evaluation before a later term divides by a
// zero count.
void LFM2DSparkConfiguration::validateModelConfiguration() const {
  using E = ModelFactoryError;
  bool architecture = false;
  for (const auto& name : architectures) architecture = architecture || name == "Lfm2DSparkDraftModel";
  if (modelType != "qwen3" || !architecture)
    throw E::invalidConfiguration("LFM2 DSpark requires architecture 'Lfm2DSparkDraftModel' and model_type 'qwen3'.");
  // Sizes: positive, consistent and, beyond the written rules, small enough to allocate.
  constexpr int64_t cap = int64_t(1) << 40;
  bool sizes = hiddenSize >= 1 && hiddenLayers >= 1 && intermediateSize >= 1 && vocabularySize >= 1 &&
               blockSize >= 1 && markovRank >= 1 && headDimension >= 1 && attentionHeads >= 1 && kvHeads >= 1;
  // The bound on headDimension comes before the multiplication, so headDimension * attentionHeads
  // stays within 2^40 when compared with hiddenSize.
  sizes = sizes && attentionHeads % kvHeads == 0 && headDimension <= cap / attentionHeads &&
          hiddenSize == headDimension * attentionHeads && rmsNormEps > 0 && ropeTheta > 0 && maxPositionEmbeddings >= 1;
  // Limits follow the weight shapes. The larger of hiddenSize and markovRank covers both
  // vocabulary-sized tables, and the double division covers fc, which is hidden × taps by hidden:
  // at a hidden size of 1024 it allows 2^40 / 2^10 / 2^10 = 2^20 taps.
  sizes = sizes && hiddenLayers <= dc::maximumLayerCount && vocabularySize <= cap / std::max<int64_t>(hiddenSize, markovRank) &&
          intermediateSize <= cap / hiddenSize && int64_t(dflash.targetLayerIDs.size()) <= cap / hiddenSize / hiddenSize &&
          blockSize <= (int64_t(1) << 20);
  if (!sizes)
    throw E::invalidConfiguration("LFM2 DSpark dimensions, block size, Markov rank, and RoPE parameters must be positive "
                                  "and internally consistent.");
  if (hiddenActivation != "silu" || markovHeadType != "vanilla" || !enableConfidenceHead)
    throw E::invalidConfiguration(
        "Released LFM2 DSpark checkpoints require SiLU, the vanilla Markov head, and the confidence head.");
  if (ropeIsNeoxStyle) throw E::invalidConfiguration("Released LFM2 DSpark checkpoints use interleaved RoPE.");
  // The mask id must also fit in 32 bits, because drafting casts it to int32 to build the block.
  bool taps = int64_t(layerTypes.size()) == hiddenLayers &&
              int64_t(dflash.targetLayerIDs.size()) == hiddenLayers && dflash.targetLayerCount >= 0 &&
              dflash.maskTokenID >= 0 && dflash.maskTokenID < vocabularySize && dflash.maskTokenID <= INT32_MAX;
  for (const auto& type : layerTypes) taps = taps && type == "full_attention";
  // Ids must rise strictly and stay below the target's layer count: with 10 target layers, 2, 5, 9
  // passes while 2, 5, 5 and 2, 5, 10 fail. The body assigns taps instead of accumulating it, so
  // the loop condition is what keeps a failure from being overwritten by a later good id.
  for (size_t i = 0; taps && i < dflash.targetLayerIDs.size(); ++i) {
    const int64_t id = dflash.targetLayerIDs[i];
    taps = id >= 0 && id < dflash.targetLayerCount && (i == 0 || id > dflash.targetLayerIDs[i - 1]);
  }
  if (!taps)
    throw E::invalidConfiguration("LFM2 DSpark requires one ordered, unique target feature tap per attention-only "
                                  "draft layer and an in-vocabulary mask token.");
}

// ---- Modules ---------------------------------------------------------------------------------

LFM2DSparkAttention::LFM2DSparkAttention(const LFM2DSparkConfiguration& c)
    : heads(c.attentionHeads), kvHeads(c.kvHeads), headDim(c.headDimension) {
  // One over the square root of the head width, for example 0.125 for a width of 64.
  scale = std::pow(float(headDim), -0.5f);
  qProj = std::make_shared<tn::Linear>(c.hiddenSize, heads * headDim, false);
  kProj = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, false);
  vProj = std::make_shared<tn::Linear>(c.hiddenSize, kvHeads * headDim, false);
  oProj = std::make_shared<tn::Linear>(heads * headDim, c.hiddenSize, false);
  // The norms are as wide as one head, so they apply after the projection has been reshaped into
  // heads.
  qNorm = std::make_shared<tn::RMSNorm>(headDim, c.rmsNormEps);
  kNorm = std::make_shared<tn::RMSNorm>(headDim, c.rmsNormEps);
  // The true argument selects the interleaved rotary layout, in agreement with the validator,
  // which refuses ropeIsNeoxStyle.
  rope = initializeRope(int(headDim), c.ropeTheta, true, std::nullopt, std::nullopt);
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

// Runs the draft block against the stored context. The block's own keys and values are appended to
// the cache on the way, and the caller has to trim them afterwards.
Array LFM2DSparkAttention::operator()(const Array& x, KVCache& cache) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  Array q = tensor::transpose((*qNorm)(tensor::reshape((*qProj)(x), {B, L, heads, headDim})), {0, 2, 1, 3});
  Array k = tensor::transpose((*kNorm)(tensor::reshape(tn::applyKept(x, *kProj), {B, L, kvHeads, headDim})), {0, 2, 1, 3});
  Array v = tensor::transpose(tensor::reshape(tn::applyKept(x, *vProj), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  // Queries and keys are rotated before the cache grows, so both take their positions from the
  // context length that precedes this block.
  q = applyRotaryPosition(*rope, q, &cache);
  k = applyRotaryPosition(*rope, k, &cache);
  // No mask is applied: every block position sees the whole context and all other block positions,
  // later ones included. The block is filled in together, not left to right.
  Array o = attentionWithCacheUpdate(q, k, v, &cache, scale, MaskMode::none());
  return (*oProj)(tensor::reshape(tensor::transpose(o, {0, 2, 1, 3}), {B, L, heads * headDim}));
}

// Stores target features as keys and values without computing queries or output. Projection, norm
// and rotation must match those in operator(), since the draft queries are compared with these
// keys.
void LFM2DSparkAttention::appendContext(const Array& c, KVCache& cache) const {
  const int64_t B = c.shape(0), L = c.shape(1);
  Array k = tensor::transpose((*kNorm)(tensor::reshape(tn::applyKept(c, *kProj), {B, L, kvHeads, headDim})), {0, 2, 1, 3});
  Array v = tensor::transpose(tensor::reshape(tn::applyKept(c, *vProj), {B, L, kvHeads, headDim}), {0, 2, 1, 3});
  // Rotation has to precede update(), which lengthens the cache that supplies the position.
  k = applyRotaryPosition(*rope, k, &cache);
  cache.update(k, v);
}

LFM2DSparkMLP::LFM2DSparkMLP(int64_t hidden, int64_t intermediate) {
  gateProj = std::make_shared<tn::Linear>(hidden, intermediate, false);
  upProj = std::make_shared<tn::Linear>(hidden, intermediate, false);
  downProj = std::make_shared<tn::Linear>(intermediate, hidden, false);
  registerModule("gate_proj", gateProj);
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
}

Array LFM2DSparkMLP::operator()(const Array& x) const {
  // The gate projection goes first, as the factor that passes through SiLU.
  return (*downProj)(compiledSiluProduct((*gateProj)(x), (*upProj)(x)));
}

LFM2DSparkDecoderLayer::LFM2DSparkDecoderLayer(const LFM2DSparkConfiguration& c) {
  selfAttn = std::make_shared<LFM2DSparkAttention>(c);
  mlp = std::make_shared<LFM2DSparkMLP>(c.hiddenSize, c.intermediateSize);
  inputLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("self_attn", selfAttn);
  registerModule("mlp", mlp);
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

// Norms sit in front of each sublayer, and the residual sums stay unnormalised; the model applies
// its final norm after the last layer.
Array LFM2DSparkDecoderLayer::operator()(const Array& x, KVCache& cache) const {
  Array h = tensor::add(x, (*selfAttn)((*inputLayerNorm)(x), cache));
  return tensor::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

LFM2DSparkMarkovHead::LFM2DSparkMarkovHead(int64_t vocabulary, int64_t rank) {
  markovW1 = std::make_shared<tn::Embedding>(vocabulary, rank);
  markovW2 = std::make_shared<tn::Linear>(rank, vocabulary, false);
  registerModule("markov_w1", markovW1);
  registerModule("markov_w2", markovW2);
}

LFM2DSparkConfidenceHead::LFM2DSparkConfidenceHead(int64_t hidden, int64_t rank) {
  proj = std::make_shared<tn::Linear>(hidden + rank, 1, true);
  registerModule("proj", proj);
}

// Creates no token embedding and no output head, because drafting uses the target's. The
// registered names are the weight keys, so renaming one breaks loading.
LFM2DSparkDraftModel::LFM2DSparkDraftModel(LFM2DSparkConfiguration c) : configuration(std::move(c)) {
  for (int64_t i = 0; i < configuration.hiddenLayers; ++i)
    layers.push_back(std::make_shared<LFM2DSparkDecoderLayer>(configuration));
  norm = std::make_shared<tn::RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps);
  // Takes the features of all taps side by side and reduces them to a single hidden width.
  fc = std::make_shared<tn::Linear>(configuration.hiddenSize * int64_t(configuration.dflash.targetLayerIDs.size()),
                                    configuration.hiddenSize, false);
  hiddenNorm = std::make_shared<tn::RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps);
  markovHead = std::make_shared<LFM2DSparkMarkovHead>(configuration.vocabularySize, configuration.markovRank);
  confidenceHead = std::make_shared<LFM2DSparkConfidenceHead>(configuration.hiddenSize, configuration.markovRank);
  registerModules("layers", layers);
  registerModule("norm", norm);
  registerModule("fc", fc);
  registerModule("hidden_norm", hiddenNorm);
  registerModule("markov_head", markovHead);
  registerModule("confidence_head", confidenceHead);
}

// ---- Drafting --------------------------------------------------------------------------------

namespace {
struct TargetShape {
  int64_t vocabulary, hidden, layers;
  float ropeTheta;
};
// Reads the compared values from either supported target class, whose configurations are separate
// types. Another model yields nullopt, which isCompatible() reports as false.
std::optional<TargetShape> targetShape(const LanguageModel& target) {
  if (auto* m = dynamic_cast<const LFM2Model*>(&target))
    return TargetShape{m->configuration.vocabularySize, m->configuration.hiddenSize, m->configuration.hiddenLayers,
                       m->configuration.ropeTheta};
  if (auto* m = dynamic_cast<const LFM2MoEModel*>(&target))
    return TargetShape{m->configuration.vocabularySize, m->configuration.hiddenSize, m->configuration.hiddenLayers,
                       m->configuration.ropeTheta};
  return std::nullopt;
}
} // namespace

// Vocabulary and hidden size must agree because the target's embedding and head are used directly.
// The layer count is compared with the count the taps were chosen from, not with the drafter's own
// depth, and ropeTheta must be exactly equal.
bool LFM2DSparkDraftModel::isCompatible(const LanguageModel& target) const {
  auto shape = targetShape(target);
  return shape && shape->vocabulary == configuration.vocabularySize && shape->hidden == configuration.hiddenSize &&
         shape->layers == configuration.dflash.targetLayerCount && shape->ropeTheta == configuration.ropeTheta;
}

void LFM2DSparkDraftModel::validateCompatibility(const LanguageModel& target) const {
  if (!isCompatible(target))
    throw MTPDrafterCompatibilityError::incompatibleTarget(
        "LFM2DSparkDraftModel", "an LFM2 target with matching dimensions and RoPE parameters", target.typeName());
}

// Validation runs before the cast, so an unsuitable model is reported as a compatibility error
// rather than as std::bad_cast.
const LFM2HybridModel& LFM2DSparkDraftModel::checkedTarget(const LanguageModel& target) const {
  validateCompatibility(target);
  return dynamic_cast<const LFM2HybridModel&>(target);
}

MTPDrafterState LFM2DSparkDraftModel::makeState(const std::optional<GenerateParameters>&) {
  MTPDrafterState state;
  for (size_t i = 0; i < layers.size(); ++i) state.cache.push_back(std::make_shared<KVCacheSimple>());
  return state;
}

// Expects [batch, positions, hidden × taps]; a hidden size of 1024 with 5 taps needs a last axis
// of 5120. Both checks come before the first cache update, so a refused call leaves the state as
// it was.
void LFM2DSparkDraftModel::appendContext(const Array& features, MTPDrafterState& state) const {
  const int64_t width = configuration.hiddenSize * int64_t(configuration.dflash.targetLayerIDs.size());
  if (features.ndim() != 3 || features.shape(2) != width)
    throw std::invalid_argument("LFM2DSparkDraftModel needs target features of width " + std::to_string(width) + ".");
  if (state.cache.size() != layers.size())
    throw std::invalid_argument("LFM2DSparkDraftModel needs one cache per drafter layer.");
  // Fusion happens once, and all layers store the same context through their own key and value
  // projections.
  Array c = (*hiddenNorm)((*fc)(features));
  for (size_t i = 0; i < layers.size(); ++i) layers[i]->selfAttn->appendContext(c, *state.cache[i]);
  // Advances by the number of positions stored, in step with the caches.
  state.nextPosition += features.shape(1);
}

void LFM2DSparkDraftModel::prepareDrafterState(LanguageModel& target, const Array&, const Array& targetHidden,
                                               const Array&, const std::optional<Array>&, MTPDrafterState& state,
                                               LogitSampler&) {
  checkedTarget(target);
  // Takes all positions it is given, unlike commitDrafterState, which cuts off rejected drafts.
  appendContext(targetHidden, state);
}

Array LFM2DSparkDraftModel::draftBlockWithState(LanguageModel& target, const Array& lastToken, const Array&,
                                                const MTPSharedKV&, const std::optional<Array>&, int64_t,
                                                int64_t blockSize, MTPDrafterState& state, LogitSampler& sampler) {
  const auto& lfm2 = checkedTarget(target);
  // blockSize counts the last accepted token as well as the drafts, so 5 asks for 4 new tokens.
  const int64_t k = blockSize - 1;
  if (k < 1 || k > configuration.blockSize)
    throw std::invalid_argument("LFM2DSparkDraftModel drafts 1 to " + std::to_string(configuration.blockSize) +
                                " tokens, not " + std::to_string(k) + ".");
  if (state.cache.size() != layers.size())
    throw std::invalid_argument("LFM2DSparkDraftModel needs one cache per drafter layer.");
  // The last token opens the block, and the output at its position predicts the first draft. That
  // is why k drafts need k - 1 masks: for k = 4 the input is the token and three masks, and for k
  // = 1 the token alone.
  Array t0 = normalizedMTPColumn(lastToken);
  Array block = t0;
  if (k > 1) {
    Array masks = tensor::full({t0.shape(0), k - 1}, Array(int32_t(configuration.dflash.maskTokenID)), tensor::int32);
    block = tensor::concatenate({t0.asType(tensor::int32), masks}, 1);
  }
  Array x = (*lfm2.model->embedTokens)(block);
  for (size_t i = 0; i < layers.size(); ++i) x = (*layers[i])(x, *state.cache[i]);
  x = (*norm)(x);
  // The pass above added k entries to each cache, made from the token and mask placeholders.
  // Removing them returns the caches to committed context; left in, they would shift later
  // positions and be attended to as real text. The last token comes back through
  // commitDrafterState with the target's own features.
  trimPromptCache(state.cache, k);
  // The target's head scores all k positions together, so the decoder is not run again inside the
  // loop.
  Array logits = lfm2.projectLogits(x);
  Array prev = t0;
  std::vector<Array> drafted;
  // Sampling is sequential although the logits are ready, because the bias for draft i depends on
  // the token just sampled for draft i - 1; the first one uses the last token.
  for (int64_t i = 0; i < k; ++i) {
    Array markov = (*markovHead->markovW2)((*markovHead->markovW1)(prev));
    markov = tensor::squeeze(tensor::slice(markov, 1, markov.shape(1) - 1, markov.shape(1)), 1);
    // Both terms are [batch, vocabulary] here: the target logits at position i and the bias from
    // the previous token.
    Array z = tensor::add(tensor::squeeze(tensor::slice(logits, 1, i, i + 1), 1), markov);
    Array token = sampler.sample(z);
    // Back to one column per row, the shape the Markov embedding takes next and the final
    // concatenation joins into [batch, k].
    prev = tensor::reshape(token, {t0.shape(0), 1});
    drafted.push_back(prev);
  }
  return tensor::concatenate(drafted, 1);
}

Array LFM2DSparkDraftModel::draftBlock(LanguageModel& target, const Array& lastToken, const Array& lastHidden,
                                       const MTPSharedKV& sharedKV, const std::optional<Array>& positionDeltas,
                                       int64_t queryOffset, int64_t blockSize, LogitSampler& sampler) {
  // The state is new and dropped on return, so this variant drafts from the last token with empty
  // caches. lastHidden is passed on, but the drafting method does not read it. Use
  // draftBlockWithState to draw on stored context.
  MTPDrafterState state = makeState(std::nullopt);
  return draftBlockWithState(target, lastToken, lastHidden, sharedKV, positionDeltas, queryOffset, blockSize, state,
                             sampler);
}

void LFM2DSparkDraftModel::commitDrafterState(LanguageModel& target, const Array& targetHidden, const Array&,
                                              int64_t acceptedCount, const Array&, const std::optional<Array>&,
                                              MTPDrafterState& state, LogitSampler&) {
  checkedTarget(target);
  // Position 0 belongs to the last token and the next ones to the drafts in order, so
  // acceptedCount + 1 positions are needed, even when no draft was accepted.
  if (acceptedCount < 0 || targetHidden.ndim() != 3 || targetHidden.shape(1) < acceptedCount + 1)
    throw std::invalid_argument("LFM2DSparkDraftModel needs target features for the last token and every accepted draft.");
  // With 3 drafts accepted out of 4 and five feature positions, positions 0 to 3 are stored and
  // the fifth, from the rejected draft, is dropped. nextPosition then moves on by 4.
  appendContext(tensor::slice(targetHidden, 1, 0, acceptedCount + 1), state);
}

} // namespace pellucor
