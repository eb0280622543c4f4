#pragma once
// The next-N drafter of the Qwen 3.5 vision-language model: a small head of gated full-attention
// layers (the text zoo's decoder layers) that reads the target's last hidden state and the
// embedding of the next token and predicts the token after it. It borrows the target's output
// projection and, unless it has its own, its embedding table; its weights are the "mtp" tensors.
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/Models/Qwen35CheckpointPolicy.h"
#include "PellucorVLM/Models/Qwen35.h"

namespace pellucor {

/// Text positions offset + l (+ the row's delta) in all three streams, int32 [3, batch, length].
tensor::Array qwen35MTPPositionIds(std::int64_t offset, std::int64_t length, std::int64_t batchSize,
                                   const std::optional<tensor::Array>& positionDeltas);

class Qwen35VLMNextNPredictor : public tensor::nn::Module {
public:
  explicit Qwen35VLMNextNPredictor(const Qwen35TextConfiguration& c);
  const char* kind() const override { return "Qwen35VLMNextNPredictor"; }
  std::vector<KVCachePtr> newCache() const;
  /// Embeddings and hidden states [B, T, H] → the head's normalised hidden states [B, T, H].
  tensor::Array operator()(const tensor::Array& inputsEmbeds, const tensor::Array& hiddenStates,
                           std::vector<KVCachePtr>& cache, std::int64_t positionOffset,
                           const std::optional<tensor::Array>& positionDeltas) const;

  std::shared_ptr<tensor::nn::Embedding> embedTokens; // only with dedicated embeddings
  std::shared_ptr<tensor::nn::Linear> fc;
  std::vector<std::shared_ptr<Qwen35DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm, preFCNormEmbedding, preFCNormHidden;
};

class Qwen35VLMNextNDraftModel : public ResumableMTPDrafterModel, public ModelConversionMetadataProvider {
public:
  Qwen35VLMNextNDraftModel(Qwen35TextConfiguration configuration, Qwen35CheckpointPolicy checkpointPolicy);
  /// The layout follows the text record's model type.
  Qwen35VLMNextNDraftModel(Qwen35TextConfiguration configuration, bool preconvertedNorms);
  /// The text record of a whole configuration; the layout follows its top-level model type, so a
  /// "qwen3_5_mtp" or "qwen3_8_mtp" record reads a standalone drafter checkpoint.
  Qwen35VLMNextNDraftModel(const Qwen35VLConfiguration& configuration, bool preconvertedNorms);
  const char* kind() const override { return "Qwen35VLMNextNDraftModel"; }

  std::optional<std::int64_t> maximumBlockSize() const override { return 2; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }
  /// MTPDrafterCompatibilityError unless the target is a Qwen 3.5 vision-language model of the
  /// drafter's hidden and vocabulary sizes.
  void validateCompatibility(const LanguageModel& target) const override;

  tensor::Array draftBlock(LanguageModel& target, const tensor::Array& lastToken, const tensor::Array& lastHidden,
                           const MTPSharedKV& sharedKV, const std::optional<tensor::Array>& positionDeltas,
                           std::int64_t queryOffset, std::int64_t blockSize, LogitSampler& sampler) override;
  MTPDrafterState makeState(const std::optional<GenerateParameters>& parameters) override;
  void prepareDrafterState(LanguageModel& target, const tensor::Array& promptTokens, const tensor::Array& targetHidden,
                           const tensor::Array& firstBonus, const std::optional<tensor::Array>& positionDeltas,
                           MTPDrafterState& state, LogitSampler& sampler) override;
  tensor::Array draftBlockWithState(LanguageModel& target, const tensor::Array& lastToken, const tensor::Array& lastHidden,
                                    const MTPSharedKV& sharedKV, const std::optional<tensor::Array>& positionDeltas,
                                    std::int64_t queryOffset, std::int64_t blockSize, MTPDrafterState& state,
                                    LogitSampler& sampler) override;
  void commitDrafterState(LanguageModel& target, const tensor::Array& targetHidden, const tensor::Array& draftTokens,
                          std::int64_t acceptedCount, const tensor::Array& finalToken,
                          const std::optional<tensor::Array>& positionDeltas, MTPDrafterState& state,
                          LogitSampler& sampler) override;
  bool finalizeDrafterState(LanguageModel& target, const tensor::Array& targetBoundaryHidden,
                            std::int64_t targetProcessedTokenCount, std::int64_t discardedTargetTokens,
                            const std::optional<tensor::Array>& positionDeltas, MTPDrafterState& state) override;
  bool resumeDrafterState(LanguageModel& target, const tensor::Array& suffixTokens, const tensor::Array& suffixTargetHidden,
                          const tensor::Array& targetBoundaryHidden, const tensor::Array& firstBonus,
                          const std::optional<tensor::Array>& positionDeltas, MTPDrafterState& state,
                          LogitSampler& sampler) override;

  std::vector<std::string> excludedCheckpointNamespaces() const override;
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::map<std::string, std::string> modelConversionMetadata() const override;

  Qwen35TextConfiguration configuration;
  Qwen35CheckpointPolicy checkpointPolicy;
  std::shared_ptr<Qwen35VLMNextNPredictor> mtp;

private:
  /// The target as a Qwen35; anything else is refused (naming its type when `naming`).
  Qwen35& targetModel(LanguageModel& target, bool naming) const;
  const tensor::nn::Embedding& inputEmbedding(const Qwen35& target) const;
  /// Runs the head over tokens [B, T] paired with hidden states, then seeds the next draft.
  void runAndSeed(Qwen35& target, const tensor::Array& tokens, const tensor::Array& hidden,
                  const std::optional<tensor::Array>& positionDeltas, MTPDrafterState& state, LogitSampler& sampler);
};

namespace Qwen35VLMMTPRegistration {
/// Adds the drafter for "qwen3_5", "qwen3_5_moe", "qwen3_8", "qwen3_8_moe" (embedded in the
/// target's checkpoint) and "qwen3_5_mtp", "qwen3_8_mtp" (standalone) to the vision-language
/// drafter registry. Nothing calls it implicitly; calling it twice is harmless.
void registerDrafters();
} // namespace Qwen35VLMMTPRegistration

} // namespace pellucor
