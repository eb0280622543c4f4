#pragma once
// Instruction-set variants of the quantized kernels, chosen in QuantKernels.cpp.
#include "Tensor/kernels/quantized/QuantKernels.h"

namespace tensor::qk {

#if defined(__x86_64__)
void qmmTRangeAvx2(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
                   int64_t r0, int64_t r1, const PreparedT* prepared);
bool integerKernelAvx2(const QMatrix& q);
std::unique_ptr<PreparedT> prepareTAvx2(const float* x, int64_t ldx, int64_t m, const QMatrix& q);
void qmmNRangeAvx2(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
                   int64_t c0, int64_t c1);
/// Affine 8-bit quantization of one group of gs floats (a multiple of 8) into gs codes, scale and
/// bias entry si: the values of the portable loop, eight at a time.
void quantizeGroup8Avx2(const float* x, int gs, ScaleType st, uint8_t* codes, void* scales, void* biases, int64_t si);
#endif

void qmmTRangePortable(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y,
                       int64_t ldy, int64_t r0, int64_t r1);
void qmmNRangePortable(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y,
                       int64_t ldy, int64_t c0, int64_t c1);

/// Sums of x over each group: sums[j·groups + g] for the m rows of x.
void groupSums(const float* x, int64_t ldx, int64_t m, int64_t cols, int groupSize, float* sums);

} // namespace tensor::qk
