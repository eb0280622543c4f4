#pragma once
// Mistral 3 ("mistral3") as a vision-language model: the Pixtral vision encoder under
// "vision_tower", a projector that norms the patch states, merges each square block of
// spatial_merge_size² neighbouring patches into one token and projects it (GELU between two
// linear layers) under "multi_modal_projector", and the Ministral 3 decoder of the text zoo under
// "language_model". One image token in the prompt per merged token.
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/Models/Mistral3Text.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

/// The "text_config" object of a Mistral 3 checkpoint; optional keys kept as read.
struct Mistral3VLMTextConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0, numHiddenLayers = 0, intermediateSize = 0, numAttentionHeads = 0;
  float rmsNormEps = 1e-5f;
  std::int64_t vocabSize = 0;
  std::optional<std::int64_t> headDimValue, maxPositionEmbeddings, numKeyValueHeadsValue;
  std::optional<float> ropeThetaValue;
  std::optional<RoPEScalingConfig> ropeParameters;
  std::optional<bool> ropeTraditionalValue;
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<bool> tieWordEmbeddingsValue;
  std::optional<std::vector<std::string>> layerTypesValue;
  std::optional<std::int64_t> slidingWindow;
  std::optional<bool> useQkNormValue;
  /// The optional keys the record read did not hold, whose fields hold the published defaults:
  /// they are not written back.
  std::set<std::string> defaultedKeys;

  std::int64_t headDim() const { return headDimValue ? *headDimValue : hiddenSize / numAttentionHeads; }
  std::int64_t numKeyValueHeads() const { return numKeyValueHeadsValue.value_or(numAttentionHeads); }
  float ropeTheta() const { return ropeThetaValue.value_or(1e9f); }
  bool ropeTraditional() const { return ropeTraditionalValue.value_or(false); }
  bool tieWordEmbeddings() const { return tieWordEmbeddingsValue.value_or(false); }
  bool useQkNorm() const { return useQkNormValue.value_or(false); }
  /// "layer_types", else "full_attention" for every layer.
  std::vector<std::string> layerTypes() const;
  /// (β, period) of the query position scale: β from "llama_4_scaling_beta" (0 when absent),
  /// the period from "original_max_position_embeddings", else "max_position_embeddings", else
  /// 4096. Absent when β is 0 (every scale is 1).
  std::optional<std::pair<float, std::int64_t>> queryScaling() const;
  /// The text zoo's record of the same decoder.
  Mistral3TextConfiguration textModelConfiguration() const;

  /// Throws DecodingError for missing or mistyped keys and sizes the decoder cannot be built
  /// with ("rope_parameters['rope_theta'] is required" when the rotary base is missing: a
  /// "rope_theta" serves only without a "rope_parameters" section), and
  /// ModelFactoryError for rotary parameters the rotary factory refuses.
  static Mistral3VLMTextConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// The whole "config.json" of a Mistral 3 checkpoint.
struct Mistral3VLMConfiguration {
  Mistral3VLMTextConfiguration textConfig;
  PixtralVisionConfiguration visionConfig;
  std::string modelType;
  std::optional<std::int64_t> ignoreIndexValue, imageTokenIndexValue, imageTokenId;
  std::optional<std::string> visionFeatureSelectStrategyValue;
  std::optional<std::int64_t> visionFeatureLayerValue, vocabSizeValue, spatialMergeSizeValue;
  std::optional<bool> multimodalProjectorBiasValue;
  std::optional<std::vector<std::int64_t>> eosTokenId;
  std::optional<bool> tieWordEmbeddingsValue;
  std::optional<std::string> projectorHiddenActValue;

