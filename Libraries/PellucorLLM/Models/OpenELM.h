#pragma once
// The OpenELM decoder ("openelm"): a pre-norm decoder whose query and key-value head counts and
// feed-forward widths grow linearly from the first layer to the last. The per-layer sizes are
// derived from the global ones while the configuration is decoded, by fixed interpolation and
// rounding rules; the checkpoint's tensor shapes depend on them. Child names are the checkpoint
// keys ("transformer.layers.i.attn.qkv_proj", ...).
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// v rounded to a multiple of `divisor` (nearest, at least `minValue` or the divisor, and not
/// more than 10 % below v), computed in 32-bit float.
int64_t makeDivisible(float v, int64_t divisor, std::optional<float> minValue = std::nullopt);

struct OpenElmConfiguration {
  std::string modelType;
  int64_t headDimensions = 0;
  int64_t numTransformerLayers = 0;
  int64_t modelDim = 0;
  int64_t vocabularySize = 0;
  int64_t ffnDimDivisor = 0;
  std::vector<int64_t> numQueryHeads; // derived, one per layer
  std::vector<int64_t> kvHeads;       // derived, one per layer
  bool ffnWithGlu = true;
  bool normalizeQkProjections = true;
  bool shareInputOutputLayers = true;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  int64_t numGqaGroups = 4;
  std::vector<float> ffnMultipliers; // derived, one per layer
  std::vector<float> qkvMultiplier{0.5f, 1.0f};

  /// The feed-forward width of layer i.
  int64_t ffnWidth(size_t layer) const;
  /// Decodes "config.json" and derives the per-layer sizes; DecodingError for missing or
  /// mistyped keys and for sizes the layers cannot be built with.
  static OpenElmConfiguration decode(const nlohmann::json& json);
  /// The ten keys in their published order (an insertion-ordered object).
  nlohmann::ordered_json encode() const;
};

class MultiHeadCausalAttention : public tensor::nn::Module {
public:
  MultiHeadCausalAttention(const OpenElmConfiguration& args, size_t layerId);
  const char* kind() const override { return "MultiHeadCausalAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  float scale;
  int64_t heads, headDim, kvHeads;
  std::shared_ptr<tensor::nn::Linear> qkvProj, outProj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  RotaryLayerPtr rope;
};

class FeedForwardNetwork : public tensor::nn::Module {
public:
  FeedForwardNetwork(const OpenElmConfiguration& args, size_t layerId);
  const char* kind() const override { return "FeedForwardNetwork"; }
  /// proj_2(silu(g) · u) with [g, u] = proj_1(x) split in halves.
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> proj1, proj2;
};

class OpenELMTransformerDecoderLayer : public tensor::nn::Module {
public:
  OpenELMTransformerDecoderLayer(const OpenElmConfiguration& args, size_t layerId);
  const char* kind() const override { return "OpenELMTransformerDecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<MultiHeadCausalAttention> attn;
  std::shared_ptr<FeedForwardNetwork> ffn;
  std::shared_ptr<tensor::nn::RMSNorm> ffnNorm, attnNorm;
};

class OpenELMModelInner : public tensor::nn::Module {
public:
  explicit OpenELMModelInner(const OpenElmConfiguration& args);
  const char* kind() const override { return "OpenELMModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> tokenEmbeddings;
  std::vector<std::shared_ptr<OpenELMTransformerDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class OpenELMModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit OpenELMModel(OpenElmConfiguration configuration);
  const char* kind() const override { return "OpenELMModel"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  std::vector<int64_t> kvHeads() const override { return configuration.kvHeads; }

  int64_t vocabularySize;
  std::shared_ptr<OpenELMModelInner> transformer;
  OpenElmConfiguration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with shared input and output layers
};

} // namespace pellucor
