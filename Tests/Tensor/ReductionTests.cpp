// Reductions, scans, softmax, sorting and partitioning against float64 references.
#include "Reference.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>

using namespace tensor;
using namespace reftest;

namespace {

// Recomputes each operation in plain double loops and compares the library's result with a
// tolerance, or exactly where order or bits matter. Inputs mostly come from make, and toRef copies
// them into a row-major double vector. Expected values are found by unravelling a flat index,
// zeroing the reduced axes and ravelling it back to the output slot, which reduceRef does for the
// shapes in kAxes. The selected kernel path is state that outlives a test, so tests looping over
// reductionIsas select the best path again when they finish.
struct AxesCase {
  Shape shape;
  std::vector<int> axes; // empty: all
};
// {5, 0} over axis 1 gives five results made from no elements, so each must be the operation's
// identity, or an error for max and min. {0, 3} over axis 1 reduces a non-empty axis and simply
// gives an empty result. The {{}, {}} case is a rank-0 scalar.
const std::vector<AxesCase> kAxes = {
    {{}, {}}, {{7}, {}}, {{7}, {0}}, {{3, 4}, {1}}, {{3, 4}, {0}}, {{3, 4}, {-1}}, {{2, 3, 4}, {0, 2}},
    {{2, 3, 4}, {1, 2}}, {{0, 3}, {1}}, {{5, 0}, {1}}, {{4, 1000}, {1}}, {{300, 5}, {0}}, {{70001}, {}},
};

// Naive reduction of r over axes with f(acc, x) from init; keepDims shape.
Ref reduceRef(const Ref& r, std::vector<int> axes, double init, const std::function<double(double, double)>& f) {
  int nd = int(r.shape.size());
  // An empty list means all axes. At rank 0 it stays empty and the single element is folded into
  // the single slot.
  if (axes.empty())
    for (int i = 0; i < nd; ++i) axes.push_back(i);
  for (int& a : axes) a = a < 0 ? a + nd : a;
  Shape os = r.shape;
  // Reduced axes keep length 1 so that an index zeroed there still ravels to the right slot. With
  // shape {2, 3, 4} and axes {0, 2}, os is {1, 3, 1} and element {1, 2, 3} goes to {0, 2, 0}, slot
  // 2.
  for (int a : axes) os[a] = 1;
  // Slots start at init, so a reduction over a zero-length axis returns init: the loop below never
  // runs for it.
  Ref out{os, std::vector<double>(size_t(shapeSize(os)), init)};
  for (int64_t i = 0; i < r.size(); ++i) {
    auto idx = unravel(i, r.shape);
    for (int a : axes) idx[a] = 0;
    double& o = out.v[size_t(ravel(idx, os))];
    o = f(o, r.v[size_t(i)]);
  }
  return out;
}

// Expects a keepDims result. Dropping axes of length 1 leaves the row-major order alone, so only
// the shape changes. Axes are dropped by number, not by length, so an unreduced axis of length 1
// stays.
Ref squeezeRef(Ref r, std::vector<int> axes) {
  int nd = int(r.shape.size());
  if (axes.empty())
    for (int i = 0; i < nd; ++i) axes.push_back(i);
  for (int& a : axes) a = a < 0 ? a + nd : a;
  Shape s;
  for (int i = 0; i < nd; ++i)
    if (std::find(axes.begin(), axes.end(), i) == axes.end()) s.push_back(r.shape[i]);
  r.shape = s;
  return r;
}

// Lists the portable path plus the one setKernelIsa reports back when asked for avx512, if that
// differs. The list therefore has one or two entries, and a machine without a faster path does not
// run the portable one twice.
std::vector<Isa> reductionIsas() {
  std::vector<Isa> v{Isa::portable};
  Isa best = setKernelIsa(Isa::avx512);
  if (best != Isa::portable) v.push_back(best);
  setKernelIsa(best);
  return v;
}

} // namespace

