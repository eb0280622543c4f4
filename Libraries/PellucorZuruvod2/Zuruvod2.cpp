/*
 * Runs the language model behind an image-aware front end: token ids become normed embeddings,
 * image features replace the rows at image tokens, and the decoder's hidden states go through the
 * output head to logits. Prompts are fed in chunks that fill the caches, with only the last
 * position turned into logits, while later tokens take the shorter forward path. Caches and head
 * counts follow the decoder's list of layer visits, so both must be built from that same list in
 * that same order. Routed experts may come from a shared streamer that records its failures
 * instead of throwing, so prompt processing has to evaluate its work and then ask for the error.
 */
#include "PellucorZuruvod2/Zuruvod2.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorVLM/VLMError.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "PellucorZuruvod2/Zuruvod2Vision.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <algorithm>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

Zuruvod2::Zuruvod2(Zuruvod2Configuration c, std::shared_ptr<Zuruvod2ExpertSource> streamer)
    : configuration(std::move(c)), expertStreamer(std::move(streamer)) {
  // Read from the member because the parameter c has already been moved from.
  const auto& text = configuration.textConfiguration;
  std::function<std::shared_ptr<Zuruvod2RoutedExperts>(int64_t)> layers;
  // The lambda holds its own shared reference, so the source stays alive as long as the decoder
  // keeps the function. Without a streamer the function stays empty.
  if (expertStreamer) layers = [source = expertStreamer](int64_t i) { return source->layer(i); };
  languageModel = std::make_shared<Zuruvod2TextModel>(text, layers);
  if (configuration.visionConfiguration) {
    // Copied so that the factory below owns its settings and can run later without referring back
    // to this object.
    const auto vision = *configuration.visionConfiguration;
    const int64_t hidden = text.hiddenSize;
    visionTower = std::make_shared<Zuruvod2VisionModel>(vision, hidden);
    onDemandVision = std::make_shared<OnDemandComponent<Zuruvod2Vision>>(
        ModelComponent::vision(), [vision, hidden] { return std::make_shared<Zuruvod2Vision>(vision, hidden); });
  }
  lmHead = std::make_shared<tn::Linear>(text.hiddenSize, text.vocabularySize, false);
  registerModule("language_model", languageModel);
  registerModule("vision_tower", visionTower);
  registerModule("lm_head", lmHead);
}

Zuruvod2::~Zuruvod2() = default;

Zuruvod2Vision::Zuruvod2Vision(const Zuruvod2VisionConfiguration& config, int64_t textHiddenSize) {
  tower = std::make_shared<Zuruvod2VisionModel>(config, textHiddenSize);
  registerModule("vision_tower", tower);
}

std::map<ModelComponent, std::vector<CheckpointComponent>> Zuruvod2::modelComponents() const {
  return {{ModelComponent::vision(),
           {CheckpointComponent{"vision_tower", {"vision_tower", "model.vision_tower", "model.visual"}, "vision_tower", {}}}}};
}

std::vector<OnDemandComponentPtr> Zuruvod2::onDemandComponents() const {
  if (!onDemandVision) return {};
  return {onDemandVision};
}

// The attached tower wins over the on-demand one. Loading is therefore only requested when no
// tower is attached, and having neither is an error, not an empty result.
std::shared_ptr<Zuruvod2VisionModel> Zuruvod2::vision() {
  if (visionTower) return visionTower;
  if (onDemandVision) return onDemandVision->load()->tower;
  throw VLMError::imageProcessingFailure("no vision tower");
}

const std::vector<std::string>& Zuruvod2::modelTypes() {
  static const std::vector<std::string> types{"zuruvod2", "zuruvod2_loop"};
  return types;
}

