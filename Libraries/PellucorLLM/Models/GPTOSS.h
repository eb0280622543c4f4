#pragma once
// The gpt-oss decoder ("gpt_oss"): layers alternate between sliding-window and full attention,
// each head with a learned sink logit, YaRN rotary positions and biased projections; every layer
// routes tokens to experts with a clamped SwiGLU activation and biased expert projections.
// Packed checkpoints (MXFP4 expert blocks, fused gate and up projections) are converted by
// `sanitize`. Chat messages render without reasoning and with at most one tool call each.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct GPTOSSConfiguration {
  std::string modelType;
  int64_t hiddenLayers = 0;
  int64_t localExperts = 0;
  int64_t expertsPerToken = 0;
  int64_t vocabularySize = 0;
  float rmsNormEps = 1e-5f;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t headDim = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t slidingWindow = 0;
  /// Biases on the four attention projections ("attention_bias").
  bool attentionBias = true;
  int64_t maxPositionEmbeddings = 131072;
  float ropeTheta = 150000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<std::vector<std::string>> layerTypes;
  bool tieWordEmbeddings = false;
  float swigluAlpha = 1.702f;
  float swigluLimit = 7.0f;

  static GPTOSSConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  /// "layer_types", else sliding and full alternating from a sliding first layer.
  std::vector<std::string> effectiveLayerTypes() const;
};

/// (g·sigmoid(alpha·g))·(l + 1) with g = min(gate, limit) and l = clip(linear, ±limit).
tensor::Array clampedSwiglu(const tensor::Array& linear, const tensor::Array& gate, float alpha = 1.702f,
                            float limit = 7.0f);
/// MXFP4 blocks [..., G, S] (bytes, two E2M1 codes each, low nibble first) with power-of-two
/// exponents [..., G] (bias 127) → bfloat16 [..., G·S·2]. Mismatched shapes are a ModuleError.
tensor::Array convertMoePackedTensors(const tensor::Array& blocks, const tensor::Array& scales);

/// Role, content and tool metadata; never the reasoning, and at most the first tool call.
class GPTOSSMessageGenerator : public MessageGenerator {
public:
  using MessageGenerator::generate;
  nlohmann::json generate(const Chat::Message& message) const override;
};

class GPTOSSModel : public ExpertDecoderModel {
public:
  explicit GPTOSSModel(GPTOSSConfiguration configuration);
  const char* kind() const override { return "GPTOSSModel"; }
  /// Converts the packed layout; a checkpoint with "gate_proj.weight" keys is returned as is.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gptOSS; }
  std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  GPTOSSConfiguration configuration;
};

} // namespace pellucor
