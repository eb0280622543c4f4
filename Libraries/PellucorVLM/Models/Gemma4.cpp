/*
 * Decodes a Gemma 4 vision-language record, fits checkpoint names to the modules and carries
 * prompts with pictures or video through the model. Pixels go through the vision tower and the
 * projector, and their soft tokens replace the placeholder rows of the token embeddings before the
 * decoder takes the merged prompt in one pass. Text-only prompts run in chunks unless the
 * attention setting lets tokens read later ones. The gemma4vl steps receive the decoder as an
 * argument; what lasts between calls is the caller's caches, which prepare fills before forward
 * extends them.
 */
#include "PellucorVLM/Models/Gemma4.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/Gemma4ConfigReaders.h"
#include "PellucorCommon/Models/Gemma4Masks.h"
#include "PellucorCommon/Models/LogitSoftcap.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorVLM/VLMError.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
namespace tn = tensor::nn;
using namespace decoderconfig;

// ---- Errors --------------------------------------------------------------------------------------

Gemma4Error Gemma4Error::multimodalTokenCountMismatch(const std::string& modality, int64_t produced, int64_t expected) {
  // Both counts are int64_t, so swapped arguments would compile and blame the wrong side. With
  // produced 256 and expected 280 the text says the encoder made 256 soft tokens and the prompt
  // contains 280.
  return Gemma4Error(Case::multimodalTokenCountMismatch,
                     "Gemma4 " + modality + " token count mismatch: encoder produced " + std::to_string(produced) +
                         " soft tokens, but the prompt contains " + std::to_string(expected) + " " + modality +
                         " tokens.");
}

// Builds the error and leaves the throw to the caller. The text words the placeholder count as a
// lower bound, so a count that stopped early still reads true.
Gemma4Error Gemma4Error::imagePlaceholderMismatch(int64_t images, int64_t placeholders) {
  return Gemma4Error(Case::imagePlaceholderMismatch,
                     "Gemma4 image placeholder mismatch: the request has " + std::to_string(images) +
                         " images but the prompt contains at least " + std::to_string(placeholders) +
                         " image placeholders.");
}

// ---- Configuration -------------------------------------------------------------------------------

namespace {

using gemma4config::nested;
using gemma4config::present;
using gemma4config::optionalInt;

} // namespace

Gemma4VLConfiguration Gemma4VLConfiguration::decode(const json& j) {
  requireObject(j);
  Gemma4VLConfiguration c;
  const json* text = present(j, "text_config");
  if (!text) throw DecodingError(DecodingError::Kind::keyNotFound, "text_config", "No value associated with key text_config.");
  c.textConfiguration = nested("text_config", [&] { return Gemma4TextConfiguration::decodeVisionLanguageText(*text); });
  // A window of 0 or less means the default window of the sliding caches.
  if (c.textConfiguration.slidingWindow <= 0) c.textConfiguration.slidingWindow = 4096;
  const json* vision = present(j, "vision_config");
  if (!vision)
    throw DecodingError(DecodingError::Kind::keyNotFound, "vision_config", "No value associated with key vision_config.");
  c.visionConfiguration = nested("vision_config", [&] { return Gemma4VisionConfiguration::decode(*vision); });
  c.modelType = readString(j, "model_type", c.modelType);
  if (const json* q = present(j, "quantization")) c.quantization = BaseConfiguration::Quantization::decode(*q);
  // The image id is not optional in the record, so a missing value falls back to the default here
  // instead of switching the kind off as tokenId does for audio, video and end-of-image.
  c.imageTokenId = optionalInt(j, "image_token_id").value_or(c.imageTokenId);
  // Absent ids take the published defaults; a written null leaves the kind without a token.
  auto tokenId = [&](const char* key, std::optional<int64_t> fallback) {
    return j.contains(key) ? optionalInt(j, key) : fallback;
  };
  c.audioTokenId = tokenId("audio_token_id", c.audioTokenId);
  c.videoTokenId = tokenId("video_token_id", c.videoTokenId);
  c.boiTokenId = optionalInt(j, "boi_token_id").value_or(c.boiTokenId);
  c.eoiTokenId = tokenId("eoi_token_id", c.eoiTokenId);
  // The fallback comes from the decoded vision record, so vision_config has to be read before this
  // line.
  c.visionSoftTokensPerImage =
      optionalInt(j, "vision_soft_tokens_per_image").value_or(c.visionConfiguration.defaultOutputLength);
  c.visionSoftTokensPerVideoFrame = optionalInt(j, "vision_soft_tokens_per_video_frame").value_or(70);
  // Without this key tieWordEmbeddings stays true, and the assignment below then overrides the
  // text record: a false inside text_config with no top-level key still gives a tied head.
  if (const json* tie = present(j, "tie_word_embeddings")) {
    if (!tie->is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, "tie_word_embeddings", "Expected a boolean.");
    c.tieWordEmbeddings = tie->get<bool>();
  }
  // The top level ties the language model's head, as the published model reads it.
  c.textConfiguration.tieWordEmbeddings = c.tieWordEmbeddings;
  // These three stay optional so that the accessors can tell a written value from a missing one:
  // vocabularySize() and hiddenSize() then fall back to the text record, and padTokenId() to 0.
  c._vocabularySize = optionalInt(j, "vocab_size");
  c._hiddenSize = optionalInt(j, "hidden_size");
  c._padTokenId = optionalInt(j, "pad_token_id");
  return c;
}

