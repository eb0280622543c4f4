#pragma once
// The NanoChat decoder ("nanochat"): a small pre-norm decoder whose norms carry no weights, whose
// rotary embedding turns the other way (negated periods) and is followed by per-head query and
// key norms, with a squared-ReLU MLP, an untied head and tanh soft-capped logits. Weights live
// under "transformer.wte", "transformer.h.<i>.attn.c_q", "...mlp.c_fc" and "lm_head"; a checkpoint
// saved by transformers ("model.embed_tokens", "model.layers.<i>.self_attn.q_proj", "...mlp.fc1")
// is renamed to those.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace pellucor {

struct NanoChatConfiguration {
  std::string modelType = "nanochat";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t vocabularySize = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t intermediateSize = 0;
  float ropeTheta = 10000.0f;
  /// "rope_scaling" (or the scaling entries of "rope_parameters"): the scaled rotation of the
  /// rotary factory, turned the other way like the plain one.
  std::optional<RoPEScalingConfig> ropeScaling;
  float rmsNormEps = 1e-5f;
  float logitsSoftcap = 15.0f; // 0: no cap
  /// transformers' "attention_bias": the four attention projections carry biases.
  bool attentionBias = false;
  /// transformers' "tie_word_embeddings": a checkpoint without "lm_head" uses the embedding.
  bool tieWordEmbeddings = false;

  /// hiddenSize / attentionHeads; must be even.
  int64_t headWidth() const { return hiddenSize / attentionHeads; }
  /// max_position_embeddings as the scaled rotary layers read it.
  int rotaryPositionLimit() const;

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys and for sizes the
  /// model cannot be built with (an odd head width among them).
  static NanoChatConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void check() const;
};

/// Rotary embedding over a period table: pair i (element j with j + d/2) at position p turns by
/// p / freqs[i], with freqs[i] = −θ^(i / (d/2)). The table is computed, never loaded. With a
/// scaling table the rotary factory's scaled layer turns each pair, the other way as well.
class NanoChatRoPE : public tensor::nn::Module, public RotaryLayer {
public:
  NanoChatRoPE(int dimensions, float base, const std::optional<RoPEScalingConfig>& scaling = std::nullopt,
               int maxPositions = 2048);
  const char* kind() const override { return "NanoChatRoPE"; }
  tensor::Array operator()(const tensor::Array& x, int offset) const override;
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const override;
  int dimensions;
  tensor::Array freqs; // d/2 float32 periods
  /// The scaled rotation, when the configuration asks for one, and the signs (+1 for the first
  /// half of each head, −1 for the second) that turn its rotation around: negating the second
  /// element of every pair before and after a rotation by θ rotates by −θ.
  RotaryLayerPtr scaled;
  std::optional<tensor::Array> secondHalfNegated;
};

class NanoChatAttention : public tensor::nn::Module {
public:
  explicit NanoChatAttention(const NanoChatConfiguration& config);
  const char* kind() const override { return "NanoChatAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t numHeads, numKVHeads, headDim;
  float scale, eps;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<NanoChatRoPE> rope;
};

class NanoChatMLP : public tensor::nn::Module {
public:
  explicit NanoChatMLP(const NanoChatConfiguration& config);
  const char* kind() const override { return "NanoChatMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> fc, proj;
};

class NanoChatBlock : public tensor::nn::Module {
public:
  explicit NanoChatBlock(const NanoChatConfiguration& config);
  const char* kind() const override { return "NanoChatBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  float eps;
  std::shared_ptr<NanoChatAttention> attention;
  std::shared_ptr<NanoChatMLP> mlp;
};

class NanoChatModelInner : public tensor::nn::Module {
public:
  explicit NanoChatModelInner(const NanoChatConfiguration& config);
  const char* kind() const override { return "NanoChatModelInner"; }
  /// Final-normed hidden states [B, T, hidden]; `cache`, when given, holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  float eps;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<NanoChatBlock>> layers;
};

class NanoChatModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit NanoChatModel(NanoChatConfiguration configuration);
  const char* kind() const override { return "NanoChatModel"; }

  /// ids [B, T] → soft-capped logits [B, T, vocabularySize].
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops stored rotary period tables ("...attn.rope.freqs"): the model computes its own, so
  /// checkpoints load with or without them.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::string modelType;
  NanoChatConfiguration config;
  std::shared_ptr<NanoChatModelInner> transformer;
  std::shared_ptr<tensor::nn::Linear> lmHead;
};

} // namespace pellucor
