#pragma once
// The Baichuan-M1 decoder ("baichuan_m1"): one packed projection ("W_pack") gives queries, keys
// and values; keys and values pass through a two-tap causal convolution along the sequence per
// key-value head, whose state (the previous token's key and value) lives in the layer's cache;
// listed layers use sliding-window attention with head counts of their own. The output head's
// rows are scaled to unit length when the checkpoint is prepared. Child names are the
// checkpoint keys.
#include "PellucorCommon/KVCache/KVCache.h"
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

struct BaichuanM1Configuration {
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  int64_t slidingWindow = 0;
  std::vector<int64_t> slidingWindowLayers;
  int64_t convWindow = 2;
  float rmsNormEps = 1e-6f;
  std::optional<int64_t> swaAttentionHeads;
  std::optional<int64_t> swaKvHeads;
  bool tieWordEmbeddings = false;

  bool isSlidingLayer(int64_t layer) const;
  /// Decodes "config.json": DecodingError for missing or mistyped keys and for sizes the layers
  /// cannot be built with (a convolution narrower than two taps, head counts that do not divide
  /// the hidden size, windows below one position).
  static BaichuanM1Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class BaichuanM1Attention : public tensor::nn::Module {
public:
  BaichuanM1Attention(const BaichuanM1Configuration& args, int64_t layerIndex);
  const char* kind() const override { return "BaichuanM1Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  /// prev · w0 + u · w1 per key-value head, prev being u shifted one position with `state` (the
  /// previous call's last position, zeros when absent) in front. u [B, Hk, L, d].
  tensor::Array customConvolution(const tensor::Array& u, const tensor::Array& w,
                                  const std::optional<tensor::Array>& state) const;

  bool isSWA;
  int64_t numHeads, numKVHeads, hiddenSize, headDim, convWindow;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wPack, oProj;
  tensor::Array convK, convV;
  RotaryLayerPtr rope;
};

class BaichuanM1DecoderLayer : public tensor::nn::Module {
public:
  BaichuanM1DecoderLayer(const BaichuanM1Configuration& args, int64_t layerIndex);
  const char* kind() const override { return "BaichuanM1DecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<BaichuanM1Attention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class BaichuanM1ModelInner : public tensor::nn::Module {
public:
  explicit BaichuanM1ModelInner(const BaichuanM1Configuration& args);
  const char* kind() const override { return "BaichuanM1ModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  BaichuanM1Configuration args;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<BaichuanM1DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class BaichuanM1Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit BaichuanM1Model(BaichuanM1Configuration configuration);
  const char* kind() const override { return "BaichuanM1Model"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Per layer a cache list: the convolution state (MambaCache) and the attention cache
  /// (sliding-window for the listed layers).
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Scales each row of an unquantized "lm_head.weight" to unit length, then drops "lm_head"
  /// entries for a tied head.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<BaichuanM1ModelInner> model;
  BaichuanM1Configuration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
