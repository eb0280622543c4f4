#include "Tensor/kernels/HalfGemv.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Bf16Dot.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/Simd.h"

#include <algorithm>

namespace tensor::kernels {

namespace {
// Weight rows of K 16-bit values a task: about 64 KiB of weights, at least four rows.
int64_t weightRowsGrain(int64_t K) { return std::max<int64_t>(4, 65536 / (2 * K)); }
} // namespace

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

bool bf16WeightProduct(const Array& a0, const Array& b, const Array* c, float alpha, float beta, Array& out) {
#if defined(__x86_64__)
  if (a0.dtype() != Dtype::bfloat16 || b.dtype() != Dtype::bfloat16 || b.ndim() != 2 || !kernelBf16()) return false;
  if (out.dtype() == Dtype::float64) return false;
  const int64_t K = b.shape(0), N = b.shape(1);
  if (K == 0 || N == 0 || out.size() == 0) return false;
  // b is [K, N] row-major or the transposed view of a weight [N, K].
  const int64_t s0 = b.strides()[0], s1 = b.strides()[1];
  bool bTrans;
  int64_t ldb;
  if ((s0 == 1 || K == 1) && (s1 >= K || N == 1)) bTrans = true, ldb = N == 1 ? K : s1;
  else if ((s1 == 1 || N == 1) && (s0 >= N || K == 1)) bTrans = false, ldb = K == 1 ? N : s0;
  else return false;
  const int64_t rows = out.size() / N;
  if (a0.size() != rows * K) return false;

  const Array a = contiguousInput(a0);
  Array acc = float32Staging(out);
  if (c) copyInto(*c, acc);
  float* y = acc.mutableData<float>();
  const auto* x = static_cast<const uint16_t*>(a.rawData());
  const auto* w = static_cast<const uint16_t*>(b.rawData());
  const float bk = c ? beta : 0.f;
  if (rows <= kHalfRowsMax && bTrans) {
    const int64_t grain = weightRowsGrain(K);
    parallelFor(N, grain, [&](int64_t n0, int64_t n1) { bf16dot::rows(x, K, rows, K, w, ldb, n0, n1, alpha, bk, y, N); });
  } else {
    bf16dot::gemm(x, K, rows, N, K, w, ldb, bTrans, alpha, bk, y, N);
  }
  finishFloat32(acc, out);
  return true;
#else
  (void)a0, (void)b, (void)c, (void)alpha, (void)beta, (void)out;
  return false;
#endif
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
  const int64_t grain = weightRowsGrain(K);
  parallelFor(N, grain, [&](int64_t n0, int64_t n1) {
    avx2::halfRows(xs, rows, K, w, ldw, bf16, n0, n1, alpha, c ? beta : 0.f, y, N);
  });
  finishFloat32(acc, out);
  return true;
}

} // namespace tensor::kernels
