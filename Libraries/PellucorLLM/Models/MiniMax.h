#pragma once
// The MiniMax decoder ("minimax", and "minimax_m2" as the published configuration writes it, with
// its defaults): grouped-query attention with optional RMS norms over the full
// query and key projections and a partial rotary embedding, and a sparse expert block under
// "block_sparse_moe" in every layer with a sigmoid router whose choice is steered by a learned
// correction bias. Block-scaled 8-bit checkpoints are dequantized by `sanitize`.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct MiniMaxConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t numExpertsPerTok = 0;
  int64_t numLocalExperts = 0;
  int64_t sharedIntermediateSize = 0;
  int64_t hiddenLayers = 0;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000.0f;
  int64_t rotaryDim = 0;
  int64_t vocabularySize = 0;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated activation of the experts, the shared experts and the dense layers
  /// (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  std::string scoringFunc;
  std::optional<int64_t> headDim;
  std::optional<RoPEScalingConfig> ropeScaling; // "rope_scaling" (YaRN, ...), as the published rotary
  bool useQkNorm = false;

  static MiniMaxConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  /// The rotary map's kind and keys (ModelFactoryError otherwise).
  void validateModelConfiguration() const;
  // 128 without "head_dim", as the published MiniMax-M2 configuration reads it.
  int64_t headWidth() const { return headDim ? *headDim : 128; }
};

class MiniMaxModel : public ExpertDecoderModel {
public:
  explicit MiniMaxModel(MiniMaxConfiguration configuration);
  const char* kind() const override { return "MiniMaxModel"; }
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  MiniMaxConfiguration configuration;
};

} // namespace pellucor
