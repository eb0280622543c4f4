#pragma once
// The Qwen 3.5 multi-token-prediction drafter: the MTP head shipped with Qwen 3.5 / 3.8
// checkpoints. From the target's hidden state at position p and the token at p + 1 it predicts
// the token at p + 2; it borrows the target's embedding table and output head, keeps its own
// attention caches aligned with the target's positions and computes the next round's draft
// while it absorbs the tokens the target accepted.
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/Models/Qwen35CheckpointPolicy.h"
#include "PellucorLLM/Models/Qwen35.h"

namespace pellucor {

class Qwen35MTPPredictor : public tensor::nn::Module {
public:
  explicit Qwen35MTPPredictor(const Qwen35TextConfiguration& configuration);
  const char* kind() const override { return "Qwen35MTPPredictor"; }
  /// norm(layers(fc([pre_fc_norm_embedding(e), pre_fc_norm_hidden(h)]))) at rotary offset P.
  tensor::Array operator()(const tensor::Array& inputsEmbeds, const tensor::Array& hiddenStates,
                           std::vector<KVCachePtr>& cache, int64_t positionOffset) const;
  std::vector<KVCachePtr> newCache() const;

  std::shared_ptr<tensor::nn::Embedding> embedTokens; // with dedicated embeddings only
  std::shared_ptr<tensor::nn::Linear> fc;
  std::vector<std::shared_ptr<Qwen35DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm, preFcNormEmbedding, preFcNormHidden;
};

class Qwen35MTPDraftModel final : public ResumableMTPDrafterModel, public ModelConversionMetadataProvider {
public:
  Qwen35MTPDraftModel(Qwen35TextConfiguration configuration, Qwen35CheckpointPolicy checkpointPolicy);
  Qwen35MTPDraftModel(const Qwen35TextConfiguration& configuration, bool preconvertedNorms);
  Qwen35MTPDraftModel(const Qwen35Configuration& configuration, bool preconvertedNorms);
  const char* kind() const override { return "Qwen35MTPDraftModel"; }

  std::optional<int64_t> maximumBlockSize() const override { return 2; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }
  bool isCompatible(const LanguageModel& target) const override;
  void validateCompatibility(const LanguageModel& target) const override;

  tensor::Array draftBlock(LanguageModel& target, const tensor::Array& lastToken, const tensor::Array& lastHidden,
                           const MTPSharedKV& sharedKV, const std::optional<tensor::Array>& positionDeltas,
                           int64_t queryOffset, int64_t blockSize, LogitSampler& sampler) override;
  MTPDrafterState makeState(const std::optional<GenerateParameters>& parameters) override;
  void prepareDrafterState(LanguageModel& target, const tensor::Array& promptTokens, const tensor::Array& targetHidden,
                           const tensor::Array& firstBonus, const std::optional<tensor::Array>& positionDeltas,
                           MTPDrafterState& state, LogitSampler& sampler) override;
  tensor::Array draftBlockWithState(LanguageModel& target, const tensor::Array& lastToken,
                                    const tensor::Array& lastHidden, const MTPSharedKV& sharedKV,
                                    const std::optional<tensor::Array>& positionDeltas, int64_t queryOffset,
                                    int64_t blockSize, MTPDrafterState& state, LogitSampler& sampler) override;
  void commitDrafterState(LanguageModel& target, const tensor::Array& targetHidden, const tensor::Array& draftTokens,
                          int64_t acceptedCount, const tensor::Array& finalToken,
                          const std::optional<tensor::Array>& positionDeltas, MTPDrafterState& state,
                          LogitSampler& sampler) override;
  bool finalizeDrafterState(LanguageModel& target, const tensor::Array& targetBoundaryHidden,
                            int64_t targetProcessedTokenCount, int64_t discardedTargetTokens,
                            const std::optional<tensor::Array>& positionDeltas, MTPDrafterState& state) override;
  bool resumeDrafterState(LanguageModel& target, const tensor::Array& suffixTokens,
                          const tensor::Array& suffixTargetHidden, const tensor::Array& targetBoundaryHidden,
                          const tensor::Array& firstBonus, const std::optional<tensor::Array>& positionDeltas,
                          MTPDrafterState& state, LogitSampler& sampler) override;

  std::vector<std::string> excludedCheckpointNamespaces() const override;
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  tensor::nn::ArrayMap sanitizeWithMetadata(tensor::nn::ArrayMap weights,
                                            const std::map<std::string, std::string>& metadata) const override;
  std::map<std::string, std::string> modelConversionMetadata() const override {
    return {{Qwen35CheckpointPolicy::normMetadataKey, "scale"}};
  }

  Qwen35TextConfiguration configuration;
  Qwen35CheckpointPolicy checkpointPolicy;
  std::shared_ptr<Qwen35MTPPredictor> mtp;

private:
  /// The target's text model, after the compatibility check.
  const Qwen35TextModel& textTarget(const LanguageModel& target) const;
  /// Runs the predictor over (tokens, hiddens) at `offset`, advances the position and seeds.
  void absorb(const Qwen35TextModel& target, const tensor::Array& tokens, const tensor::Array& hiddens,
              MTPDrafterState& state, LogitSampler& sampler) const;
  const tensor::nn::Embedding& inputEmbedding(const Qwen35TextModel& target) const;
};

} // namespace pellucor
