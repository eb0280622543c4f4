#pragma once
// Instruction-set variants of the vision kernels' inner loops (the packed product's micro-kernel
// also computes the attention's score and value blocks); the getters pick one at run time.
#include <cstdint>

namespace skerrow::kern::vision {

/// Micro-kernel tile of the packed product: 6 rows of X by 16 columns of W.
inline constexpr int64_t kGemmMR = 6;
inline constexpr int64_t kGemmNR = 16;

/// c[6][16] (row stride ldc floats) = (accumulate ? c : 0) + Σ over kc of a[p][0..5] ⊗ b[p][0..15],
/// with a packed as kc × 6 floats and b as kc × 16 floats.
using GemmMicroKernel = void (*)(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate);
void gemmMicroKernelPortable(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate);

/// dst[i] = float(src[i]) for n bfloat16 values.
using Bf16ToFloatFn = void (*)(const uint16_t* src, float* dst, int64_t n);
void bf16ToFloatPortable(const uint16_t* src, float* dst, int64_t n);

/// In place: row[j] = exp(row[j] − max) for j < n; returns the sum.
using ExpSumFn = float (*)(float* row, int64_t n, float max);
float expSumPortable(float* row, int64_t n, float max);

#if defined(__x86_64__)
void gemmMicroKernelAvx2(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate);
void bf16ToFloatAvx2(const uint16_t* src, float* dst, int64_t n);
float expSumAvx2(float* row, int64_t n, float max);
#endif

/// The variants for the instruction set in force (tensor::kernelIsa()).
GemmMicroKernel gemmMicroKernel();
Bf16ToFloatFn bf16ToFloat();
ExpSumFn expSum();

} // namespace skerrow::kern::vision
