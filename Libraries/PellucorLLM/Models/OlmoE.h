#pragma once
// The OlmoE decoder ("olmoe"): grouped-query attention whose queries and keys are RMS-normalised
// over their full projection width, and a sparse expert block in every layer routed by the k most
// probable experts of a softmax over all of them.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct OlmoEConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the experts' (and dense layers') gated activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  bool mlpBias = false;
  std::optional<float> clipQKV; // "clip_qkv": queries, keys and values kept in ±clip_qkv
  int64_t numExperts = 0;
  int64_t numExpertsPerToken = 0;
  bool normTopkProb = false;

  static OlmoEConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  int64_t headDim() const { return headDimensions ? *headDimensions : hiddenSize / attentionHeads; }
};

class OlmoEModel : public ExpertDecoderModel {
public:
  explicit OlmoEModel(OlmoEConfiguration configuration);
  const char* kind() const override { return "OlmoEModel"; }
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  OlmoEConfiguration configuration;
};

} // namespace pellucor
