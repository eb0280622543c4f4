#pragma once
// The projected features of one encoded image: `tokenCount` rows of `hiddenSize` half-precision
// values in a device buffer (row o is pooled cell o of the patch grid, row-major), with the
// encode's accounting and what it did to the text model's expert cache.
#include "Compute/Buffer.h"
#include "Compute/Kernels/TensorCore/MPPPrefillInt4QMM.h"
#include "Skerrow/Vision/Gemma4ImagePreprocessor.h"
#include "Skerrow/Vision/VisionRuntimeRecords.h"

#include <cstdint>
#include <optional>

namespace skerrow {

struct VisionFeatures {
  BufferPtr buffer;
  int64_t tokenCount = 0;
  int64_t hiddenSize = 0;
  uint64_t gpuNanoseconds = 0;
  int64_t scratchBytes = 0;
  VisionAttentionVariant attentionVariant = VisionAttentionVariant::mppTensorOps72;
  /// The path the INT4 projector took (an encode whose projector fell back fails instead).
  MPPPrefillInt4QMM::Path projectorPath = MPPPrefillInt4QMM::Path::affineThreadgroupF16;
  /// Absent when no text model was given.
  std::optional<VisionExpertResidencyTransition> expertResidencyTransition;
  std::optional<VisionPreprocessingReport> preprocessing;
  VisionWallBreakdown wall;
};

} // namespace skerrow
