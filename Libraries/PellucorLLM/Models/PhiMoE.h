#pragma once
// The PhiMoE decoder ("phimoe"): grouped-query attention with biases and a long-context scaled
// rotary embedding, layer norms with bias in place of RMS norms, and a sparse expert block under
// "block_sparse_moe" in every layer, routed as the published model routes (the sparse mixer: each
// of the two experts weighed by a softmax over the router logits close to its own). The output
// projection always exists and carries a bias.
#include "PellucorLLM/Models/ExpertDecoder.h"
#include "PellucorLLM/Models/Phi3.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct PhiMoEConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t originalMaxPositionEmbeddings = 0;
  float rmsNormEps = 1e-5f;
  std::optional<RopeScalingWithFactorArrays> ropeScaling;
  int64_t numLocalExperts = 0;
  int64_t numExpertsPerToken = 0;
  float ropeTheta = 10000.0f;
  float routerJitterNoise = 0.01f; // the sparse mixer's closeness bound
  bool attentionBias = false;      // biases on the four attention projections
  bool lmHeadBias = false;         // a bias on "lm_head"
  std::optional<int64_t> slidingWindow; // every layer attends to this many positions when set
  /// "hidden_act": the experts' (and dense layers') gated activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";

  static PhiMoEConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
};

class PhiMoEModel : public ExpertDecoderModel {
public:
  explicit PhiMoEModel(PhiMoEConfiguration configuration);
  const char* kind() const override { return "PhiMoEModel"; }
  /// Stacks "experts.<e>.w1/w2/w3" into "switch_mlp"; "lm_head" is always kept.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  PhiMoEConfiguration configuration;
};

} // namespace pellucor
