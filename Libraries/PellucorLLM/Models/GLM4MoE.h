#pragma once
// The GLM-4 MoE decoder ("glm4_moe"): grouped-query attention with optional per-head query/key
// norms and a partial rotary embedding, dense gated MLPs in the first layers, then sparse expert
// blocks with a sigmoid (or softmax) router, a score-correction bias, group-limited selection and
// shared experts. Tool calls use the "glm4" format.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct GLM4MoEConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t moeIntermediateSize = 0;
  bool normTopkProb = false;
  int64_t attentionHeads = 0;
  int64_t nGroup = 1;
  int64_t headDim = 0;
  int64_t topkGroup = 1;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 1.0f;
  int64_t numExpertsPerTok = 1;
  int64_t firstKDenseReplace = 0;
  int64_t hiddenLayers = 0;
  int64_t kvHeads = 0;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool useQkNorm = false;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated activation of the experts, the shared experts and the dense layers
  /// (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  float partialRotaryFactor = 1.0f;
  std::string scoringFunc = "sigmoid";
  std::string topkMethod = "noaux_tc";

  static GLM4MoEConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  /// "head_dim" when at least 1, else hidden_size / num_attention_heads.
  int64_t headWidth() const;
  /// partial_rotary_factor × head width, truncated.
  int64_t rotaryDimensions() const;
  bool isSparseLayer(int64_t layer) const { return nRoutedExperts && layer >= firstKDenseReplace; }
};

class GLM4MoEModel : public ExpertDecoderModel {
public:
  explicit GLM4MoEModel(GLM4MoEConfiguration configuration);
  const char* kind() const override { return "GLM4MoEModel"; }
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::glm4; }
  GLM4MoEConfiguration configuration;
};

} // namespace pellucor
