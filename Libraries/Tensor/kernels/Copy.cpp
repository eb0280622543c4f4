// Strided copies with dtype conversion: behind contiguous(), asType(), host copies and slice
// updates.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Strided.h"
#include "Tensor/kernels/Types.h"

#include <cstring>

namespace tensor::kernels {

void collapseAxes(Shape& shape, std::vector<Strides*> strides) {
  Shape ns;
  std::vector<Strides> nst(strides.size());
  for (size_t a = 0; a < shape.size(); ++a) {
    if (shape[a] == 1) continue;
    if (!ns.empty()) {
      bool merge = true;
      for (size_t k = 0; k < strides.size(); ++k)
        if (nst[k].back() != (*strides[k])[a] * shape[a]) merge = false;
      if (merge) {
        ns.back() *= shape[a];
        for (size_t k = 0; k < strides.size(); ++k) nst[k].back() = (*strides[k])[a];
        continue;
      }
    }
    ns.push_back(shape[a]);
    for (size_t k = 0; k < strides.size(); ++k) nst[k].push_back((*strides[k])[a]);
  }
  if (ns.empty()) {
    ns.push_back(1);
    for (auto& s : nst) s.push_back(1);
  }
  shape = std::move(ns);
  for (size_t k = 0; k < strides.size(); ++k) *strides[k] = std::move(nst[k]);
}

namespace {

// n contiguous values from s to d in bulk (a plain copy, or a vector conversion between float32
// and a 16-bit float); false when the pair of types has no bulk path.
template <typename S, typename D> bool copyContiguous(const S* s, D* d, int64_t n) {
  if constexpr (std::is_same_v<S, D>) std::memcpy(d, s, size_t(n) * sizeof(S));
  else if constexpr (std::is_same_v<S, Half> && std::is_same_v<D, float>) halfToFloatN(s, d, n);
  else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, Half>) floatToHalfN(s, d, n);
  else if constexpr (std::is_same_v<S, BFloat16> && std::is_same_v<D, float>) bfloat16ToFloatN(s, d, n);
  else if constexpr (std::is_same_v<S, float> && std::is_same_v<D, BFloat16>) floatToBfloat16N(s, d, n);
  else return false;
  return true;
}

template <typename S, typename D>
void copyTyped(const S* src, D* dst, Shape shape, Strides ss, Strides ds) {
  collapseAxes(shape, {&ss, &ds});
  int64_t n = shapeSize(shape);
  int64_t inner = shape.back();
  int64_t rows = n / (inner ? inner : 1);
  if (n == 0) return;
  int64_t sInner = ss.back(), dInner = ds.back();
  int nd = int(shape.size());
  if (nd >= 2 && sInner != 1 && dInner == 1 && ss[nd - 2] == 1 && inner >= 16 && shape[nd - 2] >= 16) {
    // A transpose: copy 32x32 tiles so both sides stay in cache.
    int64_t rowsN = shape[nd - 2], outer = rows / rowsN;
    Shape outerShape(shape.begin(), shape.end() - 2);
    Strides so(ss.begin(), ss.end() - 2), dO(ds.begin(), ds.end() - 2);
    if (outerShape.empty()) {
      outerShape.push_back(1);
      so.push_back(0);
      dO.push_back(0);
    }
    const int64_t T = 32;
    int64_t tr = (rowsN + T - 1) / T, tc = (inner + T - 1) / T;
    int64_t dRow = ds[nd - 2];
    parallelFor(outer * tr * tc, 4, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        int64_t o = t / (tr * tc), r0 = (t / tc) % tr * T, c0 = t % tc * T;
        int64_t offS = 0, offD = 0, rem = o;
        for (int a = int(outerShape.size()) - 1; a >= 0; --a) {
          int64_t i = rem % outerShape[a];
          rem /= outerShape[a];
          offS += i * so[a];
          offD += i * dO[a];
        }
        const S* s0 = src + offS;
        D* d0 = dst + offD;
        int64_t r1 = std::min(rowsN, r0 + T), c1 = std::min(inner, c0 + T);
        for (int64_t r = r0; r < r1; ++r)
          for (int64_t c = c0; c < c1; ++c) d0[r * dRow + c] = convert<D>(s0[r + c * sInner]);
      }
    });
    return;
  }
  const Strides* st[2] = {&ss, &ds};
  if (rows == 1) {
    // One long row: split the row itself over the pool.
    parallelFor(inner, 1 << 15, [&](int64_t b, int64_t e) {
      const S* s = src + b * sInner;
      D* d = dst + b * dInner;
      int64_t m = e - b;
      if (sInner == 1 && dInner == 1 && copyContiguous(s, d, m)) return;
      for (int64_t i = 0; i < m; ++i) d[i * dInner] = convert<D>(s[i * sInner]);
    });
    return;
  }
  int64_t grain = std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(inner, 1));
  parallelFor(rows, grain, [&](int64_t b, int64_t e) {
    forEachRow<2>(shape, st, b, e, [&](const int64_t* off, int64_t) {
      const S* s = src + off[0];
      D* d = dst + off[1];
      if (sInner == 1 && dInner == 1 && copyContiguous(s, d, inner)) return;
      if (sInner == 1 && dInner == 1)
        for (int64_t i = 0; i < inner; ++i) d[i] = convert<D>(s[i]);
      else
        for (int64_t i = 0; i < inner; ++i) d[i * dInner] = convert<D>(s[i * sInner]);
    });
  });
}

} // namespace

void copyGeneral(const void* src, Dtype st, const Strides& srcStrides, void* dst, Dtype dt,
                 const Strides& dstStrides, const Shape& shape) {
  dispatchAll(st, [&](auto s) {
    using S = decltype(s);
    dispatchAll(dt, [&](auto d) {
      using D = decltype(d);
      copyTyped<S, D>(static_cast<const S*>(src), static_cast<D*>(dst), shape, srcStrides, dstStrides);
    });
  });
}

void copyStrided(const void* src, Dtype st, const Shape& shape, const Strides& srcStrides,
                 void* dst, Dtype dt) {
  copyGeneral(src, st, srcStrides, dst, dt, rowMajorStrides(shape), shape);
}

} // namespace tensor::kernels
