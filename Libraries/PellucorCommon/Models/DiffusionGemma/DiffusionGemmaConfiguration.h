#pragma once
// Configuration records of the block-diffusion Gemma checkpoints: the language model's shape,
// the denoising defaults and the root record that joins them with the canvas length.
#include "PellucorCommon/Models/RoPE.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pellucor {

struct DiffusionGemmaTextConfiguration {
  std::string modelType = "diffusion_gemma_text";
  int64_t hiddenSize = 2816;
  int64_t hiddenLayers = 30;
  int64_t intermediateSize = 2112;
  int64_t moeIntermediateSize = 704;
  int64_t attentionHeads = 16;
  int64_t kvHeads = 8;
  int64_t globalKVHeads = 8; // "num_key_value_heads" when absent
  int64_t headDim = 256;
  int64_t globalHeadDim = 512;
  int64_t vocabularySize = 262144;
  int64_t slidingWindow = 1024;
  int64_t slidingWindowPattern = 6;
  int64_t maxPositionEmbeddings = 262144;
  float rmsNormEps = 1e-6f;
  float finalLogitSoftcapping = 30.0f;
  bool attentionBias = false;
  int64_t topKExperts = 8;
  int64_t numExperts = 128;
  bool tieWordEmbeddings = true;
  /// "use_bidirectional_attention" "vision": the soft tokens of one picture see each other while
  /// the prompt is encoded; null or absent, the prompt is read causally throughout.
  bool bidirectionalVision = false;
  std::vector<std::string> layerTypes;
  std::map<std::string, RoPEScalingConfig> ropeParameters;

  DiffusionGemmaTextConfiguration();
  /// Every key is optional; a JSON null counts as absent. A value of the wrong JSON type throws
  /// DecodingError for its key.
  static DiffusionGemmaTextConfiguration decode(const nlohmann::json& j);
  nlohmann::json encode() const;
  bool isSliding(int64_t layer) const { return layerTypes.at(size_t(layer)) == "sliding_attention"; }
  /// Refuses (ModelFactoryError::invalidConfiguration) a shape the layers cannot be built
  /// from: non-positive sizes, too few layer types, a non-positive epsilon, bad expert counts.
  void validateForModel() const;
  bool operator==(const DiffusionGemmaTextConfiguration&) const = default;
};

struct DiffusionGemmaGenerationConfiguration {
  struct SamplerConfiguration {
    float entropyBound = 0.1f;
    bool operator==(const SamplerConfiguration&) const = default;
  };
  float confidenceThreshold = 0.005f;
  int64_t maxDenoisingSteps = 48;
  int64_t maxNewTokens = 256;
  SamplerConfiguration samplerConfig;
  int64_t stabilityThreshold = 1;
  float temperatureMax = 0.8f;
  float temperatureMin = 0.4f;

  static DiffusionGemmaGenerationConfiguration decode(const nlohmann::json& j);
  nlohmann::json encode() const;
  bool operator==(const DiffusionGemmaGenerationConfiguration&) const = default;
};

struct DiffusionGemmaConfiguration {
  std::string modelType = "diffusion_gemma";
  DiffusionGemmaTextConfiguration textConfig;
  DiffusionGemmaGenerationConfiguration generationConfig;
  int64_t canvasLength = 256;
  bool tieWordEmbeddings = true;

  DiffusionGemmaConfiguration() = default;
  DiffusionGemmaConfiguration(DiffusionGemmaTextConfiguration textConfig,
                              DiffusionGemmaGenerationConfiguration generationConfig, int64_t canvasLength,
                              bool tieWordEmbeddings, std::string modelType)
      : modelType(std::move(modelType)), textConfig(std::move(textConfig)),
        generationConfig(std::move(generationConfig)), canvasLength(canvasLength),
        tieWordEmbeddings(tieWordEmbeddings) {}
  /// "text_config" is required; everything else falls back to its default.
  static DiffusionGemmaConfiguration decode(const nlohmann::json& j);
  nlohmann::json encode() const;
  bool operator==(const DiffusionGemmaConfiguration&) const = default;
};

/// The default layer kinds: pattern − 1 sliding layers then one full layer, repeated.
std::vector<std::string> diffusionGemmaLayerTypes(int64_t hiddenLayers, int64_t slidingWindowPattern);
std::map<std::string, RoPEScalingConfig> diffusionGemmaDefaultRopeParameters();

} // namespace pellucor
