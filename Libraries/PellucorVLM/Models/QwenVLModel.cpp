/*
 * Turns a prompt of text, images and video into logits and cached state, then serves the decoding
 * steps that follow. prepare runs a short prompt in one pass and hands a long or continued single
 * sequence to prepareContinuation, which fills the cache in chunks. With visual input, both write
 * the tower's rows over the pad embeddings through mergedVisionEmbeds and take matching positions
 * from ropeIndex. An image spans fewer positions than tokens, so the cache offset alone doesn't
 * give the next position; the rope delta in the returned state closes that gap and must be passed
 * back to forward. sanitize works apart from this, on checkpoint names.
 */
#include "PellucorVLM/Models/QwenVLModel.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include "PellucorCommon/Utilities/StringReplace.h"
#include "PellucorVLM/VLMError.h"

#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <limits>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;

namespace {

// The first cache speaks for all the layers. An empty list or a null first entry counts as nothing
// cached.
std::int64_t firstOffsetQwenVL(const std::vector<KVCachePtr>& caches) {
  return caches.empty() || !caches.front() ? 0 : caches.front()->offset();
}

} // namespace

QwenVLModel::QwenVLModel(const qwenvl::LanguageSettings& settings, const std::string& statePrefix, Tokens tokens)
    : tokens_(tokens), settings_(settings) {
  languageModel = std::make_shared<qwenvl::LanguageModel>(settings, statePrefix);
  registerModule("language_model", languageModel);
}

// Offers the decoder's blocks and none of the tower's. The pointers are shared with the model, so
// changing a returned layer changes the model itself.
std::vector<tn::ModulePtr> QwenVLModel::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

// A medium counts only when it has both valid pixels and grids; otherwise it is passed over.
// Callers test both halves of the result, since an empty grid list gives back pixels without
// frames.
std::pair<std::optional<Array>, std::optional<std::vector<THW>>> QwenVLModel::gatherVisionInputs(const LMInput& input) const {
  const tensor::Dtype dtype = visionDtype();
  std::optional<Array> pixels;
  std::vector<THW> frames;
  if (input.image && input.image->pixels.valid() && input.image->frames) {
    pixels = tensor::asType(input.image->pixels, dtype);
    frames.insert(frames.end(), input.image->frames->begin(), input.image->frames->end());
  }
  if (input.video && input.video->pixels.valid() && input.video->frames) {
    Array video = tensor::asType(input.video->pixels, dtype);
    // Image rows must stay ahead of video rows, because mergedVisionEmbeds finds the first video
    // row by counting the image rows.
    pixels = pixels ? tensor::concatenate({*pixels, video}, 0) : video;
    frames.insert(frames.end(), input.video->frames->begin(), input.video->frames->end());
  }
  if (frames.empty()) return {pixels, std::nullopt};
  return {pixels, frames};
}

// The condition has to match the image test in gatherVisionInputs. If the two drifted apart, the
// split between image and video rows would fall in the wrong place.
size_t QwenVLModel::imageGridCount(const LMInput& input) {
  return input.image && input.image->pixels.valid() && input.image->frames ? input.image->frames->size() : 0;
}

