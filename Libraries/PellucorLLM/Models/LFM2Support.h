#pragma once
// Pieces shared by the LFM2-family hybrids ("lfm2", "lfm2_moe"): the per-layer cache list (an
// attention cache per full-attention layer, a rewindable convolution cache per short-convolution
// layer), the convolution timeline that carries a short convolution's state across calls, the
// stripping of a "language_model." checkpoint scope, the two token mixers, the decoder layer
// and stack, and the target model base that publishes hidden states to a draft model.
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/KVCache/KVCacheParameters.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellucor {

namespace LFM2RuntimeSupport {

/// Positions the convolution caches can roll back, and so the targets' native rewind.
inline constexpr int64_t convolutionRollbackCapacity = 64;

/// One cache per layer: a copy of one attention template for every index in
/// `fullAttentionIndices`, a RewindableConvolutionCache(convolutionStateLength, 64) elsewhere.
/// Parameter errors propagate before any cache exists; so does, given the attention layers' head
/// width, a quantization from the first position that no supported group size fits.
std::vector<KVCachePtr> makeHybridCache(int64_t hiddenLayers, const std::set<int64_t>& fullAttentionIndices,
                                        int64_t convolutionStateLength,
                                        const std::optional<KVCacheParameters>& parameters,
                                        std::optional<int64_t> attentionHeadDim = std::nullopt);

/// The attention cache the parameters ask for: rotating for a bounded capacity, quantized for
/// affine settings (typed, scheme or bits) that start at once, else a plain growing cache.
KVCachePtr makeAttentionCache(const std::optional<KVCacheParameters>& parameters,
                              std::optional<int64_t> attentionHeadDim = std::nullopt);

/// [state (zeros without one), input] along the sequence axis, [B, S + L, C]; with a cache the
/// last S valid positions become its new state.
tensor::Array convolutionTimeline(const tensor::Array& input, int64_t stateLength, int64_t hiddenSize,
                                  MambaCache* cache);

/// Drops the "language_model." scope when some name starts with "language_model.model." and
/// none with "model."; two names meeting on one throw ModelCheckpoint::MappingError.
ModelCheckpoint removingLanguageModelScope(const ModelCheckpoint& checkpoint);

/// The same rule on a plain weight map (the first step of the families' sanitisers), together
/// with the convolution kernel layout: a "conv.weight" stored [C, 1, K] becomes [C, K, 1].
tensor::nn::ArrayMap stripScopeAndTransposeKernels(tensor::nn::ArrayMap weights);

} // namespace LFM2RuntimeSupport

/// Whether the output head is the embedding table: "tie_embedding" when written (the older key
/// wins where both are, as the published configuration reads them), else "tie_word_embeddings",
/// else tied.
bool lfm2TiedEmbeddings(const nlohmann::json& j);

/// "rope_parameters" → "rope_theta" when it holds a number, else `fallback`.
float lfm2ResolvedRopeTheta(const std::optional<RoPEScalingConfig>& parameters, float fallback);

/// The layer layout checks the LFM2 records share (layer_types against the layer count and
/// full_attn_idxs, then the derived indices); throws ModelFactoryError::invalidConfiguration.
void lfm2ValidateLayout(int64_t hiddenLayers, const std::optional<std::vector<int64_t>>& fullAttnIdxs,
                        const std::optional<std::vector<std::string>>& layerTypes,
                        const std::vector<int64_t>& derived);
/// Attention indices: the written list, else the "full_attention" entries of layer_types, else
/// `fallback`.
std::vector<int64_t> lfm2DerivedAttentionIndices(const std::optional<std::vector<int64_t>>& fullAttnIdxs,
                                                  const std::optional<std::vector<std::string>>& layerTypes,
                                                  std::vector<int64_t> fallback);

/// The sizes both token mixers are built from.
struct LFM2MixerShape {
  int64_t hiddenSize = 0;
  int64_t attentionHeads = 1;
  int64_t kvHeads = 1;
  float normEps = 1e-5f;
  bool convBias = false;
  int64_t convLCache = 3;
  float ropeTheta = 1000000.0f;
};

/// Gated short convolution: in_proj → (input gate, output gate, values), a causal depthwise
/// convolution over the gated input with its state carried in a MambaCache, output gate, out_proj.
class LFM2ShortConv : public tensor::nn::Module {
public:
  LFM2ShortConv(const LFM2MixerShape& shape, int64_t layerIdx);
  const char* kind() const override { return "LFM2ShortConv"; }
  /// x [B, L, hidden]; mask [B, L] (non-zero = valid) zeroes masked gated inputs.
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& mask, MambaCache* cache) const;
  int64_t layerIdx, lCache, hidden;
  bool bias;
  std::shared_ptr<tensor::nn::Conv1d> conv;
  std::shared_ptr<tensor::nn::Linear> inProj, outProj;
};

