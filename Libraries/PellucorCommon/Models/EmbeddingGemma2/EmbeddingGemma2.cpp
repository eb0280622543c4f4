/*
 * Builds a text encoder with optional vision and audio towers, fits checkpoints to that module
 * tree, and turns token ids into unit-length vectors. The constructor records the parameter shapes
 * it expects, and prepareCheckpoint later compares incoming tensors with them. For media, a caller
 * runs imageFeatures or audioFeatures first and passes the resulting rows to embed, which puts
 * them at the placeholder positions before the encoder runs. A tower is reached through a directly
 * held module or an on-demand component, tried in that order.
 */
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2.h"

#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Ops.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace pellucor {

using tensor::Array;

namespace {

// Only parse failures become ModelFactoryError here. T::decode runs outside the try block, so its
// own exceptions reach the caller unchanged.
template <typename T> T decodeEncoder(const std::string& text, const char* section) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    throw ModelFactoryError::invalidConfiguration(std::string("EmbeddingGemma 2 ") + section + " is not valid JSON");
  }
  return T::decode(j);
}

} // namespace

EmbeddingGemma2::EmbeddingGemma2(EmbeddingGemma2Configuration config) : config_(std::move(config)) {
  // embed compares ids as 32-bit values, so a wider id is refused before the cast could turn it
  // into another token's id.
  for (int64_t id : config_.softTokenIDs()) {
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max())
      throw ModelFactoryError::invalidConfiguration("EmbeddingGemma 2 soft-token id " + std::to_string(id) +
                                                    " does not fit 32 bits");
    softTokenIDs_.push_back(int32_t(id));
  }
  languageModel = std::make_shared<EmbeddingGemma2TextModel>(config_);
  registerModule("language_model", languageModel);
  // Shapes are copied now, so they stay known even if a tower pointer is reset later. The prefix
  // is added by hand because these names are relative to the text model.
  for (const auto& [key, value] : languageModel->parameters()) checkpointShapes_["language_model." + key] = value.shape();

  const int64_t hidden = config_.hiddenSize;
  if (config_.vision) {
    const Gemma4VisionConfiguration vision = decodeEncoder<Gemma4VisionConfiguration>(config_.vision->encoder, "vision_config");
    vision.validate();
    // The factory captures the decoded configuration and the width by value, not `this`, so a
    // later load can build a fresh stack without reading the model.
    auto makeVision = [vision, hidden] {
      return std::make_shared<VisionStack>(
          "vision_tower", "embed_vision", std::make_shared<Gemma4VisionModel>(vision),
          std::make_shared<Gemma4MultimodalEmbedder>(vision.hiddenSize, hidden, vision.rmsNormEps));
    };
    // The stack object is temporary. Its tower and projection live on through the shared pointers
    // taken below, and its keys already carry the module names.
    auto stack = makeVision();
    visionTower = stack->tower;
    embedVision = stack->projection;
    for (const auto& [key, value] : stack->parameters()) checkpointShapes_[key] = value.shape();
    onDemandVision = std::make_shared<OnDemandComponent<VisionStack>>(ModelComponent::vision(), makeVision);
  }
  if (config_.audio) {
    const Gemma4AudioConfiguration audio = decodeEncoder<Gemma4AudioConfiguration>(config_.audio->encoder, "audio_config");
    // Unlike vision, the projection's input width comes from outputProjectionDimensions, not from
    // a hidden size.
    auto makeAudio = [audio, hidden] {
      return std::make_shared<AudioStack>(
          "audio_tower", "embed_audio", std::make_shared<Gemma4AudioModel>(audio),
          std::make_shared<Gemma4MultimodalEmbedder>(audio.outputProjectionDimensions, hidden, audio.rmsNormEps));
    };
    auto stack = makeAudio();
    audioTower = stack->tower;
    embedAudio = stack->projection;
    for (const auto& [key, value] : stack->parameters()) checkpointShapes_[key] = value.shape();
    onDemandAudio = std::make_shared<OnDemandComponent<AudioStack>>(ModelComponent::audio(), makeAudio);
  }
  // These names match the ones given to the stacks above, so a tower has the same parameter keys
  // whether it is held directly or loaded on demand.
  registerModule("vision_tower", visionTower);
  registerModule("embed_vision", embedVision);
  registerModule("audio_tower", audioTower);
  registerModule("embed_audio", embedAudio);
}

