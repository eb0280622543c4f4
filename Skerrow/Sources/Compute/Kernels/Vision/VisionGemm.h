#pragma once
// The vision encoder's dense products on the CPU: Y = X · Wᵀ with bfloat16 X (m × k), W (n × k)
// and Y (m × n), all row-major, summed in 32-bit floats. Blocked and packed (bfloat16 pairs on
// AVX-512 BF16, else float panels on AVX2 or portable loops), split over the tensor thread pool
// in tiles of output rows × columns.
#include <cstdint>

namespace skerrow::kern::vision {

/// What the product does with each finished value before storing it.
enum class GemmEpilogue {
  store,  ///< y = bf16(acc)
  geglu,  ///< y = bf16(gelu_tanh(y) · acc): y holds the gate projection, acc is the up projection
};

/// Where a stored result goes in the padded head layout: column c = h · headDim + d of row r at
/// (h · rowStride + r) · paddedHeadDim + d; the lanes headDim … paddedHeadDim − 1 are not written.
struct GemmHeadStore {
  int64_t rowStride = 0;
  int64_t headDim = 0;
  int64_t paddedHeadDim = 0;
};

/// Y = X · Wᵀ over the thread pool; ldx/ldy are row strides in elements (≥ k and ≥ n). With
/// `headStore` the stored values go to the padded head layout instead (ldy is then unused).
void gemmBF16(const uint16_t* x, int64_t ldx, const uint16_t* w, uint16_t* y, int64_t ldy, int64_t m, int64_t n,
              int64_t k, GemmEpilogue epilogue, const GemmHeadStore* headStore = nullptr);

} // namespace skerrow::kern::vision
