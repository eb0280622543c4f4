#pragma once
// The module tree of the block-diffusion Gemma language model: attention with a cache-writing
// (encoder) and a cache-reading (canvas) mode, the dense-plus-experts layer, the self-conditioning
// block and the encoder/decoder passes that share one stack of layers.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/DiffusionGemma/DiffusionGemmaConfiguration.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <memory>
#include <optional>
#include <vector>

namespace pellucor {

enum class DiffusionGemmaAttentionMode {
  cacheUpdate,  ///< encoder pass: keys and values are appended to the cache
  cacheReadOnly ///< canvas pass: the cache is read, never written
};

/// residual + RMSNorm(x)·weight with epsilon `eps`.
tensor::Array diffusionGemmaAddRMSNorm(const tensor::Array& residual, const tensor::Array& x,
                                       const tensor::Array& weight, float eps);
/// table(ids) · scale, in the table's type.
tensor::Array diffusionGemmaScaledEmbedding(const tensor::nn::Embedding& table, float scale, const tensor::Array& ids);
/// gelu_tanh(a) · b.
tensor::Array diffusionGemmaGeluMul(const tensor::Array& a, const tensor::Array& b);

/// Mask of an encoder chunk h [B, n, ...]: causal (windowed) against the cache, plus
/// bidirectional blocks over runs of equal non-zero token types.
MaskMode diffusionGemmaEncoderMask(const tensor::Array& h, const KVCache* cache, std::optional<int64_t> windowSize,
                                   const std::optional<tensor::Array>& multimodalTokenTypes);
/// Mask of a canvas pass: the valid cached positions, then the whole canvas.
MaskMode diffusionGemmaDecoderMask(int64_t batch, int64_t canvasLength, const KVCache* cache,
                                   std::optional<int64_t> windowSize);

class DiffusionGemmaRMSNormNoScale : public tensor::nn::Module {
public:
  explicit DiffusionGemmaRMSNormNoScale(float eps) : eps(eps) {}
  const char* kind() const override { return "DiffusionGemmaRMSNormNoScale"; }
  tensor::Array operator()(const tensor::Array& x) const;
  float eps;
};

class DiffusionGemmaAttention : public tensor::nn::Module {
public:
  DiffusionGemmaAttention(const DiffusionGemmaTextConfiguration& config, int64_t layerIdx);
  const char* kind() const override { return "DiffusionGemmaAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                           DiffusionGemmaAttentionMode mode) const;

  int64_t layerIdx;
  bool isSliding;
  int64_t headDim, numHeads, numKVHeads, slidingWindow;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<DiffusionGemmaRMSNormNoScale> vNorm;
  RotaryLayerPtr rope;
};

class DiffusionGemmaMLP : public tensor::nn::Module {
public:
  DiffusionGemmaMLP(int64_t hidden, int64_t intermediate);
  const char* kind() const override { return "DiffusionGemmaMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
};

class DiffusionGemmaRouter : public tensor::nn::Module {
public:
  explicit DiffusionGemmaRouter(const DiffusionGemmaTextConfiguration& config);
  const char* kind() const override { return "DiffusionGemmaRouter"; }
  /// x [T, hidden] → (indices [T, k], weights [T, k]).
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x) const;

  int64_t topK;
  float rmsNormEps, rootSize;
  std::shared_ptr<tensor::nn::Linear> proj;
  tensor::Array scale, perExpertScale;
};

/// The routed experts: gate and up stacked in one switch projection, then down.
class DiffusionGemmaExperts : public FusedGateUpSwitchGLU {
public:
  explicit DiffusionGemmaExperts(const DiffusionGemmaTextConfiguration& config);
  const char* kind() const override { return "DiffusionGemmaExperts"; }
  /// x [T, hidden], indices and weights [T, k] → [T, hidden].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices, const tensor::Array& weights) const;
};

class DiffusionGemmaLayer : public tensor::nn::Module {
public:
  DiffusionGemmaLayer(const DiffusionGemmaTextConfiguration& config, int64_t layerIdx);
  const char* kind() const override { return "DiffusionGemmaLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                           DiffusionGemmaAttentionMode mode,
                           const std::optional<tensor::Array>& layerScalar = std::nullopt) const;

