#include "PellucorLLM/Models/Qwen35MTP.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/PromptCacheOperations.h"
#include "PellucorCommon/Models/MTPDrafting.h"
#include "Tensor/Ops.h"

#include <stdexcept>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

namespace {
/// The text configuration of the head's layers: every layer a full-attention layer.
Qwen35TextConfiguration mtpLayerConfiguration(Qwen35TextConfiguration c) {
  const int64_t n = std::max<int64_t>(1, c.mtpNumHiddenLayers);
  c.hiddenLayers = n;
  c.fullAttentionInterval = 1;
  c.layerTypes = std::vector<std::string>(size_t(n), "full_attention");
  c.resolvedLayerTypes = std::vector<std::string>(size_t(n), "full_attention");
  return c;
}

MTPSampler samplerFunction(LogitSampler& sampler) {
  return [&sampler](const Array& logits) { return sampler.sample(logits); };
}
} // namespace

Qwen35MTPPredictor::Qwen35MTPPredictor(const Qwen35TextConfiguration& text) {
  const Qwen35TextConfiguration c = mtpLayerConfiguration(text);
  if (c.mtpUseDedicatedEmbeddings) embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  fc = std::make_shared<tn::Linear>(2 * c.hiddenSize, c.hiddenSize, false);
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen35DecoderLayer>(c, i, true));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  preFcNormEmbedding = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  preFcNormHidden = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  registerModule("embed_tokens", embedTokens);
  registerModule("fc", fc);
  registerModules("layers", layers);
  registerModule("norm", norm);
  registerModule("pre_fc_norm_embedding", preFcNormEmbedding);
  registerModule("pre_fc_norm_hidden", preFcNormHidden);
}

