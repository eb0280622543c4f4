#pragma once
// The operations of the array library, as free functions over Array. Every operation checks its
// arguments when called (throwing tensor::Error, whose text starts with "[name]") and returns a
// lazy array; nothing is computed until something evaluates or reads the result.
//
// Axes may be negative (counted from the end). C++ scalars passed where an Array is expected are
// "weak": they take the dtype of the array they meet.
#include "Tensor/Array.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tensor {

// ---- Conversion and layout ------------------------------------------------------------------

/// `a` converted to `dtype` (float to integer truncates toward zero, saturating).
Array asType(const Array& a, Dtype dtype);
/// A dense row-major copy of `a` (or `a` itself when it already is).
Array contiguous(const Array& a);
/// A new array with the same data (never shares a buffer with `a` after evaluation).
Array copy(const Array& a);

// ---- Creation -------------------------------------------------------------------------------

Array zeros(const Shape& shape, Dtype dtype = float32);
Array ones(const Shape& shape, Dtype dtype = float32);
/// `value` broadcast to `shape`, in `dtype` (or the value's dtype).
Array full(const Shape& shape, const Array& value, Dtype dtype);
Array full(const Shape& shape, const Array& value);
Array zerosLike(const Array& a);
Array onesLike(const Array& a);
/// [start, stop) in steps of `step`.
Array arange(double start, double stop, double step = 1.0, Dtype dtype = float32);
Array arange(int start, int stop, int step = 1); // int32
Array arange(int stop);                           // int32, from 0
/// `num` evenly spaced values from start to stop inclusive.
Array linspace(double start, double stop, int64_t num = 50, Dtype dtype = float32);
/// n x m matrix with ones on diagonal k (m < 0: square).
Array eye(int64_t n, int64_t m = -1, int64_t k = 0, Dtype dtype = float32);
Array identity(int64_t n, Dtype dtype = float32);
/// Lower-triangular ones: element (i, j) is 1 when j <= i + k.
Array tri(int64_t n, int64_t m = -1, int64_t k = 0, Dtype dtype = float32);
/// `a` with elements above (tril) or below (triu) diagonal k of its last two axes zeroed.
Array tril(const Array& a, int64_t k = 0);
Array triu(const Array& a, int64_t k = 0);
/// Coordinate grids; indexing "xy" (the first two outputs swap axes) or "ij".
std::vector<Array> meshgrid(const std::vector<Array>& arrays, const std::string& indexing = "xy");

// ---- Element-wise: arithmetic ---------------------------------------------------------------

Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
/// True division: integers give float32.
Array divide(const Array& a, const Array& b);
/// Division rounded toward negative infinity (integer division by zero gives 0).
Array floorDivide(const Array& a, const Array& b);
/// Remainder with the sign of the divisor.
Array remainder(const Array& a, const Array& b);
Array power(const Array& a, const Array& b);
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
/// log(exp(a) + exp(b)), computed stably.
Array logAddExp(const Array& a, const Array& b);
Array arctan2(const Array& a, const Array& b);
Array negative(const Array& a);
Array abs(const Array& a);
Array square(const Array& a);
Array sign(const Array& a);
Array reciprocal(const Array& a);
/// `a` clamped to [lo, hi]; either bound may be absent; bounds broadcast.
Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi);

// ---- Element-wise: math (integers compute in float32) --------------------------------------

