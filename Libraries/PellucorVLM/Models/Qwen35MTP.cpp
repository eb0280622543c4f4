/*
 * Drafts tokens ahead of a Qwen 3.5 vision-language target by running a small decoder head over
 * pairs of next-token embedding and target hidden state. prepareDrafterState or resumeDrafterState
 * fills the head's caches and leaves a sampled seed in the MTPDrafterState. draftBlockWithState
 * hands out that seed, or runs the head when there is none; commitDrafterState then trims rejected
 * entries, feeds the confirmed tokens and seeds again. The state carries the caches, the next
 * position, the seed and the number of entries a proposal appended, and these have to stay in
 * step. The closing part decodes configurations and registers creators by model type.
 */
#include "PellucorVLM/Models/Qwen35MTP.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Generation/LogitProcessor.h"
#include "PellucorCommon/Generation/MTPDrafterModelFactory.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/PromptCacheOperations.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/MTPDrafting.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <limits>

#include <algorithm>
#include <functional>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

namespace {

// The first position of each row: the offset plus the row's delta.
std::vector<std::int64_t> mtpRowStarts(std::int64_t offset, std::int64_t length, std::int64_t batchSize,
                                       const std::optional<Array>& positionDeltas) {
  // Without stored deltas each row keeps a zero here and starts at the offset itself.
  std::vector<std::int64_t> deltas(static_cast<size_t>(batchSize), 0);
  if (positionDeltas && positionDeltas->size() > 0) {
    const auto d = tensor::asType(*positionDeltas, tensor::int64).toVector<std::int64_t>();
    // Two deltas {5, 9} over four rows give 5, 9, 5, 9.
    for (size_t b = 0; b < deltas.size(); ++b) deltas[b] = d[b % d.size()]; // fewer rows are tiled
  }
  std::vector<std::int64_t> starts(deltas.size());
  for (size_t b = 0; b < deltas.size(); ++b) {
    const std::int64_t start = offset + deltas[b];
    // start + length is one past the row's last position, and that end has to fit in 32 bits as
    // well. The head and textPositions narrow these starts to int32 and rely on this check.
    if (start < std::numeric_limits<std::int32_t>::min() || start + length > std::numeric_limits<std::int32_t>::max())
      throw VLMError::processing("The drafter's positions leave the 32-bit range.");
    starts[b] = start;
  }
  return starts;
}

} // namespace

// With offset 10, length 3 and a row delta of -4, that row reads 6, 7, 8 in each stream.
Array qwen35MTPPositionIds(std::int64_t offset, std::int64_t length, std::int64_t batchSize,
                           const std::optional<Array>& positionDeltas) {
  return qwen3vl::textPositions(batchSize, length, mtpRowStarts(offset, length, batchSize, positionDeltas));
}

// ---- Head ----------------------------------------------------------------------------------------

namespace {

// Copies the text record and reshapes it for the head: at least one layer, even if the record
// counts none, and full attention in each. The layer count and both layer-type lists change
// together so that they agree in length.
Qwen35TextConfiguration headConfiguration(const Qwen35TextConfiguration& c) {
  Qwen35TextConfiguration h = c;
  h.hiddenLayers = std::max<std::int64_t>(c.mtpNumHiddenLayers, 1);
  h.fullAttentionInterval = 1;
  h.layerTypes = std::vector<std::string>(size_t(h.hiddenLayers), "full_attention");
  h.resolvedLayerTypes = *h.layerTypes;
  return h;
}

} // namespace

Qwen35VLMNextNPredictor::Qwen35VLMNextNPredictor(const Qwen35TextConfiguration& c) {
  const Qwen35TextConfiguration head = headConfiguration(c);
  if (c.mtpUseDedicatedEmbeddings) embedTokens = std::make_shared<tn::Embedding>(c.vocabularySize, c.hiddenSize);
  // The input is twice the hidden width because operator() joins the normalised embedding and the
  // normalised hidden state: a width of 1024 gives a projection from 2048 to 1024.
  fc = std::make_shared<tn::Linear>(2 * c.hiddenSize, c.hiddenSize, false);
  // The layers take the head record rather than c, whose layer list describes the target.
  for (std::int64_t i = 0; i < head.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen35DecoderLayer>(head, i, true));
  norm = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  preFCNormEmbedding = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  preFCNormHidden = std::make_shared<tn::RMSNorm>(c.hiddenSize, c.rmsNormEps);
  // embedTokens is null here unless the record asks for dedicated embeddings; inputEmbedding()
  // tests it and falls back to the target's table.
  registerModule("embed_tokens", embedTokens);
  registerModule("fc", fc);
  registerModules("layers", layers);
  registerModule("norm", norm);
  registerModule("pre_fc_norm_embedding", preFCNormEmbedding);
  registerModule("pre_fc_norm_hidden", preFCNormHidden);
}

