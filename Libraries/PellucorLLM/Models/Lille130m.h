#pragma once
// The Lille 130m decoder ("lille-130m"): GPT-style configuration keys, sub-layers that normalise
// their own input, one packed query-key-value projection, traditional rotary pairs, an MLP width
// derived from the model width, and logits always from the token embedding.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace pellucor {

struct Lille130mConfiguration {
  std::string modelType;
  int64_t blockSize = 0; // kept; no layer uses it
  float layerNormEps = 1e-5f;
  int64_t hiddenSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t hiddenLayers = 0;
  float ropeTheta = 10000.0f;
  int64_t vocabularySize = 0;
  bool tieWordEmbeddings = true; // not read: the head is always the embedding

  int64_t headDim() const { return hiddenSize / attentionHeads; }
  /// The MLP width: 256 · round(⌊8 · hiddenSize / 3⌋ / 256), at least 1.
  int64_t mlpWidth() const;

  /// Decodes "config.json" (every key required); throws DecodingError for missing or mistyped
  /// keys and for sizes the model cannot be built with.
  static Lille130mConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The limits construction relies on; throws DecodingError naming the offending key.
  void checkLimits() const;
};

class Lille130mAttention : public tensor::nn::Module {
public:
  explicit Lille130mAttention(const Lille130mConfiguration& args);
  const char* kind() const override { return "Lille130mAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qkvProj, outProj;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<StandardRoPE> rope;
};

class Lille130mMLP : public tensor::nn::Module {
public:
  explicit Lille130mMLP(const Lille130mConfiguration& args);
  const char* kind() const override { return "Lille130mMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<tensor::nn::Linear> gate, up, down;
};

class Lille130mBlock : public tensor::nn::Module {
public:
  explicit Lille130mBlock(const Lille130mConfiguration& args);
  const char* kind() const override { return "Lille130mBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Lille130mAttention> attention;
  std::shared_ptr<Lille130mMLP> feedForward;
};

class Lille130mModelInner : public tensor::nn::Module {
public:
  explicit Lille130mModelInner(const Lille130mConfiguration& args);
  const char* kind() const override { return "Lille130mModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Lille130mBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class Lille130mModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Lille130mModel(Lille130mConfiguration configuration);
  const char* kind() const override { return "Lille130mModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops rotary buffers and every "lm_head" entry (also through the metadata form and
  /// prepareCheckpoint, which call it).
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Lille130mModelInner> transformer;
  Lille130mConfiguration configuration;
};

} // namespace pellucor
