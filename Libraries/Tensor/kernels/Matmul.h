#pragma once
// Matrix products: OpenBLAS sgemm for large float32 products, our own loops for small ones,
// 16-bit floats converted to float32 per matrix and accumulated in float32.
#include "Tensor/Array.h"

namespace tensor::kernels {

/// out (batch..., M, N) = alpha * a (batch..., M, K) @ b (batch..., K, N) + beta * c, with a, b,
/// c broadcast over the batch axes of out (c over all axes; c may be absent, then beta is
/// ignored). a and b share out's dtype (floating).
void matmul(const Array& a, const Array& b, const Array* c, float alpha, float beta, Array& out);

/// Products at most this many multiply-adds per matrix skip BLAS.
inline constexpr int64_t smallMatmulWork = 48 * 48 * 48;
/// Products with a side at most this long (low-rank adapter factors) take our own loops.
inline constexpr int64_t narrowMatmulSide = 32;
/// Batched products whose single product is at most this much work take our own loops.
inline constexpr int64_t smallBatchedMatmulWork = int64_t(256) * 256 * 256;

} // namespace tensor::kernels
