#pragma once
// The Gemma 4 assistant drafter ("gemma4_assistant", "gemma4_unified_assistant"): a few Gemma 4
// decoder layers without caches of their own that attend over the target's last full and
// sliding keys and values, fed with the target's token embedding next to its last hidden state.
// Optionally its logits come from an ordered-embedding head that scores only the tokens of the
// best centroids.
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorLLM/Models/Gemma4Text.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct Gemma4AssistantConfiguration {
  Gemma4TextConfiguration textConfiguration;
  int64_t backboneHiddenSize = 1536;
  std::string modelType = "gemma4_assistant";
  bool tieWordEmbeddings = true;
  bool useOrderedEmbeddings = false;
  int64_t numCentroids = 2048, centroidIntermediateTopK = 32, blockSize = 4;
  std::vector<int64_t> targetLayerIds;

  /// "text_config" is required (DecodingError); the sizes the drafter is built with are checked
  /// (ModelFactoryError::invalidConfiguration).
  static Gemma4AssistantConfiguration decode(const nlohmann::json& json);
};

class Gemma4AssistantMaskedEmbedder : public tensor::nn::Module {
public:
  explicit Gemma4AssistantMaskedEmbedder(const Gemma4AssistantConfiguration& config);
  const char* kind() const override { return "Gemma4AssistantMaskedEmbedder"; }
  /// Hidden [B, L, H] → logits [B, L, V]: the candidates of the topK best centroids scored
  /// against the output table (the embedding table when tied, lm_head's rows when not), every
  /// other entry the smallest candidate logit minus 1.
  tensor::Array operator()(const tensor::Array& x, const tensor::nn::Embedding& tiedEmbedding) const;
  std::shared_ptr<tensor::nn::Linear> centroids;
  tensor::Array tokenOrdering;
  int64_t hiddenSize, vocabSize, numCentroids, topK, vocabSizePerCentroid;
};

class Gemma4AssistantDraftInner : public tensor::nn::Module {
public:
  explicit Gemma4AssistantDraftInner(const Gemma4TextConfiguration& config);
  const char* kind() const override { return "Gemma4AssistantDraftInner"; }
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Gemma4DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm; // the stored weight as it is
};

class Gemma4AssistantDraftModel : public MTPDrafterModel {
public:
  explicit Gemma4AssistantDraftModel(Gemma4AssistantConfiguration configuration);
  const char* kind() const override { return "Gemma4AssistantDraftModel"; }

  void validateCompatibility(const LanguageModel& target) const override;
  tensor::Array draftBlock(LanguageModel& target, const tensor::Array& lastToken, const tensor::Array& lastHidden,
                           const MTPSharedKV& sharedKV, const std::optional<tensor::Array>& positionDeltas,
                           int64_t queryOffset, int64_t blockSize, LogitSampler& sampler) override;
  /// Input embeddings [B, L, 2·backbone] → (next hidden [B, L, backbone], logits [B, L, V]).
  std::pair<tensor::Array, tensor::Array> forwardHidden(const tensor::Array& inputsEmbeds, const MTPSharedKV& sharedKV,
                                                        int64_t queryOffset) const;
  /// Drops a tied head; the token ordering becomes int32 and is checked against the vocabulary.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// The table an untied drafter's ordered-embedding head scores against: lm_head's rows.
  std::shared_ptr<const tensor::nn::Embedding> outputTable() const;

  Gemma4AssistantConfiguration config;
  std::shared_ptr<Gemma4AssistantDraftInner> model;
  std::shared_ptr<tensor::nn::Linear> preProjection, postProjection, lmHead;
  std::shared_ptr<Gemma4AssistantMaskedEmbedder> maskedEmbedding;
};

namespace Gemma4AssistantRegistration {
/// Registers "gemma4_assistant" and "gemma4_unified_assistant" in the shared drafter registry;
/// their creator reads config.json as strict JSON. Calling it again changes nothing.
void registerDrafterTypes();
} // namespace Gemma4AssistantRegistration

} // namespace pellucor
