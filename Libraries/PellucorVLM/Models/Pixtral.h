#pragma once
// Pixtral ("pixtral"): the Pixtral vision encoder under "vision_tower", a two-layer GELU
// projector under "multi_modal_projector", and a Llama-shaped decoder (optional query/key norms,
// linear rotary scaling) under "language_model". The prompt holds one image token per patch;
// each is replaced by that patch's projected feature, in row-major patch order.
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// The "text_config" object of a Pixtral checkpoint; optional keys kept as read.
struct PixtralTextConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0, numHiddenLayers = 0, intermediateSize = 0, numAttentionHeads = 0;
  float rmsNormEps = 1e-5f;
  std::int64_t vocabSize = 0;
  std::optional<std::int64_t> headDimValue, maxPositionEmbeddings, numKeyValueHeadsValue;
  std::optional<float> ropeThetaValue;
  std::optional<bool> ropeTraditionalValue;
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<bool> tieWordEmbeddingsValue, useQkNormValue;
  std::optional<std::string> hiddenActValue;
  /// "sliding_window" as read: absent (outer), null (inner none) or a window.
  std::optional<std::optional<std::int64_t>> slidingWindowValue;

  std::int64_t headDim() const { return headDimValue ? *headDimValue : hiddenSize / numAttentionHeads; }
  std::int64_t numKeyValueHeads() const { return numKeyValueHeadsValue.value_or(numAttentionHeads); }
  float ropeTheta() const { return ropeThetaValue.value_or(1e9f); }
  bool ropeTraditional() const { return ropeTraditionalValue.value_or(false); }
  bool tieWordEmbeddings() const { return tieWordEmbeddingsValue.value_or(false); }
  bool useQkNorm() const { return useQkNormValue.value_or(false); }
  /// The activation of the feed-forward gate, SiLU when "hidden_act" is absent.
  std::string hiddenAct() const { return hiddenActValue.value_or("silu"); }
  /// The published Mistral decoder windows every layer by "sliding_window": 4096 when the key is
  /// absent, no window when it is null.
  std::optional<std::int64_t> slidingWindow() const { return slidingWindowValue.value_or(std::int64_t(4096)); }
  /// 1 / factor for "rope_scaling" {"type": "linear", "factor": f}; 1 for anything else.
  float ropePositionScale() const;

  /// Throws DecodingError for missing or mistyped keys and for sizes the decoder cannot be
  /// built with.
  static PixtralTextConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// The whole "config.json" of a Pixtral checkpoint.
struct PixtralConfiguration {
  PixtralTextConfiguration textConfig;
  PixtralVisionConfiguration visionConfig;
  std::string modelType;
  std::optional<std::int64_t> ignoreIndexValue, imageTokenIndexValue, imageTokenIdValue;
  std::optional<std::string> visionFeatureSelectStrategyValue;
  std::optional<std::int64_t> visionFeatureLayerValue, vocabSizeValue;
  std::optional<bool> tieWordEmbeddingsValue;
  std::optional<std::string> projectorHiddenActValue;
  std::optional<bool> multimodalProjectorBiasValue;

  std::int64_t ignoreIndex() const { return ignoreIndexValue.value_or(-100); }
  /// Whether the projector's two linear layers have biases: "multimodal_projector_bias", true when
  /// absent (the published LLaVA projector's).
  bool multimodalProjectorBias() const { return multimodalProjectorBiasValue.value_or(true); }
  /// The projector's activation, exact GELU when absent (the published LLaVA projector's).
  std::string projectorHiddenAct() const { return projectorHiddenActValue.value_or("gelu"); }
  /// Whether the head is tied, as the published (LLaVA) loader reads it: the top-level
  /// "tie_word_embeddings" or the text model's; a checkpoint's own differing head still wins.
  bool tieWordEmbeddings() const { return tieWordEmbeddingsValue.value_or(false) || textConfig.tieWordEmbeddings(); }
  /// "image_token_index", else "image_token_id", else 10.
  std::int64_t imageTokenIndex() const { return imageTokenIndexValue.value_or(imageTokenIdValue.value_or(10)); }
  std::string visionFeatureSelectStrategy() const { return visionFeatureSelectStrategyValue.value_or("full"); }
  std::int64_t visionFeatureLayer() const { return visionFeatureLayerValue.value_or(-1); }
  std::int64_t vocabSize() const { return vocabSizeValue.value_or(32000); }

  /// Throws DecodingError (nested keys named with their path), also for a
  /// "vision_feature_layer" outside the encoder's hidden states.
  static PixtralConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

namespace PixtralLanguage {

/// The decoder: "model" (embeddings, pre-norm blocks, final norm) and "lm_head" unless tied.
class LanguageModel : public tensor::nn::Module, public KVCacheDimensionProvider {
public:
  explicit LanguageModel(const PixtralTextConfiguration& config);
  const char* kind() const override { return "PixtralLanguageModel"; }
  /// Logits [B, L, vocabulary] of ids [B, L], or of `inputsEmbeds` [B, L, hidden] when given.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& inputsEmbeds = std::nullopt) const;
  std::vector<std::int64_t> kvHeads() const override;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const;
  PixtralTextConfiguration config;
  std::shared_ptr<PreNormDecoder> model;
  std::shared_ptr<tensor::nn::Linear> lmHead;
};

} // namespace PixtralLanguage

class PixtralMultiModalProjector : public tensor::nn::Module {
public:
  PixtralMultiModalProjector(std::int64_t visionHidden, std::int64_t textHidden,
                             PixtralVision::FeedForward::Activation activation, bool bias);
  const char* kind() const override { return "PixtralMultiModalProjector"; }
  /// linear_2(act(linear_1(x))), the activation of "projector_hidden_act".
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> linear1, linear2;
  PixtralVision::FeedForward::Activation activation;
};

class PixtralVLM : public VLMModel, public KVCacheDimensionProvider {
public:
  explicit PixtralVLM(PixtralConfiguration configuration);
  const char* kind() const override { return "PixtralVLM"; }

  std::int64_t vocabularySize() const { return config.vocabSize(); }
  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads(); }
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override {
    return languageModel->newCache(parameters);
  }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;

  using LanguageModel::prepare;
  /// Embeds the prompt with the image's patch features spliced in and prefills the caches in
  /// chunks; returns the logits of the last prompt position.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// Prompt embeddings [1, L, hidden]; with pixels [1, C, H, W] the image's projected patch
  /// features take the places of the image tokens.
  tensor::Array getInputEmbeddings(const tensor::Array& inputIds, const std::optional<tensor::Array>& pixelValues,
                                   const PrefillParameters* encoding = nullptr) const;

  std::shared_ptr<PixtralVision::VisionModel> visionTower;
  std::shared_ptr<PixtralLanguage::LanguageModel> languageModel;
  std::shared_ptr<PixtralMultiModalProjector> multiModalProjector;
  PixtralConfiguration config;
  std::int64_t visionFeatureLayer;
};

/// The key rewriting both Pixtral-vision models apply to published checkpoints (the newest layout's
/// "model.vision_tower." and "model.multi_modal_projector." taken without "model."): the vision
/// encoder under "vision_tower.vision_model", the decoder under "language_model.model", the
/// head under "language_model.lm_head", the projector under "multi_modal_projector"; rotary
/// tables dropped; the first value of a key wins.
std::string pixtralCheckpointKey(const std::string& key);

} // namespace pellucor
