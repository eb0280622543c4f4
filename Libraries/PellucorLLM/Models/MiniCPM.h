#pragma once
// The MiniCPM decoder ("minicpm"): a Llama-like pre-norm decoder with three scalings from the
// configuration: embeddings times scale_emb, every residual branch times
// scale_depth / sqrt(num_hidden_layers), final hidden states divided by
// hidden_size / dim_model_base before a linear or tied head.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct MiniCPMConfiguration {
  std::string modelType = "minicpm";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  int64_t maxPositionEmbeddings = 0;
  int64_t dimModelBase = 0;
  float scaleDepth = 1.0f;
  float scaleEmb = 1.0f;
  bool tieWordEmbeddings = false;

  int64_t headDim() const { return hiddenSize / attentionHeads; }
  /// scale_depth / sqrt(num_hidden_layers).
  float residualScale() const { return scaleDepth / std::sqrt(float(hiddenLayers)); }
  /// hidden_size / dim_model_base.
  float headDivisor() const { return float(hiddenSize) / float(dimModelBase); }

  /// Decodes "config.json": DecodingError for a missing or mistyped key, ModelFactoryError for
  /// sizes the model cannot be built with or a "rope_scaling" the rotary factory refuses.
  static MiniCPMConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validate() const;
};

/// Grouped-query attention of the family (q/k/v/o projections, rotary layer in `rope`).
using MiniCPMAttention = DenseAttention;
/// The gated SiLU MLP ("gate_proj", "up_proj", "down_proj").
using MiniCPMMLP = LlamaMLP;

/// Pre-norm block: h = x + attention(norm(x)); out = h + mlp(norm(h)).
using MiniCPMDecoderLayer = PreNormBlock;
/// Embedding, blocks and final RMS norm: ids [B, L] → hidden states [B, L, hidden].
using MiniCPMModelInner = PreNormDecoder;

class MiniCPMModel : public LLMModel, public KVCacheDimensionProvider {
public:
  /// Checks the configuration before building anything.
  explicit MiniCPMModel(MiniCPMConfiguration configuration);
  const char* kind() const override { return "MiniCPMModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// The head as sanitizeOutputHead decides it; nothing else is dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<MiniCPMModelInner> model;
  MiniCPMConfiguration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
