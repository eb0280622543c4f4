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

/// Y = X · Wᵀ over the thread pool; ldx/ldy are row strides in elements (≥ k and ≥ n).
void gemmBF16(const uint16_t* x, int64_t ldx, const uint16_t* w, uint16_t* y, int64_t ldy, int64_t m, int64_t n,
              int64_t k, GemmEpilogue epilogue);

} // namespace skerrow::kern::vision
