// Front ends of the reductions: sum, mean, max, min, prod, all, any, var, std, logSumExp,
// argMax, argMin and the L2 norm.
#include "Tensor/kernels/Reduce.h"

#include <algorithm>
#include <cmath>
#include "Tensor/ops/OpsCommon.h"
#include "Tensor/Autograd.h"

namespace tensor {
using namespace detail;
using kernels::ReduceOp;

namespace {

// Reduces one run of adjacent axes, first_ to last_ inclusive, and drops them from the shape.
// reduceOp() chains several of these nodes when the requested axes are not adjacent. name_ is a
// borrowed pointer, so it must outlive the node; the macro below passes string literals.
class ReducePrim : public Primitive {
public:
  ReducePrim(ReduceOp op, int first, int last, const char* name) : op_(op), first_(first), last_(last), name_(name) {}
  const char* name() const override { return name_; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    kernels::reduce(op_, in[0], first_, last_, out[0]);
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)argnums;
    // The cotangent lacks the reduced axes. Putting them back with size 1 lets it broadcast over
    // the input: for input (2, 3, 4) reduced over axis 1, (2, 4) becomes (2, 1, 4) and then (2, 3,
    // 4).
    Shape kept = in[0].shape();
    for (int i = first_; i <= last_; ++i) kept[size_t(i)] = 1;
    Array g = broadcastTo(reshape(cot[0], kept), in[0].shape());
    switch (op_) {
    case ReduceOp::sum: return {g};
    case ReduceOp::prod: return {divide(multiply(g, broadcastTo(reshape(out[0], kept), in[0].shape())), in[0])};
    case ReduceOp::max:
    case ReduceOp::min: {
      // Ties share the gradient equally.
      Array hit = asType(equal(in[0], reshape(out[0], kept)), g.dtype());
      std::vector<int> axes;
      for (int i = first_; i <= last_; ++i) axes.push_back(i);
      // For [3, 5, 5] under max, hit is [0, 1, 1] and its sum is 2, so each 5 receives half of the
      // gradient and the 3 receives none.
      return {divide(multiply(g, hit), sum(hit, axes, true))};
    }
    default: throw Error(name_, "This operation has no gradient");
    }
  }

private:
  ReduceOp op_;
  int first_, last_;
  const char* name_;
};

// Finds the position of the extreme value along one axis. The output holds uint32 indices, and the
// class defines no gradient.
class ArgReducePrim : public Primitive {
public:
  ArgReducePrim(bool isMax, int axis) : isMax_(isMax), axis_(axis) {}
  const char* name() const override { return isMax_ ? "argMax" : "argMin"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    kernels::argReduce(isMax_, in[0], axis_, out[0]);
  }

private:
  bool isMax_;
  int axis_;
};

// The axes must already be normalized, since they index the shape directly.
Shape keptShape(const Shape& shape, const std::vector<int>& axes) {
  Shape s = shape;
  for (int a : axes) s[a] = 1;
  return s;
}

Array reduceOp(const Array& a, const std::vector<int>& axesIn, bool keepDims, ReduceOp op, const char* name) {
  requireArray(a, name);
  // The result is sorted and distinct, which both the binary search and the grouping into runs
  // below rely on. An empty request comes back as every axis.
  std::vector<int> axes = normalizeAxes(axesIn, a.ndim(), name);
  Dtype outT = a.dtype();
  // all and any answer in bool, while summing or multiplying bools moves to int32, so that a sum
  // of bools counts the true ones.
  if (op == ReduceOp::all || op == ReduceOp::any) outT = Dtype::bool_;
  else if ((op == ReduceOp::sum || op == ReduceOp::prod) && outT == Dtype::bool_) outT = Dtype::int32;
  if (isComplex(outT) && op != ReduceOp::sum) throw Error(name, "Not supported for complex64 arrays");
  // max and min have no value to give for zero elements. The other reductions are let through.
  for (int ax : axes)
    if (a.shape()[ax] == 0 && (op == ReduceOp::max || op == ReduceOp::min))
      throw Error(name, "Cannot reduce over an empty axis");
  Shape finalShape = keepDims ? keptShape(a.shape(), axes) : Shape{};
  if (!keepDims)
    for (int i = 0; i < a.ndim(); ++i)
      if (!std::binary_search(axes.begin(), axes.end(), i)) finalShape.push_back(a.shape()[i]);
  // Since an empty request means all axes, this is reached just for 0-d arrays, where there is
  // nothing to reduce beyond the type change.
  if (axes.empty()) return reshape(castTo(a, outT), finalShape);
  // Runs of adjacent axes, reduced from the last run to the first.
  std::vector<std::pair<int, int>> runs;
  // Axes {0, 1, 3} become the runs (0, 1) and (3, 3). Relies on ascending order.
  for (int ax : axes) {
    if (!runs.empty() && runs.back().second == ax - 1) runs.back().second = ax;
    else runs.push_back({ax, ax});
  }
  Array x = a;
  // Going backwards keeps the remaining positions valid, because removing an axis shifts only
  // those after it. For (2, 3, 4, 5) with runs (0, 1) and (3, 3), the shape goes to (2, 3, 4) and
  // then to (4).
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    Shape s;
    for (int i = 0; i < x.ndim(); ++i)
      if (i < it->first || i > it->second) s.push_back(x.shape()[i]);
    // Later runs see the already-converted type.
    x = makeArray(std::move(s), outT, std::make_shared<ReducePrim>(op, it->first, it->second, name), {x});
  }
  // The nodes drop their axes, so keepDims is honoured here by reshaping (4) to (1, 1, 4, 1) in
  // that example.
  return reshape(x, finalShape);
}

