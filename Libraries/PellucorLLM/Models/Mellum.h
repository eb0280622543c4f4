#pragma once
// The Mellum decoder ("mellum"): per-layer attention kinds ("layer_types": full or sliding, each
// kind with its own rotary parameters) and feed-forward kinds ("mlp_layer_types": dense or sparse,
// the sparse blocks routed through the shared top-k router), per-head query/key norms.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

#include <map>

namespace pellucor {

struct MellumConfiguration {
  enum class AttentionKind { full, sliding };
  enum class FeedForwardKind { dense, sparse };

  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerToken = 0;
  int64_t moeIntermediateSize = 0;
  bool normTopkProb = true;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t maxPositionEmbeddings = 131072;
  std::optional<int64_t> slidingWindow;
  bool attentionBias = false;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated activation of the experts, the shared experts and the dense layers
  /// (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  std::vector<AttentionKind> layerTypes;
  std::vector<FeedForwardKind> mlpLayerTypes;
  std::map<std::string, RoPEScalingConfig> ropeParameters;

  static MellumConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The checks a loaded configuration must pass (ModelFactoryError with the documented texts).
  void validateModelConfiguration() const;
  /// Sizes the model is built from (ModelFactoryError naming the key).
  void validateSizes() const;
  /// (theta, scaling map) of an attention kind.
  std::pair<float, std::optional<RoPEScalingConfig>> rope(AttentionKind kind) const;
};

class MellumModel : public ExpertDecoderModel, public HiddenStateLanguageModel {
public:
  explicit MellumModel(MellumConfiguration configuration);
  const char* kind() const override { return "MellumModel"; }
  tensor::Array hiddenStates(const tensor::Array& ids, std::vector<KVCachePtr>& caches) override;
  tensor::Array projectLogits(const tensor::Array& hidden) const override;
  /// Drops "lm_head" when tied; stacks the per-expert ".weight" tensors into "switch_mlp".
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ReasoningConfig> reasoningConfig() const override { return QwenReasoningProtocol::tagged(); }
  MellumConfiguration configuration;
};

} // namespace pellucor
