#pragma once
// The Starcoder2 decoder ("starcoder2"): pre-norm blocks with biased layer norms, biased
// grouped-query attention with the plain rotary embedding, a two-layer exact-GELU MLP, full
// causal attention everywhere and a tied head by default.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace pellucor {

struct Starcoder2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 16384;
  float normEpsilon = 1e-5f;
  std::string normType = "layer_norm"; // kept and written back; every norm is a layer norm
  int64_t vocabularySize = 49152;
  float ropeTheta = 100000.0f;
  bool tieWordEmbeddings = true;

  /// hiddenSize / attentionHeads.
  int64_t headWidth() const { return hiddenSize / attentionHeads; }

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys and for sizes the
  /// model cannot be built with.
  static Starcoder2Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void check() const;
};

class Starcoder2Attention : public tensor::nn::Module {
public:
  explicit Starcoder2Attention(const Starcoder2Configuration& args);
  const char* kind() const override { return "Starcoder2Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  RotaryLayerPtr rope;
};

class Starcoder2MLP : public tensor::nn::Module {
public:
  Starcoder2MLP(int64_t dimensions, int64_t hiddenDimensions);
  const char* kind() const override { return "Starcoder2MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> cFc, cProj;
};

class Starcoder2TransformerBlock : public tensor::nn::Module {
public:
  explicit Starcoder2TransformerBlock(const Starcoder2Configuration& args);
  const char* kind() const override { return "Starcoder2TransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Starcoder2Attention> attention;
  std::shared_ptr<Starcoder2MLP> mlp;
  std::shared_ptr<tensor::nn::LayerNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Starcoder2ModelInner : public tensor::nn::Module {
public:
  explicit Starcoder2ModelInner(const Starcoder2Configuration& args);
  const char* kind() const override { return "Starcoder2ModelInner"; }
  /// Final-normed hidden states [B, T, hidden]; `cache`, when given, holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Starcoder2TransformerBlock>> layers;
  std::shared_ptr<tensor::nn::LayerNorm> norm;
};

class Starcoder2Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Starcoder2Model(Starcoder2Configuration configuration);
  const char* kind() const override { return "Starcoder2Model"; }

  /// ids [B, T] → logits [B, T, vocabularySize].
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// For a tied head, drops every "lm_head" entry.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  bool tieWordEmbeddings;
  std::shared_ptr<Starcoder2ModelInner> model;
  Starcoder2Configuration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
