#pragma once
// Zoziv25 ("zoziv2_5"): the application's dense decoder. Pre-norm blocks of grouped-query
// attention with a fused query/key/value projection and an optional per-head output gate,
// followed by a GELU-gated feed-forward block; the residual stream stays in float32 while each
// block computes in its weights' element type. Each layer is full or sliding-window attention,
// as "layer_types" says.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct Zoziv25Configuration {
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  int64_t intermediateSize = 0;
  float rmsNormEps = 1e-6f;
  bool attentionBias = false;
  bool mlpBias = false;
  bool headwiseGate = false;
  std::string gateActivation = "sigmoid";
  std::vector<std::string> layerTypes;
  std::map<std::string, RoPEScalingConfig> ropeParameters;
  int64_t slidingWindow = 512;
  bool tieWordEmbeddings = true;

  /// Decodes "config.json" (top-level object); a missing or mistyped key, an unsupported
  /// "hidden_act" or "gate_attn_act_mode", a "layer_types" list of the wrong length or sizes
  /// the model cannot be built with throw DecodingError naming the key.
  static Zoziv25Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// The rotary layer of one attention layer: "rope_theta" (default 10000) and
/// "partial_rotary_factor" (default 1) from the layer type's parameters.
RotaryLayerPtr makeZoziv25RoPE(int64_t headDim, const std::optional<RoPEScalingConfig>& parameters);

class Zoziv25Attention : public tensor::nn::Module {
public:
  Zoziv25Attention(const Zoziv25Configuration& args, int64_t layer);
  const char* kind() const override { return "Zoziv25Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads, headDim;
  float scale;
  std::string gateActivation;
  RotaryLayerPtr rope;
  std::shared_ptr<tensor::nn::Linear> qkvProj, gateProj, outProj;
};

class Zoziv25MLP : public tensor::nn::Module {
public:
  explicit Zoziv25MLP(const Zoziv25Configuration& args);
  const char* kind() const override { return "Zoziv25MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
};

class Zoziv25DecoderLayer : public tensor::nn::Module {
public:
  Zoziv25DecoderLayer(const Zoziv25Configuration& args, int64_t layer);
  const char* kind() const override { return "Zoziv25DecoderLayer"; }
  /// x is the float32 residual stream; returns it updated, in float32.
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Zoziv25Attention> attention;
  std::shared_ptr<Zoziv25MLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Zoziv25ModelInner : public tensor::nn::Module {
public:
  explicit Zoziv25ModelInner(const Zoziv25Configuration& args);
  const char* kind() const override { return "Zoziv25ModelInner"; }
  /// ids [B, L] → normed hidden states in the embedding's element type.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  Zoziv25Configuration args;
  std::vector<std::shared_ptr<Zoziv25DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::Embedding> embedding;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class Zoziv25Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Zoziv25Model(Zoziv25Configuration configuration);
  const char* kind() const override { return "Zoziv25Model"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// "sliding_attention" layers get a rotating cache of the window, every other layer a plain one.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Drops rotary inverse frequencies and, for tied embeddings, every "lm_head." entry.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  /// Registers the "zoziv2_5" creator with the text-model registry (replacing any earlier one).
  static void registerModelType();

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  Zoziv25Configuration configuration;
  std::shared_ptr<Zoziv25ModelInner> model;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
