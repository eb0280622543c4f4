#pragma once
// Products of bfloat16 rows with bfloat16 weights on AVX512_BF16: vdpbf16ps multiplies 32 pairs of
// bfloat16 values exactly and adds each pair's two products into one of 16 float32 sums, so the
// result differs from a float32 product of the same values only in the order of the additions.
// Called only when kernelBf16() holds.
#include <cstdint>

namespace tensor::qk {
struct QMatrix;
}

namespace tensor::kernels::bf16dot {

/// y[j, n] = alpha·Σ_k x[j, k]·w[n, k] + beta·y[j, n] for the m input rows of x (ldx elements
/// apart) and the weight rows n in [n0, n1) (ldw elements apart); beta = 0 ignores y's old
/// contents. The few-row products of a decode step: each weight row is read once, straight from
/// memory, for all m input rows.
void rows(const uint16_t* x, int64_t ldx, int64_t m, int64_t K, const uint16_t* w, int64_t ldw, int64_t n0,
          int64_t n1, float alpha, float beta, float* y, int64_t ldy);

/// out[M, N] (rows ldo apart) = alpha·a[M, K]·B + beta·out, with a's rows lda apart and B [K, N]
/// row-major (rows ldb apart) or, when bTrans, stored as [N, K] (rows ldb apart). Splits over the
/// pool's threads: each packs 32 of B's columns at a time into a panel of adjacent pairs along K
/// and runs a register-blocked tile of rows against it.
void gemm(const uint16_t* a, int64_t lda, int64_t M, int64_t N, int64_t K, const uint16_t* b, int64_t ldb, bool bTrans,
          float alpha, float beta, float* out, int64_t ldo);

/// Whether gemmQuantized takes q: affine 4- or 8-bit codes in groups of a multiple of 32, with
/// float scales and biases.
bool decodesToBf16(const qk::QMatrix& q);

/// One product of gemmQuantized: its weight and where its output rows go (ldo apart).
struct QuantizedProduct {
  const qk::QMatrix* q;
  float* out;
  int64_t ldo;
};

/// out[M, rows of q] = a[M, K]·qᵀ·q.outScale for each of `count` quantized weights q [N, K] of the
/// same K (the prompt of a quantized model; the products of one input, as the queries, keys and
/// values of a layer, run as one piece of work). Each panel's 32 weight rows are decoded to
/// bfloat16 (s·q + b, rounded to nearest even) once and the many input rows run against them as
/// in gemm.
void gemmQuantized(const uint16_t* a, int64_t lda, int64_t M, const QuantizedProduct* products, int count);

} // namespace tensor::kernels::bf16dot