json Gemma4VLConfiguration::encode() const {
  json j{{"text_config", textConfiguration.encode()},
         {"vision_config", visionConfiguration.encode()},
         {"model_type", modelType},
         {"image_token_id", imageTokenId},
         {"boi_token_id", boiTokenId},
         {"vision_soft_tokens_per_image", visionSoftTokensPerImage},
         {"vision_soft_tokens_per_video_frame", visionSoftTokensPerVideoFrame},
         {"tie_word_embeddings", tieWordEmbeddings}};
  auto put = [&](const char* key, const std::optional<int64_t>& v) {
    if (v) j[key] = *v;
  };
  if (quantization) j["quantization"] = quantization->encode();
  put("audio_token_id", audioTokenId);
  put("video_token_id", videoTokenId);
  put("eoi_token_id", eoiTokenId);
  // Writing the fallback value here would pin a size that the accessors otherwise take from the
  // text record, so an unset one is left out.
  put("vocab_size", _vocabularySize);
  put("hidden_size", _hiddenSize);
  put("pad_token_id", _padTokenId);
  return j;
}

// Decoding does not run these checks, so a freshly decoded record may still fail here. The first
// limit broken throws, with the text record looked at before the vision record. The frame limit
// must be at least 1 because getInputEmbeddings uses it as the end of a slice over each frame's
// tokens.
void Gemma4VLConfiguration::validateModelConfiguration() const {
  textConfiguration.validateModelConfiguration(Gemma4Conventions::visionLanguage);
  visionConfiguration.validate();
  if (visionSoftTokensPerVideoFrame < 1)
    throw ModelFactoryError::invalidConfiguration(
        "Gemma4VLConfiguration.vision_soft_tokens_per_video_frame: must be positive");
}

// ---- Shared steps --------------------------------------------------------------------------------