// Merges by lookup instead of writing in place. The text embeddings and the tower's rows are
// stacked into one table, and each position picks its row from it. With four tokens (text, pad,
// pad, text) and two image rows, the table has six rows and the picks are 0, 4, 5, 3.
Array QwenVLModel::mergedVisionEmbeds(const Array& ids, const Array& pixels, const std::vector<THW>& frames,
                                      size_t imageGrids, const PrefillParameters* encoding) const {
  Array embeddings = (*languageModel->model->embedTokens)(ids);
  if (embeddings.ndim() == 2) embeddings = tensor::expandDims(embeddings, 0);
  Array features = visionFeatures(pixels, frames);
  const std::int64_t rows = features.shape(0), hidden = embeddings.shape(-1);
  if (features.shape(-1) != hidden)
    throw VLMError::processing("The vision tower's output width does not match the language model.");
  if (encoding) encoding->encodeImages({features});
  // The ids are read back to the host because a pad's row depends on how many pads of its medium
  // came before it.
  const std::vector<std::int64_t> flat = tensor::asType(ids, tensor::int64).toVector<std::int64_t>();
  const std::int64_t imageId = tokens_.imageTokenId, videoId = tokens_.videoTokenId;
  const auto total = std::int64_t(flat.size());
  // The image rows come first, then the video rows; each pad takes the next row of its own
  // medium, whichever of the two comes first in the prompt.
  const std::int64_t unit = tokens_.spatialMergeSize * tokens_.spatialMergeSize;
  // A grid's patch count divided by the merge area gives its rows: 1 × 4 × 6 patches with merge
  // size 2 make 24 / 4 = 6. The smaller of the two counts keeps the index inside frames.
  std::int64_t imageRows = 0;
  for (size_t i = 0; i < std::min(imageGrids, frames.size()); ++i) imageRows += frames[i].product() / unit;
  std::vector<std::int32_t> source(static_cast<size_t>(total));
  std::int64_t nextImage = 0, nextVideo = imageRows;
  for (std::int64_t p = 0; p < total; ++p) {
    const bool isImage = flat[size_t(p)] == imageId, isVideo = !isImage && flat[size_t(p)] == videoId;
    // Bound by reference so that the increment below advances the right counter. For a text token
    // it names the video counter, which is then left untouched.
    std::int64_t& next = isImage ? nextImage : nextVideo;
    if (isImage || isVideo) {
      // Image pads stop at imageRows, not at the end of the table, so a surplus image pad throws
      // instead of taking a video's first row.
      if (next >= (isImage ? imageRows : rows))
        throw VLMError::processing("The prompt holds more image tokens than the images give features.");
      source[size_t(p)] = std::int32_t(total + next++);
    } else {
      source[size_t(p)] = std::int32_t(p);
    }
  }
  // The loop catches surplus pads; this catches rows left over. Together they make pads and rows
  // match exactly for each medium.
  if (nextImage != imageRows || nextVideo != rows)
    throw VLMError::processing("The prompt holds fewer image tokens than the images give features.");
  // The rows are cast to the embeddings' type so that the merged result keeps the type the decoder
  // gets for plain text.
  Array table = tensor::concatenate(
      {tensor::reshape(embeddings, {total, hidden}), tensor::asType(features, embeddings.dtype())}, 0);
  Array merged = tensor::take(table, Array(source, {total}, tensor::int32), 0);
  return tensor::reshape(merged, embeddings.shape());
}

// Uses the same presence tests as gatherVisionInputs, so positions and embeddings are built from
// the same grids. The offset is the position at which the prompt starts.
std::pair<Array, Array> QwenVLModel::ropeIndex(const Array& tokens, const LMInput& input, std::int64_t offset) const {
  std::optional<std::vector<THW>> images, videos;
  if (input.image && input.image->pixels.valid() && input.image->frames) images = input.image->frames;
  std::vector<double> intervals;
  if (input.video && input.video->pixels.valid() && input.video->frames) {
    videos = input.video->frames;
    for (size_t i = 0; i < videos->size(); ++i) {
      const auto& seconds = input.video->secondsPerGrid;
      // Without the seconds a grid step spans, one second, as the published model takes it.
      const double step = seconds && i < seconds->size() ? (*seconds)[i] : 1.0;
      // One spacing is added per video grid. At a rate of 2 per second and 1.5 seconds per step,
      // successive time positions lie 3 apart; with a rate of 0 the seconds are ignored and the
      // spacing is 1.
      intervals.push_back(videoTokensPerSecond > 0 ? videoTokensPerSecond * step : 1.0);
    }
  }
  return qwenvl::getRopeIndex(tokens, images, videos, tokens_.spatialMergeSize, tokens_.imageTokenId,
                              tokens_.videoTokenId, std::nullopt, offset, intervals);
}

