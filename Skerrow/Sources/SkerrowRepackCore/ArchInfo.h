#pragma once
// The text architecture of a source checkpoint, read from its config.json and held against the
// pinned baseline of its family.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skerrow {

enum class RepackModelFamily { gemma4, qwen36, lfm2moe, flint };
const char* repackFamilyName(RepackModelFamily family);
std::optional<RepackModelFamily> repackFamilyFromName(const std::string& name);

struct ArchInfo {
  int64_t hiddenSize = 0, intermediateSize = 0, moeIntermediateSize = 0, numHeads = 0, numKVHeads = 0,
          numFullKVHeads = 0, headDim = 0, fullHeadDim = 0, vocabSize = 0, slidingWindow = 0;
  double finalLogitSoftcap = 0, ropeTheta = 0, fullRopeTheta = 0, partialRotaryFactor = 0;
  int64_t numLayers = 0, numExperts = 0, topKExperts = 0;
  bool tieWordEmbeddings = false, attentionKEqV = false;
  std::vector<uint8_t> fullAttentionLayerMask;
  std::string hiddenActivation;
  RepackModelFamily family = RepackModelFamily::gemma4;
  bool attnOutputGate = false;
  double attentionScale = 1.0;
  bool embeddingScaledBySqrtHidden = false, routerScaled = false, ffnSandwichNorms = false, sharedExpertGated = false,
       ropeNeoxSubdim = false;
  int64_t linearNumKHeads = 0, linearNumVHeads = 0, linearKeyHeadDim = 0, linearValueHeadDim = 0,
          linearConvKernelSize = 0;
  bool operator==(const ArchInfo&) const = default;

  static ArchInfo parse(const std::string& configPath);
  static ArchInfo parseText(const std::string& configBytes, const std::string& configPath);
  static ArchInfo pinnedLFM2Baseline();
  static ArchInfo pinnedQwen36Baseline();
  /// Test seam: when set, the Flint check compares with these fields instead of the pinned ones.
  static std::optional<ArchInfo>& flintBaselineOverrideForTesting();
};

}  // namespace skerrow
