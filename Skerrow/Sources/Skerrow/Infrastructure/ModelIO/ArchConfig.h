#pragma once
// The model-shape record of a streamed mixture-of-experts model and the four built-in baselines.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Compute/Kernels/GDN/GDNConfig.h"
#include "Skerrow/Infrastructure/ModelIO/ModelFamily.h"

namespace skerrow {

/// Layer-kind codes of ArchConfig::fullAttentionLayerMask.
enum LayerKindCode : uint8_t { slidingWindowLayer = 0, fullAttentionLayer = 1, linearAttentionLayer = 2, shortConvLayer = 3 };

/// The gated delta-net dimensions; one type with the kernels' configuration.
using LinearAttentionConfig = GDNConfig;

struct ArchConfig {
  int64_t hiddenSize = 0, intermediateSize = 0, moeIntermediateSize = 0, numHeads = 0, numKVHeads = 0,
          numFullKVHeads = 0, headDim = 0, fullHeadDim = 0, vocabSize = 0, slidingWindow = 0;
  double finalLogitSoftcap = 0, ropeTheta = 0, fullRopeTheta = 0, partialRotaryFactor = 0;
  int64_t numLayers = 0, numExperts = 0, topKExperts = 0;
  bool tieWordEmbeddings = false, attentionKEqV = false;
  std::vector<uint8_t> fullAttentionLayerMask;
  std::string hiddenActivation;
  ModelFamily family = ModelFamily::gemma4;
  bool attnOutputGate = false;
  double attentionScale = 1.0;
  bool embeddingScaledBySqrtHidden = false, routerScaled = false, ffnSandwichNorms = false, sharedExpertGated = false,
       ropeNeoxSubdim = false;
  LinearAttentionConfig linearAttention;
  int64_t numDenseLayers = 0, maxPositionEmbeddings = 0, sharedExpertIntermediateSize = 0;

  bool operator==(const ArchConfig&) const = default;

  bool layerIsFull(int64_t layer) const { return maskCode(layer) == fullAttentionLayer; }
  bool layerIsLinear(int64_t layer) const { return maskCode(layer) == linearAttentionLayer; }
  bool layerIsShortConv(int64_t layer) const { return maskCode(layer) == shortConvLayer; }
  bool layerIsDenseFFN(int64_t layer) const { return layer < numDenseLayers; }
  bool hasLinearAttentionLayers() const;
  /// (output rows, input width) of the decode path's int4 matrix-vector products, in build order.
  std::vector<std::pair<int64_t, int64_t>> decodeInt4GEMVShapes() const;
  /// (output rows, input width) of the decode path's int8 matrix-vector products.
  std::vector<std::pair<int64_t, int64_t>> decodeInt8GEMVShapes() const;

  static const ArchConfig& gemma4_26B_A4B();
  static const ArchConfig& qwen36_35B_A3B();
  static const ArchConfig& lfm25_24B_A2B();
  static const ArchConfig& flint_40B_A2_5B();
  static const std::map<ModelFamily, ArchConfig>& knownArchitectures();

 private:
  uint8_t maskCode(int64_t layer) const;
};

}  // namespace skerrow