// One cache per layer, which is what operator() demands of the list it is given.
std::vector<KVCachePtr> Qwen35VLMNextNPredictor::newCache() const {
  std::vector<KVCachePtr> caches;
  for (size_t i = 0; i < layers.size(); ++i) caches.push_back(std::make_shared<KVCacheSimple>());
  return caches;
}

// Normalises the two inputs separately, joins them on the last axis, projects back to the hidden
// width and runs the layers. Both inputs need the same batch and length. Each call appends its
// tokens to the caches, so the caller has to move its own position count along with them.
Array Qwen35VLMNextNPredictor::operator()(const Array& inputsEmbeds, const Array& hiddenStates,
                                          std::vector<KVCachePtr>& cache, std::int64_t positionOffset,
                                          const std::optional<Array>& positionDeltas) const {
  Array x = (*fc)(tensor::concatenate({(*preFCNormEmbedding)(inputsEmbeds), (*preFCNormHidden)(hiddenStates)}, -1));
  // Checked before a layer touches its cache, so a list of the wrong size is refused with the
  // caches unchanged.
  if (cache.size() != layers.size()) throw VLMError::processing("The drafter needs one cache per head layer.");
  // Text positions: all three streams equal, so the layers' own rotary offset is the same rotation.
  // Each row starts at its own position; rows that all start alike take one scalar offset.
  const std::vector<std::int64_t> starts = mtpRowStarts(positionOffset, x.shape(1), x.shape(0), positionDeltas);
  // starts is empty only for a batch of zero rows, where front() would be undefined.
  RoPEOffset start = RoPEOffset::scalar(starts.empty() ? positionOffset : starts.front());
  // Looks for two unequal neighbours: {7, 7, 7} has none and stays the scalar 7, while {7, 7, 4}
  // becomes a batch offset. The narrowing to int32 holds because mtpRowStarts has checked the
  // range.
  if (std::adjacent_find(starts.begin(), starts.end(), std::not_equal_to<>()) != starts.end())
    start = RoPEOffset::batch(Array(std::vector<std::int32_t>(starts.begin(), starts.end()),
                                    {std::int64_t(starts.size())}, tensor::int32));
  for (size_t i = 0; i < layers.size(); ++i) {
    // Built from the layer's own cache before the layer appends to it, so that the mask matches
    // the tokens cached so far.
    const MaskMode mask = createAttentionMask(x, cache[i].get(), std::nullopt, true);
    x = (*layers[i])(x, mask, std::nullopt, cache[i].get(), start);
  }
  return (*norm)(x);
}

// ---- Drafter -------------------------------------------------------------------------------------

Qwen35VLMNextNDraftModel::Qwen35VLMNextNDraftModel(Qwen35TextConfiguration c, Qwen35CheckpointPolicy policy)
    : configuration(std::move(c)), checkpointPolicy(policy) {
  // Reads the member, since the parameter c has been moved from by now.
  mtp = std::make_shared<Qwen35VLMNextNPredictor>(configuration);
  registerModule("mtp", mtp);
}

// c is passed on as a copy and not moved, because c.modelType is read in the same argument list
// and the order of evaluation there is not fixed.
Qwen35VLMNextNDraftModel::Qwen35VLMNextNDraftModel(Qwen35TextConfiguration c, bool preconvertedNorms)
    : Qwen35VLMNextNDraftModel(c, Qwen35CheckpointPolicy::forModelType(c.modelType, preconvertedNorms)) {}

Qwen35VLMNextNDraftModel::Qwen35VLMNextNDraftModel(const Qwen35VLConfiguration& c, bool preconvertedNorms)
    : Qwen35VLMNextNDraftModel(c.textConfiguration, Qwen35CheckpointPolicy::forModelType(c.modelType, preconvertedNorms)) {}

