#pragma once
// PaliGemma ("paligemma"): the SigLIP tower (Models/SigLIP.h) under "vision_tower", one linear
// projector under "multi_modal_projector" and the text zoo's first Gemma decoder under
// "language_model.model" (its Gemma 2 decoder for PaliGemma 2, a "gemma2" text record, with the
// soft-capped logits), whose embedding table is also the output head. The prompt begins with one
// image placeholder per patch; the prompt pass puts projected feature n at the n-th placeholder
// and runs the whole prompt at once without any attention mask on fresh caches (image and text
// form one bidirectional prefix, in the windowed layers too). Decode steps are causal.
#include "PellucorLLM/Models/Gemma2.h"
#include "PellucorVLM/Models/SigLIP.h"
#include "PellucorVLM/VLMModel.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

class GemmaModelInner;

struct PaliGemmaConfiguration {
  /// "text_config": the Gemma decoder; head width "head_dim", else hidden / heads.
  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, kvHeads = 0,
                 vocabularySize = 0;
    std::optional<std::int64_t> headDimValue;
    std::optional<float> rmsNormEpsValue, ropeThetaValue;
    std::optional<bool> ropeTraditionalValue;
    float rmsNormEps() const { return rmsNormEpsValue.value_or(1e-6f); }
    float ropeTheta() const { return ropeThetaValue.value_or(10000.0f); }
    bool ropeTraditional() const { return ropeTraditionalValue.value_or(false); }
    std::int64_t headDim() const { return headDimValue.value_or(256); }
    /// A "gemma2" record read whole by the Gemma 2 decoder (norms, caps, windows, scale).
    std::optional<Gemma2Configuration> gemma2;
  };
  /// "vision_config": the SigLIP tower and the projector's width.
  struct VisionConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, patchSize = 0,
                 projectionDimensions = 0, imageSize = 0;
    std::optional<std::int64_t> channelsValue;
    std::optional<float> layerNormEpsValue;
    std::int64_t channels() const { return channelsValue.value_or(3); }
    float layerNormEps() const { return layerNormEpsValue.value_or(1e-6f); }
    /// (image_size / patch_size)²: patches, position rows and image placeholders.
    std::int64_t positions() const { return (imageSize / patchSize) * (imageSize / patchSize); }
    siglip::VisionConfiguration tower() const;
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  std::string modelType;
  std::int64_t vocabularySize = 0, ignoreIndex = 0, imageTokenIndex = 0, hiddenSize = 0, padTokenId = 0;

  /// Every key is required but the optional sub-record keys; a missing or mistyped one is a
  /// DecodingError naming its path. Sizes the model cannot be built with (a vision model other
  /// than "siglip_vision_model", a projection width other than the text width, an image token
  /// outside the vocabulary, ...) are refused with ModelFactoryError::invalidConfiguration.
  static PaliGemmaConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

namespace paligemma {

/// "linear": vision hidden → projection width, with bias.
class MultiModalProjector : public tensor::nn::Module {
public:
  explicit MultiModalProjector(const PaliGemmaConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "PaliGemmaMultiModalProjector"; }
  tensor::Array operator()(const tensor::Array& x) const { return (*linear)(x); }
  std::shared_ptr<tensor::nn::Linear> linear;
};

/// The decoder under "model" (`model`, or `model2` for a "gemma2" record); no output head of
/// its own: the embedding table, soft-capped for Gemma 2.
class LanguageModel : public tensor::nn::Module {
public:
  explicit LanguageModel(const PaliGemmaConfiguration::TextConfiguration& c);
  const char* kind() const override { return "PaliGemmaLanguageModel"; }
  const tensor::nn::Embedding& embedTokens() const;
  tensor::Array fromEmbeddings(const tensor::Array& embeddings, const std::vector<KVCachePtr>* cache,
                               const std::optional<MaskMode>& mask) const;
  /// Final hidden states → logits.
  tensor::Array logits(const tensor::Array& hidden) const;
  std::vector<tensor::nn::ModulePtr> layers() const;
  std::shared_ptr<GemmaModelInner> model;
  std::shared_ptr<Gemma2ModelInner> model2;
  float logitSoftCap = 0.0f;
  std::vector<std::int64_t> kvHeads;
};

} // namespace paligemma

class PaliGemma : public VLMModel, public KVCacheDimensionProvider {
public:
  explicit PaliGemma(PaliGemmaConfiguration configuration);
  const char* kind() const override { return "PaliGemma"; }

  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;

  using LanguageModel::prepare;
  /// The whole prompt in one pass (the prefill step is not used). Throws VLMError::imageRequired
  /// without an image, VLMError::maskRequired without a text mask, and VLMError::processing for a
  /// prompt shorter than the image's features.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// The tower's rules ("position_id" buffers dropped, channels-first patch kernels turned), then
  /// the saved rotary tables dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// The merged prompt embeddings (unscaled) of ids [1, L] and pixels [N, 3, H, W]: the n-th
  /// placeholder takes projected feature n of the first image / √(text hidden size) (zero past the
  /// features), every other position keeps its token embedding.
  tensor::Array inputEmbeddings(const tensor::Array& ids, const tensor::Array& pixels,
                                const PrefillParameters* encoding = nullptr) const;

  std::shared_ptr<siglip::VisionModel> visionTower;
  std::shared_ptr<paligemma::LanguageModel> languageModel;
  std::shared_ptr<paligemma::MultiModalProjector> multiModalProjector;
  PaliGemmaConfiguration config;
};

} // namespace pellucor
