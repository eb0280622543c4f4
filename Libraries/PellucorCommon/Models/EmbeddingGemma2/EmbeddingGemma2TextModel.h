#pragma once
// The bidirectional Gemma encoder of the EmbeddingGemma 2 embedding model: input embeddings
// (token embeddings with media features merged in) to contextual hidden states in one pass,
// without caches. Four RMS norms per layer storing their effective scale, query and key norms, a
// parameter-free value norm, per-layer rotary bases, global and sliding-window layers, and
// per-layer inputs projected once from the input embeddings and injected into every layer through
// a gated block. It also owns the projection from the hidden width to the embedding width, which
// the embedding model applies after pooling.
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Configuration.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Span.h"

#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <memory>
#include <vector>

namespace pellucor {

/// RMS norm whose stored weight is the scale itself (not 1 + weight).
class EmbeddingGemma2RMSNorm : public tensor::nn::Module {
public:
  EmbeddingGemma2RMSNorm(int64_t dimensions, float eps);
  const char* kind() const override { return "EmbeddingGemma2RMSNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight;
  float eps;
};

class EmbeddingGemma2PLE : public tensor::nn::Module {
public:
  explicit EmbeddingGemma2PLE(const EmbeddingGemma2Configuration& config);
  const char* kind() const override { return "EmbeddingGemma2PLE"; }
  /// [B, L, H] → per-layer inputs [B, L, N, P].
  tensor::Array operator()(const tensor::Array& inputs) const;
  int64_t layerCount, inputSize;
  float scale;
  std::shared_ptr<tensor::nn::Linear> perLayerModelProjection;
  std::shared_ptr<EmbeddingGemma2RMSNorm> perLayerProjectionNorm;
};

class EmbeddingGemma2Attention : public tensor::nn::Module {
public:
  EmbeddingGemma2Attention(const EmbeddingGemma2Configuration& config, int64_t layer);
  const char* kind() const override { return "EmbeddingGemma2Attention"; }
  tensor::Array operator()(const tensor::Array& x, const EmbeddingGemma2Span& span) const;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<EmbeddingGemma2RMSNorm> qNorm, kNorm;
  std::shared_ptr<tensor::nn::RoPE> rope;
  int64_t heads, kvHeads, headDim;
  float eps;
};

class EmbeddingGemma2MLP : public tensor::nn::Module {
public:
  EmbeddingGemma2MLP(int64_t hidden, int64_t intermediate);
  const char* kind() const override { return "EmbeddingGemma2MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
};

class EmbeddingGemma2PLEBlock : public tensor::nn::Module {
public:
  explicit EmbeddingGemma2PLEBlock(const EmbeddingGemma2Configuration& config);
  const char* kind() const override { return "EmbeddingGemma2PLEBlock"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& perLayerInput) const;
  std::shared_ptr<tensor::nn::Linear> perLayerInputGate, perLayerProjection;
  std::shared_ptr<EmbeddingGemma2RMSNorm> postPerLayerInputNorm;
};

class EmbeddingGemma2Layer : public tensor::nn::Module {
public:
  EmbeddingGemma2Layer(const EmbeddingGemma2Configuration& config, int64_t layer);
  const char* kind() const override { return "EmbeddingGemma2Layer"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& perLayerInput, const EmbeddingGemma2Span& span) const;
  std::shared_ptr<EmbeddingGemma2Attention> selfAttention;
  std::shared_ptr<EmbeddingGemma2MLP> mlp;
  std::shared_ptr<EmbeddingGemma2PLEBlock> pleBlock;
  std::shared_ptr<EmbeddingGemma2RMSNorm> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm,
      postFeedforwardLayerNorm;
  tensor::Array layerScalar;
  bool isGlobal;
};

class EmbeddingGemma2TextModel : public tensor::nn::Module {
public:
  /// Sizes whose products overflow are refused with ModelFactoryError::invalidConfiguration.
  explicit EmbeddingGemma2TextModel(const EmbeddingGemma2Configuration& config);
  const char* kind() const override { return "EmbeddingGemma2TextModel"; }
  /// Input embeddings [B, L, H] and an optional padding mask [B, L] (nonzero = real token) →
  /// final-normed hidden states [B, L, H] in the inputs' dtype. An input so long that sizing its
  /// attention overflows is refused with std::length_error.
  tensor::Array operator()(const tensor::Array& inputs, const std::optional<tensor::Array>& attentionMask) const;
  /// How the sliding layers attend for a sequence of `length` tokens.
  static EmbeddingGemma2Span slidingSpan(int64_t length, int64_t window, int64_t batch,
                                         const std::optional<tensor::Array>& attentionMask,
                                         const std::optional<tensor::Array>& globalMask);

  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::shared_ptr<EmbeddingGemma2PLE> ple;
  std::vector<std::shared_ptr<EmbeddingGemma2Layer>> layers;
  std::shared_ptr<EmbeddingGemma2RMSNorm> norm;
  std::shared_ptr<tensor::nn::Linear> embeddingProjection;
  int64_t slidingWindow;
};

} // namespace pellucor
