#pragma once
// The Starcoder2 decoder ("starcoder2"): pre-norm blocks with biased layer norms, biased
// grouped-query attention with the plain rotary embedding, a two-layer GELU MLP, causal attention
// within the configuration's sliding window (over everything without one) and a tied head by
// default.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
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
  float ropeTheta = 10000.0f; // the published configuration's default
  bool tieWordEmbeddings = true;
  /// Every layer attends to this many most recent positions; absent: to all of them.
  std::optional<int64_t> slidingWindow;
  /// The MLP's activation: "gelu" is the exact GELU; "gelu_pytorch_tanh" (the published
  /// checkpoints' value and the default), "gelu_new" and "gelu_fast" its tanh approximation.
  std::string hiddenAct = "gelu_pytorch_tanh";
  /// "use_bias": the attention and MLP projections carry biases (the layer norms always do).
  bool useBias = true;
  /// "rope_scaling" (or the scaling entries of "rope_parameters"), as the rotary factory builds it.
  std::optional<RoPEScalingConfig> ropeScaling;
  RotaryLayerPtr makeRope() const;

  /// hiddenSize / attentionHeads.
  int64_t headWidth() const { return hiddenSize / attentionHeads; }

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys and for sizes the
  /// model cannot be built with.
  static Starcoder2Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void check() const;
  /// Whether the MLP uses the tanh approximation; an activation the model does not have is a
  /// DecodingError naming "hidden_act".
  bool tanhGelu() const;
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
  Starcoder2MLP(int64_t dimensions, int64_t hiddenDimensions, bool tanhApproximation = false, bool bias = true);
  const char* kind() const override { return "Starcoder2MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> cFc, cProj;
  bool tanhApproximation;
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
  std::optional<int64_t> slidingWindow;
};

class Starcoder2Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Starcoder2Model(Starcoder2Configuration configuration);
  const char* kind() const override { return "Starcoder2Model"; }

  /// ids [B, T] → logits [B, T, vocabularySize].
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// The head as sanitizeOutputHead decides it; nothing else is dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  /// One cache per layer, bounded by the sliding window when the configuration has one.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  bool tieWordEmbeddings;
  std::shared_ptr<Starcoder2ModelInner> model;
  Starcoder2Configuration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