  /// The projector's activation, exact GELU when absent (the published projector's).
  std::string projectorHiddenAct() const { return projectorHiddenActValue.value_or("gelu"); }
  /// Whether the head is tied, as the published loader reads it: the top-level
  /// "tie_word_embeddings", true when absent (the text model's key is not read); a checkpoint's
  /// own differing head still wins.
  bool tieWordEmbeddings() const { return tieWordEmbeddingsValue.value_or(true); }
  std::int64_t ignoreIndex() const { return ignoreIndexValue.value_or(-100); }
  std::int64_t imageTokenIndex() const { return imageTokenIndexValue.value_or(imageTokenId.value_or(10)); }
  std::string visionFeatureSelectStrategy() const { return visionFeatureSelectStrategyValue.value_or("full"); }
  std::int64_t visionFeatureLayer() const { return visionFeatureLayerValue.value_or(-1); }
  std::int64_t vocabSize() const { return vocabSizeValue.value_or(32000); }
  std::int64_t spatialMergeSize() const { return spatialMergeSizeValue.value_or(2); }
  bool multimodalProjectorBias() const { return multimodalProjectorBiasValue.value_or(false); }

  /// Throws DecodingError (nested keys named with their path), also for a merge size below 1
  /// or a "vision_feature_layer" outside the encoder's hidden states.
  static Mistral3VLMConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// The image-to-columns rearrangement of [N, C, H, W]: [N, C·k·k, L], row c·k·k + a·k + b holding
/// channel c at kernel offset (a, b), the L output positions in row-major order.
tensor::Array unfold(const tensor::Array& input, std::int64_t kernelSize, std::int64_t dilation, std::int64_t padding,
                     std::int64_t stride);

class Mistral3PatchMerger : public tensor::nn::Module {
public:
  explicit Mistral3PatchMerger(const Mistral3VLMConfiguration& config);
  const char* kind() const override { return "Mistral3PatchMerger"; }
  /// Patch features [1, P, D] of the images (image after image, row-major) and their (height,
  /// width) pixel sizes to merged tokens [1, P', D]. Throws VLMError::processing when the sizes'
  /// patch counts do not add up to P.
  tensor::Array operator()(const tensor::Array& features,
                           const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes) const;
  std::int64_t spatialMergeSize, patchSize;
  std::shared_ptr<tensor::nn::Linear> mergingLayer;
};

class Mistral3MultiModalProjector : public tensor::nn::Module {
public:
  explicit Mistral3MultiModalProjector(const Mistral3VLMConfiguration& config);
  const char* kind() const override { return "Mistral3MultiModalProjector"; }
  /// norm, patch merger, linear_1, the activation of "projector_hidden_act", linear_2: [1, P, D]
  /// to [1, P', text hidden].
  tensor::Array operator()(const tensor::Array& features,
                           const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes) const;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<Mistral3PatchMerger> patchMerger;
  std::shared_ptr<tensor::nn::Linear> linear1, linear2;
  PixtralVision::FeedForward::Activation activation;
};

class Mistral3VLM : public VLMModel, public KVCacheDimensionProvider {
public:
  explicit Mistral3VLM(Mistral3VLMConfiguration configuration);
  const char* kind() const override { return "Mistral3VLM"; }

  std::int64_t vocabularySize() const { return config.vocabSize(); }
  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads(); }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Published key layouts onto this tree (as Pixtral), FP8 weight scales folded into their
  /// weights, activation scales dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// Prompt embeddings [1, L, hidden]; with pixels and image sizes the merged image tokens take
  /// the places of the image tokens.
  tensor::Array getInputEmbeddings(const tensor::Array& inputIds, const std::optional<tensor::Array>& pixelValues,
                                   const std::vector<std::pair<std::int64_t, std::int64_t>>& imageSizes,
                                   const PrefillParameters* encoding = nullptr) const;

  std::shared_ptr<PixtralVision::VisionModel> visionTower;
  std::shared_ptr<Mistral3TextModel> languageModel;
  std::shared_ptr<Mistral3MultiModalProjector> multiModalProjector;
  Mistral3VLMConfiguration config;
  std::int64_t visionFeatureLayer;
};

} // namespace pellucor