PrepareResult QwenVLModel::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                               const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  Array tokens = input.text.tokens;
  // A missing step size means 512, and zero or a negative one is raised to 1.
  const std::int64_t step = std::max<std::int64_t>(prefill.stepSize.value_or(512), 1);
  // With the default step, 513 tokens go to the chunked path and 512 on an empty cache do not.
  // Batches and empty prompts stay in the single pass.
  if (tokens.ndim() == 2 && tokens.shape(0) == 1 && tokens.shape(1) >= 1 &&
      (firstOffsetQwenVL(caches) > 0 || tokens.shape(1) > step))
    return prepareContinuation(tokens, input, caches, state, prefill);
  if (tokens.ndim() == 1) tokens = tensor::expandDims(tokens, 0);
  auto [pixels, frames] = gatherVisionInputs(input);
  LMOutputState fresh;
  std::optional<Array> embeddings;
  if (pixels && frames) {
    if (tokens.shape(0) != 1) throw VLMError::processing("Images are supported for one sequence at a time.");
    embeddings = mergedVisionEmbeds(tokens, *pixels, *frames, imageGridCount(input), &prefill);
    // The streams travel in the state here, not as an argument. The delta stored beside them is
    // what later decoding steps need.
    auto [positions, deltas] = ropeIndex(tokens, input, 0);
    fresh.set(LMOutputKey<Array>(languageModel->positionIdsKey()), positions);
    fresh.set(LMOutputKey<Array>(languageModel->ropeDeltasKey()), deltas);
  }
  // Exactly one of ids and embeddings is given: the merged embeddings replace the ids when there
  // are visuals.
  auto output = (*languageModel)(embeddings ? std::nullopt : std::optional<Array>(tokens),
                                 caches.empty() ? nullptr : &caches, std::move(fresh), embeddings, std::nullopt);
  const std::int64_t l = tokens.shape(1);
  prefill.finishPrompt({output.logits}, 0, l);
  return PrepareResult{std::nullopt, LMOutput(output.logits, std::move(output.state))};
}

PrepareResult QwenVLModel::prepareContinuation(const Array& tokens, const LMInput& input, std::vector<KVCachePtr>& caches,
                                           const std::optional<LMOutputState>& state, const PrefillParameters& prefill) {
  const std::int64_t l = tokens.shape(1);
  const std::int64_t cacheOffset = firstOffsetQwenVL(caches);
  // Keeps the offset within the 32-bit cast made when the delta is stored at the end.
  if (cacheOffset > std::numeric_limits<std::int32_t>::max())
    throw VLMError::processing("The context is longer than the model's positions reach.");
  // The start position is the cache length plus the stored delta. With 100 cached tokens and a
  // delta of -40, the new tokens start at position 60. One sequence means the first delta is
  // enough.
  std::int64_t offset = cacheOffset;
  if (state)
    if (auto deltas = state->get(LMOutputKey<Array>(languageModel->ropeDeltasKey())); deltas && deltas->size() >= 1)
      offset += tensor::asType(*deltas, tensor::int32).toVector<std::int32_t>().front();
  auto [pixels, frames] = gatherVisionInputs(input);
  std::optional<Array> embeddings;
  if (pixels && frames) embeddings = mergedVisionEmbeds(tokens, *pixels, *frames, imageGridCount(input), &prefill);
  // Positions are worked out once for the whole prompt and sliced later, since a chunk may end in
  // the middle of an image's grid.
  const auto rope = ropeIndex(tokens, input, offset);
  const Array& positions = rope.first;
  const Array& deltas = rope.second;
  const std::vector<KVCachePtr>* cacheList = caches.empty() ? nullptr : &caches;
  // Runs tokens s to e. Length is axis 1 of ids and embeddings but axis 2 of the streams, which
  // are [3, B, L]. No state is needed because the positions are explicit.
  auto run = [&](std::int64_t s, std::int64_t e) {
    std::optional<Array> ids, emb;
    if (embeddings) emb = tensor::slice(*embeddings, 1, s, e);
    else ids = tensor::slice(tokens, 1, s, e);
    return (*languageModel)(ids, cacheList, std::nullopt, emb, tensor::slice(positions, 2, s, e));
  };
  // These passes serve to fill the caches, and their logits are dropped. The returned count is
  // where the final pass starts.
  const std::int64_t processed = prefill.forEachChunk(
      l, 1, 512, std::nullopt,
      [&](std::int64_t s, std::int64_t e) {
        run(s, e);
        std::vector<Array> states;
        for (const auto& cache : caches)
          if (cache)
            for (const auto& a : cache->state()) states.push_back(a);
        // Starts computing the cache arrays without waiting, so that pending work doesn't pile up
        // from chunk to chunk.
        tensor::asyncEval(states);
      },
      prefill.cancellation);
  // Waits for the caches to be filled before the final pass; with no chunk run there is nothing to
  // wait for.
  if (processed > 0) {
    std::vector<Array> states;
    for (const auto& cache : caches)
      if (cache)
        for (const auto& a : cache->state()) states.push_back(a);
    tensor::eval(states);
  }
  auto output = run(processed, l);
  prefill.finishPrompt({output.logits}, processed, l);
  LMOutputState next;
  // ropeIndex knows this prompt's length but not the cache's, so the cached tokens are taken off.
  // Continuing the example, 20 text tokens from position 60 end with next position 80: 80 - 20 -
  // 100 = -40, and cache index 120 plus -40 is 80 again.
  next.set(LMOutputKey<Array>(languageModel->ropeDeltasKey()),
           tensor::asType(tensor::subtract(deltas, Array(std::int32_t(cacheOffset), tensor::int32)), tensor::int32));
  return PrepareResult{std::nullopt, LMOutput(output.logits, std::move(next))};
}

