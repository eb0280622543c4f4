#pragma once
// The Nanbeige decoder ("nanbeige"): a pre-norm grouped-query decoder whose whole layer stack may
// run several passes over the same hidden states ("loops"), with the same weights in every pass
// and a cache per pass and layer; the final norm closes every pass or only the last one.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

namespace pellucor {

struct NanbeigeConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> headDim;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool attentionBias = false;
  bool mlpBias = false;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  int64_t numLoops = 1;
  std::optional<std::vector<float>> loopLossWeights;
  bool skipLoopFinalNorm = false;
  bool enableDoubleLoopSplit = false;
  bool loopShareKV = false;
  bool enableDepthAttention = false;

  /// Width of one head: "head_dim", else hiddenSize / attentionHeads.
  int64_t headWidth() const { return headDim ? *headDim : hiddenSize / attentionHeads; }
  /// Passes over the layer stack: one more than the loss weights when they are given, else
  /// "num_loops".
  int64_t passCount() const;

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys and for sizes the
  /// model cannot be built with.
  static NanbeigeConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// Refuses a rotary map the factory cannot build, then the loop options this decoder lacks
  /// (ModelFactoryError).
  void validateModelConfiguration() const;
  /// The size checks of `decode`.
  void check() const;
};

class NanbeigeAttention : public tensor::nn::Module {
public:
  explicit NanbeigeAttention(const NanbeigeConfiguration& args);
  const char* kind() const override { return "NanbeigeAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  RotaryLayerPtr rope;
};

class NanbeigeTransformerBlock : public tensor::nn::Module {
public:
  explicit NanbeigeTransformerBlock(const NanbeigeConfiguration& args);
  const char* kind() const override { return "NanbeigeTransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<NanbeigeAttention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class NanbeigeModelInner : public tensor::nn::Module {
public:
  explicit NanbeigeModelInner(const NanbeigeConfiguration& args);
  const char* kind() const override { return "NanbeigeModelInner"; }
  /// Hidden states [B, L, hidden] after every pass; `cache`, when given, holds cacheSlotCount()
  /// caches: pass 0's layers in order, then pass 1's, and so on.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  size_t cacheSlotCount() const { return size_t(numLoops) * layers.size(); }
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<NanbeigeTransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  int64_t numLoops;
  bool skipLoopFinalNorm;
};

class NanbeigeModel : public LLMModel {
public:
  explicit NanbeigeModel(NanbeigeConfiguration configuration);
  const char* kind() const override { return "NanbeigeModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize].
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops stored rotary frequencies; the head as sanitizeOutputHead decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// One attention cache per pass and layer, pass-major.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::xmlFunction; }
  std::optional<ReasoningConfig> reasoningConfig() const override;

  int64_t vocabularySize;
  std::shared_ptr<NanbeigeModelInner> model;
  NanbeigeConfiguration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