TEST(Reduction, ReductionsMatchReference) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Op {
    const char* name;
    std::function<Array(const Array&, const std::vector<int>&, bool)> op;
    double init;
    std::function<double(double, double)> f;
  };
  // Pairs each library call with a fold for reduceRef; init must be the identity, since it is also
  // the expected answer for no elements. The product scales its factors by 0.25 on both sides:
  // inputs lie in [-3, 3], so no factor exceeds 0.75 in magnitude and long products cannot
  // overflow. The logical folds carry 0 or 1 as a double.
  std::vector<Op> ops = {
      {"sum", [](auto& a, auto& ax, bool k) { return sum(a, ax, k); }, 0, [](double a, double b) { return a + b; }},
      {"prod", [](auto& a, auto& ax, bool k) { return prod(multiply(a, 0.25f), ax, k); }, 1, [](double a, double b) { return a * b * 0.25; }},
      {"max", [](auto& a, auto& ax, bool k) { return max(a, ax, k); }, -inf, [](double a, double b) { return std::max(a, b); }},
      {"min", [](auto& a, auto& ax, bool k) { return min(a, ax, k); }, inf, [](double a, double b) { return std::min(a, b); }},
      {"all", [](auto& a, auto& ax, bool k) { return all(greater(a, -2.5f), ax, k); }, 1, [](double a, double b) { return double(a && b > -2.5); }},
      {"any", [](auto& a, auto& ax, bool k) { return any(greater(a, 2.5f), ax, k); }, 0, [](double a, double b) { return double(a || b > 2.5); }},
  };
  for (Isa isa : reductionIsas()) {
    setKernelIsa(isa);
    for (Dtype t : {float32, bfloat16, int32, float64}) {
      for (const auto& op : ops) {
        for (const auto& c : kAxes) {
          // Looks at the reduced axes only, not at the whole size. Max and min have no identity to
          // return for an empty axis, so they must throw there, while {0, 3} over axis 1 goes on
          // to the normal comparison.
          bool emptyAxis = false;
          for (int a : c.axes) emptyAxis = emptyAxis || c.shape[size_t(a < 0 ? a + int(c.shape.size()) : a)] == 0;
          if (c.axes.empty()) emptyAxis = shapeSize(c.shape) == 0;
          if (emptyAxis && (std::string(op.name) == "max" || std::string(op.name) == "min")) {
            EXPECT_THROW(op.op(make(c.shape, t, 1), c.axes, false), Error);
            continue;
          }
          // Of the shapes in kAxes this leaves out only {70001}.
          if (std::string(op.name) == "prod" && shapeSize(c.shape) > 10000) continue;
          for (Layout la : {Layout::dense, Layout::transposed}) {
            for (bool keep : {false, true}) {
              Array a = make(c.shape, t, 5, la);
              // The reference starts from the values the array really holds, after rounding to t,
              // so conversion error does not count against the reduction.
              Ref expect = reduceRef(toRef(a), c.axes, op.init, op.f);
              if (!keep) expect = squeezeRef(expect, c.axes);
              Array got = op.op(a, c.axes, keep);
              std::string what = std::string(op.name) + " " + dtypeName(t) + " " + shapeToString(c.shape) +
                                 " " + layoutName(la) + (keep ? " keep" : "") + " " + isaName(isa);
              // Rounding error grows with the number of terms, so shapes above 1000 elements get
              // more room: for float32, 2e-5 * 50 = 1e-3 against 8e-5 for a small shape. near
              // scales this by 1 + |expected|. Results from int32 input must match exactly.
              double tol = t == int32 ? 0 : tolFor(t) * (c.shape.size() && shapeSize(c.shape) > 1000 ? 50 : 4);
              EXPECT_TRUE(near(expect, got, tol, what));
            }
          }
        }
      }
    }
  }
  // Puts the best path back for the tests that run after this one.
  setKernelIsa(Isa::avx512);
  // Summing booleans counts the true values in int32 instead of staying boolean.
  EXPECT_EQ(sum(zeros({3}, bool_)).dtype(), int32);
  EXPECT_EQ(sum(ones({5}, bool_)).item<int>(), 5);
  // A NaN must come through even though a larger number follows it.
  EXPECT_TRUE(std::isnan(max(Array(std::vector<float>{1, std::nanf(""), 3}, {3})).item<float>()));
  // Naming an axis twice is an error, and so is axis 2 of a rank-2 array, one past the last.
  EXPECT_THROW(sum(zeros({2, 3}), std::vector<int>{0, 0}), Error);
  EXPECT_THROW(sum(zeros({2, 3}), 2), Error);
}

