#pragma once
// The MiMo-V2-Flash decoder ("mimo_v2_flash"): sliding and full attention layers by an explicit
// pattern, each kind with its own head counts, head widths, rotary base and optional per-head
// sink bias; a partial rotary embedding; dense or expert layers by a second pattern, the experts
// routed with biased sigmoid scores, group limiting and optional shared experts. Block-scaled
// checkpoints are dequantized and multi-token-prediction tensors dropped by `sanitize`.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct MiMoV2FlashConfiguration {
  std::string modelType;
  int64_t numExpertsPerTok = 0;
  std::vector<int64_t> hybridLayerPattern;
  std::vector<int64_t> moeLayerFreq;
  bool addSwaAttentionSinkBias = false;
  bool addFullAttentionSinkBias = false;
  int64_t slidingWindowSize = 0;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  std::optional<float> routedScalingFactor;
  std::string topkMethod;
  std::string scoringFunc;
  bool normTopkProb = false;
  int64_t nGroup = 1;
  int64_t topkGroup = 1;
  int64_t maxPositionEmbeddings = 0;
  float layernormEpsilon = 1e-6f;
  float ropeTheta = 10000.0f;
  float swaRopeTheta = 10000.0f;
  int64_t swaAttentionHeads = 0;
  int64_t swaKvHeads = 0;
  int64_t headDim = 0;
  int64_t vHeadDim = 0;
  int64_t swaHeadDim = 0;
  int64_t swaVHeadDim = 0;
  float partialRotaryFactor = 1.0f;
  /// "swa_partial_rotary_factor": the sliding layers' rotated share where it differs (from the
  /// "sliding_attention" entry of "rope_parameters"); absent: "partial_rotary_factor".
  std::optional<float> swaPartialRotaryFactor;
  bool attentionBias = false; // "attention_bias": biases on the query, key and value projections
  /// "hidden_act": the gated activation of the experts, the shared experts and the dense layers
  /// (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  float attentionValueScale = 0.707f; // the values' scale; absent: 0.707, null: 1, as the published configuration
  /// The sliding layers' window in positions: the published model attends to "sliding_window_size"
  /// earlier tokens and the token itself.
  int64_t attentionWindow() const { return slidingWindowSize + 1; }

  static MiMoV2FlashConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// Refuses what the model cannot be built with (ModelFactoryError naming the key).
  void validateSizes() const;
  bool isSliding(int64_t layer) const { return hybridLayerPattern[size_t(layer)] == 1; }
  bool isMoe(int64_t layer) const { return moeLayerFreq[size_t(layer)] == 1; }
  /// Rotated features of a head of width `headWidth` of a sliding or a full layer, truncated; −1
  /// when not finite.
  int64_t rotaryDimensions(int64_t headWidth, bool sliding) const;
};

class MiMoV2FlashModel : public ExpertDecoderModel {
public:
  explicit MiMoV2FlashModel(MiMoV2FlashConfiguration configuration);
  const char* kind() const override { return "MiMoV2FlashModel"; }
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  MiMoV2FlashConfiguration configuration;
};

} // namespace pellucor
