#pragma once
// The MiMo decoder ("mimo"): the Llama block layout with biased query, key and value projections,
// an unbiased output projection and an untied head by default. Its checkpoints may carry
// multi-token-prediction layers; this decoder builds none and drops their weights.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

namespace pellucor {

struct MiMoConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 32768;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  int64_t numNextnPredictLayers = 2;

  int64_t headDim() const { return hiddenSize / attentionHeads; }

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys and for sizes the
  /// model cannot be built with.
  static MiMoConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The limits construction relies on; throws DecodingError naming the offending key.
  void checkLimits() const;
};

class MiMoAttention : public tensor::nn::Module {
public:
  explicit MiMoAttention(const MiMoConfiguration& args);
  const char* kind() const override { return "MiMoAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  RotaryLayerPtr rope;
};

class MiMoMLP : public tensor::nn::Module {
public:
  MiMoMLP(int64_t dimensions, int64_t hiddenDimensions);
  const char* kind() const override { return "MiMoMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gate, down, up;
};

class MiMoTransformerBlock : public tensor::nn::Module {
public:
  explicit MiMoTransformerBlock(const MiMoConfiguration& args);
  const char* kind() const override { return "MiMoTransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<MiMoAttention> attention;
  std::shared_ptr<MiMoMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class MiMoModelInner : public tensor::nn::Module {
public:
  explicit MiMoModelInner(const MiMoConfiguration& args);
  const char* kind() const override { return "MiMoModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<MiMoTransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  int64_t numNextnPredictLayers; // recorded; no module is built for them
};

class MiMoModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit MiMoModel(MiMoConfiguration configuration);
  const char* kind() const override { return "MiMoModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops "lm_head" entries of a tied head, rotary inverse frequencies and every
  /// multi-token-prediction weight ("model.mtp_layers.").
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<MiMoModelInner> model;
  MiMoConfiguration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
