#pragma once
// The Mistral 3 text decoder ("mistral3"): the language half of Mistral 3 and Ministral 3
// checkpoints run as a text model. Pre-norm blocks of grouped-query attention, full or sliding
// per layer, rotary settings from "rope_parameters", and queries scaled by position when the
// table asks for it. Reads the settings flat or under "text_config", drops the vision half of a
// vision-language checkpoint and folds FP8 weight scales while loading.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/Llama.h"
#include "PellucorLLM/Models/PositionScaledAttention.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct Mistral3TextConfiguration {
  std::string modelType = "ministral3";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  std::optional<int64_t> headDimensions;
  std::optional<int64_t> maxPositionEmbeddings;
  int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeParameters;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  std::vector<std::string> layerTypes;
  std::optional<int64_t> slidingWindow;

  Mistral3TextConfiguration() = default;
  /// A configuration made in code: absent kvHeads become attentionHeads, absent layerTypes
  /// hiddenLayers entries of "full_attention".
  Mistral3TextConfiguration(std::string modelType, int64_t hiddenSize, int64_t hiddenLayers, int64_t intermediateSize,
                            int64_t attentionHeads, float rmsNormEps, int64_t vocabularySize,
                            std::optional<int64_t> headDimensions = std::nullopt,
                            std::optional<int64_t> maxPositionEmbeddings = std::nullopt,
                            std::optional<int64_t> kvHeads = std::nullopt, float ropeTheta = 10000.0f,
                            std::optional<RoPEScalingConfig> ropeParameters = std::nullopt,
                            bool tieWordEmbeddings = false,
                            std::optional<std::vector<std::string>> layerTypes = std::nullopt,
                            std::optional<int64_t> slidingWindow = std::nullopt);

  /// Width of one head: "head_dim", else hiddenSize / attentionHeads.
  int64_t headWidth() const { return headDimensions ? *headDimensions : hiddenSize / attentionHeads; }
  /// The rotary base: a numeric "rope_theta" of "rope_parameters" overrides "rope_theta".
  float ropeBase() const;
  /// β and P of the query position scale, when "rope_parameters" gives both.
  std::optional<std::pair<float, int64_t>> llama4Scaling() const;

  /// Decodes "config.json", flat or with the settings under "text_config": "num_hidden_layers"
  /// layers, all windowed when "sliding_window" is given (a "layer_types" list is checked but not
  /// followed, as in the published decoder), else all full attention. Absent keys take the
  /// published defaults of the settings' type (Mistral's, or Ministral 3's). Throws DecodingError
  /// for mistyped keys and for sizes the model cannot be built with, ModelFactoryError for rotary
  /// parameters the factory refuses.
  static Mistral3TextConfiguration decode(const nlohmann::json& json);
  /// Every field at the top level (optional ones only when present).
  nlohmann::json encode() const;
  void check() const;
};

/// The attention of a Mistral 3 block: rotated queries times the per-position scale.
using Mistral3Attention = PositionScaledAttention;
/// Its sizes and rotary layer under a configuration.
PositionScaledAttentionShape mistral3AttentionShape(const Mistral3TextConfiguration& args);

class Mistral3TextTransformerBlock : public tensor::nn::Module {
public:
  Mistral3TextTransformerBlock(const Mistral3TextConfiguration& args, bool useSliding);
  const char* kind() const override { return "Mistral3TextTransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& attnScale, const MaskMode& mask,
                           KVCache* cache) const;
  int64_t numAttentionHeads, hiddenSize;
  bool useSliding;
  std::shared_ptr<Mistral3Attention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Mistral3TextModelInner : public tensor::nn::Module {
public:
  explicit Mistral3TextModelInner(const Mistral3TextConfiguration& args);
  const char* kind() const override { return "Mistral3TextModelInner"; }
  /// Final-normed hidden states [B, L, hidden]; `inputEmbeddings` [B, L, hidden], when given,
  /// replace the embedding lookup (the ids still give L).
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache,
                           const std::optional<tensor::Array>& inputEmbeddings = std::nullopt) const;
  /// 1 + β·ln(1 + ⌊p / P⌋) for the positions start … stop − 1, as [stop − start, 1] float32.
  static tensor::Array getLlama4AttentionScale(int64_t start, int64_t stop, float beta, int64_t maxPositionEmbeddings);

  Mistral3TextConfiguration args;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Mistral3TextTransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  size_t faIdx = 0;              // first full-attention layer (0 when there is none)
  std::optional<size_t> swaIdx;  // first sliding layer
  /// (β, period) of the query position scale; `args.llama4Scaling()` unless an owner sets
  /// its own rule. Absent: every query keeps scale 1.
  std::optional<std::pair<float, int64_t>> queryScaling;
};

class Mistral3TextModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Mistral3TextModel(Mistral3TextConfiguration configuration);
  const char* kind() const override { return "Mistral3TextModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache`, when given, holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr,
                           const std::optional<tensor::Array>& inputEmbeddings = std::nullopt) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Keeps the language half of a vision-language checkpoint (without its prefix), drops rotary
  /// inverse frequencies, decides the head as sanitizeOutputHead does, and folds FP8 weight
  /// scales into their weights.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// A window-bounded rotating cache for each sliding layer (when a window is configured), an
  /// ordinary cache for the rest.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::mistral; }
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts; // one per block
  std::shared_ptr<Mistral3TextModelInner> model;
  Mistral3TextConfiguration args;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
