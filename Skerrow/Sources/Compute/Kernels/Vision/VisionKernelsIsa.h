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

/// The largest of `init` and row[0 … n).
using RowMaxFn = float (*)(const float* row, int64_t n, float init);
float rowMaxPortable(const float* row, int64_t n, float init);

/// dst[i] = bfloat16(src[i]) rounded to nearest, ties to even, for n values.
using FloatToBf16Fn = void (*)(const float* src, uint16_t* dst, int64_t n);
void floatToBf16Portable(const float* src, uint16_t* dst, int64_t n);

/// out[i] = bfloat16(gelu_tanh(gate[i]) · up[i]) for n values (gate bfloat16, up float; out may
/// be gate).
using GegluRowFn = void (*)(const uint16_t* gate, const float* up, uint16_t* out, int64_t n);
void gegluRowPortable(const uint16_t* gate, const float* up, uint16_t* out, int64_t n);

/// In place: row[j] = exp(row[j] − max) for j < n; returns the sum.
using ExpSumFn = float (*)(float* row, int64_t n, float max);
float expSumPortable(float* row, int64_t n, float max);

#if defined(__x86_64__)
void gemmMicroKernelAvx2(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate);
void bf16ToFloatAvx2(const uint16_t* src, float* dst, int64_t n);
float expSumAvx2(float* row, int64_t n, float max);
float rowMaxAvx2(const float* row, int64_t n, float init);
void floatToBf16Avx2(const float* src, uint16_t* dst, int64_t n);
void gegluRowAvx2(const uint16_t* gate, const float* up, uint16_t* out, int64_t n);
#endif

/// The bfloat16 dot-product micro-kernel (AVX-512 BF16): 8 rows of X by 32 columns of W, inputs
/// taken in pairs: a packed as kp × 8 words and b as kp × 32 words, each word two bfloat16
/// values of consecutive inputs (the lower one first); c as for GemmMicroKernel.
inline constexpr int64_t kGemmPairMR = 8;
inline constexpr int64_t kGemmPairNR = 32;
using GemmPairKernel = void (*)(int64_t kp, const uint32_t* a, const uint32_t* b, float* c, int64_t ldc,
                                bool accumulate);
#if defined(__x86_64__)
void gemmPairKernelAvx512Bf16(int64_t kp, const uint32_t* a, const uint32_t* b, float* c, int64_t ldc, bool accumulate);
/// Whether the CPU has the bfloat16 dot product (CPUID leaf 7, sub-leaf 1).
bool cpuHasAvx512Bf16();
#endif
/// Whether the CPU and the instruction set in force allow the bfloat16 dot-product kernel.
bool avx512Bf16Available();
#if defined(__x86_64__)
#endif

/// The variants for the instruction set in force (tensor::kernelIsa()).
GemmMicroKernel gemmMicroKernel();
Bf16ToFloatFn bf16ToFloat();
ExpSumFn expSum();
RowMaxFn rowMax();
FloatToBf16Fn floatToBf16();
GegluRowFn gegluRow();

} // namespace skerrow::kern::vision