std::vector<int> allAxes() { return {}; }

} // namespace

// Defines three overloads per reduction: a list of axes, one axis, and the whole array. The
// stringized function name serves both as the node's name and in error messages.
#define TENSOR_REDUCE(fn, op)                                                                   \
  Array fn(const Array& a, const std::vector<int>& axes, bool keepDims) {                       \
    return reduceOp(a, axes, keepDims, ReduceOp::op, #fn);                                      \
  }                                                                                             \
  Array fn(const Array& a, int axis, bool keepDims) {                                           \
    return reduceOp(a, {axis}, keepDims, ReduceOp::op, #fn);                                    \
  }                                                                                             \
  Array fn(const Array& a, bool keepDims) { return reduceOp(a, allAxes(), keepDims, ReduceOp::op, #fn); }
TENSOR_REDUCE(sum, sum)
TENSOR_REDUCE(prod, prod)
TENSOR_REDUCE(max, max)
TENSOR_REDUCE(min, min)
TENSOR_REDUCE(all, all)
TENSOR_REDUCE(any, any)
#undef TENSOR_REDUCE

namespace {
// Number of elements folded into each result: 0 if a reduced axis is empty, and 1 for a 0-d array.
int64_t reducedCount(const Array& a, const std::vector<int>& axesIn, const char* name) {
  int64_t n = 1;
  for (int ax : normalizeAxes(axesIn, a.ndim(), name)) n *= a.shape()[ax];
  return n;
}
Dtype meanType(Dtype t) { return isInexact(t) ? t : Dtype::float32; }
} // namespace

Array mean(const Array& a, const std::vector<int>& axes, bool keepDims) {
  requireArray(a, "mean");
  int64_t n = reducedCount(a, axes, "mean");
  Dtype t = meanType(a.dtype());
  // Converting before the sum keeps integer inputs from being added up in their own type.
  Array s = sum(castTo(a, t), axes, keepDims);
  // The count is known from the shape, so the division becomes one constant factor. With no
  // elements the factor is NaN, which makes the result NaN.
  return multiply(s, Array(n > 0 ? 1.0 / double(n) : std::nan(""), t));
}
// The vector type is spelled out because a bare {axis} would prefer the int overload and call this
// function again.
Array mean(const Array& a, int axis, bool keepDims) { return mean(a, std::vector<int>{axis}, keepDims); }
Array mean(const Array& a, bool keepDims) { return mean(a, std::vector<int>{}, keepDims); }

Array var(const Array& a, const std::vector<int>& axes, bool keepDims, int ddof) {
  requireArray(a, "var");
  int64_t n = reducedCount(a, axes, "var");
  Dtype t = meanType(a.dtype());
  Array x = castTo(a, t);
  // keepDims is forced on so that the mean broadcasts against x, whatever the caller asked for;
  // the caller's choice applies to the final sum.
  Array m = mean(x, axes, true);
  Array d = subtract(x, m);
  Array ss = sum(multiply(d, d), axes, keepDims);
  // For [1, 2, 3, 4] the squared deviations add up to 5, so ddof 0 gives 5 / 4 = 1.25 and ddof 1
  // gives 5 / 3. When ddof reaches the element count the result is NaN.
  double denom = double(n - ddof);
  return multiply(ss, Array(denom > 0 ? 1.0 / denom : std::nan(""), t));
}
Array var(const Array& a, int axis, bool keepDims, int ddof) { return var(a, std::vector<int>{axis}, keepDims, ddof); }
Array std(const Array& a, const std::vector<int>& axes, bool keepDims, int ddof) {
  return sqrt(var(a, axes, keepDims, ddof));
}
Array std(const Array& a, int axis, bool keepDims, int ddof) { return std(a, std::vector<int>{axis}, keepDims, ddof); }

Array logSumExp(const Array& a, const std::vector<int>& axes, bool keepDims) {
  requireArray(a, "logSumExp");
  Dtype t = meanType(a.dtype());
  Array x = castTo(a, t);
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow: [1000, 1000]
  // becomes log(1 + 1) + 1000, about 1000.693. An empty axis throws here, from max.
  Array m = max(x, axes, true);
  // An all -inf (or +inf) slice would give inf - inf: shift by 0 there instead.
  Array shift = where(isinf(m), Array(0.0f), m);
  // For a slice that is all -inf the shift is 0, exp gives zeros, and log(0) restores -inf.
  Array s = log(sum(exp(subtract(x, shift)), axes, true));
  Array r = add(s, shift);
  // squeeze() takes an empty list as no axes, whereas the reductions take it as all. Normalizing
  // here turns the empty list into every axis first.
  if (!keepDims) r = squeeze(r, normalizeAxes(axes, a.ndim(), "logSumExp"));
  return r;
}
Array logSumExp(const Array& a, int axis, bool keepDims) { return logSumExp(a, std::vector<int>{axis}, keepDims); }

namespace {
// Shared by the four front ends. The node drops the axis, and expandDims puts it back at the same
// position when keepDims is set.
Array argReduceOp(const Array& a, int axis, bool keepDims, bool isMax) {
  const char* name = isMax ? "argMax" : "argMin";
  requireArray(a, name);
  int ax = normalizeAxis(axis, a.ndim(), name);
  if (a.shape()[ax] == 0) throw Error(name, "Cannot reduce over an empty axis");
  if (isComplex(a.dtype())) throw Error(name, "Not supported for complex64 arrays");
  Shape s;
  for (int i = 0; i < a.ndim(); ++i)
    if (i != ax) s.push_back(a.shape()[i]);
  Array r = makeArray(s, Dtype::uint32, std::make_shared<ArgReducePrim>(isMax, ax), {a});
  return keepDims ? expandDims(r, ax) : r;
}
} // namespace

Array argMax(const Array& a, int axis, bool keepDims) { return argReduceOp(a, axis, keepDims, true); }
Array argMin(const Array& a, int axis, bool keepDims) { return argReduceOp(a, axis, keepDims, false); }
// The index counts through the flattened array, so [[1, 9], [3, 4]] gives 1. A 0-d input is
// flattened to one element and gives 0.
Array argMax(const Array& a, bool keepDims) {
  requireArray(a, "argMax");
  Array r = argReduceOp(flatten(a), 0, false, true);
  // Keeps the input's rank with every axis at size 1.
  return keepDims ? reshape(r, Shape(a.ndim(), 1)) : r;
}
Array argMin(const Array& a, bool keepDims) {
  requireArray(a, "argMin");
  Array r = argReduceOp(flatten(a), 0, false, false);
  return keepDims ? reshape(r, Shape(a.ndim(), 1)) : r;
}

// Square root of the sum of squares. Integers are converted by meanType() first, so the squaring
// happens in floating point.
Array norm(const Array& a, const std::vector<int>& axes, bool keepDims) {
  requireArray(a, "norm");
  Dtype t = meanType(a.dtype());
  Array x = castTo(a, t);
  return sqrt(sum(multiply(x, x), axes, keepDims));
}

} // namespace tensor
