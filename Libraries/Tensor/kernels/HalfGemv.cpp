/*
 * Multiplies input rows by 16-bit weight matrices, either one product per call or several that
 * share an input. The entry points follow one course: check types, strides and sizes, make the
 * input dense, stage the output as float32, load the addend into that stage, run the kernels, then
 * round the stage into the output. A false return comes only from the checks, which precede any
 * allocation of an output. The bfloat16 dot-product kernels take the input in 16 bits, while the
 * AVX2 ones need float32 rows that have passed through prepareHalfInput.
 */
#include "Tensor/kernels/HalfGemv.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Bf16Dot.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/Simd.h"
#include "Tensor/kernels/Strided.h"
#include "Tensor/ArrayNode.h"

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
        // For k = 0 this puts x[0], x[2] .. x[14] in o[0..7] and x[1], x[3] .. x[15] in o[8..15],
        // matching the two registers widen16 makes of a bfloat16 weight row.
        o[k + i] = xr[k + 2 * i];
        o[k + 8 + i] = xr[k + 2 * i + 1];
      }
    // The kernels finish the tail one element at a time, so it keeps its order: with K = 20,
    // elements 16 to 19 are copied straight.
    std::copy(xr + K16, xr + K, o + K16);
  }
}

bool bf16WeightProduct(const Array& a0, const Array& b, const Array* c, float alpha, float beta, Array& out) {
#if defined(__x86_64__)
  if (a0.dtype() != Dtype::bfloat16 || b.dtype() != Dtype::bfloat16 || b.ndim() != 2 || !kernelBf16()) return false;
  if (out.dtype() == Dtype::float64) return false;
  const int64_t K = b.shape(0), N = b.shape(1);
  // N divides out.size() below, so zero must be refused first.
  if (K == 0 || N == 0 || out.size() == 0) return false;
  // b is [K, N] row-major or the transposed view of a weight [N, K].
  const int64_t s0 = b.strides()[0], s1 = b.strides()[1];
  bool bTrans;
  int64_t ldb;
  // A dimension of size 1 has no meaningful stride, hence the K == 1 and N == 1 escapes and the
  // substituted ldb. The transposed view of a [3, 4] weight has shape [4, 3] and strides {1, 4},
  // which gives bTrans with ldb = 4.
  if ((s0 == 1 || K == 1) && (s1 >= K || N == 1)) bTrans = true, ldb = N == 1 ? K : s1;
  else if ((s1 == 1 || N == 1) && (s0 >= N || K == 1)) bTrans = false, ldb = K == 1 ? N : s0;
  else return false;
  const int64_t rows = out.size() / N;
  // Leading dimensions of the input are flattened into rows; an input that would have to be
  // broadcast fails this size test.
  if (a0.size() != rows * K) return false;

  const Array a = contiguousInput(a0);
  FloatOutput acc(out);
  float* y = acc.data();
  // The addend must be in y before the kernels run, since they scale and add to what they find
  // there.
  if (c) copyStrided(c->node()->bytes(), c->dtype(), c->shape(), c->strides(), y, Dtype::float32);
  const auto* x = static_cast<const uint16_t*>(a.rawData());
  const auto* w = static_cast<const uint16_t*>(b.rawData());
  // Without an addend y is uninitialised, so beta is forced to 0, which makes the kernels ignore
  // its contents.
  const float bk = c ? beta : 0.f;
  if (rows <= kHalfRowsMax && bTrans) {
    // With K = 2048 a row is 4 KiB, so a task gets 16 rows; from K = 8192 up the floor of four
    // rows applies.
    const int64_t grain = weightRowsGrain(K);
    const ScopedReadBytes reads(2 * K);
    parallelRows(N, grain, 2 * K, [&](int64_t n0, int64_t n1) {
      bf16dot::rows(x, K, rows, K, w, ldb, n0, n1, alpha, bk, y, N);
    });
  } else {
    bf16dot::gemm(x, K, rows, N, K, w, ldb, bTrans, alpha, bk, y, N);
  }
  acc.finish();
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

  FloatOutput acc(out);
  float* y = acc.data();
  if (c) copyStrided(c->node()->bytes(), c->dtype(), c->shape(), c->strides(), y, Dtype::float32);
  const uint16_t* w = static_cast<const uint16_t*>(b.rawData());
  // The tasks must use this pointer: xp is thread_local, so naming it inside the lambda would
  // reach the worker's own vector instead of the one filled here.
  const float* xs = xp.data();
  const int64_t grain = weightRowsGrain(K);
  const float bk = c ? beta : 0.f;
  const ScopedReadBytes reads(2 * K);
  if (rows == 1 && avx2::halfRowsInLaneOrder())
    parallelRows(N, grain, 2 * K, [&](int64_t v0, int64_t v1) {
      // v0 and v1 are lane positions, not row numbers; over [0, N) they still cover each weight
      // row once.
      avx2::halfRowsLaneOrdered(xs, K, w, ldw, bf16, N, v0, v1, alpha, bk, y);
    });
  else
    parallelRows(N, grain, 2 * K, [&](int64_t n0, int64_t n1) {
      avx2::halfRows(xs, rows, K, w, ldw, bf16, n0, n1, alpha, bk, y, N);
    });
  acc.finish();
  return true;
}