  std::string layerType;
  int64_t hiddenSize;
  std::shared_ptr<DiffusionGemmaAttention> attention;
  std::shared_ptr<DiffusionGemmaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm,
      postFeedforwardLayerNorm, postFeedforwardLayerNorm1, postFeedforwardLayerNorm2, preFeedforwardLayerNorm2;
  std::shared_ptr<DiffusionGemmaRouter> router;
  std::shared_ptr<DiffusionGemmaExperts> experts;
  tensor::Array layerScalar;
};

class DiffusionGemmaSelfConditioning : public tensor::nn::Module {
public:
  explicit DiffusionGemmaSelfConditioning(const DiffusionGemmaTextConfiguration& config);
  const char* kind() const override { return "DiffusionGemmaSelfConditioning"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& signal) const;
  std::shared_ptr<tensor::nn::RMSNorm> preNorm;
  std::shared_ptr<DiffusionGemmaRMSNormNoScale> postNorm;
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
};

class DiffusionGemmaDecoder : public tensor::nn::Module {
public:
  explicit DiffusionGemmaDecoder(const DiffusionGemmaTextConfiguration& config);
  const char* kind() const override { return "DiffusionGemmaDecoder"; }
  /// embed_tokens(ids) · √hidden, in the embedding's type.
  tensor::Array embed(const tensor::Array& ids) const;
  /// Expected embedding under softmax(logits): [B, L, V] with W [V, hidden] → [B, L, hidden].
  tensor::Array selfConditioningEmbeddings(const tensor::Array& logits, const tensor::Array& weight) const;
  /// The canvas pass; the caches (one per layer, or none) are read, never written.
  tensor::Array operator()(const tensor::Array& canvasTokens, const std::vector<KVCachePtr>& caches,
                           const std::optional<tensor::Array>& selfConditioningLogits,
                           const std::optional<tensor::Array>& selfConditioningEmbeddings) const;

  DiffusionGemmaTextConfiguration config;
  float embedScale;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DiffusionGemmaLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<DiffusionGemmaSelfConditioning> selfConditioning;
};

class DiffusionGemmaEncoderLayerScalar : public tensor::nn::Module {
public:
  DiffusionGemmaEncoderLayerScalar();
  const char* kind() const override { return "DiffusionGemmaEncoderLayerScalar"; }
  tensor::Array layerScalar;
};

/// The encoder's text weights. Tied to the decoder, only the layer scalars are its own (`layers`);
/// untied, it has an embedding, layers and a final norm of its own (`ownLayers`, registered as
/// "layers").
class DiffusionGemmaEncoderLanguageModel : public tensor::nn::Module {
public:
  DiffusionGemmaEncoderLanguageModel(const DiffusionGemmaTextConfiguration& config, bool tiedToDecoder);
  const char* kind() const override { return "DiffusionGemmaEncoderLanguageModel"; }
  std::vector<std::shared_ptr<DiffusionGemmaEncoderLayerScalar>> layers;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DiffusionGemmaLayer>> ownLayers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

/// The causal pass over final text: runs the decoder's layers with its own layer scalars (or, untied,
/// layers of its own) and appends keys and values to the caches.
class DiffusionGemmaEncoder : public tensor::nn::Module {
public:
  DiffusionGemmaEncoder(const DiffusionGemmaTextConfiguration& config, bool tiedToDecoder);
  const char* kind() const override { return "DiffusionGemmaEncoder"; }
  /// The prompt's scaled token embeddings, from the encoder's own table when it has one.
  tensor::Array embed(const tensor::Array& ids, const DiffusionGemmaDecoder& decoder) const;
  /// Token ids [B, n] or ready (already scaled) embeddings [B, n, hidden]; returns the normed
  /// hidden states.
  tensor::Array operator()(const std::optional<tensor::Array>& inputs,
                           const std::optional<tensor::Array>& inputEmbeddings, const DiffusionGemmaDecoder& decoder,
                           const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& multimodalTokenTypes) const;

  DiffusionGemmaTextConfiguration config;
  std::shared_ptr<DiffusionGemmaEncoderLanguageModel> languageModel;
};

class DiffusionGemmaCore : public tensor::nn::Module {
public:
  DiffusionGemmaCore(const DiffusionGemmaTextConfiguration& config, bool tiedEncoder);
  const char* kind() const override { return "DiffusionGemmaCore"; }
  std::shared_ptr<DiffusionGemmaEncoder> encoder;
  std::shared_ptr<DiffusionGemmaDecoder> decoder;
};

} // namespace pellucor
