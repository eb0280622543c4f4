#pragma once
// The DeepSeek-V2 decoder ("deepseek_v2"): multi-head latent attention (direct or low-rank query
// path), then a dense gated MLP or a sparse expert block with a softmax router, optional
// group-limited selection ("topk_method" "group_limited_greedy") and optional shared experts.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct DeepseekV2Configuration {
  int64_t vocabSize = 102400;
  int64_t hiddenSize = 4096;
  int64_t intermediateSize = 11008;
  int64_t moeIntermediateSize = 1407;
  int64_t numHiddenLayers = 32;
  int64_t numAttentionHeads = 32;
  int64_t numKeyValueHeads = 32;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 1.0f;
  int64_t kvLoraRank = 512;
  std::optional<int64_t> qLoraRank;
  int64_t qkRopeHeadDim = 64;
  int64_t vHeadDim = 128;
  int64_t qkNopeHeadDim = 128;
  std::string topkMethod = "greedy";
  std::optional<int64_t> nGroup;
  std::optional<int64_t> topkGroup;
  std::optional<int64_t> numExpertsPerTok;
  int64_t moeLayerFreq = 1;
  int64_t firstKDenseReplace = 0;
  int64_t maxPositionEmbeddings = 2048;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool attentionBias = false;
  bool mlpBias = false; // "mlp_bias": biases in the dense and shared gated MLPs (not the routed experts)
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated activation of the experts, the shared experts and the dense layers
  /// (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";

  static DeepseekV2Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  bool isSparseLayer(int64_t layer) const;
  /// The low-rank query width, absent (direct "q_proj") when "q_lora_rank" is null or below 1.
  std::optional<int64_t> queryRank() const;
};

class DeepseekV2Model : public ExpertDecoderModel {
public:
  explicit DeepseekV2Model(DeepseekV2Configuration configuration);
  const char* kind() const override { return "DeepseekV2Model"; }
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  DeepseekV2Configuration configuration;
};

} // namespace pellucor
