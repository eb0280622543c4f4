#pragma once
// The Cohere decoder ("cohere"): parallel blocks (attention and MLP read one layer-normed input
// and join the residual together), layer norms with bias, interleaved rotary positions, the
// embedding as the output head and logits multiplied by a fixed scale.
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/DenseAttention.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/nn/Embedding.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct CohereConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float layerNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 500000.0f; // the published configuration's default
  bool ropeTraditional = true; // never read: Cohere rotates interleaved pairs
  std::optional<RoPEScalingConfig> ropeScaling; // turns the positions as the published model reads it
  int64_t maxPositionEmbeddings = 8192;
  float logitScale = 1.0f;
  bool useQkNorm = false; // "use_qk_norm": per-head layer norms of queries and keys
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";

  int64_t headWidth() const { return hiddenSize / attentionHeads; }

  /// Throws DecodingError for missing or mistyped keys and ModelFactoryError for sizes the
  /// model cannot be built with.
  static CohereConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

using CohereAttention = DenseAttention;
using CohereMLP = LlamaMLP;

class CohereTransformerBlock : public tensor::nn::Module {
public:
  explicit CohereTransformerBlock(const CohereConfiguration& args);
  const char* kind() const override { return "CohereTransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<CohereAttention> attention;
  std::shared_ptr<CohereMLP> mlp;
  std::shared_ptr<tensor::nn::LayerNorm> inputLayerNorm;
};

class CohereModelInner : public tensor::nn::Module {
public:
  explicit CohereModelInner(const CohereConfiguration& args);
  const char* kind() const override { return "CohereModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<CohereTransformerBlock>> layers;
  std::shared_ptr<tensor::nn::LayerNorm> norm;
};

class CohereModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit CohereModel(const CohereConfiguration& configuration);
  const char* kind() const override { return "CohereModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize]: the embedding as the head, times logitScale.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Checkpoints whose layer norms carry no bias get zero biases; nothing is removed.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<CohereModelInner> model;
  float logitScale;
};

} // namespace pellucor