// The hidden size has to match because the target's states feed the head's projection, and the
// vocabulary size because the two share token ids and the target's output projection. Both sizes
// are reported on a mismatch.
void Qwen35VLMNextNDraftModel::validateCompatibility(const LanguageModel& target) const {
  const auto* model = dynamic_cast<const Qwen35*>(&target);
  if (!model)
    throw MTPDrafterCompatibilityError::incompatibleTarget("Qwen35VLMNextNDraftModel", "a Qwen3.5 VLM target",
                                                           target.kind());
  const auto& t = model->config.textConfiguration;
  if (t.hiddenSize != configuration.hiddenSize || t.vocabularySize != configuration.vocabularySize)
    throw MTPDrafterCompatibilityError::incompatibleTarget(
        "Qwen35VLMNextNDraftModel",
        "a Qwen3.5 VLM target with hidden size " + std::to_string(configuration.hiddenSize) + " and vocabulary size " +
            std::to_string(configuration.vocabularySize),
        std::string(target.kind()) + " with hidden size " + std::to_string(t.hiddenSize) + " and vocabulary size " +
            std::to_string(t.vocabularySize));
}

// The cast behind the drafting calls. Unlike validateCompatibility it throws std::logic_error, as
// the target should have been checked before drafting began.
Qwen35& Qwen35VLMNextNDraftModel::targetModel(LanguageModel& target, bool naming) const {
  auto* model = dynamic_cast<Qwen35*>(&target);
  if (!model)
    throw std::logic_error(std::string("Qwen35VLMNextNDraftModel requires a Qwen35 VLM target") +
                           (naming ? std::string(", got ") + target.kind() : std::string()));
  return *model;
}

// Serves only the input side. Logits still go through the target's own head or embedding table,
// even when the drafter has its own embeddings.
const tn::Embedding& Qwen35VLMNextNDraftModel::inputEmbedding(const Qwen35& target) const {
  return mtp->embedTokens ? *mtp->embedTokens : *target.languageModel->model->embedTokens;
}

MTPDrafterState Qwen35VLMNextNDraftModel::makeState(const std::optional<GenerateParameters>&) {
  MTPDrafterState state;
  state.cache = mtp->newCache();
  return state;
}

// tokens and hidden must have the same length T. From nextPosition 10, three tokens take positions
// 10 to 12 and leave nextPosition at 13; the output at index 2 becomes the seed hidden state, from
// which the next token is sampled.
void Qwen35VLMNextNDraftModel::runAndSeed(Qwen35& target, const Array& tokens, const Array& hidden,
                                          const std::optional<Array>& positionDeltas, MTPDrafterState& state,
                                          LogitSampler& sampler) {
  const Array out = (*mtp)(inputEmbedding(target)(tokens), hidden, state.cache, state.nextPosition, positionDeltas);
  const std::int64_t t = out.shape(1);
  state.nextPosition += tokens.shape(1);
  state.seedHidden = tensor::slice(out, 1, t - 1, t);
  // lmHead is null when the target ties its output to the embedding table, so both are handed
  // over.
  state.seedToken = sampleMTPSeed(*state.seedHidden, *target.languageModel->model->embedTokens,
                                  target.languageModel->lmHead.get(), [&](const Array& l) { return sampler.sample(l); });
  // The seed itself has not been through the head, so a later commit has nothing to trim for it.
  state.proposalAppended = 0;
}

// Fills the drafter from a whole prompt. For prompt a b c and first bonus d, the head sees the
// pairs (b, state of a), (c, state of b) and (d, state of c), and the seed is its guess for the
// token after d.
void Qwen35VLMNextNDraftModel::prepareDrafterState(LanguageModel& target, const Array& promptTokens,
                                                   const Array& targetHidden, const Array& firstBonus,
                                                   const std::optional<Array>& positionDeltas, MTPDrafterState& state,
                                                   LogitSampler& sampler) {
  Qwen35& model = targetModel(target, false);
  const Array ids = normalizedMTPTokenBatch(promptTokens);
  // An empty prompt leaves the state as it was, without a seed, so the next draft has to run the
  // head.
  if (ids.shape(-1) < 1) return;
  const Array bonus = normalizedMTPColumn(firstBonus);
  // Position t pairs the embedding of token t + 1 with the target's hidden state at t.
  const Array tokens = tensor::concatenate({tensor::slice(ids, 1, 1, ids.shape(1)), tensor::asType(bonus, ids.dtype())}, 1);
  // Cuts the target's states to the number of pairs; states past the prompt are not used.
  const Array hidden = tensor::slice(targetHidden, 1, 0, tokens.shape(1));
  state.nextPosition = 0;
  runAndSeed(model, tokens, hidden, positionDeltas, state, sampler);
}

