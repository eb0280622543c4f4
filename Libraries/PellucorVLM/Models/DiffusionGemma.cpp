/*
 * Joins a block-diffusion language core to a vision tower and an embedder, so that a prompt with
 * pictures or video frames becomes one sequence of embeddings. The JSON configuration is decoded
 * first; the constructor validates it and sizes the modules from it. prepareCheckpoint renames
 * checkpoint weights to the names under which those modules are registered. At run time
 * prepareDiffusion is the way in: inputEmbeddings embeds the tokens, encodes the media and puts
 * the features on the placeholder positions, and the core takes the result together with the
 * caches. The next-token entry points throw instead of producing logits.
 */
#include "PellucorVLM/Models/DiffusionGemma.h"

#include "PellucorCommon/Loading/CheckpointNameMapping.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/Gemma4Masks.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

namespace pellucor {

using tensor::Array;
namespace tn = tensor::nn;
using nlohmann::json;

namespace {

const char* const autoregressiveMessage =
    "DiffusionGemma is a block-diffusion VLM. Use BlockDiffusionTokenIterator through generate instead of "
    "autoregressive next-token decoding.";

// A key set to null counts as missing, so callers fall back to their defaults for both. The
// pointer refers into `j` and must not outlive it.
const json* present(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null key gives nullopt, but a value of the wrong type throws: 256.0 is refused
// because it is stored as a floating-point number.
std::optional<int64_t> readInt(const json& j, const char* key) {
  const json* v = present(j, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) throw DecodingError(key, "expected an integer");
  return v->get<int64_t>();
}

} // namespace

DiffusionGemmaVLMError DiffusionGemmaVLMError::imageTokenCountMismatch(int64_t produced, int64_t positions) {
  return {Case::imageTokenCountMismatch, "DiffusionGemma image token count mismatch: vision encoder produced " +
                                             std::to_string(produced) + " soft tokens, but the prompt contains " +
                                             std::to_string(positions) + " image tokens."};
}

DiffusionGemmaVLMError DiffusionGemmaVLMError::audioUnsupported() {
  return {Case::audioUnsupported,
          "DiffusionGemma currently supports text, images, and video frames; audio input is not supported."};
}

DiffusionGemmaVLMError DiffusionGemmaVLMError::videoTokenUnavailable() {
  return {Case::videoTokenUnavailable,
          "DiffusionGemma video input requires a tokenizer that defines the <|video|> token."};
}

// ---- Configuration ---------------------------------------------------------------------------

DiffusionGemmaVLMConfiguration DiffusionGemmaVLMConfiguration::decode(const json& j) {
  if (!j.is_object()) throw DecodingError("", "expected an object");
  DiffusionGemmaVLMConfiguration c;
  if (const json* v = present(j, "model_type")) {
    if (!v->is_string()) throw DecodingError("model_type", "expected a string");
    c.modelType = v->get<std::string>();
  }
  // The text and vision sections have no usable default, so their absence ends decoding; the other
  // keys read here may be left out.
  const json* text = present(j, "text_config");
  if (!text) throw DecodingError(DecodingError::Kind::keyNotFound, "text_config", "No value associated with key text_config.");
  c.textConfig = DiffusionGemmaTextConfiguration::decode(*text);
  const json* vision = present(j, "vision_config");
  if (!vision)
    throw DecodingError(DecodingError::Kind::keyNotFound, "vision_config", "No value associated with key vision_config.");
  c.visionConfig = Gemma4VisionConfiguration::decode(*vision);
  if (const json* generation = present(j, "generation_config"))
    c.generationConfig = DiffusionGemmaGenerationConfiguration::decode(*generation);
  c.canvasLength = readInt(j, "canvas_length").value_or(256);
  // Only the top level ties the head (and the encoder to the decoder), tied when it says nothing,
  // as the published model reads it.
  c.tieWordEmbeddings = true;
  if (const json* v = present(j, "tie_word_embeddings")) {
    if (!v->is_boolean()) throw DecodingError("tie_word_embeddings", "expected a boolean");
    c.tieWordEmbeddings = v->get<bool>();
  }
  c.imageTokenId = readInt(j, "image_token_id").value_or(258880);
  c.audioTokenId = readInt(j, "audio_token_id");
  c.boiTokenId = readInt(j, "boi_token_id").value_or(255999);
  c.eoiTokenId = readInt(j, "eoi_token_id").value_or(258882);
  // The fallback comes from the vision section, so visionConfig has to be decoded before this
  // line.
  c.visionSoftTokensPerImage = readInt(j, "vision_soft_tokens_per_image").value_or(c.visionConfig.defaultOutputLength);
  return c;
}

nlohmann::ordered_json DiffusionGemmaVLMConfiguration::encode() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model_type"] = modelType;
  j["text_config"] = textConfig.encode();
  j["vision_config"] = visionConfig.encode();
  j["generation_config"] = generationConfig.encode();
  j["canvas_length"] = canvasLength;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["image_token_id"] = imageTokenId;
  // An unset optional id is left out rather than written as null; decode then reads a missing
  // audio id back as unset.
  if (audioTokenId) j["audio_token_id"] = *audioTokenId;
  j["boi_token_id"] = boiTokenId;
  if (eoiTokenId) j["eoi_token_id"] = *eoiTokenId;
  j["vision_soft_tokens_per_image"] = visionSoftTokensPerImage;
  return j;
}

void DiffusionGemmaVLMConfiguration::validateModelConfiguration() const {
  textConfig.validateForModel();
  visionConfig.validate();
  // inputEmbeddings writes this id into the placeholder positions and embeds it, so it must be a
  // valid row of the embedding table: with a vocabulary of 1000, ids 0 to 999 pass.
  if (imageTokenId < 0 || imageTokenId >= textConfig.vocabularySize)
    throw ModelFactoryError::invalidConfiguration("image_token_id " + std::to_string(imageTokenId) +
                                                  " lies outside the vocabulary of " +
                                                  std::to_string(textConfig.vocabularySize));
}

// ---- Model -----------------------------------------------------------------------------------

DiffusionGemma::DiffusionGemma(DiffusionGemmaVLMConfiguration c) : config(std::move(c)) {
  // Runs before any module is built, so a bad configuration fails here and not while layers are
  // being sized.
  config.validateModelConfiguration();
  diffusionCore = std::make_shared<DiffusionGemmaLanguageCore>(DiffusionGemmaConfiguration(
      config.textConfig, config.generationConfig, config.canvasLength, config.tieWordEmbeddings, config.modelType));
  visionTower = std::make_shared<Gemma4VisionModel>(config.visionConfig);
  embedVision = std::make_shared<Gemma4MultimodalEmbedder>(config.visionConfig.hiddenSize, config.textConfig.hiddenSize,
                                                           config.visionConfig.rmsNormEps);
  // These names are the weight prefixes prepareCheckpoint produces; changing one means changing
  // the mapping there too.
  registerModule("diffusion_core", diffusionCore);
  registerModule("vision_tower", visionTower);
  registerModule("embed_vision", embedVision);
}

// Returns one feature block per picture, in input order, with the batch axis removed. Absent media
// or invalid pixels give an empty list, which inputEmbeddings treats as nothing to insert.
std::vector<Array> DiffusionGemma::visionFeatureBlocks(const std::optional<LMInput::ProcessedImage>& media) const {
  std::vector<Array> blocks;
  if (!media || !media->pixels.valid()) return blocks;
  Array pixels = media->pixels.ndim() == 3 ? tensor::expandDims(media->pixels, 0) : media->pixels;
  if (pixels.ndim() != 4) throw std::invalid_argument("DiffusionGemma: pixels must be [count, 3, height, width]");
  const int64_t count = pixels.shape(0), height = pixels.shape(2), width = pixels.shape(3);
  // Without explicit sizes each picture is taken to fill the whole canvas. With sizes, the list
  // decides how many pictures are encoded; it may be shorter than the batch but not longer.
  std::vector<THW> frames = media->frames ? *media->frames : std::vector<THW>(size_t(count), THW(1, height, width));
  if (int64_t(frames.size()) > count)
    throw std::invalid_argument("DiffusionGemma: " + std::to_string(frames.size()) + " frame sizes for " +
                                std::to_string(count) + " pictures");
  for (const THW& f : frames)
    if (f.h < 1 || f.w < 1 || f.h > height || f.w > width)
      throw std::invalid_argument("DiffusionGemma: a picture of " + std::to_string(f.w) + " × " + std::to_string(f.h) +
                                  " pixels does not fit the " + std::to_string(width) + " × " +
                                  std::to_string(height) + " canvas");
  // Neighbouring pictures of equal size share one tower call, since a batch needs a single height
  // and width. Sizes A, A, B give two calls, with two pictures and then one. Only neighbours are
  // grouped, so A, B, A takes three calls and the blocks stay in input order.
  for (size_t s = 0; s < frames.size();) {
    size_t e = s + 1;
    while (e < frames.size() && frames[e].h == frames[s].h && frames[e].w == frames[s].w) ++e;
    // Keeps the top-left h × w corner, so canvas area beyond a picture's own size never reaches
    // the tower.
    Array crop = tensor::slice(pixels, {int64_t(s), 0, 0, 0}, {int64_t(e), pixels.shape(1), frames[s].h, frames[s].w});
    Array features = (*embedVision)((*visionTower)(crop));
    for (int64_t i = 0; i < int64_t(e - s); ++i) blocks.push_back(tensor::squeeze(tensor::slice(features, 0, i, i + 1), 0));
    s = e;
  }
  return blocks;
}

// Reduces per-token types to one entry per run of equal non-zero types: 0 1 1 0 1 2 2 gives 1, 1,
// 2. A zero or a change of type starts a new block, so two pictures of the same type count
// separately only when a zero lies between them. For two-dimensional input just the first row is
// read.
std::vector<int32_t> diffusionGemmaVisualBlockTypes(const std::optional<Array>& multimodalTokenTypes) {
  std::vector<int32_t> blocks;
  if (!multimodalTokenTypes) return blocks;
  Array types = multimodalTokenTypes->ndim() == 2
                    ? tensor::squeeze(tensor::slice(*multimodalTokenTypes, 0, 0, 1), 0)
                    : *multimodalTokenTypes;
  bool inBlock = false;
  for (int32_t t : tensor::asType(types, tensor::int32).toVector<int32_t>()) {
    if (t == 0) {
      inBlock = false;
      continue;
    }
    // Testing inBlock first keeps back() off an empty vector: inBlock is true only after a push.
    if (!inBlock || blocks.back() != t) blocks.push_back(t);
    inBlock = true;
  }
  return blocks;
}

Array DiffusionGemma::inputEmbeddings(const LMInput& input) const {
  Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  Array imageId(config.imageTokenId, ids.dtype());
  // With token types any non-zero type marks a placeholder; without them only the image id does.
  Array mask = input.multimodalTokenTypes ? tensor::notEqual(*input.multimodalTokenTypes, Array(0, input.multimodalTokenTypes->dtype()))
                                          : tensor::equal(ids, imageId);
  // One-dimensional ids were given a batch axis above, so token types must already be [1, N] to
  // match them.
  if (mask.shape() != ids.shape()) throw std::invalid_argument("DiffusionGemma: token types do not match the prompt");
  // Masked positions are looked up as the image token whatever id they held, so a video
  // placeholder is embedded with an id known to be in the vocabulary.
  Array embeddings = diffusionCore->inputEmbeddings(tensor::where(mask, imageId, ids));

  std::vector<Array> images = visionFeatureBlocks(input.image), videos = visionFeatureBlocks(input.video);
  std::vector<Array> ordered;
  size_t nextImage = 0, nextVideo = 0;
  // Features must follow the order of the placeholders in the prompt, while images and videos
  // arrive in separate lists. Types 1, 2, 1 take image 0, video 0, image 1. Blocks left over, or
  // all of them when there are no token types, are appended with images first.
  for (int32_t type : diffusionGemmaVisualBlockTypes(input.multimodalTokenTypes)) {
    if (type == 2 && nextVideo < videos.size()) ordered.push_back(videos[nextVideo++]);
    else if (type == 1 && nextImage < images.size()) ordered.push_back(images[nextImage++]);
  }
  while (nextImage < images.size()) ordered.push_back(images[nextImage++]);
  while (nextVideo < videos.size()) ordered.push_back(videos[nextVideo++]);
  if (ordered.empty()) return embeddings;
  Array features = ordered.size() == 1 ? ordered.front() : tensor::concatenate(ordered, 0);

  // One feature row is needed per masked position: two pictures of 256 rows each require exactly
  // 512 placeholders.
  const int64_t positions = tensor::sum(tensor::asType(mask, tensor::int32)).item<int64_t>();
  if (positions != features.shape(0))
    throw DiffusionGemmaVLMError::imageTokenCountMismatch(features.shape(0), positions);
  // Widens the mask from [batch, N] to the embeddings' shape, so a marked token covers its whole
  // hidden vector.
  Array broadcast = tensor::broadcastTo(tensor::expandDims(mask, -1), embeddings.shape());
  return gemma4MaskedScatter(embeddings, broadcast, tensor::asType(features, embeddings.dtype()));
}

void DiffusionGemma::prepareDiffusion(const LMInput& input, std::vector<KVCachePtr>& caches,
                                      std::optional<std::int64_t> windowSize) {
  // Refused before any embedding or vision work is done.
  if (input.audio) throw DiffusionGemmaVLMError::audioUnsupported();
  Array embeddings = inputEmbeddings(input);
  diffusionCore->prepareDiffusion(embeddings, input.text.mask, input.multimodalTokenTypes, caches, windowSize);
}

LMOutput DiffusionGemma::forward(const LMInput::Text&, std::vector<KVCachePtr>&) {
  throw std::logic_error(autoregressiveMessage);
}

LMOutput DiffusionGemma::nextTokenLogits(const LMInput::Text&, std::vector<KVCachePtr>&,
                                         const std::optional<LMOutputState>&) {
  throw std::logic_error(autoregressiveMessage);
}

// Works in three ordered steps: expert weights are normalised under the checkpoint's own names,
// names are mapped to this model's modules, and the output head is settled last, because that step
// looks for the new diffusion_core prefix.
ModelCheckpoint DiffusionGemma::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  using R = CheckpointNameMapping::ReplacePrefix;
  using M = CheckpointNameMapping::ExcludeModule;
  // Vision weights are accepted with or without the encoder level in their names; both forms end
  // at the same module.
  CheckpointNameMapping mapping{{R{"model.encoder.vision_tower", "vision_tower"}, R{"model.encoder.embed_vision", "embed_vision"},
                                 R{"model.vision_tower", "vision_tower"}, R{"model.embed_vision", "embed_vision"},
                                 M{"rotary_emb"}}};
  // Clipping bounds are excluded when the vision configuration does not use clipped linear layers.
  if (!config.visionConfig.useClippedLinears)
    for (const char* bound : {"input_min", "input_max", "output_min", "output_max"}) mapping.rules.push_back(M{bound});
  ModelCheckpoint prepared = DiffusionGemmaLanguageCore::normalizeExpertWeights(checkpoint).mapNames(
      [&mapping, tied = config.tieWordEmbeddings](const std::string& name) -> std::optional<std::string> {
        auto mapped = mapping.mapName(name);
        if (!mapped) return std::nullopt;
        // Vision names are final at this point; going on would treat them as text weights and put
        // them under diffusion_core.
        if (isUnderPrefix(*mapped, "vision_tower") || isUnderPrefix(*mapped, "embed_vision")) return mapped;
        std::string text = *mapped;
        // The prefix is 15 characters long. Removing it before the text mapping keeps an already
        // prepared name from receiving it twice.
        if (text.rfind("diffusion_core.", 0) == 0) text = text.substr(15);
        auto core = DiffusionGemmaLanguageCore::textCheckpointName(text, tied);
        if (!core) return std::nullopt;
        return "diffusion_core." + *core;
      });
  const auto& text = config.textConfig;
  prepared.weights = sanitizeNestedOutputHead(std::move(prepared.weights), "diffusion_core.", config.tieWordEmbeddings,
                                              diffusionCore->lmHead, text.hiddenSize, text.vocabularySize, kind(),
                                              true, "model.decoder.embed_tokens.");
  return prepared;
}

// Runs a bare weight map through prepareCheckpoint, so both loading routes share the same renaming
// rules.
tn::ArrayMap DiffusionGemma::sanitize(tn::ArrayMap weights) const {
  ModelCheckpoint checkpoint(std::map<std::string, Array>(weights.begin(), weights.end()), {}, {});
  auto prepared = prepareCheckpoint(std::move(checkpoint));
  return tn::ArrayMap(prepared.weights.begin(), prepared.weights.end());
}

} // namespace pellucor
