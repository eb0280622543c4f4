#pragma once
// The AfMoE decoder ("afmoe"): sandwich-normed layers of two kinds ("layer_types": sliding-window
// layers with rotary positions, global layers without), gated attention with per-head query/key
// norms, dense layers first, then expert layers routed by a sigmoid router with a learned bias,
// plus shared experts; embeddings optionally scaled by the square root of the width.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

// Absent keys take the published configuration's defaults (AfmoeConfig).
struct AfMoEConfiguration {
  std::string modelType = "afmoe";
  int64_t vocabularySize = 200192;
  int64_t hiddenSize = 2048;
  int64_t intermediateSize = 6144;
  int64_t moeIntermediateSize = 1408;
  int64_t hiddenLayers = 32;
  int64_t attentionHeads = 16;
  int64_t kvHeads = 16;
  int64_t headDim = 128;
  int64_t maxPositionEmbeddings = 16384;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated activation of the experts, the shared experts and the dense layers
  /// (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  /// "attention_bias": the four attention projections carry biases, as the published attention
  /// builds them.
  bool attentionBias = false;
  int64_t numExperts = 64;
  int64_t numExpertsPerToken = 6;
  int64_t numSharedExperts = 2;
  int64_t numDenseLayers = 1;
  float routeScale = 1.0f;
  // Kept as read and written back; the published router reads none of them.
  bool routeNorm = true;
  std::string scoreFunc = "sigmoid";
  int64_t nGroup = 1;
  int64_t topkGroup = 1;
  std::vector<std::string> layerTypes;
  int64_t slidingWindow = 1024;
  bool mupEnabled = false;

  static AfMoEConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  bool isSliding(size_t layer) const { return layerTypes[layer] == "sliding_attention"; }
};

class AfMoEModel : public ExpertDecoderModel {
public:
  explicit AfMoEModel(AfMoEConfiguration configuration);
  const char* kind() const override { return "AfMoEModel"; }
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  AfMoEConfiguration configuration;
};

} // namespace pellucor
