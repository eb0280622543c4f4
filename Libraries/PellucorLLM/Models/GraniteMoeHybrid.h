#pragma once
// The Granite hybrid decoder ("granitemoehybrid"): layers that are each a Mamba-2 state-space
// mixer or rotary (or position-free) attention, both followed by softmax-gated top-k experts
// plus a shared MLP, or by a gated MLP when the model has no experts. Scalar multipliers scale
// the embeddings, both residual branches and the attention logits; the logits are divided by
// "logits_scaling".
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorCommon/Models/SSM.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct GraniteMoeHybridConfiguration {
  std::string modelType = "granitemoehybrid";
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  bool attentionBias = false;
  float embeddingMultiplier = 1.0f;
  float attentionMultiplier = 1.0f;
  float logitsScaling = 1.0f;
  float residualMultiplier = 1.0f;
  std::vector<std::string> layerTypes;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  /// "rope_scaling" (or the scaling entries of "rope_parameters"): the rotary scaling of the
  /// attention layers, absent for plain rotations.
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<int64_t> numLocalExperts, numExpertsPerToken, sharedIntermediateSize;
  std::optional<int64_t> mambaHeads, mambaHeadDim;
  std::optional<bool> mambaProjBias;
  std::optional<int64_t> mambaStateDim, mambaConvKernel, mambaGroups;
  std::optional<bool> mambaConvBias;
  bool mlpBias = false;
  std::optional<std::string> positionEmbeddingType;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the activation after the mixer's convolution and in the shared MLP and experts
  /// (the gate of the mixer's norm is always silu), named as for decoderconfig::gatedActivation.
  /// Written back only when not "silu".
  std::string hiddenAct = "silu";
  std::optional<std::vector<float>> timeStepLimit;

  /// DecodingError for a missing or mistyped key.
  static GraniteMoeHybridConfiguration decode(const nlohmann::json& json);
  /// The keys in the order they are read (an insertion-ordered object).
  nlohmann::ordered_json encode() const;
  bool usesExperts() const { return numLocalExperts && *numLocalExperts > 0; }
  /// The width of the gated MLP of layers without experts: the published layer runs its shared
  /// MLP alone there, so shared_intermediate_size, else intermediate_size.
  int64_t denseWidth() const { return sharedIntermediateSize.value_or(intermediateSize); }
  /// First and last entry of "time_step_limit", else (0, +∞).
  SSMTimeStepLimit limits() const;
  /// Rotary positions only for "rope": an absent type, "nope" or any other value has none.
  bool usesRope() const { return positionEmbeddingType == "rope"; }
  /// ModelFactoryError::invalidConfiguration naming the fault, before anything is allocated.
  void validate() const;
};

class GraniteMoeHybridLayer;

class GraniteMoeHybridModelInner : public tensor::nn::Module {
public:
  explicit GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& configuration);
  const char* kind() const override { return "GraniteMoeHybridModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GraniteMoeHybridLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  float embeddingMultiplier;
  std::optional<int64_t> firstAttentionIndex, firstMambaIndex;
};

class GraniteMoeHybridModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit GraniteMoeHybridModel(GraniteMoeHybridConfiguration configuration);
  const char* kind() const override { return "GraniteMoeHybridModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// A MambaCache per "mamba" layer, an attention cache per "attention" layer.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Tied head dropped, convolutions transposed, fused feed-forward tensors split.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  float logitsScaling;
  std::shared_ptr<GraniteMoeHybridModelInner> model;
  GraniteMoeHybridConfiguration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