// Follows the configuration rather than the tower pointers, so the keys of a detached tower still
// pass the filter in prepareCheckpoint.
std::set<std::string> EmbeddingGemma2::allowedModules() const {
  std::set<std::string> allowed{"language_model"};
  if (config_.vision) allowed.insert({"vision_tower", "embed_vision"});
  if (config_.audio) allowed.insert({"audio_tower", "embed_audio"});
  return allowed;
}

std::vector<OnDemandComponentPtr> EmbeddingGemma2::onDemandComponents() const {
  std::vector<OnDemandComponentPtr> components;
  if (onDemandVision) components.push_back(onDemandVision);
  if (onDemandAudio) components.push_back(onDemandAudio);
  return components;
}

std::set<ModelComponent> EmbeddingGemma2::supportedComponents() const {
  std::set<ModelComponent> components;
  // A tower that is not held directly counts only while its component is pending or loaded; in
  // other states it is not reported.
  if (visionTower || (onDemandVision && (onDemandVision->isPending() || onDemandVision->isLoaded())))
    components.insert(ModelComponent::vision());
  if (audioTower || (onDemandAudio && (onDemandAudio->isPending() || onDemandAudio->isLoaded())))
    components.insert(ModelComponent::audio());
  return components;
}

void EmbeddingGemma2::loadMediaComponents(const std::set<ModelComponent>& components) {
  loadOnDemandComponents(pendingOnDemandComponents(*this, components));
}

std::optional<Array> EmbeddingGemma2::imageFeatures(const Array& pixels) {
  // A directly held tower wins over the on-demand one. Both paths apply the tower and then its
  // projection, so the rows have the text width that embed expects.
  if (visionTower && embedVision) return (*embedVision)((*visionTower)(pixels));
  if (onDemandVision) return (*onDemandVision->load())(pixels);
  return std::nullopt;
}

std::optional<Array> EmbeddingGemma2::audioFeatures(const Array& features) {
  if (audioTower && embedAudio) return (*embedAudio)((*audioTower)(features));
  if (onDemandAudio) return (*onDemandAudio->load())(features);
  return std::nullopt;
}

Array EmbeddingGemma2::meanPooling(const Array& hiddenStates, const std::optional<Array>& attentionMask) {
  if (!attentionMask) return tensor::mean(hiddenStates, 1);
  // The mask becomes [B, L, 1] so that it broadcasts over the hidden width.
  Array m = tensor::expandDims(tensor::asType(*attentionMask, tensor::float32), 2);
  Array total = tensor::sum(tensor::multiply(tensor::asType(hiddenStates, tensor::float32), m), 1);
  // Divides by the number of marked positions: values 2, 4, 9 with mask 1, 1, 0 give 6 / 2 = 3.
  // The floor turns an all-zero mask into a zero row instead of 0 / 0.
  return tensor::divide(total, tensor::maximum(tensor::sum(m, 1), Array(1e-9f)));
}

