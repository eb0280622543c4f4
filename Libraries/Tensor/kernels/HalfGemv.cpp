#include "Tensor/kernels/HalfGemv.h"

#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/Simd.h"

#include <algorithm>

namespace tensor::kernels {

void prepareHalfInput(const float* x, int64_t ldx, int64_t m, int64_t K, bool bf16, std::vector<float>& out) {
  out.resize(size_t(m * K));
  const int64_t K16 = K & ~int64_t(15);
  for (int64_t j = 0; j < m; ++j) {
    const float* xr = x + j * ldx;
    float* o = out.data() + j * K;
    if (!bf16) {
      std::copy(xr, xr + K, o);
      continue;
    }
    for (int64_t k = 0; k < K16; k += 16)
      for (int i = 0; i < 8; ++i) {
        o[k + i] = xr[k + 2 * i];
        o[k + 8 + i] = xr[k + 2 * i + 1];
      }
    std::copy(xr + K16, xr + K, o + K16);
  }
}

bool halfWeightProduct(const Array& a0, const Array& b, const Array* c, float alpha, float beta, Array& out) {
  if (!useAvx2() || b.ndim() != 2 || out.dtype() == Dtype::float64) return false;
  if (b.dtype() != Dtype::float16 && b.dtype() != Dtype::bfloat16) return false;
  const int64_t K = b.shape(0), N = b.shape(1);
  if (K == 0 || N == 0) return false;
  // b [K, N] stored as N rows of K (the transposed view of a weight [N, K]).
  const int64_t ldw = b.strides()[1];
  if (!(b.strides()[0] == 1 || K == 1) || !(ldw >= K || N == 1)) return false;
  const int64_t rows = out.size() / N;
  if (rows < 1 || rows > kHalfRowsMax || a0.size() != rows * K) return false;
  const bool bf16 = b.dtype() == Dtype::bfloat16;

  // The input rows as dense float32.
  const Array a = denseFloat32(a0);
  thread_local std::vector<float> xp;
  prepareHalfInput(a.data<float>(), K, rows, K, bf16, xp);

  Array acc = float32Staging(out);
  if (c) copyInto(*c, acc);
  float* y = acc.mutableData<float>();
  const uint16_t* w = static_cast<const uint16_t*>(b.rawData());
  const float* xs = xp.data();
  const int64_t grain = std::max<int64_t>(4, 65536 / (2 * K));
  parallelFor(N, grain, [&](int64_t n0, int64_t n1) {
    avx2::halfRows(xs, rows, K, w, ldw, bf16, n0, n1, alpha, c ? beta : 0.f, y, N);
  });
  finishFloat32(acc, out);
  return true;
}

} // namespace tensor::kernels
