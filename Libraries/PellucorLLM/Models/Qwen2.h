#pragma once
// The Qwen2 decoder ("qwen2", "acereason"): pre-norm blocks of grouped-query attention with
// biased query, key and value projections, a head width of hidden_size / heads (or "head_dim"), a rotary
// embedding scaled as "rope_scaling" asks (linear, YaRN, Llama 3, ...; plain without it), a gated
// SiLU MLP and a linear or tied head.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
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
  float ropeTheta = 10000.0f; // the published configuration's default
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";

  /// "head_dim": the head width when the file gives one, as the published model reads it.
  std::optional<int64_t> headDimensions;
  /// `headDimensions`, else hidden_size / num_attention_heads.
  int64_t headDim() const { return headDimensions ? *headDimensions : hiddenSize / attentionHeads; }
  /// The position limit the scaled rotary layers read; 32768 when absent.
  std::optional<int64_t> maxPositionEmbeddings;
  /// Layers that attend within "sliding_window" ("use_sliding_window", "layer_types").
  std::optional<decoderconfig::SlidingLayers> sliding;
  /// The rotary layer of every attention: the rotary factory's layer for a scaling type it
  /// builds (a linear factor divides the positions), else the plain rotation.
  RotaryLayerPtr makeRope() const;

  /// Decodes "config.json": DecodingError for a missing or mistyped key, ModelFactoryError for
  /// sizes the model cannot be built with or a linear factor that is not a number.
  static Qwen2Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validate() const;
};

/// Grouped-query attention of the family (q/k/v/o projections, rotary layer in `rope`).
using Qwen2Attention = DenseAttention;
/// The gated SiLU MLP ("gate_proj", "up_proj", "down_proj").
using Qwen2MLP = LlamaMLP;

/// Pre-norm block: h = x + attention(norm(x)); out = h + mlp(norm(h)).
using Qwen2TransformerBlock = PreNormBlock;
/// Embedding, blocks and final RMS norm: ids [B, L] → hidden states [B, L, hidden].
using Qwen2ModelInner = PreNormDecoder;

class Qwen2Model : public LLMModel, public KVCacheDimensionProvider {
public:
  /// Checks the configuration before building anything.
  explicit Qwen2Model(Qwen2Configuration configuration);
  const char* kind() const override { return "Qwen2Model"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops stored rotary frequencies; the head as sanitizeOutputHead decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  /// A windowed cache for each windowed layer.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Qwen2ModelInner> model;
  Qwen2Configuration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
