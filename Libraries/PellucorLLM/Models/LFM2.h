#pragma once
// The LFM2 hybrid decoder ("lfm2"): gated short-convolution layers and grouped-query attention
// layers with query/key norms, gated SiLU feed-forward blocks ("w1", "w2", "w3"), a final norm
// stored as "embedding_norm" and logits through the embedding matrix.
#include "PellucorLLM/Models/LFM2Support.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct LFM2Configuration {
  std::string modelType = "lfm2";
  int64_t vocabularySize = 65536;
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float normEps = 1e-5f;
  bool convBias = false;
  int64_t convLCache = 3;
  std::optional<int64_t> blockDimValue;   // "block_dim" as written
  std::optional<int64_t> blockFFDimValue; // "block_ff_dim" as written
  std::optional<int64_t> intermediateSize;
  int64_t blockMultipleOf = 256;
  std::optional<float> blockFFNDimMultiplier = 1.0f; // none for a written null: no multiplier, no rounding
  bool blockAutoAdjustFFDim = true;
  std::optional<std::vector<int64_t>> fullAttnIdxsValue; // "full_attn_idxs" as written
  std::optional<std::vector<std::string>> layerTypes;
  std::optional<RoPEScalingConfig> ropeParameters;
  float ropeTheta = 1000000.0f; // resolved
  bool tieWordEmbeddings = true; // "tie_embedding", else "tie_word_embeddings"

  /// The written "full_attn_idxs", else the "full_attention" entries of "layer_types", else every layer.
  std::vector<int64_t> fullAttnIdxs() const;
  int64_t blockDim() const { return blockDimValue.value_or(hiddenSize); }
  /// "block_ff_dim", else "intermediate_size", else hidden_size.
  int64_t rawFeedForwardDim() const;
  /// The width the feed-forward blocks are built with (two thirds, multiplier, rounded up).
  int64_t feedForwardDim() const;
  LFM2MixerShape mixerShape() const;

  /// Decodes "config.json"; a missing or mistyped key is a DecodingError.
  static LFM2Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// Refuses inconsistent files with ModelFactoryError::invalidConfiguration.
  void validateModelConfiguration() const;
};

/// The feed-forward width rule: with `autoAdjust`, ⌊k·⌊2w/3⌋⌋ rounded up to a multiple of m; without
/// a multiplier k, ⌊2w/3⌋ as it is.
int64_t lfm2AdjustedFeedForwardDim(int64_t width, int64_t multipleOf, bool autoAdjust, std::optional<float> multiplier);

/// w2(silu(w1 x) · w3 x).
class LFM2MLP : public LFM2FeedForward {
public:
  LFM2MLP(int64_t dim, int64_t ffDim, int64_t multipleOf, bool autoAdjustFFDim, std::optional<float> ffnDimMultiplier);
  const char* kind() const override { return "LFM2MLP"; }
  tensor::Array operator()(const tensor::Array& x) const override;
  std::shared_ptr<tensor::nn::Linear> w1, w2, w3;
};

class LFM2Model : public LFM2HybridModel {
public:
  explicit LFM2Model(LFM2Configuration configuration);
  const char* kind() const override { return "LFM2Model"; }
  /// Scope stripped, convolution kernels [C, 1, K] → [C, K, 1]; the head as sanitizeOutputHead
  /// decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  LFM2Configuration configuration;
};

} // namespace pellucor
