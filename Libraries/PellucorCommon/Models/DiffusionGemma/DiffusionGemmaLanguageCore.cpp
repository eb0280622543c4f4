/*
 * Runs the block-diffusion language model on top of an encoder and a decoder that share one core.
 * A prompt, given as ids or embeddings, is stripped of masked positions and passed through the
 * encoder, which fills the caller's caches. The decoder then reads those caches to score a canvas,
 * and its hidden states become soft-capped logits. Accepted tokens go back through the encoder, so
 * the caches must be created first, prepared with the prompt next and extended after each accepted
 * canvas. The last functions choose and rename the checkpoint tensors that the core loads.
 */
#include "PellucorCommon/Models/DiffusionGemma/DiffusionGemmaLanguageCore.h"

#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/Loading/CheckpointNameMapping.h"
#include "PellucorCommon/Models/LogitSoftcap.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <stdexcept>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

namespace {

const char* const coreName = "DiffusionGemmaLanguageCore";
const char* const autoregressiveMessage =
    "DiffusionGemmaLanguageCore does not produce autoregressive next-token logits. Use "
    "prepareDiffusion(_:cache:windowSize:) and diffusionLogits(canvasTokens:cache:selfConditioningLogits:) through "
    "BlockDiffusionTokenIterator.";

// The rules by which tensors the text core does not use are dropped, by leading name or by module
// name. textCheckpointName sees a dropped name as an absent result.
const CheckpointNameMapping& textCheckpointMapping() {
  using P = CheckpointNameMapping::ExcludePrefix;
  using M = CheckpointNameMapping::ExcludeModule;
  // Built once on the first call, with initialisation that the language makes thread-safe, and
  // then shared by reference.
  static const CheckpointNameMapping mapping{{
      P{"model.encoder.vision_tower"}, P{"model.encoder.embedder"}, P{"model.encoder.embed_vision"},
      P{"model.vision_tower"}, P{"model.embed_vision"}, P{"model.encoder.audio_tower"},
      P{"model.encoder.embed_audio"}, P{"audio_tower"}, P{"embed_audio"}, M{"rotary_emb"}, M{"input_min"},
      M{"input_max"}, M{"output_min"}, M{"output_max"},
  }};
  return mapping;
}

// Adds the axis only at exactly the given rank: ids [n] with 1 become [1, n] and embeddings [n,
// hidden] with 2 become [1, n, hidden], while input that already has a batch passes unchanged.
Array withBatchAxis(const Array& a, int ndimWithoutBatch) {
  return a.ndim() == ndimWithoutBatch ? tensor::expandDims(a, 0) : a;
}

// Gathers the arrays behind all caches so that they can be evaluated together; null entries are
// skipped.
std::vector<Array> cacheArrays(const std::vector<KVCachePtr>& caches) {
  std::vector<Array> arrays;
  for (const auto& cache : caches)
    if (cache)
      for (auto& a : cache->innerState()) arrays.push_back(a);
  return arrays;
}

} // namespace

// Reads the shape through the config member, because the parameter has been moved from. Validation
// runs before any layer is built and guarantees a listed kind for each index that isSliding is
// asked about below.
DiffusionGemmaLanguageCore::DiffusionGemmaLanguageCore(DiffusionGemmaConfiguration c) : config(std::move(c)) {
  const auto& text = config.textConfig;
  text.validateForModel();
  for (int64_t i = 0; i < text.hiddenLayers; ++i)
    kvHeads_.push_back(text.isSliding(i) ? text.kvHeads : text.globalKVHeads);
  // The published model ties the encoder's text weights to the decoder's by the same key as the head.
  model = std::make_shared<DiffusionGemmaCore>(text, config.tieWordEmbeddings);
  // With tied embeddings the head stays null, and projectLogits takes that as the sign to use the
  // embedding table.
  if (!config.tieWordEmbeddings) lmHead = std::make_shared<tn::Linear>(text.hiddenSize, text.vocabularySize, false);
  registerModule("model", model);
  registerModule("lm_head", lmHead);
}

