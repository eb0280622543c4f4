#pragma once
// The Qwen3 decoder ("qwen3"): pre-norm blocks of grouped-query attention whose queries and keys
// are RMS-normalised per head before the rotary embedding, an explicit head width, a gated SiLU
// MLP, a final RMS norm and a linear or tied output head. Child names are the checkpoint keys.
// The body (Qwen3ModelInner) is also hosted by other models under the key "model".
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/DenseAttention.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

namespace pellucor {

struct Qwen3Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000.0f; // the published configuration's default
  int64_t headDim = 0;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  int64_t maxPositionEmbeddings = 32768;
  /// "attention_bias": the four attention projections carry biases, as the published model reads
  /// it (false in the released checkpoints).
  bool attentionBias = false;
  /// Layers that attend within "sliding_window" ("use_sliding_window", "layer_types").
  std::optional<decoderconfig::SlidingLayers> sliding;

  /// Decodes "config.json": DecodingError for a missing or mistyped key, ModelFactoryError for
  /// sizes the model cannot be built with or a refused "rope_scaling".
  static Qwen3Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The "rope_scaling" check ("Qwen3Configuration.rope_scaling: <reason>").
  void validateModelConfiguration() const;
  /// Sizes the model is built from; ModelFactoryError naming the field.
  void validateSizes() const;
};

/// Grouped-query attention of the family (q/k/v/o projections, rotary layer in `rope`).
using Qwen3Attention = DenseAttention;
/// The gated SiLU MLP ("gate_proj", "up_proj", "down_proj").
using Qwen3MLP = LlamaMLP;

class Qwen3TransformerBlock : public tensor::nn::Module {
public:
  explicit Qwen3TransformerBlock(const Qwen3Configuration& args);
  const char* kind() const override { return "Qwen3TransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Qwen3Attention> attention;
  std::shared_ptr<Qwen3MLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Qwen3ModelInner : public tensor::nn::Module {
public:
  /// Checks the configuration's sizes and rotary map before building anything.
  explicit Qwen3ModelInner(const Qwen3Configuration& args);
  const char* kind() const override { return "Qwen3ModelInner"; }
  /// ids [B, L] → final-normed hidden states [B, L, hiddenSize]; `cache` holds one cache per
  /// block (null or empty: none).
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen3TransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::optional<decoderconfig::SlidingLayers> sliding;
};

class Qwen3Model : public LLMModel, public KVCacheDimensionProvider, public HiddenStateLanguageModel {
public:
  explicit Qwen3Model(Qwen3Configuration configuration);
  const char* kind() const override { return "Qwen3Model"; }

  /// ids [B, L] → logits [B, L, vocabularySize].
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  /// The body alone: final-normed hidden states [B, L, hiddenSize].
  tensor::Array hiddenStates(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  /// The same over a cache list (empty: no caches), for users of the hidden-state interface.
  tensor::Array hiddenStates(const tensor::Array& ids, std::vector<KVCachePtr>& caches) override {
    return hiddenStates(ids, &caches);
  }
  /// The output head: `lm_head`, or the embedding used as a linear map.
  tensor::Array projectLogits(const tensor::Array& hidden) const override;

  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// The body, then (for a tied head) only the trailing positions a quantized vocabulary
  /// product needs; the last position holds the next-token logits.
  LMOutput nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                           const std::optional<LMOutputState>& state) override;
  /// The head as sanitizeOutputHead decides it; nothing else is dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  /// A windowed cache for each windowed layer.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Qwen3ModelInner> model;
  Qwen3Configuration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings

protected:
  bool readsLastTokenAsStep() const override { return true; }
};

} // namespace pellucor
