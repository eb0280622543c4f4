#pragma once
// The Nemotron-H hybrid decoders ("nemotron_h", "nemotron_h_puzzle"): one pre-norm residual
// block per character of a layer pattern, each around one mixer: a Mamba-2 state-space mixer
// ("M"), attention without positions ("*"), a squared-ReLU MLP ("-") or sigmoid-routed
// squared-ReLU experts with an optional latent width and shared MLP ("E"). Only "M" and "*"
// layers keep a cache.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/SSM.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct NemotronHBlockConfig {
  std::string blockType;
  std::optional<int64_t> moeIntermediateSize, nRoutedExperts, numExpertsPerTok;
};

struct NemotronHConfiguration {
  std::string modelType = "nemotron_h";
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  /// Kept as written; the attention projections never have biases, as in the published model.
  bool attentionBias = false;
  int64_t mambaNumHeads = 0;
  int64_t mambaHeadDim = 0;
  bool mambaProjBias = false;
  int64_t ssmStateSize = 0;
  int64_t convKernel = 0;
  int64_t nGroups = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t moeSharedExpertIntermediateSize = 0;
  int64_t nRoutedExperts = 0;
  std::optional<int64_t> nSharedExperts;
  /// Every expert layer has one shared MLP whatever the count says, as in the published model, as
  /// wide as moe_shared_expert_intermediate_size or, when that is 0, as intermediate_size.
  int64_t sharedExpertWidth() const { return moeSharedExpertIntermediateSize > 0 ? moeSharedExpertIntermediateSize : intermediateSize; }
  int64_t numExpertsPerTok = 0;
  std::optional<int64_t> moeLatentSize;
  std::string hybridOverridePattern;
  std::optional<std::vector<NemotronHBlockConfig>> blockConfigs;
  float layerNormEpsilon = 1e-5f;
  bool mlpBias = false;
  bool useBias = false;
  bool useConvBias = true;
  /// "mlp_hidden_act": the activation of the MLPs and experts; "mamba_hidden_act": the one after the
  /// mixer's convolution (the gate of its norm is always silu). Named as for
  /// decoderconfig::gatedActivation; an unknown name is a decoding error at its key. Each is
  /// written back only when it is not its default.
  std::string mlpHiddenAct = "relu2";
  std::string mambaHiddenAct = "silu";
  bool tieWordEmbeddings = false;
  float ropeTheta = 10000.0f;
  std::optional<int64_t> headDim;
  int64_t nGroup = 1;
  int64_t topkGroup = 1;
  bool normTopkProb = true;
  float routedScalingFactor = 1.0f;
  float timeStepLimitMin = 0.0f;
  float timeStepLimitMax = std::numeric_limits<float>::infinity();

  /// DecodingError for missing or mistyped keys, a missing layer plan or an unknown block type.
  static NemotronHConfiguration decode(const nlohmann::json& json);
  /// Every field in declaration order (an insertion-ordered object).
  nlohmann::ordered_json encode() const;
  /// The configuration as layer `index` sees it: its block_configs entry's expert sizes.
  NemotronHConfiguration layerConfiguration(int64_t index) const;
  /// ModelFactoryError::invalidConfiguration for sizes or a pattern the model cannot be built with.
  void validate() const;
  int64_t attentionHeadDim() const { return headDim ? *headDim : hiddenSize / numAttentionHeads; }
};

class NemotronHBlock;

class NemotronHBackbone : public tensor::nn::Module {
public:
  explicit NemotronHBackbone(const NemotronHConfiguration& configuration);
  const char* kind() const override { return "NemotronHBackbone"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embeddings;
  std::vector<std::shared_ptr<NemotronHBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> normF;
  std::optional<int64_t> firstAttentionCacheIndex, firstMambaCacheIndex;
  int64_t cacheCount = 0;
};

class NemotronHModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit NemotronHModel(NemotronHConfiguration configuration);
  const char* kind() const override { return "NemotronHModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// A MambaCache per "M" layer, an attention cache per "*" layer, in layer order.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Tied head and "mtp." tensors dropped, convolutions transposed, per-expert tensors stacked.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<std::string> excludedCheckpointNamespaces() const override { return {"mtp"}; }
  /// Whether a weight takes the dtype a checkpoint is converted to: the state-space decay
  /// ("A_log") and the router's score correction ("e_score_correction_bias") keep their stored
  /// precision.
  bool castPredicate(const std::string& weightName) const {
    return weightName.find("e_score_correction_bias") == std::string::npos && weightName.find("A_log") == std::string::npos;
  }
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<NemotronHBackbone> backbone;
  NemotronHConfiguration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
