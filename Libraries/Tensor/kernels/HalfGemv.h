#pragma once
// Products of a few input rows with 16-bit (bfloat16 or float16) weight rows, the products of a
// decode step over a 16-bit model: the weights are read as they are stored, converted in
// registers, never copied to float32.
#include "Tensor/Array.h"

#include <cstdint>
#include <vector>

namespace tensor::kernels {

/// Row count below which a product with 16-bit weight rows is taken here.
inline constexpr int64_t kHalfRowsMax = 15;

/// Computes out = alpha·a·b + beta·c when b is a 2-D 16-bit matrix stored as rows of its columns
/// (a transposed weight), a has at most kHalfRowsMax rows in all and the CPU has AVX2; returns
/// false, touching nothing, otherwise.
bool halfWeightProduct(const Array& a, const Array& b, const Array* c, float alpha, float beta, Array& out);

/// Computes out = alpha·a·b + beta·c with the bfloat16 dot-product kernels when a and the 2-D b are
/// both bfloat16 and kernelBf16() holds, any number of rows (a few by the decode kernel, more by
/// the tiled one); returns false, touching nothing, otherwise. Float32 rows against bfloat16
/// weights stay on the float kernels: rounding them to bfloat16 would cost the product accuracy.
bool bf16WeightProduct(const Array& a, const Array& b, const Array* c, float alpha, float beta, Array& out);

/// One of several products of the same input rows: out = a·wᵀ + c, w a 2-D 16-bit weight [N, K]
/// as stored and c (optional) an addend of out's shape.
struct SharedHalfProduct {
  const Array* w;
  const Array* c;
  Array* out;
};

/// Computes every product with the few-row kernels above in one pass over the thread pool, the
/// weight rows of all of them split into bands together (a decode step's query, key and value
/// projections become one job where separate products are one each). Each output has the bits
/// of matmul(a, wᵀ) (addmm(c, a, wᵀ) with an addend) computed alone. Returns false, touching
/// nothing, unless those kernels take every product alone.
bool sharedHalfProducts(const Array& a, const std::vector<SharedHalfProduct>& ps);

/// The input rows as the kernel reads them: per 16 elements, for bfloat16 weights, the even
/// elements then the odd ones (the order in which a shift and a mask of the 32-bit lanes deliver
/// a weight row's values); for float16 weights in order. A tail beyond a multiple of 16 stays in
/// order.
void prepareHalfInput(const float* x, int64_t ldx, int64_t m, int64_t K, bool bf16, std::vector<float>& out);

namespace avx2 {
/// y[j, n] = alpha·Σ_k x[j, k]·w[n, k] + beta·y[j, n] for the m prepared input rows (K apart) and
/// the weight rows n in [n0, n1) (ldw elements apart); beta = 0 ignores y's old contents.
void halfRows(const float* x, int64_t m, int64_t K, const uint16_t* w, int64_t ldw, bool bf16, int64_t n0, int64_t n1,
              float alpha, float beta, float* y, int64_t ldy);

/// Whether one input row's products are best split in lane order (halfRowsLaneOrdered) on this
/// CPU at the current thread count: a core reads several runs of rows far apart faster than one
/// run (measured on Zen 3), while the threads leave the memory room (up to half the cores). The
/// CPUs with AVX-512 keep one run a thread, as measured on Zen 4.
bool halfRowsInLaneOrder();

/// halfRows for one prepared input row over the N weight rows taken in lane order: the rows cut
/// into four runs of q = N / 4 (the rows past 4q after them), position v < 4q standing for row
/// (v % 4)·q + v / 4. A band [v0, v1) of positions, as a thread's share or step of them, is read as
/// four runs side by side, and consecutive bands continue the same runs. Each row has the bits
/// halfRows gives it.
void halfRowsLaneOrdered(const float* x, int64_t K, const uint16_t* w, int64_t ldw, bool bf16, int64_t N, int64_t v0,
                         int64_t v1, float alpha, float beta, float* y);
} // namespace avx2

} // namespace tensor::kernels
