// Unary element-wise kernels. Inputs are made dense first (one copy at most); the 16-bit floats
// are computed in float32 a block at a time; float32 math goes to the SIMD path when there is one.
#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/kernels/Simd.h"
#include "Tensor/kernels/UnaryTyped.h"

namespace tensor::kernels {

// Applies an element-wise operation to a whole array, and separately computes g * sigmoid(g) * u
// over raw buffers. The array path makes its input dense, reuses that storage when input and
// output dtypes agree, and dispatches on the input's dtype, since the output's may differ. The
// gated product works block by block in float32, taking vector code where the processor has it and
// scalar loops otherwise.
void unary(UnaryOp op, const Array& inArg, Array& out) {
  Array holder;
  const Array& in = contiguousRef(inArg, holder);
  int64_t n = in.size();
  if (out.dtype() == in.dtype()) donateOrAllocate(in, out);
  else allocateOutput(out);
  if (n == 0) return;
  const void* p = in.node()->bytes();
  if (!isModelFloat(in.dtype())) return unaryOtherTypes(op, in.dtype(), p, out.mutableRawData(), n);
  dispatchModelFloat(in.dtype(), [&](auto v) {
    using T = decltype(v);
    unaryTyped<T>(op, static_cast<const T*>(p), out.mutableRawData(), n);
  });
}

void unaryFloat32N(UnaryOp op, const float* in, float* out, int64_t n) { unaryTyped<float>(op, in, out, n); }

namespace {
// Both inputs of a block are read before its output is stored, so `op` may be the same buffer as
// `gp` or `up`.
template <typename T> void siluMultiplyTyped(const T* gp, const T* up, T* op, int64_t n) {
  auto sigmoid = [](const float* x, float* s, int64_t m) {
    // A false return means nothing was computed by the SIMD path, so the scalar loop must fill s.
    if (!unaryFloat32Simd(UnaryOp::sigmoid, x, s, m))
      for (int64_t i = 0; i < m; ++i) s[i] = ops::sigmoid(x[i]);
  };
  float gf[kBlock], uf[kBlock], s[kBlock];
  for (int64_t at = 0; at < n; at += kBlock) {
    // The last block may be shorter than kBlock, so every step below takes m rather than the
    // buffer size.
    const int64_t m = std::min(kBlock, n - at);
    if constexpr (std::is_same_v<T, float>) {
      sigmoid(gp + at, s, m);
      for (int64_t i = 0; i < m; ++i) op[at + i] = (gp[at + i] * s[i]) * up[at + i];
    } else {
      // Widen, and x rounded to T and widened back in place.
      auto load = [](const T* src, float* dst, int64_t k) {
        if constexpr (std::is_same_v<T, BFloat16>) bfloat16ToFloatN(src, dst, k);
        else halfToFloatN(src, dst, k);
      };
      auto store = [](const float* src, T* dst, int64_t k) {
        if constexpr (std::is_same_v<T, BFloat16>) floatToBfloat16N(src, dst, k);
        else floatToHalfN(src, dst, k);
      };
      auto round = [&](float* x, int64_t k) {
        T tmp[kBlock];
        store(x, tmp, k);
        load(tmp, x, k);
      };
      load(gp + at, gf, m);
      load(up + at, uf, m);
      sigmoid(gf, s, m);
      // The sigmoid and the first product are each rounded to T before being used again, as if
      // every step had been stored as a 16-bit array. Dropping either rounding would change low
      // bits of the result.
      round(s, m);
      for (int64_t i = 0; i < m; ++i) s[i] *= gf[i];
      round(s, m);
      for (int64_t i = 0; i < m; ++i) s[i] *= uf[i];
      // This store does the third and last rounding, that of the product with u.
      store(s, op + at, m);
    }
  }
}
} // namespace

void siluMultiplyN(Dtype t, const void* g, const void* u, void* out, int64_t n) {
  switch (t) {
  case Dtype::float32:
    return siluMultiplyTyped(static_cast<const float*>(g), static_cast<const float*>(u), static_cast<float*>(out), n);
  case Dtype::bfloat16:
  case Dtype::float16:
#if defined(__x86_64__)
    // The same steps eight at a time in registers.
    if (useAvx2())
      return avx2::siluMultiply16(static_cast<const uint16_t*>(g), static_cast<const uint16_t*>(u),
                                  static_cast<uint16_t*>(out), n, t == Dtype::bfloat16);
#endif
    // Reached when AVX2 is not in use; the flag picks the element type because both formats are 16
    // bits wide and the untyped pointers cannot tell them apart.
    if (t == Dtype::bfloat16)
      return siluMultiplyTyped(static_cast<const BFloat16*>(g), static_cast<const BFloat16*>(u),
                               static_cast<BFloat16*>(out), n);
    return siluMultiplyTyped(static_cast<const Half*>(g), static_cast<const Half*>(u), static_cast<Half*>(out), n);
  default: throw Error("siluMultiply", std::string("Expected float arrays, got ") + dtypeName(t));
  }
}

} // namespace tensor::kernels
