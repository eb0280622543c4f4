// Run-time choice between the portable kernels and the SIMD variants (files *_avx2.cpp).
#include "Tensor/CpuFeatures.h"
#include "Tensor/kernels/Elementwise.h"
#include "Tensor/kernels/Simd.h"

namespace tensor::kernels {

bool useAvx2() {
#if defined(__x86_64__)
  Isa isa = kernelIsa();
  return isa == Isa::avx2 || isa == Isa::avx512;
#else
  return false;
#endif
}

bool unaryFloat32Simd(UnaryOp op, const float* in, float* out, int64_t n) {
#if defined(__x86_64__)
  if (useAvx2()) return avx2::unaryFloat32(op, in, out, n);
#endif
  (void)op; (void)in; (void)out; (void)n;
  return false;
}

} // namespace tensor::kernels
