#pragma once
// The GLM-4 MoE Lite decoder ("glm4_moe_lite"): the layer plan of GLM-4 MoE with multi-head
// latent attention whose key/value up-projection is absorbed into the queries ("embed_q") and the
// attention output ("unembed_out"), so the cache holds one latent key and value head per token.
// `sanitize` splits the checkpoint's "kv_b_proj" into those two per-head projections.
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct GLM4MoELiteConfiguration {
  std::string modelType;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> nSharedExperts;
  std::optional<int64_t> nRoutedExperts;
  float routedScalingFactor = 1.0f;
  int64_t kvLoraRank = 0;
  std::optional<int64_t> qLoraRank;
  int64_t qkRopeHeadDim = 0;
  int64_t qkNopeHeadDim = 0;
  int64_t vHeadDim = 0;
  std::string topkMethod = "noaux_tc";
  std::string scoringFunc = "sigmoid";
  bool normTopkProb = false;
  int64_t nGroup = 1;
  int64_t topkGroup = 1;
  int64_t numExpertsPerTok = 1;
  int64_t moeLayerFreq = 1;
  int64_t firstKDenseReplace = 0;
  /// The published per-layer kinds ("sparse" or anything else for dense); when given they decide.
  std::optional<std::vector<std::string>> mlpLayerTypes;
  int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool ropeTraditional = true;
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  float partialRotaryFactor = 1.0f;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated activation of the experts, the shared experts and the dense layers
  /// (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  int64_t numNextnPredictLayers = 1;

  static GLM4MoELiteConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  void validateSizes() const;
  /// Experts where "mlp_layer_types" says "sparse"; without the list, as the published
  /// configuration fills it, in every layer but the first ("first_k_dense_replace" and
  /// "moe_layer_freq" are only written back).
  bool isSparseLayer(int64_t layer) const {
    if (mlpLayerTypes)
      return nRoutedExperts && layer >= 0 && layer < int64_t(mlpLayerTypes->size()) &&
             (*mlpLayerTypes)[size_t(layer)] == "sparse";
    return nRoutedExperts && layer >= 1;
  }
  /// "rope_scaling" as the rotary factory takes it ("deepseek_yarn" read as "yarn").
  std::optional<RoPEScalingConfig> rotaryScaling() const;
};

/// Latent attention with the value and key up-projections absorbed: queries meet the cached
/// latent directly, and the attended latent is projected per head to the value width.
class AbsorbedLatentAttention : public DecoderAttention {
public:
  explicit AbsorbedLatentAttention(const GLM4MoELiteConfiguration& c);
  const char* kind() const override { return "AbsorbedLatentAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const override;
  int64_t heads, qkNopeHeadDim, qkRopeHeadDim, kvLoraRank, vHeadDim;
  float scale;
  RotaryLayerPtr rope;
  std::shared_ptr<tensor::nn::Linear> qProj, qAProj, qBProj, kvAProj, oProj;
  std::shared_ptr<tensor::nn::RMSNorm> qANorm, kvANorm;
  std::shared_ptr<tensor::nn::MultiLinear> embedQ, unembedOut;
};

class GLM4MoELiteModel : public ExpertDecoderModel {
public:
  explicit GLM4MoELiteModel(GLM4MoELiteConfiguration configuration);
  const char* kind() const override { return "GLM4MoELiteModel"; }
  /// Stacks per-expert tensors, splits "kv_b_proj" (re-quantizing a quantized one with its own
  /// group size and bits) and drops the next-token-prediction layers.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::glm4; }
  GLM4MoELiteConfiguration configuration;
};

} // namespace pellucor