// True when the decoder's embedding table is quantized. diffusionSelfConditioningWeight then
// offers no weight, and self-conditioning travels as logits.
bool DiffusionGemmaLanguageCore::diffusionPrefersLogitsSelfConditioning() const {
  return dynamic_cast<const tn::QuantizedEmbedding*>(model->decoder->embedTokens.get()) != nullptr;
}

std::optional<Array> DiffusionGemmaLanguageCore::diffusionSelfConditioningWeight() const {
  if (diffusionPrefersLogitsSelfConditioning()) return std::nullopt;
  return model->decoder->embedTokens->weight;
}

// With a weight, turns logits into the embeddings that diffusionLogitsFromEmbeddings accepts.
// Without one, the logits come back unchanged and belong in diffusionLogits instead.
Array DiffusionGemmaLanguageCore::diffusionSelfConditioningEmbeddings(const Array& logits,
                                                                      const std::optional<Array>& weight) const {
  if (!weight) return logits;
  return model->decoder->selfConditioningEmbeddings(logits, *weight);
}

Array DiffusionGemmaLanguageCore::projectLogits(const Array& hidden) const {
  // Tests the head itself rather than the tying flag, so a head assigned after construction is
  // used even when the configuration says tied.
  Array logits = lmHead ? (*lmHead)(hidden) : model->decoder->embedTokens->asLinear(hidden);
  return gemma4LogitSoftcap(tensor::asType(logits, tensor::float32), config.textConfig.finalLogitSoftcapping);
}

// Scores one canvas against the cached context, with the previous logits as self-conditioning if
// given. The decoder has a separate argument for logits and for embeddings; this method fills the
// first and diffusionLogitsFromEmbeddings the second, so they are never passed together.
Array DiffusionGemmaLanguageCore::diffusionLogits(const Array& canvasTokens, std::vector<KVCachePtr>& caches,
                                                  const std::optional<Array>& selfConditioningLogits) {
  Array canvas = withBatchAxis(canvasTokens, 1);
  return projectLogits((*model->decoder)(canvas, caches, selfConditioningLogits, std::nullopt));
}

Array DiffusionGemmaLanguageCore::diffusionLogitsFromEmbeddings(const Array& canvasTokens,
                                                                std::vector<KVCachePtr>& caches,
                                                                const std::optional<Array>& selfConditioningEmbeddings) {
  Array canvas = withBatchAxis(canvasTokens, 1);
  return projectLogits((*model->decoder)(canvas, caches, std::nullopt, selfConditioningEmbeddings));
}

// The encoder is handed the decoder because the embedding table lives there.
Array DiffusionGemmaLanguageCore::inputEmbeddings(const Array& inputIds) const {
  return model->encoder->embed(withBatchAxis(inputIds, 1), *model->decoder);
}

// Feeds the tokens in order, in windows of 512 unless told otherwise: 1200 tokens go in as 0-512,
// 512-1024 and 1024-1200. The order matters because each chunk is read against the caches its
// predecessors filled.
void DiffusionGemmaLanguageCore::encodeIntoCache(const Array& tokens, std::vector<KVCachePtr>& caches,
                                                 std::optional<std::int64_t> windowSize) {
  Array t = withBatchAxis(tokens, 1);
  const int64_t n = t.shape(1);
  // Raised to at least 1, since a step of zero or less would keep the loop from advancing.
  const int64_t step = windowSize ? std::max<int64_t>(*windowSize, 1) : 512;
  for (int64_t start = 0; start < n; start += step) {
    Array chunk = tensor::slice(t, 1, start, std::min(start + step, n));
    (*model->encoder)(chunk, std::nullopt, *model->decoder, &caches, std::nullopt);
    // Starts evaluating the caches after each chunk, so pending work does not pile up over a long
    // prompt; the eval after the loop waits for the result.
    tensor::asyncEval(cacheArrays(caches));
  }
  tensor::eval(cacheArrays(caches));
}