// Has two routes. A waiting seed is returned once without running the head; otherwise the head
// drafts blockSize - 1 tokens and grows the caches. proposalAppended records which route was
// taken, and commitDrafterState depends on it.
Array Qwen35VLMNextNDraftModel::draftBlockWithState(LanguageModel& target, const Array& lastToken, const Array& lastHidden,
                                                   const MTPSharedKV&, const std::optional<Array>& positionDeltas,
                                                   std::int64_t queryOffset, std::int64_t blockSize,
                                                   MTPDrafterState& state, LogitSampler& sampler) {
  Qwen35& model = targetModel(target, true);
  if (state.seedToken) {
    // Copied out before the reset, which would otherwise destroy it.
    Array seed = *state.seedToken;
    state.seedToken.reset();
    state.seedHidden.reset();
    state.proposalAppended = 0;
    return seed;
  }
  // A block counts the last confirmed token too, so a block of 2 appends one entry.
  state.proposalAppended = blockSize - 1;
  const Array tokens = draftMTPTokenBlock(
      *model.languageModel->model->embedTokens, model.languageModel->lmHead.get(), inputEmbedding(model), lastToken,
      lastHidden, queryOffset, blockSize, [&](const Array& l) { return sampler.sample(l); }, state.cache,
      [&](const Array& e, const Array& h, std::vector<KVCachePtr>& c, std::int64_t offset) {
        return (*mtp)(e, h, c, offset, positionDeltas);
      });
  state.nextPosition += blockSize - 1;
  return tokens;
}

// Drafts from fresh caches, so there is no seed to hand out and nothing carries over between
// calls.
Array Qwen35VLMNextNDraftModel::draftBlock(LanguageModel& target, const Array& lastToken, const Array& lastHidden,
                                          const MTPSharedKV& sharedKV, const std::optional<Array>& positionDeltas,
                                          std::int64_t queryOffset, std::int64_t blockSize, LogitSampler& sampler) {
  MTPDrafterState fresh = makeState(std::nullopt);
  return draftBlockWithState(target, lastToken, lastHidden, sharedKV, positionDeltas, queryOffset, blockSize, fresh,
                             sampler);
}

// Brings the state in line with what the target accepted, then seeds the next draft. Had the head
// appended 1 entry and 0 were accepted, that entry is trimmed and only finalToken runs. After a
// seed, nothing was appended, so with 1 accepted both the draft and finalToken run.
void Qwen35VLMNextNDraftModel::commitDrafterState(LanguageModel& target, const Array& targetHidden,
                                                  const Array& draftTokens, std::int64_t acceptedCount,
                                                  const Array& finalToken, const std::optional<Array>& positionDeltas,
                                                  MTPDrafterState& state, LogitSampler& sampler) {
  Qwen35& model = targetModel(target, false);
  const std::int64_t appended = state.proposalAppended;
  const std::int64_t kept = std::min(appended, acceptedCount), rejected = appended - kept;
  if (rejected > 0) {
    // The caches and nextPosition step back by the same amount; resumeDrafterState refuses a state
    // where they differ.
    trimPromptCache(state.cache, rejected);
    state.nextPosition -= rejected;
  }
  const Array drafts = normalizedMTPTokenBatch(draftTokens);
  std::vector<Array> tokens, hidden;
  // Feeds the accepted drafts that the caches do not hold yet. Draft k is paired with the target
  // state at index k, the state just before it.
  for (std::int64_t k = kept; k < acceptedCount; ++k) {
    tokens.push_back(tensor::asType(tensor::slice(drafts, 1, k, k + 1), tensor::int32));
    hidden.push_back(tensor::slice(targetHidden, 1, k, k + 1));
  }
  // Cast to int32 like the drafts, so that the concatenation joins one type.
  tokens.push_back(tensor::asType(normalizedMTPColumn(finalToken), tensor::int32));
  // targetHidden therefore has to hold at least acceptedCount + 1 positions.
  hidden.push_back(tensor::slice(targetHidden, 1, acceptedCount, acceptedCount + 1));
  runAndSeed(model, tokens.size() == 1 ? tokens[0] : tensor::concatenate(tokens, 1),
             hidden.size() == 1 ? hidden[0] : tensor::concatenate(hidden, 1), positionDeltas, state, sampler);
}

bool Qwen35VLMNextNDraftModel::finalizeDrafterState(LanguageModel&, const Array&, std::int64_t targetProcessedTokenCount,
                                                    std::int64_t discardedTargetTokens, const std::optional<Array>&,
                                                    MTPDrafterState& state) {
  return finalizeShiftedMTPDrafterState(targetProcessedTokenCount, discardedTargetTokens, state);
}

