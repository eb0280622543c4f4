#pragma once
// The unified Gemma 4 model ("gemma4_unified"): no deep vision tower. A light embedder turns raw
// image patches with their 2-D positions into vectors, a projector maps them (and audio feature
// rows computed by the processor) into the text embedding space, where they replace their
// placeholder tokens; the text zoo's Gemma 4 decoder does the rest. Vision and audio are each
// present only when the configuration describes them.
#include "PellucorVLM/Models/Gemma4.h"

#include "Tensor/nn/Layers.h"

namespace pellucor {

struct Gemma4UnifiedAudioConfiguration {
  std::string modelType = "gemma4_unified_audio";
  int64_t audioSamplesPerToken = 640, audioEmbedDim = 640, hiddenSize = 640, outputProjectionDimensions = 640;
  float rmsNormEps = 1e-6f;
  static Gemma4UnifiedAudioConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

struct Gemma4UnifiedVisionConfiguration {
  std::string modelType = "gemma4_unified_vision";
  int64_t patchSize = 16, poolingKernelSize = 3;
  int64_t modelPatchSize = 48; // patchSize × poolingKernelSize when absent
  int64_t mmEmbedDim = 3840, mmPositionEmbeddingSize = 1120, numSoftTokens = 280;
  float rmsNormEps = 1e-6f;
  int64_t outputProjectionDimensions = 3840;
  /// DecodingError also when the default model patch size overflows.
  static Gemma4UnifiedVisionConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

struct Gemma4UnifiedConfiguration {
  Gemma4TextConfiguration textConfiguration;
  std::optional<Gemma4UnifiedVisionConfiguration> visionConfiguration;
  std::optional<Gemma4UnifiedAudioConfiguration> audioConfiguration;
  std::string modelType = "gemma4_unified";
  std::optional<BaseConfiguration::Quantization> quantization;
  int64_t imageTokenId = 258880;
  std::optional<int64_t> audioTokenId = 258881, videoTokenId = 258884;
  int64_t boiTokenId = 255999;
  std::optional<int64_t> eoiTokenId = 258882;
  int64_t boaTokenId = 256000;
  std::optional<int64_t> eoaTokenId;
  int64_t visionSoftTokensPerImage = 280, visionSoftTokensPerVideoFrame = 70, audioSoftTokensPerImage = 750,
          audioMsPerToken = 40;
  bool tieWordEmbeddings = true;
  std::optional<int64_t> _vocabularySize, _hiddenSize, _padTokenId;

  int64_t vocabularySize() const { return _vocabularySize.value_or(textConfiguration.vocabSize); }
  int64_t hiddenSize() const { return _hiddenSize.value_or(textConfiguration.hiddenSize); }
  int64_t padTokenId() const { return _padTokenId.value_or(0); }

  /// No key is required: without "text_config" the text record is read from the top level.
  static Gemma4UnifiedConfiguration decode(const nlohmann::json& json);
  /// The limits the model is built within (ModelFactoryError::invalidConfiguration).
  void validateModelConfiguration() const;
};

/// Patch rows [B, N, d²·3] (or [B, R, Q, d²·3]) and their (x, y) positions → [B, N, mmEmbedDim].
class Gemma4UnifiedVisionEmbedder : public tensor::nn::Module {
public:
  explicit Gemma4UnifiedVisionEmbedder(const Gemma4UnifiedVisionConfiguration& config);
  const char* kind() const override { return "Gemma4UnifiedVisionEmbedder"; }
  /// Positions of −1 (padding patches) add no position embedding.
  tensor::Array operator()(const tensor::Array& pixels, const std::optional<tensor::Array>& positionIds) const;
  int64_t patchDim;
  std::shared_ptr<tensor::nn::LayerNorm> patchLayerNorm1;
  std::shared_ptr<tensor::nn::Linear> patchDense;
  std::shared_ptr<tensor::nn::LayerNorm> patchLayerNorm2;
  tensor::Array positionEmbedding;
  std::shared_ptr<tensor::nn::LayerNorm> positionNorm;
};

class Gemma4Unified : public VLMModel,
                      public KVCacheDimensionProvider,
                      public SuppressedTokensProviding,
                      public ModelComponentsProviding,
                      public Gemma4BackboneProviding {
public:
  explicit Gemma4Unified(Gemma4UnifiedConfiguration configuration);
  const char* kind() const override { return "Gemma4Unified"; }

  int64_t vocabularySize() const override { return config.vocabularySize(); }
  std::vector<int64_t> kvHeads() const override { return languageModel->kvHeads(); }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  std::set<int64_t>& suppressedTokenIds() override { return suppressed; }
  std::shared_ptr<Gemma4TextModelInner> textBackbone() const override { return languageModel->model; }

  /// Rows of the projected image patches, the valid ones (neither coordinate −1) of every image
  /// in order. Throws
  /// VLMError::processing without a vision part.
  tensor::Array getImageFeatures(const tensor::Array& pixels, const std::optional<tensor::Array>& positionIds) const;
  /// Rows of the projected audio features, the valid frames of every clip in order.
  tensor::Array getAudioFeatures(const tensor::Array& features, const std::optional<tensor::Array>& mask) const;
  /// Scaled token embeddings with image, video and audio rows over their placeholders, and the
  /// per-layer token embeddings. Throws Gemma4Error or VLMError. With `encoding`, the picture rows
  /// are evaluated (and reported) through it before they are written.
  std::pair<tensor::Array, std::optional<tensor::Array>> getInputEmbeddings(const LMInput& input,
                                                                            const PrefillParameters* encoding = nullptr) const;
  tensor::Array hiddenStates(const LMInput& input) const;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                        const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override;

  /// Drops "lm_head.weight" and the keys of absent parts, then the language model's names.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gemma4; }
  std::optional<ReasoningConfig> reasoningConfig() const override { return ReasoningConfig::gemma4(); }
  std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const override {
    return Gemma4Checkpoint::components();
  }
  std::vector<OnDemandComponentPtr> onDemandComponents() const override { return {}; }

  std::shared_ptr<Gemma4TextModel> languageModel;
  std::shared_ptr<Gemma4UnifiedVisionEmbedder> visionEmbedder;
  std::shared_ptr<Gemma4MultimodalEmbedder> embedVision, embedAudio;
  Gemma4UnifiedConfiguration config;
  std::set<int64_t> suppressed;
};

} // namespace pellucor
