#pragma once
// The typed part of the sorts and scans. Sort.cpp compiles it for the model floats,
// SortOtherTypes.cpp for the other element types at a quick level (see isModelFloatT). The
// templates are file-local, so each of the two keeps the copies it compiled.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Sort.h"
#include "Tensor/kernels/Types.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

namespace tensor::kernels {

/// The input viewed as (outer, n, inner), n the axis.
struct SortLayout {
  int64_t outer = 1, n = 1, inner = 1;
};
/// sort() and partition() (partial, around kth; `op` names which for errors), and scan(), over
/// dense data of the element types other than the model floats (SortOtherTypes.cpp).
void sortOtherTypes(const char* op, Dtype t, const void* in, void* out, const SortLayout& l,
                    bool indices, bool partial, int64_t kth);
void scanOtherTypes(ScanOp op, Dtype t, const void* in, void* out, const SortLayout& l, bool reverse,
                    bool inclusive);

namespace {

using Layout = SortLayout;

// Strict weak order with NaN after every number.
template <typename C> inline bool lessNanLast(C a, C b) {
  if constexpr (std::is_floating_point_v<C>) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
  }
  return a < b;
}

// The positions 0..n-1 of vals in the order std::stable_sort with lessNanLast puts them: numbers
// ascending (−0 and +0 alike), NaNs last, equals in the order they came. Each float becomes an
// unsigned key in that order (±0 one key, every NaN the largest) and the (key, position) pairs go
// through three stable counting passes of 11, 11 and 10 bits: the same permutation in a few
// passes over the data where the comparison sort took n·log n scattered comparisons (a
// vocabulary's 151,936 log-probabilities, sorted for top-p at every step of a chat, in ~11 ms on
// one core).
inline void radixSortPositions(const std::vector<float>& vals, std::vector<uint32_t>& idx) {
  const size_t n = vals.size();
  std::vector<uint32_t> keys(n), keys2(n), idx2(n);
  for (size_t i = 0; i < n; ++i) {
    keys[i] = sortKey(vals[i]);
    idx[i] = uint32_t(i);
  }
  for (const int shift : {0, 11, 22}) {
    const uint32_t mask = shift == 22 ? 0x3FFu : 0x7FFu;
    std::vector<uint32_t> start(mask + 2, 0);
    for (size_t i = 0; i < n; ++i) ++start[((keys[i] >> shift) & mask) + 1];
    for (size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (size_t i = 0; i < n; ++i) {
      const uint32_t at = start[(keys[i] >> shift) & mask]++;
      keys2[at] = keys[i], idx2[at] = idx[i];
    }
    keys.swap(keys2), idx.swap(idx2);
  }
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
      if (partial) {
        if constexpr (std::is_same_v<C, float>) partitionPositions(vals, idx, kth);
        else std::nth_element(idx.begin(), idx.begin() + kth, idx.end(), cmp);
      } else if constexpr (std::is_same_v<C, float>) {
        if (l.n >= 1024) radixSortPositions(vals, idx);
        else std::stable_sort(idx.begin(), idx.end(), cmp);
      } else std::stable_sort(idx.begin(), idx.end(), cmp);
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

// A scan of one element type over dense (outer, n, inner) data.
template <typename T>
void scanOp(ScanOp op, const T* pi, T* po, const Layout& l, bool reverse, bool inclusive) {
  using A = std::conditional_t<std::is_same_v<T, bool>, int32_t, ComputeT<T>>;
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
}

} // namespace
} // namespace tensor::kernels
