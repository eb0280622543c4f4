#pragma once
// Bulk conversions between the 16-bit floats and float32 (AVX2 and F16C on x86 when present).
#include "Tensor/Dtype.h"

#include <cstdint>

namespace tensor::kernels {

void halfToFloatN(const Half* in, float* out, int64_t n);
void floatToHalfN(const float* in, Half* out, int64_t n);
void bfloat16ToFloatN(const BFloat16* in, float* out, int64_t n);
void floatToBfloat16N(const float* in, BFloat16* out, int64_t n);
/// n values of the 16-bit float type t (bfloat16 or float16) at in, as float32.
void sixteenBitToFloatN(Dtype t, const void* in, float* out, int64_t n);
/// n float32 values rounded into the 16-bit float type t (bfloat16 or float16), as asType rounds.
void floatToSixteenBitN(Dtype t, const float* in, void* out, int64_t n);
/// n float32 values rounded to t and widened back: what an asType to t and back gives (in may
/// be out).
void roundToSixteenBitN(Dtype t, const float* in, float* out, int64_t n);

namespace avx2 {
void halfToFloat(const uint16_t* in, float* out, int64_t n);
void floatToHalf(const float* in, uint16_t* out, int64_t n);
void bfloat16ToFloat(const uint16_t* in, float* out, int64_t n);
void floatToBfloat16(const float* in, uint16_t* out, int64_t n);
} // namespace avx2

} // namespace tensor::kernels