Array sqrt(const Array& a);
Array rsqrt(const Array& a);
Array exp(const Array& a);
Array expm1(const Array& a);
Array log(const Array& a);
Array log1p(const Array& a);
Array log2(const Array& a);
Array log10(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tan(const Array& a);
Array tanh(const Array& a);
Array sinh(const Array& a);
Array cosh(const Array& a);
Array arcsin(const Array& a);
Array arccos(const Array& a);
Array arctan(const Array& a);
Array erf(const Array& a);
Array erfinv(const Array& a);
Array sigmoid(const Array& a);
/// Rounding (integers pass through); round() rounds half to even.
Array floor(const Array& a);
Array ceil(const Array& a);
Array round(const Array& a, int decimals = 0);

// ---- Element-wise: comparison, logic, bits --------------------------------------------------

Array equal(const Array& a, const Array& b);
Array notEqual(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array lessEqual(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greaterEqual(const Array& a, const Array& b);
/// Element-wise closeness |a - b| <= atol + rtol |b|, and its reduction to one bool.
Array isClose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8);
bool allClose(const Array& a, const Array& b, double rtol = 1e-5, double atol = 1e-8);
Array logicalAnd(const Array& a, const Array& b);
Array logicalOr(const Array& a, const Array& b);
Array logicalNot(const Array& a);
Array bitwiseAnd(const Array& a, const Array& b);
Array bitwiseOr(const Array& a, const Array& b);
Array bitwiseXor(const Array& a, const Array& b);
Array bitwiseInvert(const Array& a);
/// Shifts; shifting by the width or more gives 0 (or -1 for negative values shifted right).
Array leftShift(const Array& a, const Array& b);
Array rightShift(const Array& a, const Array& b);
Array isnan(const Array& a);
Array isinf(const Array& a);
Array isposinf(const Array& a);
Array isneginf(const Array& a);
Array isfinite(const Array& a);
/// cond ? x : y, broadcasting all three.
Array where(const Array& cond, const Array& x, const Array& y);

Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator-(const Array& a);

// ---- Reductions (empty `axes` = all axes) ---------------------------------------------------

Array sum(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array sum(const Array& a, int axis, bool keepDims = false);
Array sum(const Array& a, bool keepDims = false);
Array mean(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array mean(const Array& a, int axis, bool keepDims = false);
Array mean(const Array& a, bool keepDims = false);
Array max(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array max(const Array& a, int axis, bool keepDims = false);
Array max(const Array& a, bool keepDims = false);
Array min(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array min(const Array& a, int axis, bool keepDims = false);
Array min(const Array& a, bool keepDims = false);
Array prod(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array prod(const Array& a, int axis, bool keepDims = false);
Array prod(const Array& a, bool keepDims = false);
Array all(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array all(const Array& a, int axis, bool keepDims = false);
Array all(const Array& a, bool keepDims = false);
Array any(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array any(const Array& a, int axis, bool keepDims = false);
Array any(const Array& a, bool keepDims = false);
/// Variance and standard deviation (ddof 0: population).
Array var(const Array& a, const std::vector<int>& axes, bool keepDims = false, int ddof = 0);
Array var(const Array& a, int axis, bool keepDims = false, int ddof = 0);
Array std(const Array& a, const std::vector<int>& axes, bool keepDims = false, int ddof = 0);
Array std(const Array& a, int axis, bool keepDims = false, int ddof = 0);
/// log(sum(exp(a))) computed stably.
Array logSumExp(const Array& a, const std::vector<int>& axes, bool keepDims = false);
Array logSumExp(const Array& a, int axis, bool keepDims = false);
/// Index (uint32) of the first largest / smallest element along `axis` (of the flattened array).
Array argMax(const Array& a, int axis, bool keepDims = false);
Array argMax(const Array& a, bool keepDims = false);
Array argMin(const Array& a, int axis, bool keepDims = false);
Array argMin(const Array& a, bool keepDims = false);
/// Euclidean (L2) norm over `axes` (all when empty).
Array norm(const Array& a, const std::vector<int>& axes = {}, bool keepDims = false);

// ---- Scans and softmax ----------------------------------------------------------------------

/// Running sum/product/max/min along `axis`; reverse scans from the end; exclusive scans shift
/// by one (starting from the identity).
Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cumprod(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cummax(const Array& a, int axis, bool reverse = false, bool inclusive = true);
Array cummin(const Array& a, int axis, bool reverse = false, bool inclusive = true);
/// exp(a - max) / sum along `axes`; `precise` computes 16-bit inputs in float32 throughout.
Array softmax(const Array& a, const std::vector<int>& axes, bool precise = false);
Array softmax(const Array& a, int axis = -1, bool precise = false);

// ---- Selection and indexing -----------------------------------------------------------------

/// Sorted copy along `axis` (stable; NaN last).
Array sort(const Array& a, int axis = -1);
/// Indices (uint32) that sort `a` along `axis` (stable).
Array argSort(const Array& a, int axis = -1);
/// Indices (uint32) such that element kth is in its sorted place, smaller ones before it and
/// larger ones after; negative kth counts from the end.
Array argPartition(const Array& a, int kth, int axis = -1);
Array partition(const Array& a, int kth, int axis = -1);
/// The k largest elements along `axis` (in no particular order, like a partition).
Array topK(const Array& a, int k, int axis = -1);
/// Elements at `indices` along `axis` (negative indices count from the end); the indices'
/// shape replaces that axis.
Array take(const Array& a, const Array& indices, int axis);
/// take on the flattened array.
Array take(const Array& a, const Array& indices);
/// Elements along `axis` at `indices`, which broadcast against `a` except on that axis.
Array takeAlong(const Array& a, const Array& indices, int axis);
/// `a` with `values` written at `indices` along `axis` (the inverse of takeAlong).
Array putAlong(const Array& a, const Array& indices, const Array& values, int axis);
/// `a` with `updates` added at `indices` along `axis`: updates has a's shape with that axis
/// replaced by indices.size(); repeated indices accumulate.
Array scatterAdd(const Array& a, const Array& indices, const Array& updates, int axis);
/// A view of [start, stop) in steps on every axis. Negative start/stop count from the end;
/// steps may be negative (then start defaults to the end); bounds clamp like Python slices.
Array slice(const Array& a, Shape start, Shape stop, Shape steps = {});
/// A view of [start, stop) with step on one axis.
Array slice(const Array& a, int axis, int64_t start, int64_t stop, int64_t step = 1);
/// The last `rows` rows (second-to-last axis) of `y`, which the caller gives up. Where `y` is
/// still to be computed by operations whose rows are their inputs' rows (products with a
/// matrix, norms, elementwise operations; Primitive::rowInputs), those operations are built
/// anew over the rows wanted, down to an input held elsewhere too: the logits of a prompt's
/// last position then take one row of the vocabulary projection, not one per position.
Array lastRows(Array y, int64_t rows);
/// `a` with the region slice(a, start, stop, steps) replaced by `update` (broadcast). Writes in
/// place when nothing else holds `a`'s buffer.
Array sliceUpdate(const Array& a, const Array& update, Shape start, Shape stop, Shape steps = {});

// ---- Shape ----------------------------------------------------------------------------------

/// Same data, new shape; one dimension may be -1. A view when the data is contiguous.
Array reshape(const Array& a, Shape shape);
/// Axes startAxis..endAxis merged into one.
Array flatten(const Array& a, int startAxis = 0, int endAxis = -1);
/// Axis split into `shape` (one entry may be -1).
Array unflatten(const Array& a, int axis, Shape shape);
/// A view with axes permuted (reversed when none are given).
Array transpose(const Array& a, std::vector<int> axes);
Array transpose(const Array& a);
Array swapAxes(const Array& a, int axis1, int axis2);
Array moveAxis(const Array& a, int source, int destination);
Array expandDims(const Array& a, int axis);
Array expandDims(const Array& a, std::vector<int> axes);
/// Size-1 axes removed (the given ones, or all).
Array squeeze(const Array& a, std::vector<int> axes);
Array squeeze(const Array& a, int axis);
Array squeeze(const Array& a);
/// A view broadcast to `shape` (numpy rules).
Array broadcastTo(const Array& a, const Shape& shape);
std::vector<Array> broadcastArrays(const std::vector<Array>& arrays);
/// The broadcast shape of two shapes (throws naming `op` when they do not broadcast).
Shape broadcastShapes(const Shape& a, const Shape& b, const char* op = "broadcastShapes");
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
Array stack(const std::vector<Array>& arrays, int axis = 0);
/// `parts` equal pieces along `axis` (views).
std::vector<Array> split(const Array& a, int parts, int axis = 0);
/// Pieces cut at `indices` along `axis` (views).
std::vector<Array> split(const Array& a, const Shape& indices, int axis = 0);
/// Constant padding: widths[i] = (before, after) for axes[i].
Array pad(const Array& a, const std::vector<int>& axes, const Shape& low, const Shape& high,
          const Array& value = Array(0));
/// Constant padding of every axis by widths[i] = (before, after) (one pair: all axes alike).
Array pad(const Array& a, const std::vector<std::pair<int64_t, int64_t>>& widths,
          const Array& value = Array(0));
/// Each element repeated `repeats` times along `axis` (of the flattened array).
Array repeat(const Array& a, int64_t repeats, int axis);
Array repeat(const Array& a, int64_t repeats);
/// `a` repeated `reps` times per axis.
Array tile(const Array& a, Shape reps);
/// Elements shifted by `shift` along `axis` (of the flattened array), wrapping around.
Array roll(const Array& a, int64_t shift, int axis);
Array roll(const Array& a, int64_t shift);

// ---- Linear algebra -------------------------------------------------------------------------

/// Matrix product over the last two axes, batch axes broadcast; 1-D operands are vectors.
Array matmul(const Array& a, const Array& b);
/// beta * c + alpha * (a @ b).
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f);
/// Einstein summation for explicit subscripts ("bhqd,bhkd->bhqk"); products of two operands
/// go through matmul.
Array einsum(const std::string& subscripts, const std::vector<Array>& operands);
/// Outer product of two vectors.
Array outer(const Array& a, const Array& b);

} // namespace tensor
