#pragma once
// The Hunyuan dense decoder ("hunyuan_v1_dense"): the Llama block layout with a configurable head
// width, the NTK-alpha rotary layer, per-head RMS norms on the rotated queries and keys, one bias
// switch for the attention projections and an untied output head by default.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct HunyuanConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t headDim = 0; // "head_dim", else "attention_head_dim", else hiddenSize / attentionHeads
  float ropeTheta = 10000.0f;
  bool attentionBias = false;
  bool useQkNorm = true; // kept as read: the published model normalises queries and keys either way
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  int64_t maxPositionEmbeddings = 32768;

  /// The NTK alpha: rope_scaling["alpha"] when it reads as a number, else 1.
  float ropeAlpha() const;
  /// The rotary layer of every attention block.
  RotaryLayerPtr rotaryLayer() const;

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys and for sizes the
  /// model cannot be built with.
  static HunyuanConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The limits construction relies on; throws DecodingError naming the offending key.
  void checkLimits() const;
};

class HunyuanAttention : public tensor::nn::Module {
public:
  explicit HunyuanAttention(const HunyuanConfiguration& args);
  const char* kind() const override { return "HunyuanAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<tensor::nn::RMSNorm> queryNorm, keyNorm;
  RotaryLayerPtr rope;
};

class HunyuanTransformerBlock : public tensor::nn::Module {
public:
  explicit HunyuanTransformerBlock(const HunyuanConfiguration& args);
  const char* kind() const override { return "HunyuanTransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<HunyuanAttention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class HunyuanModelInner : public tensor::nn::Module {
public:
  explicit HunyuanModelInner(const HunyuanConfiguration& args);
  const char* kind() const override { return "HunyuanModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<HunyuanTransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class HunyuanModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit HunyuanModel(HunyuanConfiguration configuration);
  const char* kind() const override { return "HunyuanModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// The head as sanitizeOutputHead decides it; nothing else is dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<HunyuanModelInner> model;
  HunyuanConfiguration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
