#pragma once
// The text decoder of the Qwen2-VL-style families: a pre-norm grouped-query decoder whose rotary
// embedding follows three position streams (temporal, height, width). Text tokens advance all
// three together; the tokens of an image take its grid coordinates. The streams of a prompt and
// the per-sequence rope delta (next position minus cache index) travel in LMOutputState under
// the family's own keys ("<prefix>.positionIds", "<prefix>.ropeDeltas").
#include "PellucorCommon/Generation/LMInput.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorVLM/Models/PixtralVision.h"

#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Module.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor::qwenvl {

/// The sizes the decoder is built from (checked by the family's configuration).
struct LanguageSettings {
  std::int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, kvHeads = 0,
               vocabularySize = 0;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1e6f;
  bool ropeTraditional = false;
  std::vector<std::int64_t> mropeSection; // three entries, summing to at most headDim / 2
  bool tieWordEmbeddings = true;
  PixtralVision::FeedForward::Activation activation = PixtralVision::FeedForward::Activation::silu; // the MLP's gate
};

class Attention : public tensor::nn::Module {
public:
  explicit Attention(const LanguageSettings& settings);
  const char* kind() const override { return "Attention"; }
  /// (cos, sin) [B, L, headDim] of the streams [3, B, L].
  std::pair<tensor::Array, tensor::Array> mropeCosSin(const tensor::Array& positionIds, tensor::Dtype dtype) const;
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                           const std::optional<tensor::Array>& positionIds) const;
  std::int64_t heads, kvHeads, headDim;
  float scale;
  std::vector<std::int64_t> mropeSectionRaw;
  tensor::Array invFreq;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  RotaryLayerPtr rotaryEmbedding;
};

class MLP : public tensor::nn::Module {
public:
  MLP(std::int64_t dimensions, std::int64_t hiddenDimensions,
      PixtralVision::FeedForward::Activation activation = PixtralVision::FeedForward::Activation::silu);
  const char* kind() const override { return "MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gate, down, up;
  PixtralVision::FeedForward::Activation activation;
};

class DecoderLayer : public tensor::nn::Module {
public:
  explicit DecoderLayer(const LanguageSettings& settings);
  const char* kind() const override { return "DecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                           const std::optional<tensor::Array>& positionIds) const;
  std::shared_ptr<Attention> attention;
  std::shared_ptr<MLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Decoder : public tensor::nn::Module {
public:
  explicit Decoder(const LanguageSettings& settings);
  const char* kind() const override { return "Decoder"; }
  /// Token ids [B, L] or embeddings [B, L, hidden] → final hidden states.
  tensor::Array operator()(const std::optional<tensor::Array>& ids, const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& embeddings,
                           const std::optional<tensor::Array>& positionIds) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class LanguageModel : public tensor::nn::Module {
public:
  LanguageModel(const LanguageSettings& settings, std::string statePrefix);
  const char* kind() const override { return "LanguageModel"; }

  struct Output {
    tensor::Array logits;
    LMOutputState state;
  };
  /// Logits of the tokens (or embeddings). Streams come from the arguments, else from the state's
  /// positions (which this call removes), else from the stored rope deltas and the last cache's
  /// offset; without any the layers use plain rotary positions.
  Output operator()(const std::optional<tensor::Array>& ids, const std::vector<KVCachePtr>* caches,
                    std::optional<LMOutputState> state, const std::optional<tensor::Array>& embeddings,
                    std::optional<tensor::Array> positionIds) const;

  std::string positionIdsKey() const { return statePrefix + ".positionIds"; }
  std::string ropeDeltasKey() const { return statePrefix + ".ropeDeltas"; }

  std::shared_ptr<Decoder> model;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
  std::vector<std::int64_t> kvHeads;
  std::string statePrefix;
};

/// The three position streams int32 [3, B, L] and rope deltas int32 [B] of a prompt whose
/// visual pad tokens follow the grids in order (merge size m, positions shifted by the offset).
std::pair<tensor::Array, tensor::Array> getRopeIndex(const tensor::Array& inputIds,
                                                     const std::optional<std::vector<THW>>& imageGridTHW,
                                                     const std::optional<std::vector<THW>>& videoGridTHW,
                                                     std::int64_t spatialMergeSize, std::int64_t imageTokenId,
                                                     std::int64_t videoTokenId,
                                                     const std::optional<tensor::Array>& attentionMask,
                                                     std::int64_t positionOffset,
                                                     const std::vector<double>& videoTimeIntervals = {});

} // namespace pellucor::qwenvl
