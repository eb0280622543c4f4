#include "PellucorVLM/Models/Gemma4Unified.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Models/Gemma4ConfigReaders.h"
#include "PellucorCommon/Models/Gemma4Masks.h"
#include "PellucorVLM/VLMError.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {

using tensor::Array;
using nlohmann::json;
namespace tn = tensor::nn;

// ---- Configuration -------------------------------------------------------------------------------

namespace {

using gemma4config::nested;
using gemma4config::present;
using gemma4config::optionalInt;
using gemma4config::number;
using gemma4config::text;

void requireObject(const json& j) {
  if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
}

} // namespace

Gemma4UnifiedAudioConfiguration Gemma4UnifiedAudioConfiguration::decode(const json& j) {
  requireObject(j);
  Gemma4UnifiedAudioConfiguration c;
  c.modelType = text(j, "model_type", c.modelType);
  // One width under four names: transformers saves only "audio_embed_dim" and reads the others
  // as that value, so an absent one takes the width another key gives.
  const auto samples = optionalInt(j, "audio_samples_per_token"), embed = optionalInt(j, "audio_embed_dim"),
             hidden = optionalInt(j, "hidden_size"), output = optionalInt(j, "output_proj_dims");
  const int64_t width = embed ? *embed : output ? *output : hidden ? *hidden : samples ? *samples : 640;
  c.audioSamplesPerToken = samples.value_or(width);
  c.audioEmbedDim = embed.value_or(width);
  c.hiddenSize = hidden.value_or(width);
  c.outputProjectionDimensions = output.value_or(width);
  c.rmsNormEps = number(j, "rms_norm_eps", c.rmsNormEps);
  return c;
}

json Gemma4UnifiedAudioConfiguration::encode() const {
  return json{{"model_type", modelType},       {"audio_samples_per_token", audioSamplesPerToken},
              {"audio_embed_dim", audioEmbedDim}, {"hidden_size", hiddenSize},
              {"output_proj_dims", outputProjectionDimensions}, {"rms_norm_eps", rmsNormEps}};
}

Gemma4UnifiedVisionConfiguration Gemma4UnifiedVisionConfiguration::decode(const json& j) {
  requireObject(j);
  Gemma4UnifiedVisionConfiguration c;
  c.modelType = text(j, "model_type", c.modelType);
  c.patchSize = optionalInt(j, "patch_size").value_or(16);
  c.poolingKernelSize = optionalInt(j, "pooling_kernel_size").value_or(3);
  if (auto given = optionalInt(j, "model_patch_size")) {
    c.modelPatchSize = *given;
  } else {
    int64_t product = 0;
    if (__builtin_mul_overflow(c.patchSize, c.poolingKernelSize, &product))
      throw DecodingError(DecodingError::Kind::dataCorrupted, "patch_size", "patch_size × pooling_kernel_size overflows");
    c.modelPatchSize = product;
  }
  c.mmEmbedDim = optionalInt(j, "mm_embed_dim").value_or(3840);
  c.mmPositionEmbeddingSize = optionalInt(j, "mm_posemb_size").value_or(1120);
  c.numSoftTokens = optionalInt(j, "num_soft_tokens").value_or(280);
  c.rmsNormEps = number(j, "rms_norm_eps", c.rmsNormEps);
  c.outputProjectionDimensions = optionalInt(j, "output_proj_dims").value_or(3840);
  return c;
}

json Gemma4UnifiedVisionConfiguration::encode() const {
  return json{{"model_type", modelType},       {"patch_size", patchSize},
              {"pooling_kernel_size", poolingKernelSize}, {"model_patch_size", modelPatchSize},
              {"mm_embed_dim", mmEmbedDim},    {"mm_posemb_size", mmPositionEmbeddingSize},
              {"num_soft_tokens", numSoftTokens}, {"rms_norm_eps", rmsNormEps},
              {"output_proj_dims", outputProjectionDimensions}};
}