namespace gemma4vl {

namespace {

// An empty list becomes null, which makes the decoder run without caches. The pointer refers to
// the caller's own vector, so it must not outlive it, and what the decoder stores is visible to
// the caller.
std::vector<KVCachePtr>* cacheList(std::vector<KVCachePtr>& caches) { return caches.empty() ? nullptr : &caches; }

// Gathers the arrays of the non-null caches and evaluates them in one call. With async the work is
// started and the caller goes on; otherwise the call returns once the arrays are computed. Caches
// that hold nothing yet lead to no evaluation.
void evalGemma4Caches(const std::vector<KVCachePtr>& caches, bool async) {
  std::vector<Array> states;
  for (const auto& cache : caches)
    if (cache)
      for (const auto& a : cache->state()) states.push_back(a);
  if (states.empty()) return;
  if (async) tensor::asyncEval(states);
  else tensor::eval(states);
}

} // namespace

// Gives one row of vocabulary scores for each position in hidden, so callers that need a single
// row slice hidden first. A null lmHead selects the embedding table as the output matrix.
Array logits(const Gemma4TextModel& lm, const Array& hidden) {
  Array out = lm.lmHead ? (*lm.lmHead)(hidden) : lm.model->embedTokens->asLinear(hidden);
  if (lm.config.hasLogitSoftcap()) out = gemma4LogitSoftcap(out, lm.config.finalLogitSoftcapping);
  return out;
}

// Expects in.inputsEmbeds to be set, since the prompt length is read from its second axis. The
// decoder gets all positions at once and the caches are filled by that same pass.
PrepareResult prepareEmbedded(const Gemma4TextModel& lm, const Gemma4BackboneInputs& in, std::vector<KVCachePtr>& caches,
                              const PrefillParameters& prefill) {
  Array hidden = lm.model->run(in, caches.empty() ? nullptr : &caches).hidden;
  // Only the last position goes through the head: it is the row every caller reads, and the whole
  // prompt's rows would be its length times the vocabulary (gigabytes for a large picture).
  const int64_t n = in.inputsEmbeds->shape(1);
  // For n = 300 the slice covers 299 to 300 and keeps the axis, giving [B, 1, hidden]. At n = 0
  // the start would be -1, so the empty array is passed on unsliced.
  Array out = logits(lm, n > 0 ? tensor::slice(hidden, 1, n - 1, n) : hidden);
  prefill.finishPrompt({out}, 0, n);
  return PrepareResult{std::nullopt, LMOutput(out)};
}

PrepareResult prepareTextOnly(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill,
                              const Gemma4TextModel& lm) {
  const Array& tokens = input.text.tokens;
  // The decoder input is brought to one row: [1, L] stays as it is, [L] becomes [1, L], and
  // another shape is flattened, so [2, 5] would turn into [1, 10].
  Array row = tokens.ndim() == 2 && tokens.shape(0) == 1 ? tokens
              : tokens.ndim() == 1                        ? tensor::expandDims(tokens, 0)
                                                          : tensor::reshape(tokens, {1, -1});
  const int64_t l = row.shape(1);
  std::vector<KVCachePtr>* list = cacheList(caches);
  if (l > 0 && lm.config.useBidirectionalAttention == std::string("all")) {
    // Every token also reads the later ones, so the prompt is one pass: a chunk, or a last token
    // run apart, could not see what follows it. Only the last position goes through the head.
    Gemma4BackboneInputs in;
    in.ids = row;
    const Array hidden = lm.model->run(in, list).hidden;
    Array out = logits(lm, tensor::slice(hidden, 1, l - 1, l));
    prefill.finishPrompt({out}, 0, l);
    return PrepareResult{std::nullopt, LMOutput(out)};
  }
  // The hidden states of a chunk are dropped, because what counts is the keys and values it leaves
  // in the caches. Chunks must run in prompt order, as each reads the entries of those before it.
  // Starting the evaluation inside the loop keeps the pending work of a long prompt from piling up
  // in one graph.
  const int64_t consumed = prefill.forEachChunk(
      l, 1, 512, std::nullopt,
      [&](int64_t s, int64_t e) {
        Gemma4BackboneInputs in;
        in.ids = tensor::slice(row, 1, s, e);
        lm.model->run(in, list);
        evalGemma4Caches(caches, true);
      },
      prefill.cancellation);
  // Waits for the work that the chunks started before the final pass reads the caches. A prompt
  // short enough to have no chunk has consumed 0 and nothing to wait for.
  if (consumed > 0) evalGemma4Caches(caches, false);
  Gemma4BackboneInputs in;
  // Starts exactly where the chunks stopped, so no token enters the caches twice and none is
  // skipped. For l = 100 and consumed = 99 this is the single token at index 99.
  in.ids = tensor::slice(row, 1, consumed, l);
  Array out = logits(lm, lm.model->run(in, list).hidden);
  prefill.finishPrompt({out}, consumed, l);
  return PrepareResult{std::nullopt, LMOutput(out)};
}

LMOutput step(const Gemma4TextModel& lm, const LMInput::Text& input, std::vector<KVCachePtr>& caches,
              const std::optional<LMOutputState>& state) {
  // A missing state and a state without the flag both mean a plain step, so ordinary generation
  // does not collect the drafter's keys and values.
  const bool emit = state && state->get(mtp::emitFlagKey).value_or(false);
  Gemma4BackboneInputs in;
  in.ids = input.tokens;
  in.emitDrafterState = emit;
  Gemma4BackboneOutput out = lm.model->run(in, cacheList(caches));
  Array result = logits(lm, out.hidden);
  if (!emit || !out.sharedKV) return LMOutput(result);
  // The new state starts empty: the incoming flag and other old keys are not carried over. The
  // three entries are set together because they describe the same pass, and the hidden states go
  // in before the output head is applied.
  LMOutputState next;
  next.set(mtp::lastHiddenStatesKey, out.hidden);
  next.set(mtp::sharedKVStatesKey, MTPSharedKV(out.sharedKV->begin(), out.sharedKV->end()));
  next.set(mtp::sharedKVSourceIndicesKey, out.sharedKVSources);
  return LMOutput(result, std::move(next));
}

// Works in two halves: decoder names are stripped to their local form for the text model's own
// sanitize, then scoped again. For example "model.language_model.layers.0.x" becomes
// "language_model.layers.0.x", then "model.layers.0.x" locally, and ends as
// "language_model.model.layers.0.x". A name such as "model.vision_tower.y" goes to rest as
// "vision_tower.y".
tn::ArrayMap sanitizeLanguageModel(const Gemma4TextModel& lm, tn::ArrayMap weights) {
  static const std::string scope = "language_model.";
  tn::ArrayMap inner, rest;
  for (auto& [name, value] : weights) {
    std::string key = name.starts_with("model.") ? name.substr(6) : name;
    if (key.find("rotary_emb") != std::string::npos) continue;
    // transformers keeps the output head at the top ("lm_head."), beside "model.language_model.".
    if (key.starts_with("lm_head.")) key = scope + key;
    if (key.starts_with(scope)) {
      std::string local = key.substr(scope.size());
      if (!local.starts_with("model.") && !local.starts_with("lm_head.")) local = "model." + local;
      inner[local] = value;
    } else {
      rest[key] = value;
    }
  }
  // The text model drops rotary tables, the clip bounds it has no place for, the key/value
  // weights of shared layers and a tied head, and splits published experts.
  inner = lm.sanitize(std::move(inner));
  // Runs after the text model's sanitize so that it sees the final local names. An untied model
  // has a head that needs a weight; a checkpoint that carries its own keeps it.
  if (!lm.config.tieWordEmbeddings && !inner.count("lm_head.weight"))
    if (auto it = inner.find("model.embed_tokens.weight"); it != inner.end()) inner["lm_head.weight"] = it->second;
  for (auto& [name, value] : inner) rest[scope + name] = value;
  return rest;
}

} // namespace gemma4vl

