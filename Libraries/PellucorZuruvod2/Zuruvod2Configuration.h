#pragma once
// The decoded "config.json" of a Zuruvod2 checkpoint: the text decoder (with an optional looped
// core run several times), the optional vision tower and the image placeholder token.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct Zuruvod2LoopConfiguration {
  int64_t coreStart = 0;
  int64_t coreEnd = 0;
  int64_t passes = 0;
  int64_t gateRank = 0;

  int64_t coreLength() const { return coreEnd - coreStart; }
  bool contains(int64_t layer) const { return layer >= coreStart && layer < coreEnd; }
};

struct Zuruvod2TextConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t vocabularySize = 0;
  int64_t unpaddedVocabularySize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  int64_t slidingAttentionHeads = 0;
  int64_t slidingKVHeads = 0;
  int64_t slidingHeadDim = 0;
  int64_t slidingWindow = 0;
  std::vector<int64_t> localLayerIds;
  int64_t relativeDim = 0;
  int64_t relativeExtent = 0;
  int64_t logScalingFloor = 0;
  float logScalingAlpha = 0;
  float rmsNormEps = 1e-6f;
  float qkClipThreshold = 0;
  float relativeClipThreshold = 0;
  int64_t convolutionKernelSize = 4;
  int64_t layersPerBlock = 0;
  int64_t experts = 0;
  int64_t expertsPerToken = 0;
  int64_t intermediateSize = 0;
  float gateSoftcap = 0;
  float upSoftcap = 0;
  float routeScale = 1;
  float finalLogitSoftcap = 0;
  std::optional<Zuruvod2LoopConfiguration> loop;

  /// The layer index of every visit of one forward pass: the prefix, the core repeated `passes`
  /// times, the suffix (0 … hiddenLayers − 1 without a loop).
  std::vector<int64_t> layerVisits() const;
  /// Whether layer `layer` uses sliding-window attention.
  bool isSliding(int64_t layer) const;
};

struct Zuruvod2VisionConfiguration {
  int64_t hiddenSize = 1024;
  int64_t hiddenLayers = 23;
  int64_t attentionHeads = 16;
  int64_t patchSize = 20;
  int64_t mergeSize = 2;
  int64_t positionGridSize = 32;
  int64_t projectionHiddenSize = 4096;
  bool projectorBias = false;
  float mlpRatio = 4.0f;
  float layerNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
};

struct Zuruvod2Configuration {
  std::string modelType;
  Zuruvod2TextConfiguration textConfiguration;
  std::optional<Zuruvod2VisionConfiguration> visionConfiguration;
  int64_t imageTokenId = 200054;

  /// Decodes the parsed "config.json". Missing required keys and mistyped values throw
  /// DecodingError naming the key; a loop outside 0 ≤ core_start ≤ core_end ≤ num_hidden_layers
  /// or with negative passes, a local layer id that is no layer, and sizes no model can be built
  /// from are refused the same way.
  static Zuruvod2Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

} // namespace pellucor