Gemma4UnifiedConfiguration Gemma4UnifiedConfiguration::decode(const json& j) {
  requireObject(j);
  Gemma4UnifiedConfiguration c;
  if (const json* t = present(j, "text_config")) {
    c.textConfiguration = nested("text_config", [&] { return Gemma4TextConfiguration::decodeVisionLanguageText(*t); });
  } else {
    // The flat keys configure the decoder; the top-level model type picks the unified defaults.
    json flat = j;
    if (!present(j, "model_type")) flat["model_type"] = "gemma4_unified";
    c.textConfiguration = Gemma4TextConfiguration::decodeVisionLanguageText(flat);
  }
  // A window of 0 or less means the default window of the sliding caches.
  if (c.textConfiguration.slidingWindow <= 0) c.textConfiguration.slidingWindow = 4096;
  if (const json* v = present(j, "vision_config"))
    c.visionConfiguration = nested("vision_config", [&] { return Gemma4UnifiedVisionConfiguration::decode(*v); });
  if (const json* a = present(j, "audio_config"))
    c.audioConfiguration = nested("audio_config", [&] { return Gemma4UnifiedAudioConfiguration::decode(*a); });
  c.modelType = text(j, "model_type", c.modelType);
  if (const json* q = present(j, "quantization")) c.quantization = BaseConfiguration::Quantization::decode(*q);
  c.imageTokenId = optionalInt(j, "image_token_id").value_or(c.imageTokenId);
  c.audioTokenId = optionalInt(j, "audio_token_id").value_or(258881);
  c.videoTokenId = optionalInt(j, "video_token_id").value_or(258884);
  c.boiTokenId = optionalInt(j, "boi_token_id").value_or(c.boiTokenId);
  c.eoiTokenId = optionalInt(j, "eoi_token_id").value_or(258882);
  c.boaTokenId = optionalInt(j, "boa_token_id").value_or(c.boaTokenId);
  c.eoaTokenId = optionalInt(j, "eoa_token_id");
  if (!c.eoaTokenId) c.eoaTokenId = optionalInt(j, "eoa_token_index");
  c.visionSoftTokensPerImage = optionalInt(j, "vision_soft_tokens_per_image").value_or(280);
  c.visionSoftTokensPerVideoFrame = optionalInt(j, "vision_soft_tokens_per_video_frame").value_or(70);
  c.audioSoftTokensPerImage = optionalInt(j, "audio_soft_tokens_per_image").value_or(750);
  c.audioMsPerToken = optionalInt(j, "audio_ms_per_token").value_or(40);
  if (const json* tie = present(j, "tie_word_embeddings")) {
    if (!tie->is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, "tie_word_embeddings", "Expected a boolean.");
    c.tieWordEmbeddings = tie->get<bool>();
  }
  c._vocabularySize = optionalInt(j, "vocab_size");
  c._hiddenSize = optionalInt(j, "hidden_size");
  c._padTokenId = optionalInt(j, "pad_token_id");
  return c;
}

void Gemma4UnifiedConfiguration::validateModelConfiguration() const {
  textConfiguration.validateModelConfiguration(Gemma4Conventions::visionLanguage);
  auto refuse = [](const std::string& key, const std::string& why) {
    throw ModelFactoryError::invalidConfiguration("Gemma4UnifiedConfiguration." + key + ": " + why);
  };
  auto bounded = [&](const std::string& key, int64_t value, int64_t limit) {
    if (value < 1 || value > limit) refuse(key, "must lie between 1 and " + std::to_string(limit));
  };
  if (visionConfiguration) {
    const auto& v = *visionConfiguration;
    bounded("vision_config.model_patch_size", v.modelPatchSize, 1024);
    bounded("vision_config.mm_embed_dim", v.mmEmbedDim, 1 << 16);
    bounded("vision_config.mm_posemb_size", v.mmPositionEmbeddingSize, 1 << 16);
    // The projector reads what the embedder writes.
    if (v.outputProjectionDimensions != v.mmEmbedDim)
      refuse("vision_config.output_proj_dims", "must equal mm_embed_dim " + std::to_string(v.mmEmbedDim));
    if (!(v.rmsNormEps > 0) || !std::isfinite(v.rmsNormEps)) refuse("vision_config.rms_norm_eps", "must be positive");
  }
  if (audioConfiguration) {
    bounded("audio_config.output_proj_dims", audioConfiguration->outputProjectionDimensions, 1 << 16);
    if (!(audioConfiguration->rmsNormEps > 0) || !std::isfinite(audioConfiguration->rmsNormEps))
      refuse("audio_config.rms_norm_eps", "must be positive");
  }
}

