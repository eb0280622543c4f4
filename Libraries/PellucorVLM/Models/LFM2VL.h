#pragma once
// LFM2-VL ("lfm2_vl", "lfm2-vl"): a SigLIP2-style vision encoder over variable patch grids whose
// learned position table is resized bicubically to each image ("vision_tower"), a pixel unshuffle
// that folds each d × d block of patch features into one, a two-layer projector
// ("multi_modal_projector") and the LFM2 hybrid decoder ("language_model": "model", "lm_head").
// The vision half is the checkpoint component "vision", which the loader may defer until the
// first request with an image.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorLLM/Models/LFM2.h"
#include "PellucorVLM/Models/SigLIP.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

struct LFM2VLConfiguration {
  struct TextConfiguration {
    std::string modelType;
    /// The decoder record the layers are built from (defaults applied, rope base resolved).
    LFM2Configuration decoder;
    std::optional<bool> tieWordEmbeddings, tieEmbedding;
    std::string written; // the object as the file gave it, for encoding
  };
  struct VisionConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0, intermediateSize = 0, numHiddenLayers = 0, numAttentionHeads = 0;
    std::optional<std::int64_t> numChannelsValue, imageSizeValue, patchSizeValue, numPatchesValue;
    std::optional<float> layerNormEpsValue;
    std::int64_t numChannels() const { return numChannelsValue.value_or(3); }
    std::int64_t imageSize() const { return imageSizeValue.value_or(224); }
    std::int64_t patchSize() const { return patchSizeValue.value_or(16); }
    std::int64_t numPatches() const { return numPatchesValue.value_or(256); }
    float layerNormEps() const { return layerNormEpsValue.value_or(1e-6f); }
    /// The side of the square position table.
    std::int64_t positionEmbeddingSize() const;
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  std::string modelType;
  std::optional<std::int64_t> downsampleFactorValue, imageTokenIdValue, projectorHiddenSizeValue, visionFeatureLayerValue,
      maxImageTokensValue, maxNumPatchesValue, minImageTokensValue, minTilesValue;
  std::optional<bool> projectorBiasValue, projectorUseLayernormValue, doImageSplittingValue, useThumbnailValue,
      tieWordEmbeddingsValue, tieEmbeddingValue;

  static constexpr std::int64_t defaultImageTokenId = 396;
  std::int64_t downsampleFactor() const { return downsampleFactorValue.value_or(2); }
  std::int64_t imageTokenIndex() const { return imageTokenIdValue.value_or(defaultImageTokenId); }
  bool projectorBias() const { return projectorBiasValue.value_or(true); }
  std::int64_t projectorHiddenSize() const { return projectorHiddenSizeValue.value_or(2560); }
  bool projectorUseLayernorm() const { return projectorUseLayernormValue.value_or(true); }
  std::int64_t visionFeatureLayer() const { return visionFeatureLayerValue.value_or(-1); }
  bool doImageSplitting() const { return doImageSplittingValue.value_or(true); }
  std::int64_t maxImageTokens() const { return maxImageTokensValue.value_or(256); }
  std::int64_t maxNumPatches() const { return maxNumPatchesValue.value_or(1024); }
  std::int64_t minImageTokens() const { return minImageTokensValue.value_or(64); }
  std::int64_t minTiles() const { return minTilesValue.value_or(2); }
  bool useThumbnail() const { return useThumbnailValue.value_or(false); }
  /// The first present of: top-level "tie_embedding", "tie_word_embeddings", then the same two
  /// in "text_config"; tied when none is present.
  bool tiedEmbeddings() const;

