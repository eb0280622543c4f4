#pragma once
// The block-diffusion Gemma language model: text is produced a canvas at a time by denoising
// against the cached context, driven by the block-diffusion token iterator. The vision-language
// model keeps one of these under "diffusion_core" and feeds it merged image embeddings.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Models/DiffusionGemma/DiffusionGemmaConfiguration.h"
#include "PellucorCommon/Models/DiffusionGemma/DiffusionGemmaLayers.h"

namespace pellucor {

class DiffusionGemmaLanguageCore : public BlockDiffusionLanguageModel, public KVCacheDimensionProvider {
public:
  /// Throws ModelFactoryError::invalidConfiguration for a shape the layers cannot be built from.
  explicit DiffusionGemmaLanguageCore(DiffusionGemmaConfiguration config);
  const char* kind() const override { return "DiffusionGemmaLanguageCore"; }
  std::string typeName() const override { return "DiffusionGemmaLanguageCore"; }

  // ---- Block diffusion ------------------------------------------------------------------------
  std::int64_t diffusionCanvasLength() const override { return config.canvasLength; }
  std::int64_t diffusionMaxDenoisingSteps() const override { return config.generationConfig.maxDenoisingSteps; }
  float diffusionEntropyBound() const override { return config.generationConfig.samplerConfig.entropyBound; }
  float diffusionTemperatureMin() const override { return config.generationConfig.temperatureMin; }
  float diffusionTemperatureMax() const override { return config.generationConfig.temperatureMax; }
  std::int64_t diffusionStabilityThreshold() const override { return config.generationConfig.stabilityThreshold; }
  float diffusionConfidenceThreshold() const override { return config.generationConfig.confidenceThreshold; }
  std::int64_t diffusionVocabularySize() const override { return config.textConfig.vocabularySize; }
  std::optional<std::int64_t> diffusionDefaultMaxTokens() const override {
    return config.generationConfig.maxNewTokens;
  }
  bool diffusionPrefersLogitsSelfConditioning() const override;
  void prepareDiffusion(const LMInput& input, std::vector<KVCachePtr>& caches,
                        std::optional<std::int64_t> windowSize) override;
  void acceptDiffusionTokens(const tensor::Array& tokens, std::vector<KVCachePtr>& caches,
                             std::optional<std::int64_t> windowSize) override;
  tensor::Array diffusionLogits(const tensor::Array& canvasTokens, std::vector<KVCachePtr>& caches,
                                const std::optional<tensor::Array>& selfConditioningLogits) override;
  tensor::Array diffusionLogitsFromEmbeddings(const tensor::Array& canvasTokens, std::vector<KVCachePtr>& caches,
                                              const std::optional<tensor::Array>& selfConditioningEmbeddings) override;
  std::optional<tensor::Array> diffusionSelfConditioningWeight() const override;
  tensor::Array diffusionSelfConditioningEmbeddings(const tensor::Array& logits,
                                                    const std::optional<tensor::Array>& weight) const override;

  /// Scaled token embeddings of ids [n] or [B, n].
  tensor::Array inputEmbeddings(const tensor::Array& inputIds) const;
  /// Encodes a prompt given as (already scaled) embeddings [n, hidden] or [B, n, hidden].
  void prepareDiffusion(const tensor::Array& inputEmbeddings, const std::optional<tensor::Array>& attentionMask,
                        const std::optional<tensor::Array>& multimodalTokenTypes, std::vector<KVCachePtr>& caches,
                        std::optional<std::int64_t> windowSize);

  // ---- Language model -------------------------------------------------------------------------
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// The caches without generation parameters.
  std::vector<KVCachePtr> newCache() const;
  std::vector<std::int64_t> kvHeads() const override { return kvHeads_; }
  LMModelCapabilities capabilities() const override { return {LMModelCapabilities::blockDiffusion}; }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  LMOutput nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                           const std::optional<LMOutputState>& state) override;
  /// The self-attention module of every layer, in order.
  std::vector<std::shared_ptr<tensor::nn::Module>> loraLayers() const;

  // ---- Checkpoint -----------------------------------------------------------------------------
  /// The core's name for a checkpoint tensor, or absent when the core does not use it (with the
  /// encoder tied to the decoder, or with weights of its own).
  static std::optional<std::string> textCheckpointName(const std::string& name, bool tied);
  /// Appends ".weight" to bare expert tensors (".experts.down_proj", ".experts.gate_up_proj").
  static ModelCheckpoint normalizeExpertWeights(const ModelCheckpoint& checkpoint);
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// Final logits of hidden states: output head (or tied embedding), float32, soft-capped.
  tensor::Array projectLogits(const tensor::Array& hidden) const;

  DiffusionGemmaConfiguration config;
  std::shared_ptr<DiffusionGemmaCore> model;
  // Built by the vision-language model's checkpoint preparation too, for a tied checkpoint that
  // brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead;

private:
  void encodeIntoCache(const tensor::Array& tokens, std::vector<KVCachePtr>& caches,
                       std::optional<std::int64_t> windowSize);
  void encodeEmbeddingsIntoCache(const tensor::Array& embeddings,
                                 const std::optional<tensor::Array>& multimodalTokenTypes,
                                 std::vector<KVCachePtr>& caches);
  std::vector<std::int64_t> kvHeads_;
};

} // namespace pellucor
