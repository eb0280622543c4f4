#pragma once
// The Phi3 decoder ("phi3"; Phi-3, Phi-3.5 and Phi-4 checkpoints): a pre-norm decoder with one
// fused query/key/value projection, one fused gate/up projection, rotary embedding over a
// leading fraction of each head, for long-context checkpoints the long-factor rotary embedding
// chosen by "rope_scaling", and attention within "sliding_window" when the window is shorter than
// the model's positions (Phi-3 mini 4k: 2,047).
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// The "rope_scaling" record of the Phi-3 family (every entry optional).
struct RopeScalingWithFactorArrays {
  std::optional<std::string> type;
  std::optional<float> factor;
  std::optional<std::vector<float>> longFactor;
  std::optional<std::vector<float>> shortFactor;
  std::optional<float> longMScale;  // kept, not used by the rotary layer
  std::optional<float> shortMScale; // kept, not used by the rotary layer

  /// DecodingError (under "rope_scaling.<key>") for a mistyped entry.
  static RopeScalingWithFactorArrays decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// "su" or "longrope" with both factor lists.
  bool usesLongFactors() const;
};

struct Phi3Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RopeScalingWithFactorArrays> ropeScaling;
  float partialRotaryFactor = 1.0f;
  int64_t maxPositionEmbeddings = 0;
  int64_t originalMaxPositionEmbeddings = 0;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  /// "sliding_window": every layer attends to this many most recent positions.
  std::optional<int64_t> slidingWindow;

  int64_t headDim() const { return hiddenSize / attentionHeads; }
  /// The window that bounds attention: `slidingWindow` when it is smaller than
  /// max_position_embeddings (a larger one hides nothing within the model's positions).
  std::optional<int64_t> attentionWindow() const;
  /// partial_rotary_factor × head width, truncated.
  int64_t ropeDim() const { return int64_t(partialRotaryFactor * float(headDim())); }

  /// Decodes "config.json": DecodingError for a missing or mistyped key, ModelFactoryError for
  /// sizes or factor lists the model cannot be built with.
  static Phi3Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validate() const;
};

class Phi3Attention : public tensor::nn::Module {
public:
  explicit Phi3Attention(const Phi3Configuration& args);
  const char* kind() const override { return "Phi3Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  float scale;
  int64_t heads, kvHeads, headDim, ropeDim;
  std::shared_ptr<tensor::nn::Linear> wqkv, wo;
  RotaryLayerPtr rope;
};

class Phi3MLP : public tensor::nn::Module {
public:
  Phi3MLP(int64_t dimensions, int64_t hiddenDimensions);
  const char* kind() const override { return "Phi3MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateUp, down;
  /// The gate's activation; empty: SiLU.
  std::function<tensor::Array(const tensor::Array&)> gateActivation;
};

class Phi3TransformerBlock : public tensor::nn::Module {
public:
  explicit Phi3TransformerBlock(const Phi3Configuration& args);
  const char* kind() const override { return "Phi3TransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Phi3Attention> attention;
  std::shared_ptr<Phi3MLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Phi3ModelInner : public tensor::nn::Module {
public:
  explicit Phi3ModelInner(const Phi3Configuration& args);
  const char* kind() const override { return "Phi3ModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Phi3TransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::optional<int64_t> window;
};

class Phi3Model : public LLMModel, public KVCacheDimensionProvider {
public:
  /// Checks the configuration before building anything.
  explicit Phi3Model(Phi3Configuration configuration);
  const char* kind() const override { return "Phi3Model"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// The head as sanitizeOutputHead decides it; nothing else is dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  /// One cache per layer, bounded by the attention window when there is one.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Phi3ModelInner> model;
  Phi3Configuration args;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
