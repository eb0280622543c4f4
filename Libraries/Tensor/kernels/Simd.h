#pragma once
// Entry points of the SIMD kernel variants. Callers go through the dispatching functions in the
// family headers; these are only called after the CPU check.
#include "Tensor/kernels/Elementwise.h"

#include <cstdint>

namespace tensor::kernels {

/// True when the AVX2 variants may run (CPU support, not lowered by setKernelIsa).
bool useAvx2();

namespace avx2 {
/// float32 unary math (exp, sigmoid, tanh, ...) over n dense elements; false when not covered.
bool unaryFloat32(UnaryOp op, const float* in, float* out, int64_t n);
/// out = silu(g)·u over n dense 16-bit floats (bfloat16 when `bf16`, else IEEE half), each step
/// rounded to the 16-bit type where the separate sigmoid and multiplies would store it.
void siluMultiply16(const uint16_t* g, const uint16_t* u, uint16_t* out, int64_t n, bool bf16);
/// Row-wise softmax of `rows` rows of `n` dense floats.
void softmaxRows(const float* in, float* out, int64_t rows, int64_t n);
/// Sum, max and min of n dense floats.
float sum(const float* p, int64_t n);
float max(const float* p, int64_t n);
/// The largest of n dense bfloat16 or IEEE half values, widened to float; NaN when any is one.
float maxBf16(const uint16_t* p, int64_t n);
float maxHalf(const uint16_t* p, int64_t n);
/// Sum of squares of n dense floats (double accumulation not needed at these sizes).
float sumSquares(const float* p, int64_t n);
/// out[n] = alpha * a · b[n, :] + beta * out[n] for n < len, with b's rows 16-bit floats (bfloat16
/// when `bf16`, else IEEE half) `ldb` elements apart, read and widened in registers.
void gemvHalfT(const float* a, const uint16_t* b, int64_t ldb, bool bf16, int64_t len, int64_t K, float alpha,
               float beta, float* out);
/// gemvHalfT with alpha 1 and beta 0 for two input rows at once (out0 from a0, out1 from a1),
/// each output with the bits gemvHalfT gives it.
void gemvHalfTPair(const float* a0, const float* a1, const uint16_t* b, int64_t ldb, bool bf16, int64_t len, int64_t K,
                   float* out0, float* out1);
/// One row of a small float32 product: out[0, len) = alpha * a (K, dense) @ B + beta * out, with
/// B row-major (rows ldb apart) or transposed (columns ldb apart).
void gemmRow(const float* a, const float* b, int64_t ldb, bool bTrans, int64_t len, int64_t K, float alpha,
             float beta, float* out);
} // namespace avx2

} // namespace tensor::kernels