// ---- Vision embedder -----------------------------------------------------------------------------

Gemma4UnifiedVisionEmbedder::Gemma4UnifiedVisionEmbedder(const Gemma4UnifiedVisionConfiguration& c)
    : patchDim(c.modelPatchSize * c.modelPatchSize * 3) {
  patchLayerNorm1 = std::make_shared<tn::LayerNorm>(patchDim, 1e-5f);
  patchDense = std::make_shared<tn::Linear>(patchDim, c.mmEmbedDim, true);
  patchLayerNorm2 = std::make_shared<tn::LayerNorm>(c.mmEmbedDim, 1e-5f);
  positionEmbedding = tensor::zeros({c.mmPositionEmbeddingSize, 2, c.mmEmbedDim});
  positionNorm = std::make_shared<tn::LayerNorm>(c.mmEmbedDim, 1e-5f);
  registerModule("patch_ln1", patchLayerNorm1);
  registerModule("patch_dense", patchDense);
  registerModule("patch_ln2", patchLayerNorm2);
  registerParameter("pos_embedding", positionEmbedding);
  registerModule("pos_norm", positionNorm);
}

Array Gemma4UnifiedVisionEmbedder::operator()(const Array& input, const std::optional<Array>& positionIds) const {
  Array x = input.ndim() == 4 && input.shape(-1) == patchDim ? tensor::reshape(input, {input.shape(0), -1, patchDim}) : input;
  Array h = (*patchLayerNorm2)((*patchDense)((*patchLayerNorm1)(x)));
  if (positionIds) {
    const int64_t tableSize = positionEmbedding.shape(0);
    // Padding positions (−1) read row 0 and are masked out; positions past the table are clamped.
    Array p = tensor::clip(tensor::asType(*positionIds, tensor::int32), Array(0, tensor::int32),
                           Array(int32_t(tableSize - 1), tensor::int32));
    const int64_t b = p.shape(0), n = p.shape(1);
    Array xTable = tensor::squeeze(tensor::slice(positionEmbedding, 1, 0, 1), 1);
    Array yTable = tensor::squeeze(tensor::slice(positionEmbedding, 1, 1, 2), 1);
    Array ex = tensor::reshape(tensor::take(xTable, tensor::reshape(tensor::slice(p, -1, 0, 1), {b * n}), 0), {b, n, -1});
    Array ey = tensor::reshape(tensor::take(yTable, tensor::reshape(tensor::slice(p, -1, 1, 2), {b * n}), 0), {b, n, -1});
    Array valid = tensor::asType(tensor::notEqual(tensor::asType(*positionIds, tensor::int32), Array(-1, tensor::int32)), h.dtype());
    h = tensor::add(h, tensor::multiply(tensor::asType(ex, h.dtype()), tensor::slice(valid, -1, 0, 1)));
    h = tensor::add(h, tensor::multiply(tensor::asType(ey, h.dtype()), tensor::slice(valid, -1, 1, 2)));
  }
  return (*positionNorm)(h);
}

// ---- Model ---------------------------------------------------------------------------------------