// Text-only input returns right after the embedding norm, so the vision tower is neither needed
// nor loaded. With an image, the features are cast to the embedding type and matched one to one,
// in order, with the image tokens; a differing count throws.
Array Zuruvod2::inputEmbeddings(const Array& ids, const std::optional<LMInput::ProcessedImage>& image,
                                const PrefillParameters* encoding) {
  Array e = (*languageModel->embedNorm)((*languageModel->embedTokens)(ids));
  if (!image || !image->frames) return e;
  Array features = tensor::asType(vision()->encode(image->pixels, *image->frames), e.dtype());
  if (encoding) encoding->encodeImages({features});
  const auto flat = tensor::flatten(ids).toVector<int64_t>();
  std::vector<int32_t> positions;
  for (size_t i = 0; i < flat.size(); ++i)
    if (flat[i] == configuration.imageTokenId) positions.push_back(int32_t(i));
  if (int64_t(positions.size()) != features.shape(0))
    throw VLMError::processing("Image features and image tokens do not match: tokens=" +
                               std::to_string(positions.size()) + ", features=" + std::to_string(features.shape(0)));
  if (positions.empty()) return e;
  // The same features for every batch row at the image-token positions.
  const int64_t b = e.shape(0), l = e.shape(1), d = e.shape(2);
  // For each column of the prompt, the feature row that belongs there, or -1 for text. With image
  // tokens at columns 2 and 3 of a five-token prompt this becomes -1, -1, 0, 1, -1.
  std::vector<int32_t> source(size_t(l), -1);
  for (size_t k = 0; k < positions.size(); ++k) source[size_t(positions[k]) % size_t(l)] = int32_t(k);
  // Text columns gather row 0 merely to keep the index valid; the mask below discards those rows
  // and keeps the token embedding.
  std::vector<int32_t> gather(size_t(l), 0);
  for (int64_t i = 0; i < l; ++i)
    if (source[size_t(i)] >= 0) gather[size_t(i)] = source[size_t(i)];
  std::vector<uint8_t> maskValues(size_t(l), 0);
  for (int64_t i = 0; i < l; ++i) maskValues[size_t(i)] = source[size_t(i)] >= 0;
  Array rows = tensor::take(features, Array(gather, {l}), 0); // [L, D]
  Array mask = tensor::reshape(Array(maskValues, {l}, tensor::bool_), {1, l, 1});
  return tensor::where(mask, tensor::broadcastTo(tensor::expandDims(rows, 0), {b, l, d}), e);
}

// The head's output is widened to float32 before the soft cap, which maps x to cap * tanh(x /
// cap): with a cap of 30, a logit of 60 becomes about 28.9, while small logits hardly change. A
// cap of zero or less turns this off. Padding entries at the end of the vocabulary are cut last,
// so they can never be sampled.
Array Zuruvod2::logits(const Array& hidden) const {
  const auto& text = configuration.textConfiguration;
  Array x = tensor::asType((*lmHead)(hidden), tensor::float32);
  if (text.finalLogitSoftcap > 0)
    x = tensor::multiply(tensor::tanh(tensor::divide(x, Array(text.finalLogitSoftcap))), Array(text.finalLogitSoftcap));
  if (text.unpaddedVocabularySize < text.vocabularySize) x = tensor::slice(x, x.ndim() - 1, 0, text.unpaddedVocabularySize);
  return x;
}

namespace {

// Materialises the arrays held by the caches, which cuts the lazy graph that would otherwise grow
// from chunk to chunk. Null caches are skipped, and nothing is submitted when no cache holds an
// array.
void evalCaches(const std::vector<KVCachePtr>& caches, bool async) {
  std::vector<Array> arrays;
  for (const auto& cache : caches)
    if (cache)
      for (const auto& a : cache->innerState()) arrays.push_back(a);
  if (arrays.empty()) return;
  if (async) tensor::asyncEval(arrays);
  else tensor::eval(arrays);
}

} // namespace

// The chunks run for their effect on the caches, and their output is dropped. Whatever the chunk
// loop did not process is run afterwards, asking for the final position only, and that position
// supplies the returned logits.
PrepareResult Zuruvod2::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                                const PrefillParameters& prefill) {
  Array tokens = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  Array e = inputEmbeddings(tokens, input.image, &prefill);
  const int64_t t = e.shape(1);
  const std::vector<KVCachePtr>* list = caches.empty() ? nullptr : &caches;
  // A streamer dictates its own chunk size, raised to at least 1 so that the loop can advance.
  const int64_t step = expertStreamer ? std::max<int64_t>(1, expertStreamer->prefillChunkSize()) : 2048;
  const int64_t processed = prefill.forEachChunk(
      t, 1, step, std::nullopt,
      [&](int64_t begin, int64_t end) {
        (*languageModel)(tensor::slice(e, 1, begin, end), list, std::pair<int64_t, int64_t>{0, 1});
        // Asynchronous, so the next chunk can be built while this one is computed.
        evalCaches(caches, true);
      },
      prefill.cancellation);
  // A recorded failure is raised before the last part runs on top of caches that it may have
  // spoiled.
  if (auto error = consumeStreamingError()) std::rethrow_exception(error);
  if (processed > 0) evalCaches(caches, false);
  Array rest = tensor::slice(e, 1, processed, t);
  const int64_t l = rest.shape(1);
  Array out = (*languageModel)(rest, list, std::pair<int64_t, int64_t>{l - 1, l});
  if (expertStreamer) {
    // The streamed experts record their failures instead of throwing: evaluate, then ask.
    tensor::eval({out});
    if (auto error = consumeStreamingError()) std::rethrow_exception(error);
    // Comes after the evaluation above, because until then the pending graph may still need the
    // buffers.
    expertStreamer->releasePrefillBuffers();
  }
  if (prefill.progress) prefill.progress(t, t);
  return PrepareResult{std::nullopt, LMOutput(logits(out))};
}

