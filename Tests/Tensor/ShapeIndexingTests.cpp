// Creation, shape, slicing and indexing operations against naive references.
#include "Reference.h"

#include <cmath>
#include <numeric>

using namespace tensor;
using namespace reftest;

namespace {
// Every operation on shapes and indices is checked against either a literal result worked out by
// hand or a plain loop over vectors. The larger cases turn an array into a Ref with toRef, then
// use ravel and unravel to find where each output element must have come from. Many inputs are
// arange values reshaped, so an element's value is also its flat position and a wrong stride shows
// up as a wrong number. Errors in shapes or arguments are expected from the call itself, while
// index values out of range are expected only once the result is evaluated.
std::vector<int> iota(int n, int from = 0) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), from);
  return v;
}
} // namespace

TEST(Creation, FilledRangesAndTriangles) {
  EXPECT_EQ(zeros({2, 3}, int32).toVector<int>(), std::vector<int>(6, 0));
  EXPECT_EQ(ones({0}).size(), 0);
  EXPECT_EQ(full({2, 2}, Array(2.5f)).toVector<float>(), std::vector<float>(4, 2.5f));
  // The fill value broadcasts like an operand, so three values fill each of the two rows.
  EXPECT_EQ(full({2, 3}, Array(std::vector<int>{1, 2, 3}, {3})).toVector<int>(), (std::vector<int>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(full({2}, Array(7), float16).dtype(), float16);
  // One value filled over a dense output, converted once: every element in every type, across
  // slices split over the pool (an odd count: the last slice is short); a negative zero keeps
  // its sign.
  for (int64_t n : {int64_t(5), int64_t(200003)}) {
    EXPECT_EQ(full({n}, Array(-1.5f), bfloat16).asType(float32).toVector<float>(), std::vector<float>(size_t(n), -1.5f)) << n;
    EXPECT_EQ(full({n}, Array(3), float16).asType(float32).toVector<float>(), std::vector<float>(size_t(n), 3.f)) << n;
    // 70000 does not fit in 16 bits, so a fill of the wrong width would show.
    EXPECT_EQ(full({1, n}, Array(70000), int32).toVector<int>(), std::vector<int>(size_t(n), 70000)) << n;
    EXPECT_EQ(full({n}, Array(0.25), float64).toVector<double>(), std::vector<double>(size_t(n), 0.25)) << n;
    // Counts the true elements: a sum of n means that none was missed.
    EXPECT_EQ(sum(asType(full({n}, Array(true), bool_), int32)).item<int>(), n) << n;
    EXPECT_EQ(zeros({n}, bfloat16).asType(float32).toVector<float>(), std::vector<float>(size_t(n), 0.f)) << n;
    // -0.0f == 0.0f holds, so comparing values could not see a lost sign; the sign bit of the last
    // element can.
    EXPECT_TRUE(std::signbit(full({n}, Array(-0.0f)).toVector<float>()[size_t(n - 1)])) << n;
  }
  EXPECT_THROW(full({2}, Array(std::vector<int>{1, 2, 3}, {3})), Error);
  EXPECT_THROW(zeros({-1}), Error);
  EXPECT_EQ(arange(5).toVector<int>(), iota(5));
  EXPECT_EQ(arange(5).dtype(), int32);
  // The stop is left out: the next value after 8 would be 11.
  EXPECT_EQ(arange(2, 11, 3).toVector<int>(), (std::vector<int>{2, 5, 8}));
  EXPECT_EQ(arange(5, 0, -2).toVector<int>(), (std::vector<int>{5, 3, 1}));
  EXPECT_EQ(arange(0.0, 1.0, 0.25).toVector<float>(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(arange(0.0, 1.0, 0.25).dtype(), float32);
  // A range that runs the wrong way is empty, whereas a step of zero is an error.
  EXPECT_EQ(arange(3, 1).size(), 0);
  EXPECT_THROW(arange(0.0, 1.0, 0.0), Error);
  EXPECT_EQ(linspace(0, 1, 5).toVector<float>(), (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1}));
  // With a single point there is no interval to divide by, and the result is the start.
  EXPECT_EQ(linspace(2, 3, 1).toVector<float>(), (std::vector<float>{2}));
  EXPECT_EQ(linspace(0, 1, 0).size(), 0);
  EXPECT_EQ(eye(2, 3, 1).toVector<int>(), (std::vector<int>{0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(identity(2, int32).toVector<int>(), (std::vector<int>{1, 0, 0, 1}));
  // The values 1 to 9 contain no zero, so each zero expected below is a masked cell.
  Array m = reshape(arange(1.0, 10.0, 1.0), {3, 3});
  EXPECT_EQ(tril(m).toVector<int>(), (std::vector<int>{1, 0, 0, 4, 5, 0, 7, 8, 9}));
  EXPECT_EQ(triu(m, 1).toVector<int>(), (std::vector<int>{0, 2, 3, 0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(tril(m, -1).toVector<int>(), (std::vector<int>{0, 0, 0, 4, 0, 0, 7, 8, 0}));
  EXPECT_EQ(tri(2, 3, 0, bool_).toVector<int>(), (std::vector<int>{1, 0, 0, 1, 1, 0}));
  EXPECT_THROW(tril(zeros({3})), Error);
  // By default the first input runs along the columns, so lengths 3 and 2 give shape {2, 3}; "ij"
  // keeps the order of the inputs and gives {3, 2}.
  auto g = meshgrid({arange(3), arange(2)});
  EXPECT_EQ(g[0].shape(), (Shape{2, 3}));
  EXPECT_EQ(g[0].toVector<int>(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(g[1].toVector<int>(), (std::vector<int>{0, 0, 0, 1, 1, 1}));
  auto gij = meshgrid({arange(3), arange(2)}, "ij");
  EXPECT_EQ(gij[0].shape(), (Shape{3, 2}));
  EXPECT_THROW(meshgrid({arange(3)}, "yx"), Error);
}

TEST(ShapeOps, ReshapeTransposeAndFriends) {
  // Element (i, j, k) holds 12i + 4j + k, which the single-value checks below rely on.
  Array a = reshape(arange(24), {2, 3, 4});
  EXPECT_EQ(reshape(a, {4, -1}).shape(), (Shape{4, 6}));
  EXPECT_THROW(reshape(a, {-1, -1}), Error);
  // 24 elements do not divide by 5, so no size fits the -1.
  EXPECT_THROW(reshape(a, {5, -1}), Error);
  // A reshape of a transposed view copies; the result follows row-major order of the view.
  Array t = transpose(a, {1, 0, 2});
  Ref rt = toRef(t);
  EXPECT_EQ(reshape(t, {6, 4}).toVector<double>(), rt.v);
  EXPECT_EQ(flatten(t).toVector<double>(), rt.v);
  EXPECT_EQ(flatten(a, 1, 2).shape(), (Shape{2, 12}));
  EXPECT_EQ(unflatten(a, 2, {2, -1}).shape(), (Shape{2, 3, 2, 2}));
  EXPECT_THROW(unflatten(a, 2, {3, -1}), Error);
  EXPECT_EQ(transpose(a).shape(), (Shape{4, 3, 2}));
  // Position 1 of the reversed view is (0, 0, 1), which is (1, 0, 0) of the source and holds 12.
  EXPECT_EQ(transpose(a).toVector<int>()[1], 12);
  EXPECT_EQ(swapAxes(a, 0, -1).shape(), (Shape{4, 3, 2}));
  EXPECT_EQ(moveAxis(a, 0, -1).shape(), (Shape{3, 4, 2}));
  EXPECT_EQ(moveAxis(a, 0, -1).toVector<int>()[1], 12);
  EXPECT_EQ(expandDims(a, {0, -1}).shape(), (Shape{1, 2, 3, 4, 1}));
  EXPECT_EQ(squeeze(expandDims(a, {0, 3})).shape(), (Shape{2, 3, 4}));
  EXPECT_EQ(squeeze(zeros({1, 2, 1}), 0).shape(), (Shape{2, 1}));
  // Only an axis of size 1 can be squeezed, and axis 0 has size 2.
  EXPECT_THROW(squeeze(a, 0), Error);
  // The first order names axis 0 twice, the next leaves an axis out; both are not permutations.
  EXPECT_THROW(transpose(a, {0, 0, 1}), Error);
  EXPECT_THROW(transpose(a, {0, 1}), Error);
  EXPECT_EQ(broadcastTo(Array(std::vector<int>{1, 2}, {2, 1}), {3, 2, 2}).toVector<int>(),
            (std::vector<int>{1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2}));
  EXPECT_THROW(broadcastTo(zeros({3}), {2, 4}), Error);
  EXPECT_THROW(broadcastTo(zeros({2, 3}), {3}), Error);
  auto bs = broadcastArrays({zeros({3, 1}), zeros({4})});
  EXPECT_EQ(bs[1].shape(), (Shape{3, 4}));
  // Views of views: a transposed slice of a broadcast, then made contiguous.
  Array v = slice(transpose(broadcastTo(reshape(arange(3), {3, 1}), {3, 4})), {1, 0}, {4, 3}, {2, 2});
  EXPECT_EQ(v.shape(), (Shape{2, 2}));
  EXPECT_EQ(contiguous(v).toVector<int>(), (std::vector<int>{0, 2, 0, 2}));
  // Transposed copies large enough for the tiled path, with a batch axis and a dtype change.
  Array big = make({3, 50, 70}, float32, 7);
  Ref rb = toRef(big);
  auto tv = contiguous(transpose(big, {0, 2, 1})).toVector<double>();
  auto hv = asType(transpose(big, {0, 2, 1}), float64).toVector<double>();
  // Output (q, i, j) comes from source (q, j, i), and the row lengths swap from 70 to 50. For q =
  // 0, i = 1, j = 2, output position 52 must equal source position 141.
  for (int64_t q = 0; q < 3; ++q)
    for (int64_t i = 0; i < 70; ++i)
      for (int64_t j = 0; j < 50; ++j) {
        EXPECT_EQ(tv[size_t((q * 70 + i) * 50 + j)], rb.v[size_t((q * 50 + j) * 70 + i)]);
        EXPECT_EQ(hv[size_t((q * 70 + i) * 50 + j)], rb.v[size_t((q * 50 + j) * 70 + i)]);
      }
  // Scalars.
  EXPECT_EQ(reshape(Array(5), {1, 1}).shape(), (Shape{1, 1}));
  EXPECT_EQ(flatten(Array(5)).shape(), (Shape{1}));
  EXPECT_EQ(transpose(Array(5)).ndim(), 0);
}

TEST(ShapeOps, SlicingMatchesPythonSemantics) {
  struct Case {
    int64_t start, stop, step;
  };
  Array a = arange(10);
  // Covers bounds counted from the end, bounds far outside the array, backward steps and ranges
  // that select nothing.
  for (Case c : std::vector<Case>{{0, 10, 1}, {2, 8, 3}, {-3, 10, 1}, {-100, 100, 2}, {8, 2, -2}, {-1, -11, -1},
                                  {5, 5, 1}, {7, 3, 1}, {9, -100, -3}, {3, -2, 1}}) {
    std::vector<int> want;
    int64_t n = 10, b = c.start, e = c.stop;
    // A negative bound counts from the end once, and only then is it clamped: -3 becomes 7, while
    // -100 becomes -90 and is clamped afterwards.
    if (b < 0) b += n;
    if (e < 0) e += n;
    if (c.step > 0) {
      b = std::clamp<int64_t>(b, 0, n);
      e = std::clamp<int64_t>(e, 0, n);
      for (int64_t i = b; i < e; i += c.step) want.push_back(int(i));
    } else {
      // Going backwards the excluded stop may be -1, or element 0 could never be reached. For {9,
      // -100, -3} the stop becomes -90, then -1, and the result is 9 6 3 0.
      b = std::clamp<int64_t>(b, -1, n - 1);
      e = std::clamp<int64_t>(e, -1, n - 1);
      for (int64_t i = b; i > e; i += c.step) want.push_back(int(i));
    }
    EXPECT_EQ(slice(a, 0, c.start, c.stop, c.step).toVector<int>(), want)
        << c.start << ":" << c.stop << ":" << c.step;
  }
  Array m = reshape(arange(12), {3, 4});
  // Rows 1 and 2. On the columns -1 becomes 3 and -5 becomes -1, so step -2 visits columns 3 and
  // 1.
  EXPECT_EQ(slice(m, {1, -1}, {3, -5}, {1, -2}).toVector<int>(), (std::vector<int>{7, 5, 11, 9}));
  EXPECT_EQ(slice(m, 1, 1, 3).toVector<int>(), (std::vector<int>{1, 2, 5, 6, 9, 10}));
  // An empty slice keeps its other axis.
  EXPECT_EQ(slice(m, 0, 3, 3).shape(), (Shape{0, 4}));
  EXPECT_THROW(slice(m, 0, 0, 1, 0), Error);
  EXPECT_THROW(slice(m, {0}, {1}), Error);
}

TEST(ShapeOps, SliceUpdateMatchesReference) {
  Array base = reshape(arange(24), {4, 6});
  struct Case {
    Shape start, stop, steps, update;
  };
  // In turn: a full row, a strided region, both axes backwards, an update broadcast into a column,
  // and an empty region that must change nothing.
  for (Case c : std::vector<Case>{{{0, 0}, {1, 6}, {1, 1}, {1, 6}},
                                  {{1, 1}, {4, 6}, {2, 2}, {2, 3}},
                                  {{-1, -1}, {-5, -7}, {-1, -2}, {4, 3}},
                                  {{0, 2}, {4, 3}, {1, 1}, {1}},
                                  {{2, 0}, {2, 6}, {1, 1}, {0, 6}}}) {
    // Yields -1, -2, -3 and so on, none of which occurs in the base, so each written cell can be
    // recognised.
    Array upd = add(multiply(arange(int(shapeSize(c.update))), -1), -1);
    upd = reshape(upd, c.update);
    Array region = slice(base, c.start, c.stop, c.steps);
    // Reference: write through the region's indices.
    std::vector<int> want = base.toVector<int>();
    // Each element equals its own flat position, so slicing this array lists the positions the
    // update must hit. The second case gives 7 9 11 19 21 23.
    Array idx = slice(reshape(arange(24), {4, 6}), c.start, c.stop, c.steps);
    auto iv = idx.toVector<int>();
    auto uv = broadcastTo(upd, region.shape()).toVector<int>();
    for (size_t k = 0; k < iv.size(); ++k) want[size_t(iv[k])] = uv[k];
    EXPECT_EQ(sliceUpdate(base, upd, c.start, c.stop, c.steps).toVector<int>(), want);
  }
  EXPECT_EQ(base.toVector<int>(), iota(24)) << "the original is untouched while it has an owner";
  EXPECT_THROW(sliceUpdate(base, zeros({2, 2}), {0, 0}, {1, 6}), Error);
  // The result keeps the dtype of the base, even for a float update.
  EXPECT_EQ(sliceUpdate(base, Array(1.5f), {0, 0}, {1, 1}).dtype(), int32);
}

// Kernels keep the bookkeeping of up to eight axes on the stack and go to the heap beyond: the
// same operations over ten axes (none of them merge: every view below breaks contiguity between
// neighbouring axes) against the naive reference.
TEST(ShapeOps, ViewsAndCopiesBeyondEightAxes) {
  const Shape s10{2, 3, 2, 2, 3, 2, 2, 2, 3, 2};
  std::vector<int> rev(10);
  // Filling from the back gives 9, 8, ..., 0, the order that reverses all axes.
  std::iota(rev.rbegin(), rev.rend(), 0);
  Array a = make(s10, float32, 11);
  Ref ra = toRef(a);
  // Reversed axes: a copy walking ten strides.
  Array t = transpose(a, rev);
  auto tv = contiguous(t).toVector<double>();
  auto tb = asType(t, bfloat16).asType(float64).toVector<double>();
  ASSERT_EQ(tv.size(), ra.v.size());
  for (int64_t i = 0; i < int64_t(tv.size()); ++i) {
    std::vector<int64_t> idx = unravel(i, t.shape());
    // As the axes are reversed, the source index is the output index read backwards.
    std::vector<int64_t> src(idx.rbegin(), idx.rend());
    EXPECT_EQ(tv[size_t(i)], ra.v[size_t(ravel(src, s10))]) << i;
    // The expected value is rounded by converting one element at a time, which sets the strided
    // conversion against the scalar one.
    EXPECT_EQ(tb[size_t(i)], double(Array(float(ra.v[size_t(ravel(src, s10))])).asType(bfloat16).item<float>())) << i;
  }
  // Broadcast over every other axis, with a transposed operand.
  Shape half = s10;
  // Sets axes 1, 3, 5, 7 and 9 to size 1, so broadcast and full axes alternate.
  for (size_t i = 1; i < half.size(); i += 2) half[i] = 1;
  Array b = make(half, float32, 12);
  Array sum10 = add(t, transpose(b, rev));
  Array sel = where(greater(transpose(b, rev), Array(0.f)), t, transpose(b, rev));
  Shape hr(half.rbegin(), half.rend());
  Ref rbt{hr, contiguous(transpose(b, rev)).toVector<double>()};
  auto sv = sum10.toVector<double>(), wv = sel.toVector<double>();
  for (int64_t i = 0; i < int64_t(sv.size()); ++i) {
    std::vector<int64_t> idx = unravel(i, t.shape());
    const double x = tv[size_t(i)], y = at(rbt, idx);
    // The sum is taken in float and then widened, to round as the float32 kernel does; a sum of
    // doubles would keep extra digits.
    EXPECT_EQ(sv[size_t(i)], double(float(x) + float(y))) << i;
    EXPECT_EQ(wv[size_t(i)], y > 0 ? x : y) << i;
  }
  // A slice update of a strided region of ten axes, and reshapes of a dense and a strided view.
  Shape start(10, 0), stop = s10, steps(10, 1);
  // Axes 0, 3, 6 and 9 have size 2, so starting at 1 leaves one index on each. Step 2 on axis 8,
  // of size 3, picks indices 0 and 2.
  for (size_t i = 0; i < 10; i += 3) start[i] = 1;
  steps[8] = 2;
  Array region = slice(a, start, stop, steps);
  Array upd = make(region.shape(), float32, 13);
  auto uv = upd.toVector<double>();
  auto got = sliceUpdate(a, upd, start, stop, steps).toVector<double>();
  std::vector<double> want = ra.v;
  for (int64_t i = 0; i < int64_t(uv.size()); ++i) {
    std::vector<int64_t> idx = unravel(i, region.shape());
    // Maps an index in the region to one in the base: on axis 8, index 1 becomes 0 + 1 * 2 = 2.
    for (size_t k = 0; k < 10; ++k) idx[k] = start[k] + idx[k] * steps[k];
    want[size_t(ravel(idx, s10))] = uv[size_t(i)];
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(reshape(region, {-1}).toVector<double>(), contiguous(region).toVector<double>());
  // The second half of the 3456 elements: a dense view that does not begin at the start of its
  // data, reshaped into nine axes holding 1728.
  Array tail = slice(reshape(a, {2, -1}), {1, 0}, {2, ra.size() / 2});
  EXPECT_EQ(reshape(tail, {3, 2, 2, 3, 2, 2, 2, 3, 2}).toVector<double>(),
            std::vector<double>(ra.v.begin() + ra.size() / 2, ra.v.end()));
}

TEST(ShapeOps, JoinSplitPadRepeatTileRoll) {
  Array a = reshape(arange(6), {2, 3});
  Array b = add(reshape(arange(4), {2, 2}), 100);
  EXPECT_EQ(concatenate({a, b}, 1).toVector<int>(), (std::vector<int>{0, 1, 2, 100, 101, 3, 4, 5, 102, 103}));
  // The inputs are strided views, so they must be joined in the order of the view and not of
  // memory.
  EXPECT_EQ(concatenate({transpose(a), transpose(a)}, 0).toVector<int>(),
            (std::vector<int>{0, 3, 1, 4, 2, 5, 0, 3, 1, 4, 2, 5}));
  // An input without rows adds nothing but must still match on the other axis.
  EXPECT_EQ(concatenate({a, zeros({0, 3}, int32)}, 0).shape(), (Shape{2, 3}));
  EXPECT_EQ(concatenate({a, asType(a, float32)}, 0).dtype(), float32);
  EXPECT_THROW(concatenate({a, b}, 0), Error);
  EXPECT_THROW(concatenate({Array(1), Array(2)}, 0), Error);
  EXPECT_EQ(stack({arange(2), arange(2)}, 1).toVector<int>(), (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(stack({arange(2), arange(2)}, -1).shape(), (Shape{2, 2}));
  EXPECT_THROW(stack({arange(2), arange(3)}), Error);
  auto parts = split(arange(6), 3);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].toVector<int>(), (std::vector<int>{4, 5}));
  // A Shape gives cut positions rather than a number of parts. On an axis of 3, cuts at 1 and 5
  // yield the ranges 0 to 1, 1 to 3 and an empty rest.
  auto at = split(a, Shape{1, 5}, 1);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[0].shape(), (Shape{2, 1}));
  EXPECT_EQ(at[1].toVector<int>(), (std::vector<int>{1, 2, 4, 5}));
  EXPECT_EQ(at[2].shape(), (Shape{2, 0}));
  EXPECT_THROW(split(arange(5), 2), Error);
  // Each pair holds the width before and after an axis: one row on top and two columns on the
  // right turn {2, 3} into {3, 5}.
  EXPECT_EQ(pad(a, {{1, 0}, {0, 2}}).toVector<int>(),
            (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 5, 0, 0}));
  EXPECT_EQ(pad(arange(2), std::vector<int>{0}, Shape{2}, Shape{1}, Array(-1)).toVector<int>(), (std::vector<int>{-1, -1, 0, 1, -1}));
  // A single pair applies to every axis, so {3, 2} grows to {5, 4}.
  EXPECT_EQ(pad(transpose(a), {{1, 1}}, Array(9)).shape(), (Shape{5, 4}));
  EXPECT_THROW(pad(a, {0}, {-1}, {0}), Error);
  EXPECT_EQ(repeat(arange(3), 2, 0).toVector<int>(), (std::vector<int>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(repeat(a, 2, 0).toVector<int>(), (std::vector<int>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
  // Without an axis the array is flattened first, hence 12 elements in one axis.
  EXPECT_EQ(repeat(a, 2).shape(), (Shape{12}));
  EXPECT_EQ(tile(arange(2), {2, 2}).toVector<int>(), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
  // With fewer counts than axes, the counts belong to the last axes.
  EXPECT_EQ(tile(a, {2}).shape(), (Shape{2, 6}));
  EXPECT_EQ(roll(arange(5), 2).toVector<int>(), (std::vector<int>{3, 4, 0, 1, 2}));
  // Shifts wrap around the length: -7 over 5 elements is the same as -2, two places to the left.
  EXPECT_EQ(roll(arange(5), -7).toVector<int>(), (std::vector<int>{2, 3, 4, 0, 1}));
  EXPECT_EQ(roll(a, 1, 1).toVector<int>(), (std::vector<int>{2, 0, 1, 5, 3, 4}));
  // Without an axis the roll runs over the flattened elements, so the 5 moves from the end of the
  // last row to the front of the first.
  EXPECT_EQ(roll(a, 1).toVector<int>(), (std::vector<int>{5, 0, 1, 2, 3, 4}));
}

TEST(Indexing, TakeTakeAlongPutAlongScatterAdd) {
  Array a = reshape(arange(12), {3, 4});
  EXPECT_EQ(take(a, Array(std::vector<int>{2, 0, -1}, {3}), 0).toVector<int>(),
            (std::vector<int>{8, 9, 10, 11, 0, 1, 2, 3, 8, 9, 10, 11}));
  // The shape of the indices takes the place of the indexed axis: {3, 4} with {2, 2} on axis 1
  // gives {3, 2, 2}.
  EXPECT_EQ(take(a, Array(std::vector<int>{1, 3, 1, 0}, {2, 2}), 1).shape(), (Shape{3, 2, 2}));
  // Position 5 is (1, 0, 1); its index is 3, so it reads row 1, column 3, which holds 7.
  EXPECT_EQ(take(a, Array(std::vector<int>{1, 3, 1, 0}, {2, 2}), 1).toVector<int>()[5], 7);
  EXPECT_EQ(take(transpose(a), Array(std::vector<int>{3}, {1}), 0).toVector<int>(), (std::vector<int>{3, 7, 11}));
  EXPECT_EQ(take(a, Array(std::vector<int>{5, 11}, {2})).toVector<int>(), (std::vector<int>{5, 11}));
  // A scalar index removes the axis instead of leaving one of size 1.
  EXPECT_EQ(take(a, Array(2), 0).shape(), (Shape{4}));
  // Index values are data, so a bad one is reported when the array is evaluated; the float index
  // below is refused by its dtype without eval.
  EXPECT_THROW(take(a, Array(std::vector<int>{3}, {1}), 0).eval(), Error) << "out of range is an error, not a read";
  EXPECT_THROW(take(a, Array(std::vector<float>{1}, {1}), 0), Error);
  Array idx(std::vector<int>{3, 0, 1}, {3, 1});
  // One column is picked per row: column 3 of row 0, column 0 of row 1 and column 1 of row 2 give
  // 3 4 9.
  EXPECT_EQ(takeAlong(a, idx, 1).toVector<int>(), (std::vector<int>{3, 4, 9}));
  EXPECT_EQ(takeAlong(a, argSort(negative(a), 1), 1).toVector<int>()[0], 3);
  EXPECT_EQ(takeAlong(a, Array(std::vector<int>{0, 2}, {1, 2}), 1).shape(), (Shape{3, 2})) << "indices broadcast";
  EXPECT_EQ(putAlong(a, idx, Array(-1), 1).toVector<int>(), (std::vector<int>{0, 1, 2, -1, -1, 5, 6, 7, 8, -1, 10, 11}));
  EXPECT_EQ(putAlong(a, idx, Array(std::vector<int>{7, 8, 9}, {3, 1}), 1).toVector<int>()[9], 9);
  // The single index broadcasts over the columns, so all of row 2 is written, beginning at
  // position 8.
  EXPECT_EQ(putAlong(a, Array(std::vector<int>{2}, {1, 1}), Array(50), 0).toVector<int>()[8], 50);
  // Row 0 is named twice and receives two ones per column, row 2 one, and row 1 stays zero.
  Array s = scatterAdd(zeros({3, 2}), Array(std::vector<int>{0, 2, 0}, {3}), ones({3, 2}), 0);
  EXPECT_EQ(s.toVector<float>(), (std::vector<float>{2, 2, 0, 0, 1, 1})) << "repeated indices accumulate";
  // On an axis of 3, the indices 2 and -1 mean the same column, so the scalar 5 is added to it
  // twice.
  EXPECT_EQ(scatterAdd(zeros({2, 3}, int32), Array(std::vector<int>{2, -1}, {2}), Array(5), 1).toVector<int>(),
            (std::vector<int>{0, 0, 10, 0, 0, 10}));
  EXPECT_THROW(scatterAdd(zeros({2}), Array(std::vector<int>{2}, {1}), Array(1.0f), 0).eval(), Error);
  // Reference check of takeAlong on random data with strided input.
  Array r = make({4, 5}, float32, 3, Layout::transposed);
  Array ri = Array(std::vector<int>{4, 0, 2, 1, 3, 3, 0, 0}, {4, 2});
  auto rv = toRef(r).v;
  auto got = takeAlong(r, ri, 1).toVector<double>();
  auto iv = ri.toVector<int>();
  // Element (i, j) must come from row i of the reference, whose rows hold 5 values. For i = 1, j =
  // 0 the index is 2, so the value is at position 7.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(got[size_t(i * 2 + j)], rv[size_t(i * 5 + iv[size_t(i * 2 + j)])]);
}
