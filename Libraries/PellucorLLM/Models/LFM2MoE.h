#pragma once
// The LFM2 mixture-of-experts decoder ("lfm2_moe"): the LFM2 hybrid of short-convolution and
// attention layers whose first num_dense_layers feed-forward blocks are dense and the rest
// sparse: a sigmoid router (optionally biased for selection only) picks experts from a
// stacked bank and sums their outputs with the routing weights.
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorLLM/Models/LFM2Support.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct LFM2MoEConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerToken = 0;
  bool normTopkProb = false;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  bool useExpertBias = false;
  int64_t numDenseLayers = 0;
  float normEps = 1e-5f;
  bool convBias = false;
  int64_t convLCache = 3;
  float ropeTheta = 1000000.0f; // resolved
  float routedScalingFactor = 1.0f;
  bool tieWordEmbeddings = true; // "tie_embedding", else "tie_word_embeddings"
  std::optional<std::vector<int64_t>> fullAttnIdxsValue; // "full_attn_idxs" as written
  std::optional<std::vector<std::string>> layerTypes;
  std::optional<RoPEScalingConfig> ropeParameters;

  /// The written "full_attn_idxs", else the "full_attention" entries of "layer_types", else none.
  std::vector<int64_t> fullAttnIdxs() const;
  int64_t headDimensions() const { return hiddenSize / attentionHeads; }
  LFM2MixerShape mixerShape() const;

  static LFM2MoEConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateModelConfiguration() const;
};

/// down_proj(silu(gate_proj x) · up_proj x).
class LFM2MoEMLP : public LFM2FeedForward {
public:
  LFM2MoEMLP(const LFM2MoEConfiguration& c, std::optional<int64_t> intermediateSize = std::nullopt);
  const char* kind() const override { return "LFM2MoEMLP"; }
  tensor::Array operator()(const tensor::Array& x) const override;
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
};

class Lfm2MoeSparseMoeBlock : public LFM2FeedForward {
public:
  explicit Lfm2MoeSparseMoeBlock(const LFM2MoEConfiguration& c);
  const char* kind() const override { return "Lfm2MoeSparseMoeBlock"; }
  struct Routing {
    tensor::Array indices; // [.., k]
    tensor::Array weights; // [.., k] float32
  };
  /// Sigmoid scores in float32; the top k of scores (+ expert_bias) chosen; weights are the plain
  /// scores, renormalised when asked, times the routed scaling factor.
  Routing route(const tensor::Array& x) const;
  tensor::Array operator()(const tensor::Array& x) const override;
  int64_t numExperts, topK;
  bool normTopKProb, useExpertBias;
  float routedScalingFactor;
  std::shared_ptr<tensor::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
  tensor::Array expertBias;
};

class LFM2MoEModel : public LFM2HybridModel {
public:
  explicit LFM2MoEModel(LFM2MoEConfiguration configuration);
  const char* kind() const override { return "LFM2MoEModel"; }
  /// Scope and kernel layout as LFM2, "w1/w2/w3.weight" → "gate_proj/down_proj/up_proj.weight",
  /// per-expert weights stacked into "switch_mlp" where every expert is present; the head as
  /// sanitizeOutputHead decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  LFM2MoEConfiguration configuration;
};

} // namespace pellucor