TEST(Reduction, StatisticsMatchReference) {
  for (const auto& c : kAxes) {
    // With no elements the mean would divide by zero.
    if (shapeSize(c.shape) == 0) continue;
    Array a = make(c.shape, float32, 9, Layout::transposed);
    Ref r = toRef(a);
    Ref s = reduceRef(r, c.axes, 0, [](double x, double y) { return x + y; });
    // Number of elements behind each output: {2, 3, 4} over {0, 2} has 24 elements and 3 outputs,
    // so 8.
    int64_t n = r.size() / std::max<int64_t>(s.size(), 1);
    Ref m = s;
    for (auto& x : m.v) x /= double(n);
    // The deviations need the finished mean, hence a second pass over the elements. v takes its
    // shape from m and must be zeroed before l2 and lse are copied from it.
    Ref v = m;
    std::fill(v.v.begin(), v.v.end(), 0.0);
    Ref l2 = v, lse = v, mx = reduceRef(r, c.axes, -1e300, [](double x, double y) { return std::max(x, y); });
    for (int64_t i = 0; i < r.size(); ++i) {
      auto idx = unravel(i, r.shape);
      std::vector<int> axes = c.axes;
      if (axes.empty()) for (int k = 0; k < int(c.shape.size()); ++k) axes.push_back(k);
      for (int a : axes) idx[size_t(a < 0 ? a + int(c.shape.size()) : a)] = 0;
      size_t o = size_t(ravel(idx, m.shape));
      double d = r.v[size_t(i)] - m.v[o];
      // Divides by n, not n - 1, so this is the population variance.
      v.v[o] += d * d / double(n);
      l2.v[o] += r.v[size_t(i)] * r.v[size_t(i)];
      // Subtracting the maximum first makes the largest term exp(0) = 1, so the sum neither
      // overflows nor vanishes. The maximum is added back after the logarithm.
      lse.v[o] += std::exp(r.v[size_t(i)] - mx.v[o]);
    }
    Ref sd = v;
    for (auto& x : sd.v) x = std::sqrt(x);
    for (auto& x : l2.v) x = std::sqrt(x);
    for (size_t i = 0; i < lse.v.size(); ++i) lse.v[i] = std::log(lse.v[i]) + mx.v[i];
    std::string what = shapeToString(c.shape);
    double tol = shapeSize(c.shape) > 1000 ? 1e-3 : 1e-5;
    EXPECT_TRUE(near(squeezeRef(m, c.axes), mean(a, c.axes), tol, "mean " + what));
    EXPECT_TRUE(near(squeezeRef(v, c.axes), var(a, c.axes), tol, "var " + what));
    // Compared unsqueezed because this call keeps the reduced axes; the others drop them.
    EXPECT_TRUE(near(sd, tensor::std(a, c.axes, true), tol, "std " + what));
    EXPECT_TRUE(near(squeezeRef(l2, c.axes), norm(a, c.axes), tol, "norm " + what));
    EXPECT_TRUE(near(squeezeRef(lse, c.axes), logSumExp(a, c.axes), tol, "logSumExp " + what));
  }
  // Integer input gives a float32 mean, so 1 and 2 average to 1.5 and not to a truncated 1.
  EXPECT_EQ(mean(Array(std::vector<int>{1, 2}, {2})).dtype(), float32);
  EXPECT_FLOAT_EQ(mean(Array(std::vector<int>{1, 2}, {2})).item<float>(), 1.5f);
  const float ninf = -std::numeric_limits<float>::infinity();
  // Subtracting the maximum as above would compute -inf - -inf, which is NaN, so an input of
  // nothing but -inf needs an answer of its own.
  EXPECT_EQ(logSumExp(Array(std::vector<float>{ninf, ninf}, {2}), 0).item<float>(), ninf);
  // exp(1000) does not fit a float, yet the answer is only about 1000.693.
  EXPECT_NEAR(logSumExp(Array(std::vector<float>{1000, 1000}, {2}), 0).item<float>(), 1000 + std::log(2.0f), 1e-3);
}