Gemma4Unified::Gemma4Unified(Gemma4UnifiedConfiguration configuration) : config(std::move(configuration)) {
  languageModel = std::make_shared<Gemma4TextModel>(config.textConfiguration, Gemma4Conventions::visionLanguage);
  const int64_t textWidth = config.textConfiguration.hiddenSize;
  if (config.visionConfiguration) {
    visionEmbedder = std::make_shared<Gemma4UnifiedVisionEmbedder>(*config.visionConfiguration);
    embedVision = std::make_shared<Gemma4MultimodalEmbedder>(config.visionConfiguration->outputProjectionDimensions,
                                                             textWidth, config.visionConfiguration->rmsNormEps);
  }
  if (config.audioConfiguration)
    embedAudio = std::make_shared<Gemma4MultimodalEmbedder>(config.audioConfiguration->outputProjectionDimensions,
                                                            textWidth, config.audioConfiguration->rmsNormEps);
  registerModule("language_model", languageModel);
  registerModule("vision_embedder", visionEmbedder);
  registerModule("embed_vision", embedVision);
  registerModule("embed_audio", embedAudio);
  suppressed.insert(config.imageTokenId);
  for (const auto& id : {config.audioTokenId, config.videoTokenId, config.eoiTokenId, config.eoaTokenId})
    if (id) suppressed.insert(*id);
  suppressed.insert(config.boiTokenId);
  suppressed.insert(config.boaTokenId);
}

std::vector<tn::ModulePtr> Gemma4Unified::loraLayers() {
  std::vector<tn::ModulePtr> layers;
  for (const auto& layer : languageModel->model->layers) layers.push_back(layer);
  return layers;
}

std::vector<KVCachePtr> Gemma4Unified::newCache(const GenerateParameters& parameters) const {
  return languageModel->newCache(parameters);
}

Array Gemma4Unified::getImageFeatures(const Array& pixels, const std::optional<Array>& positionIds) const {
  if (!visionEmbedder || !embedVision)
    throw VLMError::processing("Vision inputs were provided, but vision_config is missing.");
  Array f = (*embedVision)((*visionEmbedder)(pixels, positionIds));
  if (!positionIds) return tensor::reshape(f, {-1, f.shape(-1)});
  const Array ids = tensor::asType(*positionIds, tensor::int32);
  const Array minus1(-1, tensor::int32);
  // A patch is real when both of its coordinates are, as the published model strips padding.
  Array valid = tensor::logicalAnd(tensor::notEqual(tensor::slice(ids, -1, 0, 1), minus1),
                                   tensor::notEqual(tensor::slice(ids, -1, 1, 2), minus1));
  return gemma4CompactPrefixRows(f, tensor::squeeze(valid, -1));
}

Array Gemma4Unified::getAudioFeatures(const Array& features, const std::optional<Array>& mask) const {
  if (!embedAudio) throw VLMError::processing("Audio inputs were provided, but audio_config is missing.");
  Array f = (*embedAudio)(features);
  if (!mask) return tensor::reshape(f, {-1, f.shape(-1)});
  if (f.ndim() == 2) f = tensor::expandDims(f, 0);
  return gemma4CompactPrefixRows(f, tensor::reshape(*mask, {f.shape(0), f.shape(1)}));
}

namespace {

int64_t countOf(const Array& ids, int64_t token) {
  return tensor::sum(tensor::asType(tensor::equal(tensor::asType(ids, tensor::int64), Array(token, tensor::int64)),
                                    tensor::int32))
      .item<int64_t>();
}

/// e with `rows` over the placeholders of `token`, after the count check.
Array scatterRows(const Array& e, const Array& ids, int64_t token, const Array& rows, const std::string& modality) {
  const int64_t count = countOf(ids, token);
  if (count != rows.shape(0)) throw Gemma4Error::multimodalTokenCountMismatch(modality, rows.shape(0), count);
  Array mask = tensor::expandDims(tensor::equal(tensor::asType(ids, tensor::int64), Array(token, tensor::int64)), -1);
  return gemma4MaskedScatter(e, tensor::broadcastTo(mask, e.shape()), tensor::asType(rows, e.dtype()));
}

} // namespace

