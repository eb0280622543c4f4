// Sorting, partitioning, scans and softmax. Each works on the input viewed as (outer, n, inner)
// with n the axis: rows are gathered into a scratch buffer when inner > 1.
#include "Tensor/kernels/Sort.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Simd.h"
#include "Tensor/kernels/Types.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tensor::kernels {
namespace {

struct Layout {
  int64_t outer = 1, n = 1, inner = 1;
};
Layout layoutOf(const Shape& s, int axis) {
  Layout l;
  for (int i = 0; i < int(s.size()); ++i) {
    if (i < axis) l.outer *= s[i];
    else if (i == axis) l.n = s[i];
    else l.inner *= s[i];
  }
  return l;
}

// Strict weak order with NaN after every number.
template <typename C> inline bool lessNanLast(C a, C b) {
  if constexpr (std::is_floating_point_v<C>) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
  }
  return a < b;
}

template <typename T>
void sortTyped(const T* in, void* outp, const Layout& l, bool indices, bool partial, int64_t kth) {
  using C = ComputeT<T>;
  parallelFor(l.outer * l.inner, std::max<int64_t>(1, 4096 / std::max<int64_t>(l.n, 1)), [&](int64_t b, int64_t e) {
    std::vector<C> vals(size_t(l.n));
    std::vector<uint32_t> idx(size_t(l.n));
    for (int64_t t = b; t < e; ++t) {
      int64_t o = t / l.inner, i = t % l.inner;
      const T* src = in + o * l.n * l.inner + i;
      for (int64_t k = 0; k < l.n; ++k) vals[size_t(k)] = load(src[k * l.inner]);
      std::iota(idx.begin(), idx.end(), 0u);
      auto cmp = [&](uint32_t x, uint32_t y) { return lessNanLast(vals[x], vals[y]); };
      if (partial) std::nth_element(idx.begin(), idx.begin() + kth, idx.end(), cmp);
      else std::stable_sort(idx.begin(), idx.end(), cmp);
      int64_t base = o * l.n * l.inner + i;
      if (indices) {
        uint32_t* out = static_cast<uint32_t*>(outp);
        for (int64_t k = 0; k < l.n; ++k) out[base + k * l.inner] = idx[size_t(k)];
      } else {
        T* out = static_cast<T*>(outp);
        for (int64_t k = 0; k < l.n; ++k) out[base + k * l.inner] = src[int64_t(idx[size_t(k)]) * l.inner];
      }
    }
  });
}

template <typename T, typename A, typename F>
void scanTyped(const T* in, T* out, const Layout& l, bool reverse, bool inclusive, A init, F f) {
  parallelFor(l.outer * l.inner, std::max<int64_t>(1, 4096 / std::max<int64_t>(l.n, 1)), [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      int64_t o = t / l.inner, i = t % l.inner;
      int64_t base = o * l.n * l.inner + i;
      A acc = init;
      for (int64_t s = 0; s < l.n; ++s) {
        int64_t k = reverse ? l.n - 1 - s : s;
        int64_t p = base + k * l.inner;
        A x = convert<A>(load(in[p]));
        if (inclusive) {
          acc = s == 0 ? x : f(acc, x);
          out[p] = convert<T>(acc);
        } else {
          out[p] = convert<T>(acc);
          acc = s == 0 ? x : f(acc, x);
        }
        (void)init;
      }
    }
  });
}

} // namespace

void sort(const Array& inArg, int axis, bool indices, Array& out) {
  Array in = contiguousInput(inArg);
  allocateOutput(out);
  if (in.size() == 0) return;
  Layout l = layoutOf(in.shape(), axis);
  dispatchReal(in.dtype(), "sort", [&](auto v) {
    using T = decltype(v);
    sortTyped<T>(reinterpret_cast<const T*>(in.node()->bytes()), out.mutableRawData(), l, indices, false, 0);
  });
}

void partition(const Array& inArg, int axis, int kth, bool indices, Array& out) {
  Array in = contiguousInput(inArg);
  allocateOutput(out);
  if (in.size() == 0) return;
  Layout l = layoutOf(in.shape(), axis);
  dispatchReal(in.dtype(), "partition", [&](auto v) {
    using T = decltype(v);
    sortTyped<T>(reinterpret_cast<const T*>(in.node()->bytes()), out.mutableRawData(), l, indices, true, kth);
  });
}