// Takes and returns no state, so no rope delta reaches the decoder by this route.
LMOutput QwenVLModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  auto output = (*languageModel)(ids, caches.empty() ? nullptr : &caches, std::nullopt, std::nullopt, std::nullopt);
  return LMOutput(output.logits);
}

// The returned state has to be passed to the next step, as it carries the delta onward.
LMOutput QwenVLModel::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                          const std::optional<LMOutputState>& state) {
  Array ids = input.tokens.ndim() == 1 ? tensor::expandDims(input.tokens, 0) : input.tokens;
  auto output = (*languageModel)(ids, caches.empty() ? nullptr : &caches, state, std::nullopt, std::nullopt);
  return LMOutput(output.logits, std::move(output.state));
}

tn::ArrayMap QwenVLModel::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap renamed;
  for (auto& [key, value] : weights) {
    std::string name = key;
    // transformers' own module names, as a state dict saved straight from its model carries them.
    for (const auto& [native, ours] : {std::pair<std::string, std::string>{"model.visual.", "vision_tower."},
                                       {"model.language_model.", "language_model.model."}})
      if (name.starts_with(native)) name = ours + name.substr(native.size());
    // The test spares names that already sit under the tower.
    if (name.find("vision_tower") == std::string::npos) replaceAll(name, "visual", "vision_tower");
    // Without this test a finished name would gain a second prefix. A bare "model.norm.weight"
    // becomes "language_model.model.norm.weight".
    if (name.find("language_model") == std::string::npos) {
      replaceAll(name, "model", "language_model.model");
      replaceAll(name, "lm_head", "language_model.lm_head");
    }
    // emplace keeps the first entry, so a clash would otherwise lose a tensor silently.
    // "model.visual.x" and "visual.x" both end as "vision_tower.x".
    if (!renamed.emplace(name, value).second)
      throw VLMError::processing("The checkpoint holds two tensors for \u201c" + name + "\u201d.");
  }
  // The tie is only ever true where a key says so.
  renamed = sanitizeNestedOutputHead(std::move(renamed), "language_model.", tokens_.tieWordEmbeddings,
                                     languageModel->lmHead, settings_.hiddenSize, settings_.vocabularySize, kind(), true,
                                     "model.embed_tokens.");
  return QwenVL::sanitizeVisionWeights(std::move(renamed));
}

} // namespace pellucor
