#pragma once
// Naive float64 references for the operation tests: dense row-major arrays and index helpers,
// plus makers of inputs in several layouts (dense, transposed view, strided slice).
#include "Tensor/Tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace reftest {

using tensor::Array;
using tensor::Dtype;
using tensor::Shape;

struct Ref {
  Shape shape;
  std::vector<double> v;
  int64_t size() const { return tensor::shapeSize(shape); }
};

inline std::vector<int64_t> unravel(int64_t i, const Shape& s) {
  std::vector<int64_t> idx(s.size());
  for (int a = int(s.size()) - 1; a >= 0; --a) {
    idx[a] = s[a] ? i % s[a] : 0;
    i = s[a] ? i / s[a] : 0;
  }
  return idx;
}
inline int64_t ravel(const std::vector<int64_t>& idx, const Shape& s) {
  int64_t i = 0;
  for (size_t a = 0; a < s.size(); ++a) i = i * s[a] + idx[a];
  return i;
}
/// Element of r at the output index `outIdx` of a broadcast to a larger shape.
inline double at(const Ref& r, const std::vector<int64_t>& outIdx) {
  std::vector<int64_t> idx(r.shape.size());
  size_t off = outIdx.size() - r.shape.size();
  for (size_t a = 0; a < r.shape.size(); ++a) idx[a] = r.shape[a] == 1 ? 0 : outIdx[off + a];
  return r.v[size_t(ravel(idx, r.shape))];
}
inline Shape broadcast(const Shape& a, const Shape& b) { return tensor::broadcastShapes(a, b); }

inline Ref toRef(const Array& a) { return Ref{a.shape(), a.toVector<double>()}; }

enum class Layout { dense, transposed, strided };
inline const char* layoutName(Layout l) {
  return l == Layout::dense ? "dense" : (l == Layout::transposed ? "transposed" : "strided");
}

/// Random values in [lo, hi] (rounded for integer dtypes), as an array of `shape` in `layout`.
inline Array make(const Shape& shape, Dtype t, unsigned seed, Layout layout = Layout::dense,
                  double lo = -3, double hi = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(lo, hi);
  auto gen = [&](const Shape& s) {
    std::vector<double> v(size_t(tensor::shapeSize(s)));
    for (auto& x : v) {
      x = d(rng);
      if (!tensor::isInexact(t)) x = std::round(x);
      if (t == tensor::bool_) x = x > 0;
    }
    return Array(v, s, t);
  };
  if (layout == Layout::transposed && shape.size() >= 2) {
    Shape rev(shape.rbegin(), shape.rend());
    return tensor::transpose(gen(rev));
  }
  if (layout == Layout::strided && !shape.empty()) {
    Shape wide = shape;
    wide.back() = wide.back() * 2;
    Shape start(shape.size(), 0), stop = wide, steps(shape.size(), 1);
    steps.back() = 2;
    return tensor::slice(gen(wide), start, stop, steps);
  }
  return gen(shape);
}

/// Tolerance for comparing a result of dtype t against a float64 reference.
inline double tolFor(Dtype t) {
  switch (t) {
  case tensor::float16: return 4e-3;
  case tensor::bfloat16: return 2e-2;
  case tensor::float32: return 2e-5;
  default: return 1e-12;
  }
}

inline ::testing::AssertionResult near(const Ref& expect, const Array& got, double tol, const std::string& what) {
  if (got.shape() != expect.shape)
    return ::testing::AssertionFailure() << what << ": shape " << tensor::shapeToString(got.shape())
                                         << " expected " << tensor::shapeToString(expect.shape);
  auto g = got.toVector<double>();
  for (size_t i = 0; i < g.size(); ++i) {
    double e = expect.v[i];
    bool ok = (std::isnan(e) && std::isnan(g[i])) || (std::isinf(e) && e == g[i]) ||
              std::abs(g[i] - e) <= tol * (1 + std::abs(e));
    if (!ok)
      return ::testing::AssertionFailure() << what << ": element " << i << " is " << g[i] << ", expected " << e;
  }
  return ::testing::AssertionSuccess();
}

} // namespace reftest