std::vector<KVCachePtr> Qwen35MTPPredictor::newCache() const {
  std::vector<KVCachePtr> caches;
  for (size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

Array Qwen35MTPPredictor::operator()(const Array& e, const Array& h, std::vector<KVCachePtr>& cache,
                                     int64_t positionOffset) const {
  if (cache.size() != layers.size())
    throw std::invalid_argument("Qwen35MTPPredictor needs one cache per layer (" + std::to_string(layers.size()) +
                                "), got " + std::to_string(cache.size()) + ".");
  Array x = (*fc)(tensor::concatenate({(*preFcNormEmbedding)(e), (*preFcNormHidden)(h)}, -1));
  for (size_t i = 0; i < layers.size(); ++i) {
    MaskMode mask = createAttentionMask(x, cache[i].get(), std::nullopt, false);
    x = (*layers[i])(x, mask, std::nullopt, cache[i].get(), RoPEOffset::scalar(positionOffset), std::nullopt);
  }
  return (*norm)(x);
}

Qwen35MTPDraftModel::Qwen35MTPDraftModel(Qwen35TextConfiguration c, Qwen35CheckpointPolicy policy)
    : configuration(std::move(c)), checkpointPolicy(policy) {
  mtp = std::make_shared<Qwen35MTPPredictor>(configuration);
  registerModule("mtp", mtp);
}

Qwen35MTPDraftModel::Qwen35MTPDraftModel(const Qwen35TextConfiguration& c, bool preconvertedNorms)
    : Qwen35MTPDraftModel(c, Qwen35CheckpointPolicy::forModelType(c.modelType, preconvertedNorms)) {}

Qwen35MTPDraftModel::Qwen35MTPDraftModel(const Qwen35Configuration& c, bool preconvertedNorms)
    : Qwen35MTPDraftModel(c.textConfig, Qwen35CheckpointPolicy::forModelType(c.modelType, preconvertedNorms)) {}

// ---- Compatibility ---------------------------------------------------------------------------

namespace {
const Qwen35TextModel* qwenText(const LanguageModel& target) {
  if (auto* wrapper = dynamic_cast<const Qwen35Model*>(&target)) return wrapper->languageModel.get();
  return dynamic_cast<const Qwen35TextModel*>(&target);
}
} // namespace

void Qwen35MTPDraftModel::validateCompatibility(const LanguageModel& target) const {
  const Qwen35TextModel* text = qwenText(target);
  if (!text)
    throw MTPDrafterCompatibilityError::incompatibleTarget("Qwen35MTPDraftModel", "a Qwen3.5 text target",
                                                           target.typeName());
  const auto& t = text->configuration;
  if (t.hiddenSize != configuration.hiddenSize || t.vocabularySize != configuration.vocabularySize)
    throw MTPDrafterCompatibilityError::incompatibleTarget(
        "Qwen35MTPDraftModel",
        "a Qwen3.5 text target with hidden size " + std::to_string(configuration.hiddenSize) + " and vocabulary size " +
            std::to_string(configuration.vocabularySize),
        target.typeName() + " with hidden size " + std::to_string(t.hiddenSize) + " and vocabulary size " +
            std::to_string(t.vocabularySize));
}

bool Qwen35MTPDraftModel::isCompatible(const LanguageModel& target) const {
  try {
    validateCompatibility(target);
    return true;
  } catch (const MTPDrafterCompatibilityError&) {
    return false;
  }
}

const Qwen35TextModel& Qwen35MTPDraftModel::textTarget(const LanguageModel& target) const {
  validateCompatibility(target);
  return *qwenText(target);
}

const tn::Embedding& Qwen35MTPDraftModel::inputEmbedding(const Qwen35TextModel& target) const {
  return mtp->embedTokens ? *mtp->embedTokens : *target.model->embedTokens;
}

// ---- Drafting --------------------------------------------------------------------------------

MTPDrafterState Qwen35MTPDraftModel::makeState(const std::optional<GenerateParameters>&) {
  MTPDrafterState state;
  state.cache = mtp->newCache();
  return state;
}

void Qwen35MTPDraftModel::absorb(const Qwen35TextModel& target, const Array& tokens, const Array& hiddens,
                                 MTPDrafterState& state, LogitSampler& sampler) const {
  Array out = (*mtp)(inputEmbedding(target)(tokens), hiddens, state.cache, state.nextPosition);
  state.nextPosition += tokens.shape(1);
  Array last = tensor::slice(out, 1, out.shape(1) - 1, out.shape(1));
  state.seedHidden = last;
  state.seedToken = sampleMTPSeed(last, *target.model->embedTokens, target.lmHead.get(), samplerFunction(sampler));
  state.proposalAppended = 0;
}

void Qwen35MTPDraftModel::prepareDrafterState(LanguageModel& target, const Array& promptTokens,
                                              const Array& targetHidden, const Array& firstBonus,
                                              const std::optional<Array>&, MTPDrafterState& state,
                                              LogitSampler& sampler) {
  const auto& text = textTarget(target);
  Array tokens = normalizedMTPTokenBatch(promptTokens);
  const int64_t L = tokens.shape(1);
  if (L < 1) return;
  if (targetHidden.ndim() != 3 || targetHidden.shape(1) < L)
    throw std::invalid_argument("Qwen35MTPDraftModel needs the target's hidden states of every prompt position.");
  Array bonus = normalizedMTPColumn(firstBonus);
  Array inputs = tensor::concatenate({tensor::slice(tokens, 1, 1, L), bonus.asType(tokens.dtype())}, 1);
  state.nextPosition = 0;
  absorb(text, inputs, tensor::slice(targetHidden, 1, 0, L), state, sampler);
}

Array Qwen35MTPDraftModel::draftBlockWithState(LanguageModel& target, const Array& lastToken, const Array& lastHidden,
                                               const MTPSharedKV&, const std::optional<Array>&, int64_t queryOffset,
                                               int64_t blockSize, MTPDrafterState& state, LogitSampler& sampler) {
  const auto& text = textTarget(target);
  if (state.seedToken) {
    Array seed = *state.seedToken;
    state.seedToken.reset();
    state.seedHidden.reset();
    state.proposalAppended = 0;
    return seed;
  }
  if (blockSize < 2 || state.cache.empty())
    throw std::invalid_argument("Qwen35MTPDraftModel drafts need a block of at least 2 and its caches.");
  state.proposalAppended = blockSize - 1;
  MTPForward step = [this](const Array& e, const Array& h, std::vector<KVCachePtr>& cache, int64_t position) {
    return (*mtp)(e, h, cache, position);
  };
  Array block = draftMTPTokenBlock(*text.model->embedTokens, text.lmHead.get(), inputEmbedding(text), lastToken,
                                   lastHidden, queryOffset, blockSize, samplerFunction(sampler), state.cache, step);
  state.nextPosition += blockSize - 1;
  return block;
}

Array Qwen35MTPDraftModel::draftBlock(LanguageModel& target, const Array& lastToken, const Array& lastHidden,
                                      const MTPSharedKV&, const std::optional<Array>&, int64_t queryOffset,
                                      int64_t blockSize, LogitSampler& sampler) {
  const auto& text = textTarget(target);
  auto cache = mtp->newCache();
  MTPForward step = [this](const Array& e, const Array& h, std::vector<KVCachePtr>& c, int64_t position) {
    return (*mtp)(e, h, c, position);
  };
  return draftMTPTokenBlock(*text.model->embedTokens, text.lmHead.get(), inputEmbedding(text), lastToken, lastHidden,
                            queryOffset, blockSize, samplerFunction(sampler), cache, step);
}

void Qwen35MTPDraftModel::commitDrafterState(LanguageModel& target, const Array& targetHidden,
                                             const Array& draftTokens, int64_t acceptedCount, const Array& finalToken,
                                             const std::optional<Array>&, MTPDrafterState& state,
                                             LogitSampler& sampler) {
  const auto& text = textTarget(target);
  const int64_t m = acceptedCount;
  if (m < 0 || targetHidden.ndim() != 3 || targetHidden.shape(1) < m + 1)
    throw std::invalid_argument("Qwen35MTPDraftModel needs hidden states for the last token and every accepted draft.");
  const int64_t n = std::min(state.proposalAppended, m);
  if (state.proposalAppended - n > 0) {
    trimPromptCache(state.cache, state.proposalAppended - n);
    state.nextPosition -= state.proposalAppended - n;
  }
  state.proposalAppended = 0;
  Array final = normalizedMTPColumn(finalToken);
  Array tokens = final;
  if (m > n) {
    Array drafts = normalizedMTPTokenBatch(draftTokens);
    tokens = tensor::concatenate({tensor::slice(drafts, 1, n, m).asType(final.dtype()), final}, 1);
  }
  absorb(text, tokens, tensor::slice(targetHidden, 1, n, m + 1), state, sampler);
}

bool Qwen35MTPDraftModel::finalizeDrafterState(LanguageModel&, const Array&, int64_t targetProcessedTokenCount,
                                               int64_t discardedTargetTokens, const std::optional<Array>&,
                                               MTPDrafterState& state) {
  return finalizeShiftedMTPDrafterState(targetProcessedTokenCount, discardedTargetTokens, state);
}

bool Qwen35MTPDraftModel::resumeDrafterState(LanguageModel& target, const Array& suffixTokens,
                                             const Array& suffixTargetHidden, const Array& targetBoundaryHidden,
                                             const Array& firstBonus, const std::optional<Array>&,
                                             MTPDrafterState& state, LogitSampler& sampler) {
  const auto& text = textTarget(target);
  Array tokens = normalizedMTPTokenBatch(suffixTokens);
  const int64_t S = tokens.ndim() == 2 ? tokens.shape(1) : 0;
  if (S < 1 || suffixTargetHidden.ndim() != 3 || suffixTargetHidden.shape(1) < S || targetBoundaryHidden.ndim() != 3 ||
      targetBoundaryHidden.shape(1) != 1 || state.proposalAppended != 0)
    return false;
  for (const auto& cache : state.cache)
    if (cache->offset() != state.nextPosition) return false;
  Array inputs = tensor::concatenate({tokens, normalizedMTPColumn(firstBonus).asType(tokens.dtype())}, 1);
  Array hiddens = tensor::concatenate({targetBoundaryHidden, tensor::slice(suffixTargetHidden, 1, 0, S)}, 1);
  absorb(text, inputs, hiddens, state, sampler);
  for (const auto& cache : state.cache)
    if (cache->offset() != state.nextPosition) return false;
  return true;
}

// ---- Checkpoint ------------------------------------------------------------------------------

std::vector<std::string> Qwen35MTPDraftModel::excludedCheckpointNamespaces() const {
  return checkpointPolicy.excludedCheckpointNamespaces();
}

ModelCheckpoint Qwen35MTPDraftModel::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  return checkpointPolicy.prepare(checkpoint, configuration.mtpNumHiddenLayers, configuration.numExperts);
}

tn::ArrayMap Qwen35MTPDraftModel::sanitize(tn::ArrayMap weights) const {
  return sanitizeWithMetadata(std::move(weights), {});
}

tn::ArrayMap Qwen35MTPDraftModel::sanitizeWithMetadata(tn::ArrayMap weights,
                                                       const std::map<std::string, std::string>& metadata) const {
  return prepareCheckpoint(ModelCheckpoint(std::move(weights), metadata, {})).weights;
}

} // namespace pellucor
