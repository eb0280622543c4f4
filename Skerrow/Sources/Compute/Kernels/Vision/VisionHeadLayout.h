#pragma once
// The two layouts of the vision attention's activations and the argument records its kernels
// take. Row layout: rows × (heads × dim), head h of row r at r · heads · dim + h · dim. Padded head
// layout: head-major, element (h, r, d) at (h · R + r) · padded + d, with R the layout's row
// capacity and `padded` the head width rounded up to whole 16-value runs (72 → 80); the lanes
// from dim to padded hold zeros.
#include <cstdint>

namespace skerrow::kern::vision {

/// The head width of the padded layout for heads of `dim` values.
constexpr int64_t paddedHeadWidth(int64_t dim) { return (dim + 15) / 16 * 16; }

/// The tower's head width, taken when a dispatch binds none.
inline constexpr uint32_t kDefaultHeadDimension = 72;

/// How the tiled attention computes each block's softmax: plain loops with the library
/// exponential (`serial`), the block maximum in vector lanes with the library exponential
/// (`parallel`), or maximum and exponentials both in vector lanes (`parallelExp`).
enum class AttentionSoftmax : uint32_t { serial = 0, parallel = 1, parallelExp = 2 };

/// The tiled attention's record (binding 6): the row capacity of the padded inputs (0: the
/// sequence length), the output head width (the head dimension: row layout; 0: padded head
/// layout with the inputs' row capacity) and the softmax form.
struct AttentionRecord {
  uint32_t inputRowStride = 0;
  uint32_t outputHeadWidth = 0;
  uint32_t softmaxPhase = 0;
};
static_assert(sizeof(AttentionRecord) == 12);

/// The packed product's store record (binding 6): all zero for a plain row-major result, else
/// output column c = h · headDim + d of row r goes to (h · rowStride + r) · paddedHeadDim + d.
struct PaddedStoreRecord {
  uint32_t rowStride = 0;
  uint32_t headDim = 0;
  uint32_t paddedHeadDim = 0;
};
static_assert(sizeof(PaddedStoreRecord) == 12);

} // namespace skerrow::kern::vision
