#pragma once
// Block-diffusion Gemma vision-language ("diffusion_gemma"): the Gemma 4 image tower and its
// projector in front of the shared block-diffusion Gemma language core. Image and video-frame
// features fill the prompt positions the processor marked; the core does all text work.
#include "PellucorCommon/Models/DiffusionGemma/DiffusionGemmaLanguageCore.h"
#include "PellucorCommon/Models/Gemma4Encoders.h"
#include "PellucorVLM/VLMModel.h"

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>

namespace pellucor {

/// Media errors of the block-diffusion Gemma model and its processor.
class DiffusionGemmaVLMError : public std::runtime_error {
public:
  enum class Case { imageTokenCountMismatch, audioUnsupported, videoTokenUnavailable };
  static DiffusionGemmaVLMError imageTokenCountMismatch(int64_t produced, int64_t positions);
  static DiffusionGemmaVLMError audioUnsupported();
  static DiffusionGemmaVLMError videoTokenUnavailable();
  Case errorCase() const { return case_; }

private:
  DiffusionGemmaVLMError(Case c, const std::string& what) : std::runtime_error(what), case_(c) {}
  Case case_;
};

struct DiffusionGemmaVLMConfiguration {
  std::string modelType = "diffusion_gemma";
  DiffusionGemmaTextConfiguration textConfig;
  Gemma4VisionConfiguration visionConfig;
  DiffusionGemmaGenerationConfiguration generationConfig;
  int64_t canvasLength = 256;
  bool tieWordEmbeddings = true;
  int64_t imageTokenId = 258880;
  std::optional<int64_t> audioTokenId;
  int64_t boiTokenId = 255999;
  std::optional<int64_t> eoiTokenId = 258882;
  int64_t visionSoftTokensPerImage = 280;

  /// "text_config" and "vision_config" are required; a mistyped key fails (DecodingError).
  static DiffusionGemmaVLMConfiguration decode(const nlohmann::json& json);
  /// The keys in field order; "audio_token_id" and "eoi_token_id" only when set.
  nlohmann::ordered_json encode() const;
  /// The limits the model is built within (ModelFactoryError::invalidConfiguration).
  void validateModelConfiguration() const;
};

class DiffusionGemma : public BlockDiffusionLanguageModel, public LoRAModel, public KVCacheDimensionProvider {
public:
  explicit DiffusionGemma(DiffusionGemmaVLMConfiguration configuration);
  const char* kind() const override { return "DiffusionGemma"; }
  std::string typeName() const override { return "DiffusionGemma"; }
  int64_t vocabularySize() const { return config.textConfig.vocabularySize; }

  std::int64_t diffusionCanvasLength() const override { return diffusionCore->diffusionCanvasLength(); }
  std::int64_t diffusionMaxDenoisingSteps() const override { return diffusionCore->diffusionMaxDenoisingSteps(); }
  float diffusionEntropyBound() const override { return diffusionCore->diffusionEntropyBound(); }
  float diffusionTemperatureMin() const override { return diffusionCore->diffusionTemperatureMin(); }
  float diffusionTemperatureMax() const override { return diffusionCore->diffusionTemperatureMax(); }
  std::int64_t diffusionStabilityThreshold() const override { return diffusionCore->diffusionStabilityThreshold(); }
  float diffusionConfidenceThreshold() const override { return diffusionCore->diffusionConfidenceThreshold(); }
  std::int64_t diffusionVocabularySize() const override { return vocabularySize(); }
  std::optional<std::int64_t> diffusionDefaultMaxTokens() const override {
    return diffusionCore->diffusionDefaultMaxTokens();
  }
  bool diffusionPrefersLogitsSelfConditioning() const override {
    return diffusionCore->diffusionPrefersLogitsSelfConditioning();
  }
  /// Merges image and video features into the prompt and encodes it. Throws
  /// DiffusionGemmaVLMError for audio or a feature count that does not match the prompt.
  void prepareDiffusion(const LMInput& input, std::vector<KVCachePtr>& caches,
                        std::optional<std::int64_t> windowSize) override;
  void acceptDiffusionTokens(const tensor::Array& tokens, std::vector<KVCachePtr>& caches,
                             std::optional<std::int64_t> windowSize) override {
    diffusionCore->acceptDiffusionTokens(tokens, caches, windowSize);
  }
  tensor::Array diffusionLogits(const tensor::Array& canvasTokens, std::vector<KVCachePtr>& caches,
                                const std::optional<tensor::Array>& selfConditioningLogits) override {
    return diffusionCore->diffusionLogits(canvasTokens, caches, selfConditioningLogits);
  }
  tensor::Array diffusionLogitsFromEmbeddings(const tensor::Array& canvasTokens, std::vector<KVCachePtr>& caches,
                                              const std::optional<tensor::Array>& embeddings) override {
    return diffusionCore->diffusionLogitsFromEmbeddings(canvasTokens, caches, embeddings);
  }
  std::optional<tensor::Array> diffusionSelfConditioningWeight() const override {
    return diffusionCore->diffusionSelfConditioningWeight();
  }
  tensor::Array diffusionSelfConditioningEmbeddings(const tensor::Array& logits,
                                                    const std::optional<tensor::Array>& weight) const override {
    return diffusionCore->diffusionSelfConditioningEmbeddings(logits, weight);
  }

  /// Scaled prompt embeddings with the vision features written over the media positions.
  tensor::Array inputEmbeddings(const LMInput& input) const;

  std::vector<std::int64_t> kvHeads() const override { return diffusionCore->kvHeads(); }
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override {
    return diffusionCore->newCache(parameters);
  }
  std::vector<tensor::nn::ModulePtr> loraLayers() override { return diffusionCore->loraLayers(); }
  LMModelCapabilities capabilities() const override { return {LMModelCapabilities::blockDiffusion}; }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  LMOutput nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                           const std::optional<LMOutputState>& state) override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gemma4; }

  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  std::shared_ptr<DiffusionGemmaLanguageCore> diffusionCore;
  std::shared_ptr<Gemma4VisionModel> visionTower;
  std::shared_ptr<Gemma4MultimodalEmbedder> embedVision;
  DiffusionGemmaVLMConfiguration config;

private:
  std::vector<tensor::Array> visionFeatureBlocks(const std::optional<LMInput::ProcessedImage>& media) const;
};

/// Block types of the prompt's media runs: one entry per maximal run of equal non-zero types.
std::vector<int32_t> diffusionGemmaVisualBlockTypes(const std::optional<tensor::Array>& multimodalTokenTypes);

} // namespace pellucor
