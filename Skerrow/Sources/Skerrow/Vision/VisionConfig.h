#pragma once
// The fixed numbers of the Gemma 4 image tower: encoder widths and depth, patching, the patch
// budget of one image, pooling and the projected width.
#include <cstdint>
#include <vector>

namespace skerrow {

struct VisionConfig {
  int64_t hiddenSize = 1152;
  int64_t intermediateSize = 4304;
  int64_t numLayers = 27;
  int64_t numHeads = 16;
  int64_t headDimension = 72;
  int64_t patchSize = 16;
  int64_t patchDimension = 768;
  int64_t maximumPatches = 2520;
  int64_t poolingKernel = 3;
  int64_t textHiddenSize = 2816;
  int64_t positionEmbeddingSize = 10240;
  float rmsEpsilon = 1e-6f;
  float ropeTheta = 100.0f;

  /// The largest number of soft tokens one image yields: maximumPatches / poolingKernel².
  int64_t maximumPooledTokens() const;

  bool operator==(const VisionConfig&) const = default;
};

/// How many prompt positions a set of images occupies.
namespace VisionImageTokenBudget {
inline constexpr int64_t markerTokensPerImage = 2;
inline constexpr int64_t maximumTokensPerImage = 282;

/// Sum over the images of (soft tokens + 2).
int64_t imageTokens(const std::vector<int64_t>& softTokenCounts);
int64_t requiredTokens(const std::vector<int64_t>& softTokenCounts, int64_t textTokens);
/// True when the required tokens are strictly fewer than `maxContext`.
bool fits(const std::vector<int64_t>& softTokenCounts, int64_t textTokens, int64_t maxContext);
/// How many images of the largest size fit beside the reserved text.
int64_t capacity(int64_t maxContext, int64_t reservedTextTokens);
} // namespace VisionImageTokenBudget

} // namespace skerrow
