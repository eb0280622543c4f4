#pragma once
// The Phi decoder ("phi", Phi-2): one biased layer norm feeds attention and a GELU MLP side by
// side and both are added to the residual; every projection has a bias, rotary embedding
// covers a leading fraction of each head, attention runs on 32-bit float queries and the head
// is always its own biased projection.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <vector>

namespace pellucor {

struct PhiConfiguration {
  int64_t maxPositionalEmbeddings = 2048; // the position limit of a scaled rotation
  int64_t vocabularySize = 51200;
  int64_t hiddenSize = 2560;
  int64_t attentionHeads = 32;
  int64_t hiddenLayers = 32;
  int64_t kvHeads = 32;
  float partialRotaryFactor = 0.4f;
  int64_t intermediateSize = 10240;
  float layerNormEps = 0.00001f;
  /// "qk_layernorm": queries and keys pass a layer norm over each head before the rotation.
  bool qkLayernorm = false;
  float ropeTheta = 10000.0f;
  /// "tie_word_embeddings": the head's weight is the embedding table; its bias stays its own.
  bool tieWordEmbeddings = false;
  /// "hidden_act": the MLP's activation, named as for decoderconfig::gatedActivation.
  std::string hiddenAct = "gelu_new";
  /// "rope_scaling" (or the scaling entries of "rope_parameters"), as the rotary factory builds it.
  std::optional<RoPEScalingConfig> ropeScaling;

  int64_t headDim() const { return hiddenSize / attentionHeads; }
  /// partial_rotary_factor × head width, truncated.
  int64_t rotaryDims() const { return int64_t(partialRotaryFactor * float(headDim())); }
  RotaryLayerPtr makeRope() const;

  /// Decodes "config.json": DecodingError for a missing or mistyped key, ModelFactoryError for
  /// sizes the model cannot be built with ("hidden_size must be divisible by num_heads", ...).
  static PhiConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validate() const;
};

class PhiAttention : public tensor::nn::Module {
public:
  explicit PhiAttention(const PhiConfiguration& args);
  const char* kind() const override { return "PhiAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads, headDim;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, dense;
  std::shared_ptr<tensor::nn::LayerNorm> qLayerNorm, kLayerNorm; // absent without "qk_layernorm"
  RotaryLayerPtr rope;
};

class PhiMLP : public tensor::nn::Module {
public:
  PhiMLP(int64_t dims, int64_t hidden, const std::string& activation = "gelu_new");
  const char* kind() const override { return "PhiMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
  std::function<tensor::Array(const tensor::Array&)> activation;
};

class PhiDecoderLayer : public tensor::nn::Module {
public:
  explicit PhiDecoderLayer(const PhiConfiguration& args);
  const char* kind() const override { return "PhiDecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<PhiAttention> selfAttention;
  std::shared_ptr<tensor::nn::LayerNorm> inputLayerNorm;
  std::shared_ptr<PhiMLP> mlp;
};

class PhiModelInner : public tensor::nn::Module {
public:
  explicit PhiModelInner(const PhiConfiguration& args);
  const char* kind() const override { return "PhiModelInner"; }
  /// ids [B, L] → final-normed hidden states; the caller works out the mask.
  tensor::Array operator()(const tensor::Array& ids, const MaskMode& mask, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<PhiDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::LayerNorm> finalLayerNorm;
};

class PhiModel : public LLMModel, public KVCacheDimensionProvider {
public:
  /// Checks the configuration before building anything.
  explicit PhiModel(PhiConfiguration configuration);
  const char* kind() const override { return "PhiModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  /// A tied checkpoint has no "lm_head.weight": the embedding table (and its quantization
  /// companions) fills it; "lm_head.bias" is the checkpoint's own.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<PhiModelInner> model;
  PhiConfiguration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead;
};

} // namespace pellucor