TEST(Reduction, ArgMaxArgMin) {
  for (Shape s : std::vector<Shape>{{7}, {3, 5}, {2, 3, 4}, {1, 9}}) {
    Array a = make(s, float32, 11, Layout::transposed);
    Ref r = toRef(a);
    for (int axis = 0; axis < int(s.size()); ++axis) {
      // One call keeps the axis and the other drops it. The flat order of the results is the same,
      // so index o below serves both.
      Array got = argMax(a, axis, true), gotMin = argMin(a, axis);
      Shape os = s;
      os[size_t(axis)] = 1;
      auto gv = got.toVector<int64_t>(), gm = gotMin.toVector<int64_t>();
      EXPECT_EQ(got.shape(), os);
      EXPECT_EQ(got.dtype(), uint32);
      for (int64_t o = 0; o < shapeSize(os); ++o) {
        auto idx = unravel(o, os);
        int64_t best = 0, worst = 0;
        for (int64_t k = 0; k < s[size_t(axis)]; ++k) {
          idx[size_t(axis)] = k;
          double x = r.v[size_t(ravel(idx, s))];
          // idx is one shared cursor, pointed at k, then at best, then at worst, and set again on
          // the next round. The strict comparisons keep the first of equal values.
          idx[size_t(axis)] = best;
          if (x > r.v[size_t(ravel(idx, s))]) best = k;
          idx[size_t(axis)] = worst;
          if (x < r.v[size_t(ravel(idx, s))]) worst = k;
        }
        EXPECT_EQ(gv[size_t(o)], best);
        EXPECT_EQ(gm[size_t(o)], worst);
      }
    }
  }
  Array ties(std::vector<float>{1, 3, 3, 0}, {4});
  EXPECT_EQ(argMax(ties).item<int>(), 1) << "first of equal maxima";
  EXPECT_EQ(argMax(ties, true).shape(), (Shape{1}));
  // An empty axis has no position to return.
  EXPECT_THROW(argMax(zeros({0}), 0), Error);
}

// A vocabulary-sized row is split over the pool: the answer must still be the first extreme,
// wherever it falls (first or last block, a tail block, tied across blocks) and the first NaN
// when there is one, for float32, bfloat16 and float16 and on each kernel path.
TEST(Reduction, ArgMaxArgMinOfLongRowsFindTheFirstExtreme) {
  const int64_t n = 151936;
  const float nan = std::numeric_limits<float>::quiet_NaN(), ninf = -std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, float>> set; // on top of values in (-1, 1)
  };
  // Positions need not be listed in order: in the three-way tie 20000 must win although 90000
  // comes first in the list. With NaNs at 70000 and 80000 the answer is 70000, although the 5
  // stands earlier at 100.
  const Case cases[] = {
      {"max first", {{0, 5.f}}},
      {"max in the tail block", {{n - 1, 5.f}}},
      {"tied across blocks", {{90000, 5.f}, {20000, 5.f}, {140000, 5.f}}},
      {"NaN after the max", {{100, 5.f}, {70000, nan}, {80000, nan}}},
      {"tied in one block", {{30001, 4.f}, {30000, 4.f}}},
      {"infinity past a NaN-free max", {{50, 5.f}, {120000, -ninf}}},
      {"NaN last in its block and in the row", {{8191, nan}, {n - 1, nan}}},
  };
  for (Isa isa : reductionIsas()) {
    setKernelIsa(isa);
    for (const Case& c : cases)
      for (Dtype t : {float32, bfloat16, float16})
        for (int64_t rows : {1, 2}) {
          std::vector<float> v = make({rows * n}, float32, 21, Layout::dense, -0.9, 0.9).toVector<float>();
          // Each row shifts the positions by 7, wrapping at n, so the two rows have different
          // answers. A maximum set at n - 1 lands on 151935 in row 0 and on 6 in row 1, which
          // would expose results mixed up between rows.
          for (int64_t row = 0; row < rows; ++row)
            for (auto [at, x] : c.set) v[size_t(row * n + (at + row * 7) % n)] = x;
          Array a = asType(Array(v, {rows, n}), t);
          // The reference reads the values back after rounding to t, since those are what the
          // kernels compare.
          std::vector<float> rv = asType(a, float32).toVector<float>();
          // Negating swaps the order but keeps ties and NaNs in place, so argMin of the negated
          // array must find the same positions.
          std::vector<int64_t> gotMax = argMax(a, 1).toVector<int64_t>(), gotMin = argMin(negative(a), 1).toVector<int64_t>();
          for (int64_t row = 0; row < rows; ++row) {
            int64_t want = 0;
            const float* p = rv.data() + row * n;
            // A value unequal to itself is NaN. The first NaN replaces any number, and the loop
            // condition then stops the search; a NaN at 0 stops it at once.
            for (int64_t k = 0; k < n && !(p[want] != p[want]); ++k)
              if (p[k] != p[k] || p[k] > p[want]) want = k;
            EXPECT_EQ(gotMax[size_t(row)], want) << c.what << " " << dtypeName(t) << " row " << row << " " << isaName(isa);
            EXPECT_EQ(gotMin[size_t(row)], want) << c.what << " (argMin) " << dtypeName(t) << " row " << row;
          }
        }
    // No element exceeds a running maximum that starts at -inf, so the position must still come
    // out as 0.
    EXPECT_EQ(argMax(Array(std::vector<float>(size_t(n), ninf), {n})).item<int>(), 0) << "all -inf";
  }
  setKernelIsa(Isa::avx512); // the best this machine has, as before
}

