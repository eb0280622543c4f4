#pragma once
// The size a Gemma 4 image is resized to: aspect ratio kept, area scaled to fill the patch
// budget, both sides whole pooled cells; with the patch grid and the soft-token count.
#include "Skerrow/Vision/VisionConfig.h"

#include <cstdint>

namespace skerrow {

struct Gemma4ImageGeometry {
  int64_t processedWidth = 0;
  int64_t processedHeight = 0;
  int64_t patchGridWidth = 0;
  int64_t patchGridHeight = 0;
  int64_t patchCount = 0;
  int64_t softTokenCount = 0;

  Gemma4ImageGeometry() = default;
  /// From the oriented source size; throws VisionImageError (invalidMetadata).
  Gemma4ImageGeometry(int64_t sourceWidth, int64_t sourceHeight, const VisionConfig& config);

  bool operator==(const Gemma4ImageGeometry&) const = default;
};

} // namespace skerrow
