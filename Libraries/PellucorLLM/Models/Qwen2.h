#pragma once
// The Qwen2 decoder ("qwen2", "acereason"): pre-norm blocks of grouped-query attention with
// biased query, key and value projections, a head width of hidden_size / heads, a plain rotary
// embedding with an optional linear position scale, a gated SiLU MLP and a linear or tied head.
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

struct Qwen2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 1000000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;

  /// hidden_size / num_attention_heads.
  int64_t headDim() const { return hiddenSize / attentionHeads; }
  /// 1 / factor for a "linear" scaling with a factor, else 1.
  float ropeScale() const;

  /// Decodes "config.json": DecodingError for a missing or mistyped key, ModelFactoryError for
  /// sizes the model cannot be built with or a linear factor that is not a number.
  static Qwen2Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validate() const;
};

class Qwen2Attention : public tensor::nn::Module {
public:
  explicit Qwen2Attention(const Qwen2Configuration& args);
  const char* kind() const override { return "Qwen2Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<StandardRoPE> rope;
};

class Qwen2MLP : public tensor::nn::Module {
public:
  Qwen2MLP(int64_t dims, int64_t hidden);
  const char* kind() const override { return "Qwen2MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gate, down, up;
};

class Qwen2TransformerBlock : public tensor::nn::Module {
public:
  explicit Qwen2TransformerBlock(const Qwen2Configuration& args);
  const char* kind() const override { return "Qwen2TransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Qwen2Attention> attention;
  std::shared_ptr<Qwen2MLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Qwen2ModelInner : public tensor::nn::Module {
public:
  explicit Qwen2ModelInner(const Qwen2Configuration& args);
  const char* kind() const override { return "Qwen2ModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen2TransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class Qwen2Model : public LLMModel, public KVCacheDimensionProvider {
public:
  /// Checks the configuration before building anything.
  explicit Qwen2Model(Qwen2Configuration configuration);
  const char* kind() const override { return "Qwen2Model"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// For a tied head drops every "lm_head" entry; always drops stored rotary frequencies.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Qwen2ModelInner> model;
  Qwen2Configuration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