// Extends a kept state by new prompt tokens instead of running the whole prompt again. The early
// checks return false before the state changes, so the caller can fall back to a full prefill.
bool Qwen35VLMNextNDraftModel::resumeDrafterState(LanguageModel& target, const Array& suffixTokens,
                                                  const Array& suffixTargetHidden, const Array& targetBoundaryHidden,
                                                  const Array& firstBonus, const std::optional<Array>& positionDeltas,
                                                  MTPDrafterState& state, LogitSampler& sampler) {
  auto* model = dynamic_cast<Qwen35*>(&target);
  if (!model) return false;
  const Array suffix = normalizedMTPTokenBatch(suffixTokens);
  const std::int64_t n = suffix.shape(-1);
  // A proposal that was appended but not committed would leave unconfirmed entries in the caches,
  // so it rules out resuming.
  if (n < 1 || suffixTargetHidden.shape(1) < n || targetBoundaryHidden.shape(1) != 1 || state.proposalAppended != 0)
    return false;
  for (const auto& c : state.cache)
    if (!c || c->offset() != state.nextPosition) return false;
  // For suffix x y and bonus z, the tokens x, y, z pair with the boundary state, the state of x
  // and the state of y: n + 1 pairs in all.
  const Array tokens = tensor::concatenate(
      {tensor::asType(suffix, tensor::int32), tensor::asType(normalizedMTPColumn(firstBonus), tensor::int32)}, 1);
  const Array hidden = tensor::concatenate({targetBoundaryHidden, tensor::slice(suffixTargetHidden, 1, 0, n)}, 1);
  runAndSeed(*model, tokens, hidden, positionDeltas, state, sampler);
  // Confirms that each cache advanced by exactly the tokens that were fed. The caches and seed
  // have already changed at this point.
  for (const auto& c : state.cache)
    if (c->offset() != state.nextPosition) return false;
  return true;
}

std::vector<std::string> Qwen35VLMNextNDraftModel::excludedCheckpointNamespaces() const {
  return checkpointPolicy.excludedCheckpointNamespaces();
}

ModelCheckpoint Qwen35VLMNextNDraftModel::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  return checkpointPolicy.prepare(checkpoint, configuration.mtpNumHiddenLayers, configuration.numExperts);
}

// Wraps the bare weights in a checkpoint with its other parts empty, so that both entry points
// share one set of rules.
tn::ArrayMap Qwen35VLMNextNDraftModel::sanitize(tn::ArrayMap weights) const {
  return prepareCheckpoint(ModelCheckpoint(std::move(weights), {}, {})).weights;
}

std::map<std::string, std::string> Qwen35VLMNextNDraftModel::modelConversionMetadata() const {
  return {{Qwen35CheckpointPolicy::normMetadataKey, "scale"}};
}

// ---- Registration --------------------------------------------------------------------------------

namespace Qwen35VLMMTPRegistration {

namespace {

// The returned function captures the flag by value and can outlive this call. A standalone
// checkpoint picks its policy by the top-level model type, an embedded one by the type in the text
// record.
MTPDrafterTypes::Creator creator(bool standalone) {
  return [standalone](const ConfigurationBytes& bytes) -> std::shared_ptr<MTPDrafterModel> {
    const nlohmann::json j = json5().parse(bytes);
    decoderconfig::requireObject(j);
    const std::string modelType = decoderconfig::readString(j, "model_type");
    const nlohmann::json* text = decoderconfig::find(j, "text_config");
    if (!text) throw DecodingError(DecodingError::Kind::keyNotFound, "text_config", "No value associated with key text_config.");
    Qwen35TextConfiguration configuration = Qwen35VLConfiguration::decodeText(*text, modelType == "qwen3_5_moe");
    // Sizes are checked before the drafter is built, as its constructor allocates from them.
    configuration.validateSizes();
    // Copied before configuration is moved into the new model.
    const std::string policyType = standalone ? modelType : configuration.modelType;
    return std::make_shared<Qwen35VLMNextNDraftModel>(std::move(configuration),
                                                      Qwen35CheckpointPolicy::forModelType(policyType, standalone));
  };
}

} // namespace

void registerDrafters() {
  auto& registry = MTPDrafterTypeRegistry::visionLanguage();
  for (const char* type : {"qwen3_5", "qwen3_5_moe", "qwen3_8", "qwen3_8_moe"}) registry.registerModelType(type, creator(false));
  for (const char* type : {"qwen3_5_mtp", "qwen3_8_mtp"}) registry.registerModelType(type, creator(true));
}

} // namespace Qwen35VLMMTPRegistration

} // namespace pellucor