bool sharedHalfProducts(const Array& a0, const std::vector<SharedHalfProduct>& ps) {
#if defined(__x86_64__)
  if (ps.empty()) return false;
  const Dtype type = a0.dtype();
  if (type != Dtype::float16 && type != Dtype::bfloat16) return false;
  // The kernel each product would take alone: the bfloat16 dot products first, else the AVX2 one.
  const bool dot = type == Dtype::bfloat16 && kernelBf16();
  if (!dot && !useAvx2()) return false;
  const int64_t K = a0.shape(-1);
  if (K == 0) return false;
  const int64_t rows = a0.size() / K;
  if (rows < 1 || rows > kHalfRowsMax) return false;

  // Each matrix's rows in units of eight (the decode kernels' widest block), numbered across all;
  // one input row on the AVX2 kernel goes by rows, each matrix's in lane order.
  const bool lanes = !dot && rows == 1 && avx2::halfRowsInLaneOrder();
  const int64_t kUnit = lanes ? 1 : 8;
  struct Matrix {
    const uint16_t* w;
    // firstUnit is the matrix's offset in the numbering shared by all products. With units of
    // eight rows, N = 20 and N = 8 take units 0 to 2 and unit 3.
    int64_t ldw, N, firstUnit;
    float beta;
    float* y;
  };
  std::vector<Matrix> mats;
  mats.reserve(ps.size());
  int64_t units = 0;
  for (const SharedHalfProduct& p : ps) {
    const Array& w = *p.w;
    // One unsuitable product refuses the whole set, and this loop finishes before the first output
    // is allocated.
    if (w.dtype() != type || w.ndim() != 2 || w.shape(1) != K || p.out->dtype() != type) return false;
    const int64_t N = w.shape(0);
    if (N == 0 || p.out->size() != rows * N) return false;
    // The layouts the kernels read in place: rows of K adjacent values.
    if (!(w.strides()[1] == 1 || K == 1) || !(w.strides()[0] >= K || N == 1)) return false;
    mats.push_back({static_cast<const uint16_t*>(w.rawData()), N == 1 ? K : w.strides()[0], N, units, p.c ? 1.f : 0.f, nullptr});
    units += (N + kUnit - 1) / kUnit;
  }

  const Array a = dot ? contiguousInput(a0) : denseFloat32(a0);
  const float* xs = nullptr;
  if (!dot) {
    thread_local std::vector<float> xp;
    prepareHalfInput(a.data<float>(), K, rows, K, type == Dtype::bfloat16, xp);
    xs = xp.data();
  }
  FloatOutputs accs(ps.size());
  for (size_t i = 0; i < ps.size(); ++i) {
    mats[i].y = accs.emplace(i, *ps[i].out).data();
    if (const Array* c = ps[i].c) copyStrided(c->node()->bytes(), c->dtype(), c->shape(), c->strides(), mats[i].y, Dtype::float32);
  }
  // Only the dot-product path reads x; on the AVX2 path a holds float32 values and the kernels use
  // xs.
  const auto* x = static_cast<const uint16_t*>(a.rawData());
  const bool bf16 = type == Dtype::bfloat16;
  // About 64 KiB of weights a task at the least, as for one product.
  const int64_t grain = std::max<int64_t>(1, weightRowsGrain(K) / kUnit);
  const ScopedReadBytes reads(2 * K * kUnit);
  parallelRows(units, grain, 2 * K * kUnit, [&](int64_t u0, int64_t u1) {
    size_t i = 0;
    while (mats[i].firstUnit + (mats[i].N + kUnit - 1) / kUnit <= u0) ++i;
    // A task may start inside one matrix and end in another. For N = 20 and N = 8, units [2, 4)
    // give rows 16 to 19 of the first, then rows 0 to 7 of the second. Unit counts are rounded up
    // per matrix, so no unit spans two, and n1 is clipped to N.
    for (int64_t u = u0; u < u1; ++i) {
      const Matrix& m = mats[i];
      const int64_t end = std::min(u1, m.firstUnit + (m.N + kUnit - 1) / kUnit);
      const int64_t n0 = (u - m.firstUnit) * kUnit, n1 = std::min(m.N, (end - m.firstUnit) * kUnit);
      if (dot) bf16dot::rows(x, K, rows, K, m.w, m.ldw, n0, n1, 1.f, m.beta, m.y, m.N);
      else if (lanes) avx2::halfRowsLaneOrdered(xs, K, m.w, m.ldw, bf16, m.N, n0, n1, 1.f, m.beta, m.y);
      else avx2::halfRows(xs, rows, K, m.w, m.ldw, bf16, n0, n1, 1.f, m.beta, m.y, m.N);
      u = end;
    }
  });
  // Rounding waits until the pool has completed every band, because one output's columns may come
  // from several tasks.
  for (size_t i = 0; i < ps.size(); ++i) accs[i].finish();
  return true;
#else
  (void)a0, (void)ps;
  return false;
#endif
}

} // namespace tensor::kernels
