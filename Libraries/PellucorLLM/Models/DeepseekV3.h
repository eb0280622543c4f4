#pragma once
// The DeepSeek-V3 decoder ("deepseek_v3"): multi-head latent attention (with a low-rank query
// path unless "q_lora_rank" is null), then a dense gated MLP (the first "first_k_dense_replace" layers) or a sparse expert block
// with a biased sigmoid router, group-limited selection and optional shared experts.
// Checkpoints may carry block-scaled 8-bit weights and next-token-prediction layers; `sanitize`
// dequantizes the former and drops the latter.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct DeepseekV3Configuration {
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 1.0f;
  int64_t kvLoraRank = 0;
  std::optional<int64_t> qLoraRank; // absent: the direct "q_proj"
  int64_t qkRopeHeadDim = 0;
  int64_t vHeadDim = 0;
  int64_t qkNopeHeadDim = 0;
  bool normTopkProb = false;
  std::optional<int64_t> nGroup;
  std::optional<int64_t> topkGroup;
  std::optional<int64_t> numExpertsPerTok;
  int64_t moeLayerFreq = 1;
  int64_t firstKDenseReplace = 0;
  int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool attentionBias = false;
  bool ropeInterleave = true; // rotary features paired as adjacent entries, else as halves
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated activation of the experts, the shared experts and the dense layers
  /// (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";

  static DeepseekV3Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  bool isSparseLayer(int64_t layer) const;
};

class DeepseekV3Model : public ExpertDecoderModel {
public:
  explicit DeepseekV3Model(DeepseekV3Configuration configuration);
  const char* kind() const override { return "DeepseekV3Model"; }
  /// Dequantizes block-scaled weights, stacks per-expert tensors, drops next-token-prediction
  /// layers and rotary frequency tables.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  DeepseekV3Configuration configuration;
};

} // namespace pellucor