// Encodes everything it is given in a single pass and evaluates the caches before returning.
// Callers that want windows slice beforehand.
void DiffusionGemmaLanguageCore::encodeEmbeddingsIntoCache(const Array& embeddings,
                                                           const std::optional<Array>& multimodalTokenTypes,
                                                           std::vector<KVCachePtr>& caches) {
  Array e = withBatchAxis(embeddings, 2);
  (*model->encoder)(std::nullopt, e, *model->decoder, &caches, multimodalTokenTypes);
  tensor::eval(cacheArrays(caches));
}

// Text only: media input is refused before the caches are touched.
void DiffusionGemmaLanguageCore::prepareDiffusion(const LMInput& input, std::vector<KVCachePtr>& caches,
                                                  std::optional<std::int64_t> windowSize) {
  if (input.image || input.video || input.audio) throw GenerateError::unsupportedMultimodalGeneration(coreName);
  Array t = withBatchAxis(input.text.tokens, 1);
  const int64_t n = t.shape(1), b = t.shape(0);
  // When the mask yields indices, only those positions are kept, so masked tokens never reach the
  // caches. No indices means the prompt is used whole.
  if (auto indices = blockDiffusionPromptIndices(input.text.mask, n, b, coreName)) t = tensor::take(t, *indices, 1);
  encodeIntoCache(t, caches, windowSize);
}

void DiffusionGemmaLanguageCore::prepareDiffusion(const Array& inputEmbeddings, const std::optional<Array>& attentionMask,
                                                  const std::optional<Array>& multimodalTokenTypes,
                                                  std::vector<KVCachePtr>& caches,
                                                  std::optional<std::int64_t> windowSize) {
  Array e = withBatchAxis(inputEmbeddings, 2);
  std::optional<Array> types = multimodalTokenTypes;
  const int64_t n = e.shape(1), b = e.shape(0);
  if (auto indices = blockDiffusionPromptIndices(attentionMask, n, b, coreName)) {
    e = tensor::take(e, *indices, 1);
    // The types were not given a batch axis above, so positions are taken on their last axis,
    // which is right for both [n] and [B, n].
    if (types) types = tensor::take(*types, *indices, types->ndim() - 1);
  }
  // With token types the prompt goes in as one piece whatever windowSize says. Windows could split
  // a picture, whose soft tokens may need to see each other during encoding.
  if (types) {
    encodeEmbeddingsIntoCache(e, types, caches);
    return;
  }
  // Measured again because dropping masked positions may have made the sequence shorter than n.
  const int64_t length = e.shape(1);
  const int64_t step = windowSize ? std::max<int64_t>(*windowSize, 1) : 512;
  if (step >= length) {
    encodeEmbeddingsIntoCache(e, std::nullopt, caches);
    return;
  }
  for (int64_t start = 0; start < length; start += step)
    encodeEmbeddingsIntoCache(tensor::slice(e, 1, start, std::min(start + step, length)), std::nullopt, caches);
}

// Extends the context by the same path as a token prompt, so the next canvas is scored against the
// accepted text as well.
void DiffusionGemmaLanguageCore::acceptDiffusionTokens(const Array& tokens, std::vector<KVCachePtr>& caches,
                                                       std::optional<std::int64_t> windowSize) {
  encodeIntoCache(tokens, caches, windowSize);
}

// Makes one cache per listed layer, in layer order. Sliding layers get a cache bounded by the
// sliding window; every other kind gets the ordinary attention cache. The overload below must keep
// the same choice.
std::vector<KVCachePtr> DiffusionGemmaLanguageCore::newCache(const GenerateParameters& parameters) const {
  const std::optional<KVCacheParameters> p = parameters.kvCacheParameters();
  std::vector<KVCachePtr> caches;
  for (const auto& type : config.textConfig.layerTypes)
    caches.push_back(type == "sliding_attention" ? makeSlidingWindowKVCache(p, config.textConfig.slidingWindow)
                                                 : makeAttentionKVCache(p));
  return caches;
}

