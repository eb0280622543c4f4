#pragma once
// The Falcon-H1 decoder ("falcon_h1"): every layer feeds one normalised input to a Mamba-2 mixer
// and a rotary grouped-query attention side by side, adds both, then runs a gated SiLU MLP. The
// checkpoint's muP multipliers are folded into the weights once, when a published checkpoint is
// prepared; converted checkpoints carry the "pellucor.falcon_h1.scaling" marker.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorCommon/Models/SSM.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct FalconH1Configuration {
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  float attentionInMultiplier = 1.0f;
  float attentionOutMultiplier = 1.0f;
  int64_t bosTokenId = 1;
  float embeddingMultiplier = 1.0f;
  int64_t eosTokenId = 2;
  int64_t headDim = 128; // absent: hidden_size / num_attention_heads, as the published model
  /// "hidden_act": the activation after the mixer's convolution and in the MLP (the gate is always
  /// silu), named as for decoderconfig::gatedActivation.
  std::string hiddenAct = "silu";
  int64_t hiddenSize = 4096;
  float initializerRange = 0.02f;
  std::optional<int64_t> intermediateSize;
  float keyMultiplier = 1.0f;
  float lmHeadMultiplier = 1.0f;
  int64_t mambaChunkSize = 256;
  bool mambaConvBias = true;
  int64_t mambaDConv = 4;
  int64_t mambaDHead = 8;    // absent or "auto": mamba_d_ssm / mamba_n_heads
  int64_t mambaDSSM = 1024;  // null: mamba_expand * hidden_size
  int64_t mambaDState = 256;
  int64_t mambaExpand = 2;
  int64_t mambaNGroups = 1;
  int64_t mambaNHeads = 128;
  bool mambaNormBeforeGate = true;
  bool mambaProjBias = false;
  bool mambaRMSNorm = false;
  bool mambaUseMLP = true;
  int64_t maxPositionEmbeddings = 8192;
  bool mlpBias = false;
  int64_t mlpExpansionFactor = 8;
  std::vector<float> mlpMultipliers{1.0f, 1.0f};
  std::string modelType = "falcon_h1";
  int64_t numAttentionHeads = 32;
  int64_t numHiddenLayers = 32;
  int64_t numKeyValueHeads = 8;
  int64_t numLogitsToKeep = 1;
  int64_t padTokenId = 0;
  bool projectorsBias = false;
  float rmsNormEps = 1e-5f;
  bool ropeTraditional = false;
  std::optional<float> ropeScaling;
  /// "rope_scaling" given as a map (as the scaling entries of "rope_parameters" are read): the
  /// rotary scaling it names, in place of the bare linear factor above.
  std::optional<RoPEScalingConfig> ropeScalingMap;
  float ropeTheta = 10000.0f; // absent: the published configuration's default
  float ssmInMultiplier = 1.0f;
  std::vector<float> ssmMultipliers{1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float ssmOutMultiplier = 1.0f;
  bool tieWordEmbeddings = false;
  /// The clip bounds of the scan's time step, as the published model reads them; (0, +∞) when
  /// absent.
  std::optional<std::vector<float>> timeStepLimit;
  std::string torchDtype = "bfloat16";
  int64_t vocabSize = 128000;

  /// DecodingError for a mistyped key (every key has a default).
  static FalconH1Configuration decode(const nlohmann::json& json);
  /// The keys in the order they are read (an insertion-ordered object).
  nlohmann::ordered_json encode() const;
  /// The published configuration's 14336 when "intermediate_size" is absent.
  int64_t feedForwardWidth() const { return intermediateSize ? *intermediateSize : 14336; }
  SSMTimeStepLimit limits() const {
    return timeStepLimit ? SSMTimeStepLimit::fromList(*timeStepLimit) : SSMTimeStepLimit{};
  }
  /// ModelFactoryError::invalidConfiguration for sizes the model cannot be built with.
  void validate() const;
};

/// The per-row scale of the mixer's input projection: z, x, B, C and dt segments, float32 [P].
tensor::Array computeMupVector(const FalconH1Configuration& configuration);

/// The mixer's gated RMS norm: within each of `groups` parts of the last axis (one per B/C group
/// of the mixer), before or after the silu gate.
class FalconH1RMSNormGated : public tensor::nn::Module {
public:
  FalconH1RMSNormGated(int64_t dimensions, float eps, bool normBeforeGate, int64_t groups);
  const char* kind() const override { return "RMSNormGated"; }
  tensor::Array operator()(const tensor::Array& y, const tensor::Array& gate) const;
  tensor::Array weight;
  float eps;
  bool normBeforeGate;
  int64_t groups;
};

class FalconH1DecoderLayer;

class FalconH1ModelInner : public tensor::nn::Module {
public:
  explicit FalconH1ModelInner(const FalconH1Configuration& configuration);
  const char* kind() const override { return "FalconH1ModelInner"; }
  /// Embeddings [b, l, D] through the layers and the final norm; `caches` one CacheList per
  /// layer or null.
  tensor::Array operator()(const tensor::Array& embeddings, const std::vector<KVCachePtr>* caches) const;
  tensor::Array mupVector;
  std::vector<std::shared_ptr<FalconH1DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::shared_ptr<tensor::nn::RMSNorm> finalLayerNorm;
};

class FalconH1Model : public LLMModel, public KVCacheDimensionProvider, public ModelConversionMetadataProvider {
public:
  explicit FalconH1Model(FalconH1Configuration configuration);
  const char* kind() const override { return "FalconH1Model"; }

  /// Logits of the last `logitsToKeep` positions (all for 0; "num_logits_to_keep" when absent).
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache,
                           std::optional<int64_t> logitsToKeep = 0) const;
  /// The generation step: the last "num_logits_to_keep" positions.
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Per layer a CacheList of a MambaCache and its own attention cache.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Per layer a CacheList of a MambaCache and a growing attention cache, whatever the settings.
  std::vector<KVCachePtr> makeCache() const;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  tensor::nn::ArrayMap sanitizeWithMetadata(tensor::nn::ArrayMap weights,
                                            const std::map<std::string, std::string>& metadata) const override;
  std::map<std::string, std::string> modelConversionMetadata() const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<FalconH1ModelInner> model;
  FalconH1Configuration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
