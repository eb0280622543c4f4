#pragma once
// The vision encoder's full (bidirectional) attention on the CPU, blocked per head: tiles of 48
// queries against blocks of 128 keys with an online softmax, the score and value products on the
// packed product's micro-kernel, split over the tensor thread pool by (head, query tile). Inputs
// and output may each be in the row layout or the padded head layout (VisionHeadLayout.h).
#include "Compute/Kernels/Vision/VisionHeadLayout.h"

#include <cstdint>

namespace skerrow::kern::vision {

/// Where head h of row r starts: base + h · headStride + r · rowStride (elements). The row
/// layout has headStride = dim and rowStride = heads × dim; the padded head layout headStride =
/// R × padded and rowStride = padded.
struct HeadLayout {
  int64_t headStride = 0;
  int64_t rowStride = 0;
  static HeadLayout rows(int64_t heads, int64_t dim) { return {dim, heads * dim}; }
  static HeadLayout padded(int64_t rowCapacity, int64_t paddedWidth) { return {rowCapacity * paddedWidth, paddedWidth}; }
};

struct AttentionArgs {
  const uint16_t* q = nullptr;
  const uint16_t* k = nullptr;
  const uint16_t* v = nullptr;
  HeadLayout input;   ///< of q, k and v
  uint16_t* out = nullptr;
  HeadLayout output;
  int64_t S = 0, H = 0, dim = 0;
  /// Zeros written behind each output head's dim values (the pad lanes of a padded output).
  int64_t outputPadLanes = 0;
  /// Lanes of each V row the value product takes: dim, or the whole padded head (pad lanes
  /// included, which must hold zeros then; only dim lanes of the result are stored).
  int64_t valueLanes = 0;
  float scale = 1.0f;
  AttentionSoftmax softmax = AttentionSoftmax::parallelExp;
};

/// out = softmax(q · kᵀ · scale) · v per head over the S rows; queries and keys use dim lanes.
void attentionBF16(const AttentionArgs& args);

} // namespace skerrow::kern::vision