Array EmbeddingGemma2::embed(const Array& inputIds, const std::optional<Array>& attentionMask,
                             const std::optional<Array>& softTokens) const {
  if (inputIds.ndim() != 2 || inputIds.shape(1) < 1) fatalError("EmbeddingGemma2.embed: input ids must be [batch, length ≥ 1]");
  if (attentionMask && attentionMask->shape() != inputIds.shape())
    fatalError("EmbeddingGemma2.embed: the attention mask must have the shape of the input ids");

  Array x = (*languageModel->embedTokens)(inputIds);
  if (x.dtype() == tensor::float16) x = tensor::asType(x, tensor::float32);
  // Scaling comes before the soft rows are inserted, so those rows enter unscaled. A hidden size
  // of 256 gives a factor of 16.
  x = tensor::multiply(x, Array(std::sqrt(float(config_.hiddenSize)), x.dtype()));

  if (softTokens && !softTokenIDs_.empty() && softTokens->size() > 0) {
    Array isSoft = tensor::zeros(inputIds.shape(), tensor::bool_);
    for (int32_t id : softTokenIDs_)
      isSoft = tensor::logicalOr(isSoft, tensor::equal(inputIds, Array(id, inputIds.dtype())));
    // The running count gives each placeholder its row number. Flags 0, 1, 1, 0, 1 count to 0, 1,
    // 2, 2, 3 and become rows 0, 0, 1, 1, 2. The count runs over the flattened batch, so the
    // second sequence continues where the first stopped.
    Array counts = tensor::cumsum(tensor::asType(tensor::reshape(isSoft, {-1}), tensor::int32), 0);
    // The clamp keeps text before the first placeholder from asking for row -1. The row fetched
    // for a text position is dropped by the `where` below.
    Array order = tensor::maximum(tensor::subtract(counts, Array(int32_t(1), tensor::int32)), Array(int32_t(0), tensor::int32));
    Array rows = tensor::reshape(tensor::asType(*softTokens, x.dtype()), {-1, config_.hiddenSize});
    rows = tensor::reshape(tensor::take(rows, order, 0), x.shape());
    x = tensor::where(tensor::expandDims(isSoft, -1), rows, x);
  }

  Array h = (*languageModel)(x, attentionMask);
  Array pooled = meanPooling(h, attentionMask);
  // Masked pooling yields float32, so the result returns to the encoder's dtype for the projection
  // and is widened again for the normalisation.
  Array v = tensor::asType((*languageModel->embeddingProjection)(tensor::asType(pooled, h.dtype())), tensor::float32);
  // A projected row of 3, 4 has length 5 and becomes 0.6, 0.8.
  Array length = tensor::sqrt(tensor::sum(tensor::square(v), -1, true));
  return tensor::divide(v, tensor::maximum(length, Array(1e-9f)));
}

ModelCheckpoint EmbeddingGemma2::prepareCheckpoint(ModelCheckpoint checkpoint) const {
  static const char* const textModules[] = {"embed_tokens", "embedding_projection", "ple", "layers", "norm"};
  const std::set<std::string> allowed = allowedModules();
  // Matches whole path components: "layers.0" is under "layers", but "layers_extra" is not.
  auto under = [](const std::string& key, const std::string& module) {
    return key == module || (key.size() > module.size() && key.compare(0, module.size(), module) == 0 &&
                             key[module.size()] == '.');
  };
  // "model.layers.0.w" loses its prefix and becomes "language_model.layers.0.w". A key already
  // under "language_model" matches no text module and keeps its name. Names outside the allowed
  // modules yield nullopt.
  ModelCheckpoint renamed = checkpoint.mapNames([&](const std::string& original) -> std::optional<std::string> {
    std::string key = original.rfind("model.", 0) == 0 ? original.substr(6) : original;
    for (const char* module : textModules)
      if (under(key, module)) {
        key = "language_model." + key;
        break;
      }
    for (const auto& module : allowed)
      if (under(key, module)) return key;
    return std::nullopt;
  });

  for (auto& [key, value] : renamed.weights) {
    auto expected = checkpointShapes_.find(key);
    // Matrices are left alone because a 2-D transpose could not be told from a wrong shape. A
    // kernel [8, 3, 5, 5] becomes [8, 5, 5, 3] if that is the expected shape; otherwise it stays
    // as it came.
    if (expected != checkpointShapes_.end() && value.ndim() >= 3 && value.shape() != expected->second) {
      Array moved = tensor::moveAxis(value, 1, -1);
      if (moved.shape() == expected->second) value = moved;
    }
    if (value.dtype() == tensor::float16) value = tensor::asType(value, tensor::float32);
  }
  return renamed;
}

tensor::nn::ArrayMap EmbeddingGemma2::sanitize(tensor::nn::ArrayMap weights) const {
  return prepareCheckpoint(ModelCheckpoint(std::move(weights), {}, {})).weights;
}

} // namespace pellucor
