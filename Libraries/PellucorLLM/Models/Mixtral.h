#pragma once
// The Mixtral decoder ("mixtral"): grouped-query attention with a plain rotary embedding and a
// sparse expert block under "block_sparse_moe" in every layer, routed by a softmax over the k
// largest router logits.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct MixtralConfiguration {
  std::string modelType = "mixtral";
  int64_t vocabularySize = 32000;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  /// "head_dim" when the configuration gives one (neither null nor 0), else hidden / heads.
  std::optional<int64_t> headDim;
  int64_t numLocalExperts = 8;
  int64_t numExpertsPerToken = 2;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 1000000.0f;
  bool ropeTraditional = false;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the experts' (and dense layers') gated activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  /// Every layer attends to this many positions (itself included) when set, as the published mask.
  std::optional<int64_t> slidingWindow;
  std::optional<RoPEScalingConfig> ropeScaling; // "rope_scaling", of every kind the published model takes

  /// DecodingError for a missing or mistyped key; ModelFactoryError for sizes the model cannot
  /// be built with.
  static MixtralConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  /// The rotary map's kind and keys (ModelFactoryError otherwise).
  void validateModelConfiguration() const;
  int64_t headDimension() const { return headDim ? *headDim : hiddenSize / attentionHeads; }
};

class MixtralModel : public ExpertDecoderModel {
public:
  explicit MixtralModel(MixtralConfiguration configuration);
  const char* kind() const override { return "MixtralModel"; }
  /// Drops "lm_head" when tied, then stacks "experts.<e>.w1/w2/w3" into "switch_mlp".
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  MixtralConfiguration configuration;
};

} // namespace pellucor
