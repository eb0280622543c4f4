#pragma once
// The OLMo 2 decoder ("olmo2"): grouped-query attention whose queries and keys are RMS-normalised
// over the whole projection, norms after each sublayer instead of before it, a gated SiLU MLP,
// and a tied output head unless the configuration unties it. Child names are the checkpoint keys.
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

struct Olmo2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  bool mlpBias = false;

  /// Width of one head: "head_dim", else hiddenSize / attentionHeads.
  int64_t headWidth() const { return headDimensions ? *headDimensions : hiddenSize / attentionHeads; }

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys and for sizes the
  /// model cannot be built with, ModelFactoryError for a rotary map the factory refuses.
  static Olmo2Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The size and rotary checks of `decode`, for configurations made in code.
  void check() const;
};

class Olmo2Attention : public tensor::nn::Module {
public:
  explicit Olmo2Attention(const Olmo2Configuration& args);
  const char* kind() const override { return "Olmo2Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t nHeads, nKVHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  RotaryLayerPtr rope;
};

class Olmo2TransformerBlock : public tensor::nn::Module {
public:
  explicit Olmo2TransformerBlock(const Olmo2Configuration& args);
  const char* kind() const override { return "Olmo2TransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Olmo2Attention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> postAttentionLayerNorm, postFeedforwardLayerNorm;
};

class Olmo2ModelInner : public tensor::nn::Module {
public:
  explicit Olmo2ModelInner(const Olmo2Configuration& args);
  const char* kind() const override { return "Olmo2ModelInner"; }
  /// Final-normed hidden states [B, L, hidden]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Olmo2TransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class Olmo2Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Olmo2Model(Olmo2Configuration configuration);
  const char* kind() const override { return "Olmo2Model"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache`, when given, holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops stored rotary frequencies; the head as sanitizeOutputHead decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Olmo2ModelInner> model;
  Olmo2Configuration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