std::vector<KVCachePtr> DiffusionGemmaLanguageCore::newCache() const {
  std::vector<KVCachePtr> caches;
  for (const auto& type : config.textConfig.layerTypes)
    caches.push_back(type == "sliding_attention" ? makeSlidingWindowKVCache(std::nullopt, config.textConfig.slidingWindow)
                                                 : makeAttentionKVCache(std::nullopt));
  return caches;
}

// Both next-token entry points of the interface throw, pointing the caller to the diffusion
// methods.
LMOutput DiffusionGemmaLanguageCore::forward(const LMInput::Text&, std::vector<KVCachePtr>&) {
  throw std::logic_error(autoregressiveMessage);
}

LMOutput DiffusionGemmaLanguageCore::nextTokenLogits(const LMInput::Text&, std::vector<KVCachePtr>&,
                                                     const std::optional<LMOutputState>&) {
  throw std::logic_error(autoregressiveMessage);
}

// Returns the decoder's live modules, not copies, so a change made through them affects this
// model. Encoder modules are not included.
std::vector<std::shared_ptr<tn::Module>> DiffusionGemmaLanguageCore::loraLayers() const {
  std::vector<std::shared_ptr<tn::Module>> modules;
  for (const auto& layer : model->decoder->layers) modules.push_back(layer->attention);
  return modules;
}

// Drops the excluded tensors first and then, for a tied model, the encoder's duplicates. A mapped
// name starting "model.encoder.language_model." survives tying only if it ends in ".layer_scalar";
// untied, it is kept.
std::optional<std::string> DiffusionGemmaLanguageCore::textCheckpointName(const std::string& name, bool tied) {
  auto mapped = textCheckpointMapping().mapName(name);
  if (!mapped) return std::nullopt;
  // A tied encoder's text weights are copies of the decoder's; only its layer scalars are its own.
  if (tied && mapped->starts_with("model.encoder.language_model.") && !mapped->ends_with(".layer_scalar"))
    return std::nullopt;
  return mapped;
}

// Matches the bare ending, so a name that already has ".weight" is left alone and a second run
// changes nothing.
ModelCheckpoint DiffusionGemmaLanguageCore::normalizeExpertWeights(const ModelCheckpoint& checkpoint) {
  return checkpoint.mapNames([](const std::string& name) -> std::optional<std::string> {
    if (name.ends_with(".experts.down_proj") || name.ends_with(".experts.gate_up_proj")) return name + ".weight";
    return name;
  });
}

// Expert names are completed first, then filtered. A tied checkpoint also loses its "lm_head"
// tensors here, because the constructor builds no head for them; textCheckpointName alone would
// let them through.
ModelCheckpoint DiffusionGemmaLanguageCore::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  const bool tied = config.tieWordEmbeddings;
  return normalizeExpertWeights(checkpoint).mapNames([tied](const std::string& name) -> std::optional<std::string> {
    auto mapped = textCheckpointName(name, tied);
    if (mapped && tied && isUnderPrefix(*mapped, "lm_head")) return std::nullopt;
    return mapped;
  });
}

// Wraps the plain weight map in a checkpoint so that both entry points apply the same naming
// rules, then unwraps the result.
tn::ArrayMap DiffusionGemmaLanguageCore::sanitize(tn::ArrayMap weights) const {
  ModelCheckpoint checkpoint(std::map<std::string, Array>(weights.begin(), weights.end()), {}, {});
  auto prepared = prepareCheckpoint(std::move(checkpoint));
  return tn::ArrayMap(prepared.weights.begin(), prepared.weights.end());
}

} // namespace pellucor