std::pair<Array, std::optional<Array>> Gemma4Unified::getInputEmbeddings(const LMInput& input,
                                                                        const PrefillParameters* encoding) const {
  const Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  const auto& backbone = *languageModel->model;
  Array e = backbone.embed(ids);
  std::optional<Array> perLayer;
  if (config.textConfiguration.hiddenSizePerLayerInput >= 1) {
    const Array wide = tensor::asType(ids, tensor::int64);
    Array placeholders = tensor::equal(wide, Array(config.imageTokenId, tensor::int64));
    for (const auto& id : {config.audioTokenId, config.videoTokenId})
      if (id) placeholders = tensor::logicalOr(placeholders, tensor::equal(wide, Array(*id, tensor::int64)));
    perLayer = backbone.getPerLayerInputs(tensor::where(placeholders, Array(int64_t(0), tensor::int64), wide));
  }
  std::optional<Array> imageRows, videoRows, audioRows;
  if (input.image) imageRows = getImageFeatures(input.image->pixels, input.image->positionIds);
  if (input.video && config.videoTokenId) videoRows = getImageFeatures(input.video->pixels, input.video->positionIds);
  if (input.audio) audioRows = getAudioFeatures(input.audio->features, input.audio->mask);
  // Pictures and sound are encoded in the foreground, before the prompt's chunks read them.
  if (encoding && (imageRows || videoRows || audioRows)) {
    std::vector<Array> media;
    for (const auto& rows : {imageRows, videoRows, audioRows})
      if (rows) media.push_back(*rows);
    encoding->encodeImages(media);
  }
  if (imageRows) e = scatterRows(e, ids, config.imageTokenId, *imageRows, "image");
  if (videoRows) e = scatterRows(e, ids, *config.videoTokenId, *videoRows, "video");
  if (audioRows && config.audioTokenId) e = scatterRows(e, ids, *config.audioTokenId, *audioRows, "audio");
  return {e, perLayer};
}

Array Gemma4Unified::hiddenStates(const LMInput& input) const {
  Gemma4BackboneInputs in;
  if (input.image || input.video || input.audio) {
    auto [e, perLayer] = getInputEmbeddings(input);
    in.inputsEmbeds = e;
    in.perLayerInputs = perLayer;
    in.tokenTypeIds = gemma4TokenTypeIds(input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0)
                                                                        : input.text.tokens,
                                         config.imageTokenId, config.videoTokenId, config.audioTokenId);
    in.mediaAttention = Gemma4MediaAttention::everyLayer;
  } else {
    in.ids = input.text.tokens;
  }
  return languageModel->model->run(in, nullptr).hidden;
}

PrepareResult Gemma4Unified::prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                                     const std::optional<LMOutputState>&, const PrefillParameters& prefill) {
  if (!input.image && !input.video && !input.audio)
    return gemma4vl::prepareTextOnly(input, caches, prefill, *languageModel);
  const Array ids = input.text.tokens.ndim() == 1 ? tensor::expandDims(input.text.tokens, 0) : input.text.tokens;
  auto [e, perLayer] = getInputEmbeddings(input, &prefill);
  Gemma4BackboneInputs in;
  in.inputsEmbeds = e;
  in.perLayerInputs = perLayer;
  in.tokenTypeIds = gemma4TokenTypeIds(ids, config.imageTokenId, config.videoTokenId, config.audioTokenId);
  in.mediaAttention = Gemma4MediaAttention::everyLayer;
  return gemma4vl::prepareEmbedded(*languageModel, in, caches, prefill);
}

LMOutput Gemma4Unified::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) {
  return gemma4vl::step(*languageModel, input, caches, std::nullopt);
}

LMOutput Gemma4Unified::forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                                const std::optional<LMOutputState>& state) {
  return gemma4vl::step(*languageModel, input, caches, state);
}

tn::ArrayMap Gemma4Unified::sanitize(tn::ArrayMap weights) const {
  tn::ArrayMap kept;
  for (auto& [name, value] : weights) {
    // A tied head is the embedding table; an untied one, at the top of the checkpoint as
    // transformers saves it, is the head.
    if (name == "lm_head.weight" && languageModel->config.tieWordEmbeddings) continue;
    if (!embedAudio && name.find("embed_audio") != std::string::npos) continue;
    if (!visionEmbedder && (name.find("vision_embedder") != std::string::npos || name.find("embed_vision") != std::string::npos))
      continue;
    kept[name] = value;
  }
  return gemma4vl::sanitizeLanguageModel(*languageModel, std::move(kept));
}

} // namespace pellucor
