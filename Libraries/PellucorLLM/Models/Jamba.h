#pragma once
// The Jamba decoder ("jamba"): attention layers without positions interleaved with
// first-generation Mamba layers (full [channels × state] decay, low-rank time step, RMS-normed
// time step and projections, a position-by-position recurrence), each followed by a gated MLP or
// softmax-routed experts.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

class MambaCache;

struct JambaConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t attnLayerOffset = 0;
  int64_t attnLayerPeriod = 0;
  int64_t expertLayerOffset = 0;
  int64_t expertLayerPeriod = 0;
  int64_t mambaDConv = 0;
  int64_t mambaDState = 0;
  int64_t mambaExpand = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerTok = 0;
  float rmsNormEps = 1e-6f;
  int64_t maxPositionEmbeddings = 0;
  int64_t vocabSize = 0;
  std::optional<int64_t> mambaDtRank;
  bool mambaProjBias = false;
  bool mambaConvBias = true;
  std::optional<std::vector<std::string>> layersBlockType;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the activation after the mixer's convolution and in the MLPs and experts (the
  /// scan's gate is always silu), named as for decoderconfig::gatedActivation. Written back only
  /// when not "silu".
  std::string hiddenAct = "silu";

  /// DecodingError for a missing or mistyped key; ModelFactoryError::invalidConfiguration for
  /// sizes the model cannot be built with.
  static JambaConfiguration decode(const nlohmann::json& json);
  /// The keys in the order they are read (an insertion-ordered object).
  nlohmann::ordered_json encode() const;
  /// Whether layer i carries the expert block: the expert period and offset pick the layers.
  bool isSparseLayer(int64_t i) const;
};

class JambaDecoderLayer;

class JambaModelInner : public tensor::nn::Module {
public:
  explicit JambaModelInner(const JambaConfiguration& configuration);
  const char* kind() const override { return "JambaModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<JambaDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> finalLayerNorm;
  std::optional<int64_t> attnIdx, ssmIdx;
};

class JambaModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit JambaModel(JambaConfiguration configuration);
  const char* kind() const override { return "JambaModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Convolutions transposed, tied head dropped, per-expert tensors stacked into switch_mlp.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// The attention layers only.
  std::vector<tensor::nn::ModulePtr> loraLayers() override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<JambaModelInner> model;
  JambaConfiguration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