// ---- Model ---------------------------------------------------------------------------------------

Gemma4::Gemma4(Gemma4VLConfiguration configuration) : config(std::move(configuration)) {
  // The text and vision widths meet in embedVision, which projects from the tower's hidden size to
  // the decoder's, so its rows can replace token embeddings. The registered names must match the
  // prefixes that sanitize leaves on the weights.
  visionTower = std::make_shared<Gemma4VisionModel>(config.visionConfiguration);
  languageModel = std::make_shared<Gemma4TextModel>(config.textConfiguration, Gemma4Conventions::visionLanguage);
  embedVision = std::make_shared<Gemma4MultimodalEmbedder>(config.visionConfiguration.hiddenSize,
                                                           config.textConfiguration.hiddenSize,
                                                           config.visionConfiguration.rmsNormEps);
  registerModule("vision_tower", visionTower);
  registerModule("language_model", languageModel);
  registerModule("embed_vision", embedVision);
  // Audio and end-of-image ids may have been switched off by a null in the record, so they are
  // added when they hold a value. Equal ids collapse, as this is a set.
  suppressed.insert(config.imageTokenId);
  if (config.audioTokenId) suppressed.insert(*config.audioTokenId);
  suppressed.insert(config.boiTokenId);
  if (config.eoiTokenId) suppressed.insert(*config.eoiTokenId);
}

// Offers the decoder's layers alone; the vision tower and the projector are left out of
// adaptation.
std::vector<tn::ModulePtr> Gemma4::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

std::vector<KVCachePtr> Gemma4::newCache(const GenerateParameters& parameters) const {
  return languageModel->newCache(parameters);
}

namespace {

// Counts equal entries by summing a 0/1 mask: ids [5, 9, 9] with token 9 give 2. Reading the item
// forces the ids to be evaluated.
int64_t countOf(const Array& ids, int64_t token) {
  return tensor::sum(tensor::asType(tensor::equal(tensor::asType(ids, tensor::int64), Array(token, tensor::int64)),
                                    tensor::int32))
      .item<int64_t>();
}

// Widens a [B, L] comparison to the [B, L, hidden] shape of the embeddings, so a placeholder
// position is marked across its full width.
Array placeholderMask(const Array& ids, int64_t token, const Array& embeddings) {
  Array mask = tensor::expandDims(tensor::equal(tensor::asType(ids, tensor::int64), Array(token, tensor::int64)), -1);
  return tensor::broadcastTo(mask, embeddings.shape());
}

} // namespace

