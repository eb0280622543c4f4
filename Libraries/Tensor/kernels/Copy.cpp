// Strided copies with dtype conversion: behind contiguous(), asType(), host copies and slice
// updates.
#include "Tensor/ThreadPool.h"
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

template <typename S, typename D>
void copyTyped(const S* src, D* dst, Shape shape, Strides ss, Strides ds) {
  collapseAxes(shape, {&ss, &ds});
  int64_t n = shapeSize(shape);
  int64_t inner = shape.back();
  int64_t rows = n / (inner ? inner : 1);
  if (n == 0) return;
  int64_t sInner = ss.back(), dInner = ds.back();
  const Strides* st[2] = {&ss, &ds};
  int64_t grain = std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(inner, 1));
  parallelFor(rows, grain, [&](int64_t b, int64_t e) {
    forEachRow<2>(shape, st, b, e, [&](const int64_t* off, int64_t) {
      const S* s = src + off[0];
      D* d = dst + off[1];
      if constexpr (std::is_same_v<S, D>) {
        if (sInner == 1 && dInner == 1) {
          std::memcpy(d, s, size_t(inner) * sizeof(S));
          return;
        }
      }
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