  /// Throws DecodingError for missing or mistyped keys and for vision sizes the encoder cannot be
  /// built with; ModelFactoryError::invalidConfiguration for a decoder the text model refuses.
  static LFM2VLConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

namespace lfm2vl {

/// The encoder layers a vision feature layer asks for (the wanted layer is the last one built).
std::int64_t encoderLayerCount(std::int64_t layers, std::int64_t visionFeatureLayer);

class VisionEmbeddings : public tensor::nn::Module {
public:
  explicit VisionEmbeddings(const LFM2VLConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "VisionEmbeddings"; }
  /// pixels [N, S, C·P·P] and one (rows, columns) patch grid per image → [N, S, L].
  tensor::Array operator()(const tensor::Array& pixels, const std::vector<std::pair<std::int64_t, std::int64_t>>& shapes) const;
  /// grid [G, G, L] resized bicubically to each image's grid, rows in row-major order, the
  /// slots past h·w filled with the first row: [N, maxLength, L].
  static tensor::Array resizePositionalEmbeddings(const tensor::Array& grid,
                                                  const std::vector<std::pair<std::int64_t, std::int64_t>>& shapes,
                                                  std::int64_t maxLength);
  std::shared_ptr<tensor::nn::Linear> patchEmbedding;
  std::shared_ptr<tensor::nn::Embedding> positionEmbedding;
  std::int64_t positionEmbeddingSize;
};

class VisionModel : public tensor::nn::Module {
public:
  VisionModel(const LFM2VLConfiguration::VisionConfiguration& c, std::int64_t visionFeatureLayer);
  const char* kind() const override { return "VisionModel"; }
  /// The post-normed last state [N, S, L]; throws VLMError::processing for pixels or grids the
  /// encoder cannot take (a grid larger than the slots, another patch width).
  tensor::Array operator()(const tensor::Array& pixels, const std::vector<std::pair<std::int64_t, std::int64_t>>& shapes) const;
  std::shared_ptr<VisionEmbeddings> embeddings;
  std::shared_ptr<siglip::Encoder> encoder;
  std::shared_ptr<tensor::nn::LayerNorm> postLayernorm;
  std::string modelType;
  std::int64_t patchInputs; // values of one flattened patch
};

/// [n, d1, d2, c] → [n, ⌈d1/d⌉, ⌈d2/d⌉, c·d²], zero rows and columns appended at the end first;
/// output channel (a·d + b)·c + k is feature k of input cell (I·d + a, J·d + b).
tensor::Array pixelUnshuffle(tensor::Array x, std::int64_t factor);

class Projector : public tensor::nn::Module {
public:
  explicit Projector(const LFM2VLConfiguration& c);
  const char* kind() const override { return "Lfm2VlMultiModalProjector"; }
  /// linear_2(gelu(linear_1(layer_norm(x)))).
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::LayerNorm> layerNorm;
  std::shared_ptr<tensor::nn::Linear> linear1, linear2;
};

/// The loadable vision half.
class Vision : public tensor::nn::Module {
public:
  explicit Vision(const LFM2VLConfiguration& c);
  const char* kind() const override { return "LFM2VLVision"; }
  std::shared_ptr<VisionModel> visionTower;
  std::shared_ptr<Projector> projector;
};

class LanguageModel : public tensor::nn::Module {
public:
  LanguageModel(const LFM2VLConfiguration::TextConfiguration& c, bool tieWordEmbeddings);
  const char* kind() const override { return "LanguageModel"; }
  /// "lm_head", else the embedding table as the output layer.
  tensor::Array vocabularyLogits(const tensor::Array& hidden) const;
  std::shared_ptr<LFM2ModelInner> model;
  std::shared_ptr<tensor::nn::Linear> lmHead;
  std::vector<std::int64_t> kvHeads;
};

} // namespace lfm2vl

class LFM2VL : public VLMModel, public KVCacheDimensionProvider, public ModelComponentsProviding {
public:
  explicit LFM2VL(LFM2VLConfiguration configuration);
  const char* kind() const override { return "LFM2VL"; }

  std::int64_t vocabularySize() const { return config.textConfiguration.decoder.vocabularySize; }
  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// A published weight name in the model's layout (idempotent).
  static std::string checkpointName(const std::string& name);

  std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const override;
  std::vector<OnDemandComponentPtr> onDemandComponents() const override { return {onDemandVision}; }

  /// Embeddings [1, L, H] of ids with each image's projected features written over the image
  /// tokens; throws VLMError::processing when the counts differ.
  tensor::Array inputEmbeddings(const tensor::Array& ids, const std::optional<tensor::Array>& pixels,
                                const std::vector<std::pair<std::int64_t, std::int64_t>>& shapes,
                                const PrefillParameters* encoding = nullptr);

  std::shared_ptr<lfm2vl::VisionModel> visionTower;
  std::shared_ptr<lfm2vl::Projector> multiModalProjector;
  std::shared_ptr<lfm2vl::LanguageModel> languageModel;
  LFM2VLConfiguration config;
  std::shared_ptr<OnDemandComponent<lfm2vl::Vision>> onDemandVision;
};

} // namespace pellucor