// Embeds the ids first, encodes the media next and merges last, so a count mismatch throws before
// an embedding row is replaced. Image and video soft tokens are kept apart until the end because
// each kind has its own placeholder id.
std::pair<Array, std::optional<Array>> Gemma4::getInputEmbeddings(const Array& rawIds,
                                                                  const std::optional<LMInput::ProcessedImage>& image,
                                                                  const std::optional<LMInput::ProcessedVideo>& video,
                                                                  const PrefillParameters* encoding) const {
  const Array ids = rawIds.ndim() == 1 ? tensor::expandDims(rawIds, 0) : rawIds;
  const auto& backbone = *languageModel->model;
  Array e = backbone.embed(ids);

  std::optional<Array> perLayer;
  if (config.textConfiguration.hiddenSizePerLayerInput >= 1) {
    const Array wide = tensor::asType(ids, tensor::int64);
    Array placeholders = tensor::equal(wide, Array(config.imageTokenId, tensor::int64));
    for (const auto& id : {config.audioTokenId, config.videoTokenId})
      if (id) placeholders = tensor::logicalOr(placeholders, tensor::equal(wide, Array(*id, tensor::int64)));
    // Media ids are looked up as id 0 because their own embeddings are about to be replaced by
    // soft tokens. The ids themselves stay unchanged, since the masks below still have to find the
    // placeholders.
    perLayer = backbone.getPerLayerInputs(tensor::where(placeholders, Array(int64_t(0), tensor::int64), wide));
  }

  std::optional<Array> imageTokens, videoTokens;
  if (image) {
    const Array pixels = image->pixels.ndim() == 3 ? tensor::expandDims(image->pixels, 0) : image->pixels;
    if (pixels.ndim() != 4) throw VLMError::processing("Gemma4 image pixels must be [count, 3, height, width].");
    std::vector<THW> frames;
    // Without listed sizes each row of the pixels counts as one image that fills the full height
    // and width.
    if (image->frames) frames = *image->frames;
    else
      for (int64_t i = 0; i < pixels.shape(0); ++i) frames.emplace_back(1, pixels.shape(2), pixels.shape(3));
    if (int64_t(frames.size()) > pixels.shape(0))
      throw VLMError::processing("Gemma4 image sizes name more images than the pixels hold.");
    std::vector<Array> features;
    for (size_t i = 0; i < frames.size(); ++i) {
      const THW& f = frames[i];
      if (f.h < 1 || f.w < 1 || f.h > pixels.shape(2) || f.w > pixels.shape(3))
        throw VLMError::processing("Gemma4 image size lies outside the pixel array.");
      // Cuts the padding off, so that the tower sees the picture at its own size and padding
      // yields no soft tokens.
      Array one = tensor::slice(pixels, {int64_t(i), 0, 0, 0}, {int64_t(i) + 1, pixels.shape(1), f.h, f.w});
      features.push_back((*visionTower)(one));
    }
    // Pictures of different sizes can give different token counts, so they are joined along the
    // token axis: 256 and 280 tokens become one run of 536, in the order of the pictures.
    Array all = features.size() == 1 ? features.front() : tensor::concatenate(features, 1);
    Array v = tensor::asType((*embedVision)(all), e.dtype());
    // The merge pairs soft tokens with placeholders one to one, so the totals must agree before it
    // runs. The totals are compared for the whole prompt and not picture by picture.
    const int64_t expected = countOf(ids, config.imageTokenId);
    if (expected != v.shape(1) * v.shape(0))
      throw Gemma4Error::multimodalTokenCountMismatch("image", v.shape(1) * v.shape(0), expected);
    imageTokens = v;
  }

  if (video && config.videoTokenId) {
    // Frames of the pixels' own size go through the tower together; padded ones (videos of other
    // sizes in the same request) one by one at their own size.
    const Array& pixels = video->pixels;
    std::vector<Array> perFrame;
    const bool padded = video->frames && std::any_of(video->frames->begin(), video->frames->end(), [&](const THW& f) {
      return f.h != pixels.shape(2) || f.w != pixels.shape(3);
    });
    if (padded) {
      // Each row of the pixels is cut by the size at the same index, so a shorter or longer list
      // could not be paired.
      if (int64_t(video->frames->size()) != pixels.shape(0))
        throw VLMError::processing("Gemma4 video frame sizes must name every frame of the pixels.");
      for (size_t i = 0; i < video->frames->size(); ++i) {
        const THW& f = (*video->frames)[i];
        if (f.h < 1 || f.w < 1 || f.h > pixels.shape(2) || f.w > pixels.shape(3))
          throw VLMError::processing("Gemma4 video frame size lies outside the pixel array.");
        Array one = tensor::slice(pixels, {int64_t(i), 0, 0, 0}, {int64_t(i) + 1, pixels.shape(1), f.h, f.w});
        perFrame.push_back(tensor::reshape((*embedVision)((*visionTower)(one)), {-1, e.shape(-1)}));
      }
    }
    Array v = padded ? tensor::expandDims(tensor::concatenate(perFrame, 0), 0) : (*embedVision)((*visionTower)(pixels));
    const int64_t keep = padded ? v.shape(1) : std::min(v.shape(1), config.visionSoftTokensPerVideoFrame);
    v = tensor::asType(tensor::slice(v, 1, 0, keep), e.dtype());
    // Holds for both layouts. Three frames encoded together with 81 tokens each and a limit of 70
    // are cut to [3, 70, hidden] and give 210; frames encoded one by one were already joined into
    // [1, total, hidden] and give total.
    const int64_t produced = v.shape(0) * keep, expected = countOf(ids, *config.videoTokenId);
    if (produced != expected) throw Gemma4Error::multimodalTokenCountMismatch("video", produced, expected);
    videoTokens = v;
  }
  // Plain calls such as hiddenStates pass no encoding and skip this step; prepare passes its
  // prefill parameters.
  if (encoding && (imageTokens || videoTokens)) {
    std::vector<Array> pictures;
    for (const auto& tokens : {imageTokens, videoTokens})
      if (tokens) pictures.push_back(*tokens);
    encoding->encodeImages(pictures);
  }
  if (imageTokens) e = gemma4MaskedScatter(e, placeholderMask(ids, config.imageTokenId, e), *imageTokens);
  // videoTokens is filled in the branch that tested videoTokenId, so the id has a value here.
  if (videoTokens) e = gemma4MaskedScatter(e, placeholderMask(ids, *config.videoTokenId, e), *videoTokens);
  return {e, perLayer};
}

