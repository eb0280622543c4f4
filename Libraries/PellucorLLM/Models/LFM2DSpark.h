#pragma once
// The LFM2 block drafter ("Lfm2DSparkDraftModel", model_type "qwen3"): a small attention-only
// transformer that drafts a whole block for an LFM2 or LFM2-MoE target in one pass. Its caches
// hold keys and values projected from the target's layer outputs; the block (last token, then
// mask tokens) attends to them and to itself, its logits come through the target's embedding
// table and a low-rank Markov head corrects each position by the token drafted before it.
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace pellucor {

class LFM2HybridModel;

struct LFM2DSparkConfiguration {
  struct DFlashConfiguration {
    int64_t maskTokenID = 0;
    std::vector<int64_t> targetLayerIDs;
    int64_t targetLayerCount = 0;
  };
  std::vector<std::string> architectures;
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t headDimension = 0;
  int64_t intermediateSize = 0;
  std::string hiddenActivation;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  float ropeTheta = 0;
  int64_t maxPositionEmbeddings = 0;
  std::vector<std::string> layerTypes;
  int64_t blockSize = 0;
  DFlashConfiguration dflash;
  int64_t markovRank = 0;
  bool ropeIsNeoxStyle = false;
  bool enableConfidenceHead = false;
  std::string markovHeadType;

  /// Every key is required; a missing or mistyped one is a DecodingError.
  static LFM2DSparkConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateModelConfiguration() const;
};

class LFM2DSparkAttention final : public tensor::nn::Module {
public:
  explicit LFM2DSparkAttention(const LFM2DSparkConfiguration& c);
  const char* kind() const override { return "LFM2DSparkAttention"; }
  /// Bidirectional attention over everything cached, the new entries included.
  tensor::Array operator()(const tensor::Array& x, KVCache& cache) const;
  /// Appends keys and values of projected target features; no queries.
  void appendContext(const tensor::Array& c, KVCache& cache) const;
  int64_t heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  RotaryLayerPtr rope;
};

class LFM2DSparkMLP final : public tensor::nn::Module {
public:
  LFM2DSparkMLP(int64_t hidden, int64_t intermediate);
  const char* kind() const override { return "LFM2DSparkMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
};

class LFM2DSparkDecoderLayer final : public tensor::nn::Module {
public:
  explicit LFM2DSparkDecoderLayer(const LFM2DSparkConfiguration& c);
  const char* kind() const override { return "LFM2DSparkDecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, KVCache& cache) const;
  std::shared_ptr<LFM2DSparkAttention> selfAttn;
  std::shared_ptr<LFM2DSparkMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class LFM2DSparkMarkovHead final : public tensor::nn::Module {
public:
  LFM2DSparkMarkovHead(int64_t vocabulary, int64_t rank);
  const char* kind() const override { return "LFM2DSparkMarkovHead"; }
  std::shared_ptr<tensor::nn::Embedding> markovW1;
  std::shared_ptr<tensor::nn::Linear> markovW2;
};

class LFM2DSparkConfidenceHead final : public tensor::nn::Module {
public:
  LFM2DSparkConfidenceHead(int64_t hidden, int64_t rank);
  const char* kind() const override { return "LFM2DSparkConfidenceHead"; }
  std::shared_ptr<tensor::nn::Linear> proj;
};

class LFM2DSparkDraftModel final : public StatefulMTPDrafterModel {
public:
  explicit LFM2DSparkDraftModel(LFM2DSparkConfiguration configuration);
  const char* kind() const override { return "LFM2DSparkDraftModel"; }

  std::optional<int64_t> maximumBlockSize() const override { return configuration.blockSize + 1; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }
  bool isCompatible(const LanguageModel& target) const override;
  void validateCompatibility(const LanguageModel& target) const override;
  std::optional<std::vector<int64_t>> targetLayerIds() const override { return configuration.dflash.targetLayerIDs; }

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

  /// Weights pass through unchanged (the default checkpoint preparation then keeps every name).
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override { return weights; }

  LFM2DSparkConfiguration configuration;
  std::vector<std::shared_ptr<LFM2DSparkDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm, hiddenNorm;
  std::shared_ptr<tensor::nn::Linear> fc;
  std::shared_ptr<LFM2DSparkMarkovHead> markovHead;
  std::shared_ptr<LFM2DSparkConfidenceHead> confidenceHead;

private:
  /// The target checked for compatibility, as the family base.
  const LFM2HybridModel& checkedTarget(const LanguageModel& target) const;
  void appendContext(const tensor::Array& features, MTPDrafterState& state) const;
};

} // namespace pellucor
