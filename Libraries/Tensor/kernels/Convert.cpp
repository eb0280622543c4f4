/*
 * Converts runs of 16-bit floats to and from float32, choosing at run time between the AVX2
 * versions and a loop over single values. The four typed functions test useAvx2() on each call.
 * The ones taking a Dtype pick among those four and treat whatever is not bfloat16 as float16, so
 * t must be one of these two.
 */
#include "Tensor/kernels/Convert.h"

#include "Tensor/kernels/Simd.h"

namespace tensor::kernels {

void halfToFloatN(const Half* in, float* out, int64_t n) {
#if defined(__x86_64__)
  if (useAvx2()) return avx2::halfToFloat(reinterpret_cast<const uint16_t*>(in), out, n);
#endif
  for (int64_t i = 0; i < n; ++i) out[i] = tensor::halfToFloat(in[i].bits);
}
void floatToHalfN(const float* in, Half* out, int64_t n) {
#if defined(__x86_64__)
  if (useAvx2()) return avx2::floatToHalf(in, reinterpret_cast<uint16_t*>(out), n);
#endif
  for (int64_t i = 0; i < n; ++i) out[i].bits = tensor::floatToHalf(in[i]);
}
void bfloat16ToFloatN(const BFloat16* in, float* out, int64_t n) {
#if defined(__x86_64__)
  if (useAvx2()) return avx2::bfloat16ToFloat(reinterpret_cast<const uint16_t*>(in), out, n);
#endif
  // The 16 bits are the top half of a float32, so widening is exact: 0x3f80 becomes 0x3f800000,
  // which is 1.0.
  for (int64_t i = 0; i < n; ++i) out[i] = bitsToFloat(uint32_t(in[i].bits) << 16);
}
void floatToBfloat16N(const float* in, BFloat16* out, int64_t n) {
#if defined(__x86_64__)
  if (useAvx2()) return avx2::floatToBfloat16(in, reinterpret_cast<uint16_t*>(out), n);
#endif
  for (int64_t i = 0; i < n; ++i) out[i].bits = tensor::floatToBfloat16(in[i]);
}

void sixteenBitToFloatN(Dtype t, const void* in, float* out, int64_t n) {
  if (t == Dtype::bfloat16) bfloat16ToFloatN(static_cast<const BFloat16*>(in), out, n);
  else halfToFloatN(static_cast<const Half*>(in), out, n);
}

void floatToSixteenBitN(Dtype t, const float* in, void* out, int64_t n) {
  if (t == Dtype::bfloat16) floatToBfloat16N(in, static_cast<BFloat16*>(out), n);
  else floatToHalfN(in, static_cast<Half*>(out), n);
}

void roundToSixteenBitN(Dtype t, const float* in, float* out, int64_t n) {
  constexpr int64_t kSpan = 256;
  alignas(64) uint16_t rounded[kSpan];
  // Each span is read completely into the buffer before its output is written, which lets in and
  // out be the same array.
  for (int64_t c = 0; c < n; c += kSpan) {
    const int64_t len = n - c < kSpan ? n - c : kSpan;
    floatToSixteenBitN(t, in + c, rounded, len);
    sixteenBitToFloatN(t, rounded, out + c, len);
  }
}

} // namespace tensor::kernels