// Takes text only and returns logits for every position of the input. An empty cache list is
// passed on as null, meaning that no state is kept.
LMOutput Zuruvod2::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  Array e = inputEmbeddings(ids, std::nullopt);
  return LMOutput(logits((*languageModel)(e, caches.empty() ? nullptr : &caches)));
}

std::vector<KVCachePtr> Zuruvod2::newCache(const GenerateParameters& parameters) const {
  const auto& text = configuration.textConfiguration;
  std::vector<KVCachePtr> caches;
  // Goes by visit, not by layer: a layer that is run twice needs separate keys and convolution
  // state for each run. Visits 0, 1, 0, 1 give four caches.
  for (int64_t layer : languageModel->visits) {
    KVCachePtr attention = text.isSliding(layer) ? makeSlidingWindowKVCache(parameters.kvCacheParameters(), text.slidingWindow)
                                                 : makeAttentionKVCache(parameters.kvCacheParameters());
    caches.push_back(std::make_shared<CacheList>(std::vector<KVCachePtr>{attention, std::make_shared<ArraysCache>(4)}));
  }
  return caches;
}

std::vector<int64_t> Zuruvod2::kvHeads() const {
  const auto& text = configuration.textConfiguration;
  std::vector<int64_t> heads;
  // Same order as newCache, so that entry i describes cache i.
  for (int64_t layer : languageModel->visits) heads.push_back(text.isSliding(layer) ? text.slidingKVHeads : text.kvHeads);
  return heads;
}

void Zuruvod2::prepareInference() { prepare(); }

void Zuruvod2::prepare() {
  for (const auto& layer : languageModel->layers) {
    layer->attention->prepareFusedProjections();
    layer->prepareMessageControllers();
  }
}

std::optional<Zuruvod2StreamingStats> Zuruvod2::streamingStats() const {
  return expertStreamer ? expertStreamer->statistics() : std::nullopt;
}

// Lists each decoder layer once, unlike the per-visit lists, since repeated visits share the same
// weights.
std::vector<tn::ModulePtr> Zuruvod2::loraLayers() {
  return {languageModel->layers.begin(), languageModel->layers.end()};
}

std::optional<ReasoningConfig> Zuruvod2::reasoningConfig() const {
  return ReasoningConfig("<|content_thinking|>", "<|end_message|>", ReasoningPromptStrategy::none(), true, {},
                         ReasoningBudgetTransition::immediate());
}

std::exception_ptr Zuruvod2::consumeStreamingError() {
  return expertStreamer ? expertStreamer->consumeError() : nullptr;
}

void Zuruvod2::releaseStreamingResources() {
  if (expertStreamer) expertStreamer->close();
}

std::map<std::string, std::string> Zuruvod2::additionalContext(bool thinkingEnabled) {
  return {{"reasoning_effort", thinkingEnabled ? "high" : "none"}};
}

// Names the expert weights that the loader must leave out because the streamer serves them. Each
// layer is listed under three prefixes, one per checkpoint naming; resident experts exclude
// nothing.
std::vector<std::string> Zuruvod2::excludedCheckpointNamespaces() const {
  std::vector<std::string> out;
  if (!expertStreamer) return out;
  for (int64_t i = 0; i < configuration.textConfiguration.hiddenLayers; ++i) {
    const std::string n = std::to_string(i);
    out.push_back("language_model.layers." + n + ".mlp.experts");
    out.push_back("model.language_model.layers." + n + ".mlp.experts");
    out.push_back("model.llm.layers." + n + ".mlp.experts");
  }
  return out;
}

} // namespace pellucor
