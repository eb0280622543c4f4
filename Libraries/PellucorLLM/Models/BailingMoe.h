#pragma once
// The Bailing MoE decoder ("bailing_moe"): one fused query-key-value projection, optional per-head
// query/key norms and a partial rotary embedding; dense layers first, then sparse blocks with a
// grouped sigmoid router whose learned expert bias enters both the choice and the weights, and
// optional shared experts. Checkpoints hold the experts already stacked.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct BailingMoeConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  int64_t moeIntermediateSize = 0;
  int64_t numExperts = 0;
  int64_t numSharedExperts = 0;
  bool normTopkProb = false;
  int64_t attentionHeads = 0;
  int64_t numExpertsPerToken = 0;
  int64_t hiddenLayers = 0;
  int64_t kvHeads = 0;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  int64_t vocabularySize = 0;
  int64_t firstKDenseReplace = 0;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool useBias = false;
  bool useQKVBias = false;
  bool useQKNorm = false;
  bool tieWordEmbeddings = false;
  float partialRotaryFactor = 1.0f;
  bool moeRouterEnableExpertBias = true;
  float routedScalingFactor = 1.0f;
  std::string scoreFunction;
  int64_t nGroup = 1;
  int64_t topkGroup = 1;
  std::optional<int64_t> moeSharedExpertIntermediateSize;

  static BailingMoeConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  int64_t headDim() const { return hiddenSize / attentionHeads; }
  int64_t ropeDim() const;
  bool isSparseLayer(int64_t layer) const { return numExperts >= 1 && layer >= firstKDenseReplace; }
  int64_t sharedWidth() const;
};

class BailingMoeModel : public ExpertDecoderModel {
public:
  explicit BailingMoeModel(BailingMoeConfiguration configuration);
  const char* kind() const override { return "BailingMoeModel"; }
  /// Drops "lm_head" when tied; nothing else changes.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  BailingMoeConfiguration configuration;
};

} // namespace pellucor