void scan(ScanOp op, const Array& inArg, int axis, bool reverse, bool inclusive, Array& out) {
  Array in = contiguousInput(inArg);
  if (in.dtype() == out.dtype()) donateOrAllocate(in, out);
  else allocateOutput(out);
  if (in.size() == 0) return;
  Layout l = layoutOf(in.shape(), axis);
  Array src = in;
  if (in.dtype() != out.dtype()) { // bool sums count in int32
    src = Array(std::make_shared<ArrayNode>(in.shape(), out.dtype()));
    allocateOutput(src);
    copyInto(in, src);
  }
  dispatchReal(out.dtype(), "scan", [&](auto v) {
    using T = decltype(v);
    using A = std::conditional_t<std::is_same_v<T, bool>, int32_t, ComputeT<T>>;
    const T* pi = reinterpret_cast<const T*>(src.node()->bytes());
    T* po = static_cast<T*>(out.mutableRawData());
    A lowest, highest;
    if constexpr (std::numeric_limits<A>::has_infinity) {
      lowest = -std::numeric_limits<A>::infinity();
      highest = std::numeric_limits<A>::infinity();
    } else {
      lowest = std::numeric_limits<A>::lowest();
      highest = std::numeric_limits<A>::max();
    }
    switch (op) {
    case ScanOp::sum: scanTyped<T, A>(pi, po, l, reverse, inclusive, A(0), [](A a, A b) { return A(a + b); }); break;
    case ScanOp::prod: scanTyped<T, A>(pi, po, l, reverse, inclusive, A(1), [](A a, A b) { return A(a * b); }); break;
    case ScanOp::max:
      scanTyped<T, A>(pi, po, l, reverse, inclusive, lowest, [](A a, A b) {
        if constexpr (std::is_floating_point_v<A>) { if (a != a || b != b) return std::numeric_limits<A>::quiet_NaN(); }
        return b > a ? b : a;
      });
      break;
    case ScanOp::min:
      scanTyped<T, A>(pi, po, l, reverse, inclusive, highest, [](A a, A b) {
        if constexpr (std::is_floating_point_v<A>) { if (a != a || b != b) return std::numeric_limits<A>::quiet_NaN(); }
        return b < a ? b : a;
      });
      break;
    }
  });
}

namespace {
template <typename F> void softmaxRow(const F* x, F* y, int64_t n) {
  F m = -std::numeric_limits<F>::infinity();
  for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  if (std::isinf(m) && m < 0) m = 0; // an all -inf row gives NaN below, like exp(-inf)/0
  F s = 0;
  for (int64_t i = 0; i < n; ++i) {
    y[i] = std::exp(x[i] - m);
    s += y[i];
  }
  F inv = F(1) / s;
  for (int64_t i = 0; i < n; ++i) y[i] *= inv;
}
} // namespace

void softmax(const Array& inArg, Array& out) {
  Array in = contiguousInput(inArg);
  donateOrAllocate(in, out);
  if (in.size() == 0) return;
  int64_t n = in.shape().back(), rows = in.size() / std::max<int64_t>(n, 1);
  if (n == 0) return;
  int64_t grain = std::max<int64_t>(1, (1 << 13) / n);
  switch (in.dtype()) {
  case Dtype::float32: {
    const float* x = reinterpret_cast<const float*>(in.node()->bytes());
    float* y = static_cast<float*>(out.mutableRawData());
    bool simd = useAvx2();
    parallelFor(rows, grain, [&](int64_t b, int64_t e) {
      if (simd) avx2::softmaxRows(x + b * n, y + b * n, e - b, n);
      else for (int64_t r = b; r < e; ++r) softmaxRow(x + r * n, y + r * n, n);
    });
    return;
  }
  case Dtype::float64: {
    const double* x = reinterpret_cast<const double*>(in.node()->bytes());
    double* y = static_cast<double*>(out.mutableRawData());
    parallelFor(rows, grain, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) softmaxRow(x + r * n, y + r * n, n);
    });
    return;
  }
  default:
    dispatchReal(in.dtype(), "softmax", [&](auto v) {
      using T = decltype(v);
      if constexpr (isHalfLike<T>) {
        const T* x = reinterpret_cast<const T*>(in.node()->bytes());
        T* y = static_cast<T*>(out.mutableRawData());
        bool simd = useAvx2();
        parallelFor(rows, grain, [&](int64_t b, int64_t e) {
          std::vector<float> row(size_t(n) * 2);
          for (int64_t r = b; r < e; ++r) {
            for (int64_t i = 0; i < n; ++i) row[size_t(i)] = load(x[r * n + i]);
            if (simd) avx2::softmaxRows(row.data(), row.data() + n, 1, n);
            else softmaxRow(row.data(), row.data() + n, n);
            for (int64_t i = 0; i < n; ++i) y[r * n + i] = convert<T>(row[size_t(n + i)]);
          }
        });
      } else {
        throw Error("softmax", "Needs a floating-point array");
      }
    });
  }
}

} // namespace tensor::kernels
