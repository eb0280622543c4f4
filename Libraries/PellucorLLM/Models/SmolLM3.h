#pragma once
// The SmolLM3 decoder ("smollm3"): a Llama-like pre-norm decoder in which some layers use no
// position encoding at all (by default every fourth layer), grouped-query attention with
// optional biases, a gated SiLU MLP and a head tied to the embedding unless configured apart.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct SmolLM3Configuration {
  std::string modelType = "smollm3";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 2000000.0f; // the published configuration's default
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling; // scales the rotating layers (max positions 32768 when absent)
  bool tieWordEmbeddings = true;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  bool mlpBias = false;
  /// Layers that attend within "sliding_window" ("use_sliding_window", "layer_types").
  std::optional<decoderconfig::SlidingLayers> sliding;
  int64_t noRopeLayerInterval = 4;
  /// One flag per layer, 0 for a layer without rotary embedding; absent: derived from the
  /// interval (see rotaryFlags).
  std::optional<std::vector<int64_t>> noRopeLayers;

  /// "head_dim", else hidden_size / num_attention_heads.
  int64_t headDim() const { return headDimensions ? *headDimensions : hiddenSize / attentionHeads; }
  /// The given flags, or one per layer: 0 where the layer number (from 1) is a multiple of the
  /// interval, 1 elsewhere.
  std::vector<int64_t> rotaryFlags() const;

  /// Decodes "config.json" (the flag list derived when absent): DecodingError for a missing or
  /// mistyped key, ModelFactoryError for sizes the model cannot be built with.
  static SmolLM3Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validate() const;
};

/// A position layer that leaves its input unchanged.
class NoPE : public RotaryLayer {
public:
  tensor::Array operator()(const tensor::Array& x, int) const override { return x; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array&) const override { return x; }
};

/// Grouped-query attention of the family (q/k/v/o projections, rotary layer in `rope`).
using SmolLM3Attention = DenseAttention;
/// The gated SiLU MLP ("gate_proj", "up_proj", "down_proj").
using SmolLM3MLP = LlamaMLP;

/// Pre-norm block: h = x + attention(norm(x)); out = h + mlp(norm(h)).
using SmolLM3TransformerBlock = PreNormBlock;
/// Embedding, blocks and final RMS norm: ids [B, L] → hidden states [B, L, hidden].
using SmolLM3ModelInner = PreNormDecoder;

class SmolLM3Model : public LLMModel, public KVCacheDimensionProvider {
public:
  /// Checks the configuration, builds the tree, then gives the layers whose flag is 0 a NoPE.
  explicit SmolLM3Model(SmolLM3Configuration configuration);
  const char* kind() const override { return "SmolLM3Model"; }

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
  std::shared_ptr<SmolLM3ModelInner> model;
  SmolLM3Configuration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