TEST(Reduction, ScansMatchReference) {
  for (Shape s : std::vector<Shape>{{1}, {9}, {3, 5}, {2, 3, 4}, {0, 3}}) {
    for (int axis = 0; axis < int(s.size()); ++axis) {
      for (bool reverse : {false, true}) {
        for (bool inclusive : {true, false}) {
          for (int which = 0; which < 4; ++which) {
            // which selects 0 sum, 1 product, 2 maximum, 3 minimum. Values from 0.5 to 1.5 stay
            // away from zero, so a product does not collapse and hide later errors.
            Array a = make(s, which == 1 ? float64 : float32, 13, Layout::strided, 0.5, 1.5);
            Ref r = toRef(a), e = r;
            for (int64_t o = 0; o < r.size(); ++o) {
              auto idx = unravel(o, s);
              // Handles each line along the axis once, from its first element. For {0, 3} there
              // are no elements, and near checks just the shape.
              if (idx[size_t(axis)] != 0) continue;
              double acc = which == 0 ? 0 : (which == 1 ? 1 : (which == 2 ? -1e300 : 1e300));
              int64_t n = s[size_t(axis)];
              for (int64_t st = 0; st < n; ++st) {
                // A reverse scan starts at the far end but stores each result where its input was
                // read, so the output is not flipped.
                idx[size_t(axis)] = reverse ? n - 1 - st : st;
                size_t p = size_t(ravel(idx, s));
                double x = r.v[p];
                auto f = [&](double acc0) {
                  switch (which) {
                  case 0: return acc0 + x;
                  case 1: return acc0 * x;
                  case 2: return std::max(acc0, x);
                  default: return std::min(acc0, x);
                  }
                };
                if (inclusive) {
                  acc = f(acc);
                  e.v[p] = acc;
                } else {
                  // Exclusive results are stored before x is folded in. For 1, 2, 3 the sums are
                  // 0, 1, 3, against 1, 3, 6 inclusive. The first place must hold the true
                  // identity, which for max and min is an infinity and not the 1e300 that acc
                  // starts from.
                  e.v[p] = st == 0 ? (which == 0 ? 0 : (which == 1 ? 1 : (which == 2 ? -INFINITY : INFINITY))) : acc;
                  acc = f(acc);
                }
              }
            }
            Array got = which == 0 ? cumsum(a, axis, reverse, inclusive)
                        : which == 1 ? cumprod(a, axis, reverse, inclusive)
                        : which == 2 ? cummax(a, axis, reverse, inclusive)
                                     : cummin(a, axis, reverse, inclusive);
            std::string what = "scan" + std::to_string(which) + " " + shapeToString(s) + " axis " +
                               std::to_string(axis) + (reverse ? " reverse" : "") + (inclusive ? "" : " exclusive");
            EXPECT_TRUE(near(e, got, 1e-5, what));
          }
        }
      }
    }
  }
  // Booleans are counted, so the running sum goes past 1.
  EXPECT_EQ(cumsum(ones({4}, bool_), 0).toVector<int>(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(Reduction, SoftmaxMatchesReference) {
  for (Isa isa : reductionIsas()) {
    setKernelIsa(isa);
    for (Dtype t : {float32, float16, bfloat16}) {
      for (Shape s : std::vector<Shape>{{1}, {7}, {3, 5}, {2, 3, 37}, {4, 0}}) {
        // For rank 1 both values name the same axis, which checks that a negative axis is
        // resolved.
        for (int axis : {-1, 0}) {
          Array a = make(s, t, 17, Layout::transposed, -8, 8);
          Ref r = toRef(a), e = r;
          int ax = axis < 0 ? axis + int(s.size()) : axis;
          Ref mx = reduceRef(r, {ax}, -1e300, [](double x, double y) { return std::max(x, y); });
          Ref sm = reduceRef(r, {ax}, 0, [&](double acc, double) { return acc; });
          std::vector<double> tot(mx.v.size(), 0.0);
          for (int64_t i = 0; i < r.size(); ++i) {
            auto idx = unravel(i, s);
            idx[size_t(ax)] = 0;
            size_t o = size_t(ravel(idx, mx.shape));
            // The line's largest element adds exp(0) = 1, so a total is at least 1 and the
            // division below cannot be by zero. The shift by the maximum cancels in that quotient.
            tot[o] += std::exp(r.v[size_t(i)] - mx.v[o]);
          }
          for (int64_t i = 0; i < r.size(); ++i) {
            auto idx = unravel(i, s);
            idx[size_t(ax)] = 0;
            size_t o = size_t(ravel(idx, mx.shape));
            e.v[size_t(i)] = std::exp(r.v[size_t(i)] - mx.v[o]) / tot[o];
          }
          std::string what = std::string("softmax ") + dtypeName(t) + " " + shapeToString(s) + " axis " +
                             std::to_string(axis) + " " + isaName(isa);
          Array got = softmax(a, axis);
          // The half-width types are not widened in the result.
          EXPECT_EQ(got.dtype(), t);
          EXPECT_TRUE(near(e, got, tolFor(t) * 4, what));
          EXPECT_TRUE(near(e, softmax(a, axis, true), tolFor(t) * 4, what + " precise"));
        }
      }
    }
  }
  setKernelIsa(Isa::avx512);
  const float ninf = -std::numeric_limits<float>::infinity();
  // An entry of -inf must get a weight of exactly 0 and leave the others to share 1.
  auto masked = softmax(Array(std::vector<float>{0, ninf, 0, ninf}, {4})).toVector<float>();
  EXPECT_EQ(masked, (std::vector<float>{0.5f, 0, 0.5f, 0}));
  auto big = softmax(Array(std::vector<float>{1000, 1000}, {2})).toVector<float>();
  EXPECT_EQ(big, (std::vector<float>{0.5f, 0.5f}));
  // Both axes are normalised together, so all six values add up to 1. Normalising over one axis
  // would give a total of 3 or 2.
  auto two = softmax(reshape(arange(6.0, 12.0, 1.0), {2, 3}), std::vector<int>{0, 1}).toVector<float>();
  EXPECT_NEAR(std::accumulate(two.begin(), two.end(), 0.0f), 1.0f, 1e-6);
}

TEST(Reduction, SortAndPartition) {
  const float nan = std::nanf("");
  for (Shape s : std::vector<Shape>{{1}, {9}, {4, 6}, {3, 5, 2}, {0, 4}}) {
    for (int axis = 0; axis < int(s.size()); ++axis) {
      Array a = make(s, float32, 19, Layout::transposed, -5, 5);
      Ref r = toRef(a);
      Array sorted = sort(a, axis), idx = argSort(a, axis);
      auto sv = sorted.toVector<double>();
      auto iv = idx.toVector<int64_t>();
      int64_t n = s[size_t(axis)];
      for (int64_t o = 0; o < r.size(); ++o) {
        auto id = unravel(o, s);
        if (id[size_t(axis)] != 0) continue;
        std::vector<double> line;
        for (int64_t k = 0; k < n; ++k) {
          id[size_t(axis)] = k;
          line.push_back(r.v[size_t(ravel(id, s))]);
        }
        std::vector<double> want = line;
        std::stable_sort(want.begin(), want.end());
        for (int64_t k = 0; k < n; ++k) {
          id[size_t(axis)] = k;
          size_t p = size_t(ravel(id, s));
          EXPECT_EQ(sv[p], want[size_t(k)]);
          // argSort gives positions within the line, not flat indices. Comparing values lets tied
          // positions pass in either order; stability is checked separately below.
          EXPECT_EQ(line[size_t(iv[p])], want[size_t(k)]);
        }
        if (n == 0) continue;
        // The first, middle and last places, the last one given as a negative index.
        for (int kth : {0, int(n) / 2, -1}) {
          int k = kth < 0 ? kth + int(n) : kth;
          auto pv = argPartition(a, kth, axis).toVector<int64_t>();
          std::vector<double> got;
          for (int64_t j = 0; j < n; ++j) {
            id[size_t(axis)] = j;
            got.push_back(line[size_t(pv[size_t(ravel(id, s))])]);
          }
          // A partition fixes only the kth value. The values before it may not be larger and those
          // after it may not be smaller, but their own order is left open.
          EXPECT_EQ(got[size_t(k)], want[size_t(k)]) << "kth " << kth;
          for (int j = 0; j < k; ++j) EXPECT_LE(got[size_t(j)], got[size_t(k)]);
          for (int64_t j = k + 1; j < n; ++j) EXPECT_GE(got[size_t(j)], got[size_t(k)]);
        }
      }
    }
  }
  Array withNan(std::vector<float>{3, nan, 1, 2}, {4});
  auto sv = sort(withNan).toVector<float>();
  EXPECT_EQ(sv[0], 1);
  EXPECT_TRUE(std::isnan(sv[3])) << "NaN sorts last";
  EXPECT_EQ(argSort(Array(std::vector<int>{2, 1, 2, 1}, {4})).toVector<int>(), (std::vector<int>{1, 3, 0, 2})) << "stable";
  // Sorted before comparing, so the test does not depend on the order topK returns.
  auto top = sort(topK(Array(std::vector<float>{5, 1, 9, 3, 7}, {5}), 3)).toVector<float>();
  EXPECT_EQ(top, (std::vector<float>{5, 7, 9}));
  EXPECT_EQ(topK(zeros({2, 8}), 2, -1).shape(), (Shape{2, 2}));
  EXPECT_THROW(topK(zeros({4}), 5), Error);
  // For length 4 the valid places run from -4 to 3, so 4 and -5 are the nearest ones outside.
  EXPECT_THROW(argPartition(zeros({4}), 4), Error);
  EXPECT_THROW(argPartition(zeros({4}), -5), Error);
}

// Long rows of the model floats (a vocabulary's log-probabilities, sorted for top-p) come out in
// the stable order: numbers ascending with −0 and +0 alike, NaNs of either sign last, equal
// values in the order they came; the values themselves bit for bit. Many ties, both zeros,
// infinities and subnormals, along either axis.
TEST(Reduction, LongRowsSortStablyWithTiesZerosNaNsAndInfinities) {
  const float pool[] = {-0.0f, 0.0f, 1.5f, -1.5f, INFINITY, -INFINITY, std::nanf(""), -std::nanf(""), 1e-40f, -1e-40f,
                        3.25f, -7.0f, 1e30f, -1e30f, 0.1f};
  std::vector<float> values(3 * 5003);
  // The i / 13 term shifts the cycle through the pool so that it does not simply repeat. Doubling
  // every 29th value adds numbers not in the pool: i = 29 picks entry 205 % 15 = 10, so 3.25
  // becomes 6.5.
  for (size_t i = 0; i < values.size(); ++i) values[i] = pool[(i * 7 + i / 13) % 15] * (i % 29 == 0 ? 2.0f : 1.0f);
  // Comparing floats with == would treat both zeros as equal and reject a NaN against itself, so
  // the bits are compared.
  auto bitsOf = [](float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
  };
  for (Dtype t : {float32, bfloat16, float16})
    for (int axis : {1, 0}) {
      const Shape shape = axis == 1 ? Shape{3, 5003} : Shape{5003, 3};
      const Array a = asType(Array(values, shape), t);
      // Converting changes which values tie: 1e30 is past the float16 range and becomes infinity.
      // The expected order is therefore built from the converted values.
      const std::vector<float> v = asType(a, float32).toVector<float>();
      const std::vector<int64_t> idx = argSort(a, axis).toVector<int64_t>();
      const std::vector<float> sorted = asType(sort(a, axis), float32).toVector<float>();
      for (int64_t line = 0; line < 3; ++line) {
        auto at = [&](int64_t k) { return size_t(axis == 1 ? line * 5003 + k : k * 3 + line); };
        std::vector<int64_t> want(5003);
        std::iota(want.begin(), want.end(), 0);
        std::stable_sort(want.begin(), want.end(), [&](int64_t x, int64_t y) {
          const float p = v[at(x)], q = v[at(y)];
          // NaN is below nothing and every number is below NaN, so NaNs are equivalent to one
          // another. A plain p < q would break the strict weak ordering that std::stable_sort
          // requires.
          return std::isnan(p) ? false : std::isnan(q) ? true : p < q;
        });
        for (int64_t k = 0; k < 5003; ++k) {
          ASSERT_EQ(idx[at(k)], want[size_t(k)]) << dtypeName(t) << " axis " << axis << " line " << line << " place " << k;
          ASSERT_EQ(bitsOf(sorted[at(k)]), bitsOf(v[at(want[size_t(k)])])) << dtypeName(t) << " place " << k;
        }
      }
    }
}

// The model floats and the other element types take kernels compiled apart: each type gets its
// own sorts, scans, reductions and conversions (small whole numbers, exact in every type), and
// complex64 the same clear errors as before.
TEST(Reduction, EveryElementTypeSortsScansAndReduces) {
  Array values(std::vector<float>{3, 1, 4, 1, 5, 2}, {6});
  for (Dtype t : {uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, bfloat16, float32,
                  float64}) {
    SCOPED_TRACE(dtypeName(t));
    Array a = asType(values, t);
    EXPECT_EQ(sort(a).toVector<double>(), (std::vector<double>{1, 1, 2, 3, 4, 5}));
    EXPECT_EQ(argSort(a).toVector<int64_t>(), (std::vector<int64_t>{1, 3, 5, 0, 2, 4}));
    // The largest partial sum is 16, so even the 8-bit types hold it without overflow.
    EXPECT_EQ(cumsum(a, 0).toVector<double>(), (std::vector<double>{3, 4, 8, 9, 14, 16}));
    EXPECT_EQ(sum(a).item<double>(), 16);
    EXPECT_EQ(min(a).item<double>(), 1);
    EXPECT_EQ(argMax(a).item<int64_t>(), 4);
    // Converts from a transposed view, so the elements must be read in the view's order and not in
    // memory order.
    EXPECT_EQ(asType(transpose(reshape(a, {2, 3})), float32).toVector<float>(),
              (std::vector<float>{3, 1, 1, 5, 4, 2}));
  }
  Array c = asType(values, complex64);
  EXPECT_EQ(sum(c).item<std::complex<float>>(), std::complex<float>(16, 0));
  // Complex numbers have no order, so sorting and extremes must throw. The scan throws as well,
  // although sum works.
  EXPECT_THROW(sort(c), Error);
  EXPECT_THROW(cumsum(c, 0), Error);
  EXPECT_THROW(argMax(c), Error);
  EXPECT_THROW(max(c), Error);
}