/// Grouped-query attention with per-head RMS norms on queries and keys before the rotation.
class LFM2Attention : public tensor::nn::Module {
public:
  explicit LFM2Attention(const LFM2MixerShape& shape);
  const char* kind() const override { return "LFM2Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, outProj;
  std::shared_ptr<tensor::nn::RMSNorm> qLayerNorm, kLayerNorm;
  RotaryLayerPtr rope;
};

/// A feed-forward block of an LFM2-family layer.
class LFM2FeedForward : public tensor::nn::Module {
public:
  virtual tensor::Array operator()(const tensor::Array& x) const = 0;
};

/// Pre-norm residual layer: operator_norm → (self_attn | conv) → add, ffn_norm → feed_forward → add.
class LFM2DecoderLayer : public tensor::nn::Module {
public:
  LFM2DecoderLayer(const LFM2MixerShape& shape, int64_t layerIdx, bool isAttentionLayer,
                   std::shared_ptr<LFM2FeedForward> feedForward);
  const char* kind() const override { return "LFM2DecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& attentionMask,
                           const std::optional<tensor::Array>& ssmMask, KVCache* cache) const;
  bool isAttentionLayer;
  std::shared_ptr<LFM2Attention> attention;
  std::shared_ptr<LFM2ShortConv> conv;
  std::shared_ptr<LFM2FeedForward> feedForward;
  std::shared_ptr<tensor::nn::RMSNorm> operatorNorm, ffnNorm;
};

/// Embedding, the layers and the final norm (stored as "embedding_norm").
class LFM2ModelInner : public tensor::nn::Module {
public:
  LFM2ModelInner(int64_t vocabularySize, int64_t hiddenSize, float normEps,
                 std::vector<std::shared_ptr<LFM2DecoderLayer>> layers, const std::vector<int64_t>& fullAttnIdxs);
  const char* kind() const override { return "LFM2ModelInner"; }
  struct Output {
    tensor::Array hidden;
    std::vector<tensor::Array> captured;
  };
  /// ids [B, L] → final-normed hidden states; the outputs of the layers in `capture` (before the
  /// final norm) in ascending layer order. `ssmMask` replaces the cache-derived padding mask.
  Output forward(const tensor::Array& ids, const std::vector<KVCachePtr>* caches,
                 const std::optional<tensor::Array>& ssmMask = std::nullopt,
                 const std::set<int64_t>& capture = {}) const;
  /// The same over ready-made input embeddings [B, L, hidden] (a prompt with image features).
  Output forwardEmbeddings(tensor::Array h, const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& ssmMask = std::nullopt,
                           const std::set<int64_t>& capture = {}) const;
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  std::optional<int64_t> firstAttentionIndex, firstConvIndex;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::shared_ptr<tensor::nn::RMSNorm> embeddingNorm;
};

/// The common target model of the family: logits through the output head (the embedding matrix
/// while it has none), the hybrid caches, hidden states for a drafter on request, the "lfm2"
/// tool-call format.
class LFM2HybridModel : public LLMModel, public KVCacheDimensionProvider, public SpeculativeCacheRewindModel {
public:
  /// ids [B, L] → logits [B, L, vocabularySize].
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  /// Final hidden states → logits, through `lmHead` when there is one.
  tensor::Array projectLogits(const tensor::Array& hidden) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  /// With "mtp.emitDrafterState" set: the outputs of the layers under "mtp.targetLayerIds"
  /// (ascending, concatenated on features) or the final-normed states under
  /// "mtp.lastHiddenStates", and empty shared key/value maps. Otherwise no state.
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  int64_t maximumNativeTargetCacheRewind() const override { return LFM2RuntimeSupport::convolutionRollbackCapacity; }
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::lfm2; }
  /// The language-model scope removed, then `sanitize`.
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;

  int64_t vocabularySize = 0;
  int64_t hiddenLayers = 0;
  int64_t convStateLength = 2;
  int64_t attentionHeadDim = 0;
  std::vector<int64_t> fullAttnIdxs;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<LFM2ModelInner> model;
  // An untied model's head ("lm_head"), or one a tied checkpoint brings of its own (built by
  // `sanitize`); absent while the embedding serves.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead;

protected:
  void build(std::shared_ptr<LFM2ModelInner> inner, int64_t kvHeadsPerAttentionLayer, int64_t convLCache,
             int64_t headDim);
};

} // namespace pellucor
