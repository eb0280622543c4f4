#pragma once
// The Qwen3 MoE decoder ("qwen3_moe"): grouped-query attention with per-head query/key RMS norms,
// then a sparse expert block (softmax router, optional renormalisation) or a dense gated MLP,
// chosen per layer by "mlp_only_layers" and "decoder_sparse_step".
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct Qwen3MoEConfiguration {
  std::string modelType = "qwen3_moe";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerToken = 0;
  int64_t decoderSparseStep = 0;
  std::vector<int64_t> mlpOnlyLayers;
  int64_t moeIntermediateSize = 0;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  float ropeTheta = 10000.0f; // the published configuration's default
  bool tieWordEmbeddings = false;
  /// "hidden_act": the experts' (and dense layers') gated activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  /// "attention_bias": the four attention projections carry biases, as the published attention
  /// builds them.
  bool attentionBias = false;
  /// Every layer attends to this many positions when set ("sliding_window" with
  /// "use_sliding_window").
  std::optional<int64_t> slidingWindow;
  int64_t maxPositionEmbeddings = 32768;
  bool normTopkProb = false;
  std::optional<RoPEScalingConfig> ropeScaling;

  static Qwen3MoEConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The "rope_scaling" check ("Qwen3MoEConfiguration.rope_scaling: <reason>").
  void validateModelConfiguration() const;
  void validateSizes() const;
  /// Layer i is sparse when it is not listed, experts exist and (i + 1) is a multiple of the step.
  bool isSparseLayer(int64_t layer) const;
};

class Qwen3MoEModel : public ExpertDecoderModel {
public:
  explicit Qwen3MoEModel(Qwen3MoEConfiguration configuration);
  const char* kind() const override { return "Qwen3MoEModel"; }
  /// Drops "lm_head" when tied, then stacks the per-expert ".weight" tensors into "switch_mlp".
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ReasoningConfig> reasoningConfig() const override;
  Qwen3MoEConfiguration configuration;
};

} // namespace pellucor