// Builds the same decoder inputs as prepare for media, but with null caches, so nothing is kept
// for a later step, and it returns the states before the output head.
Array Gemma4::hiddenStates(const LMInput& input) const {
  Gemma4BackboneInputs in;
  if (input.image || input.video) {
    auto [e, perLayer] = getInputEmbeddings(input.text.tokens, input.image, input.video);
    in.inputsEmbeds = e;
    in.perLayerInputs = perLayer;
    in.tokenTypeIds = gemma4TokenTypeIds(input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0)
                                                                        : input.text.tokens,
                                         config.imageTokenId, config.videoTokenId, config.audioTokenId);
  } else {
    in.ids = input.text.tokens;
  }
  return languageModel->model->run(in, nullptr).hidden;
}

// The incoming state is not used. Token type ids come from the original ids, because after the
// merge the embeddings no longer show which positions were media.
PrepareResult Gemma4::prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>&,
                              const PrefillParameters& prefill) {
  if (!input.image && !input.video) return gemma4vl::prepareTextOnly(input, caches, prefill, *languageModel);
  const Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  auto [e, perLayer] = getInputEmbeddings(ids, input.image, input.video, &prefill);
  Gemma4BackboneInputs in;
  in.inputsEmbeds = e;
  in.perLayerInputs = perLayer;
  in.tokenTypeIds = gemma4TokenTypeIds(ids, config.imageTokenId, config.videoTokenId, config.audioTokenId);
  return gemma4vl::prepareEmbedded(*languageModel, in, caches, prefill);
}

LMOutput Gemma4::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return gemma4vl::step(*languageModel, input, caches, std::nullopt);
}

LMOutput Gemma4::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                         const std::optional<LMOutputState>& state) {
  return gemma4vl::step(*languageModel, input, caches, state);
}

// The language model's renaming runs first, so the filters below see names without their leading
// "model.". Audio weights are dropped because the constructor registers no module that could take
// them.
tn::ArrayMap Gemma4::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap w = gemma4vl::sanitizeLanguageModel(*languageModel, std::move(weights));
  tn::ArrayMap out;
  const bool clipped = config.visionConfiguration.useClippedLinears;
  for (auto& [name, value] : w) {
    if (name.find("audio_tower") != std::string::npos || name.find("embed_audio") != std::string::npos) continue;
    if (!clipped) {
      bool bound = false;
      for (const char* part : {"input_min", "input_max", "output_min", "output_max"})
        bound = bound || name.find(part) != std::string::npos;
      if (bound) continue;
    }
    out[name] = value;
  }
  return out;
}

} // namespace pellucor
