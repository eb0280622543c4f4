// Front ends of the element-wise operations and dtype conversion.
#include "Tensor/Quantized.h"
#include "Tensor/kernels/Elementwise.h"

#include <algorithm>
#include <cmath>
#include "Tensor/kernels/Strided.h"
#include "Tensor/ops/OpsCommon.h"
#include "Tensor/Autograd.h"

namespace tensor {

using kernels::BinaryOp;
using kernels::UnaryOp;

namespace detail {

// A negative axis counts from the end: with ndim 3, -1 becomes 2, while -4 becomes -1 and throws.
// With ndim 0 there is no valid axis, so every value throws. The message reports the axis as the
// caller gave it, not the shifted value.
int normalizeAxis(int axis, int ndim, const char* op) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim)
    throw Error(op, "Axis " + std::to_string(axis) + " is out of range for an array with " +
                        std::to_string(ndim) + " dimensions");
  return a;
}

// Returns the axes as non-negative numbers in ascending order without duplicates, whatever order
// they came in: {-1, 0} with ndim 3 gives {0, 2}. An empty list means every axis only when
// emptyMeansAll is set; otherwise it stays empty.
std::vector<int> normalizeAxes(const std::vector<int>& axes, int ndim, const char* op, bool emptyMeansAll) {
  std::vector<int> out;
  if (axes.empty() && emptyMeansAll) {
    for (int i = 0; i < ndim; ++i) out.push_back(i);
    return out;
  }
  for (int a : axes) out.push_back(normalizeAxis(a, ndim, op));
  // Sorting puts equal axes side by side, which adjacent_find relies on. The check has to follow
  // normalizing, because {2, -1} with ndim 3 names the same axis twice and shows it only as {2,
  // 2}.
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end())
    throw Error(op, "Repeated axis");
  return out;
}

// Front ends call this before they read shape or dtype, so an empty handle is reported under the
// name of the operation the user called.
void requireArray(const Array& a, const char* op) {
  if (!a.valid()) throw Error(op, "Use of an empty array handle");
}

namespace {
// Decides the dtype when just one operand is a weak scalar. The array's type normally wins, so an
// integer scalar does not change a float array. The scalar matters only when its kind cannot be
// held: a complex one gives complex64, an inexact one lifts an integer or bool array to float32,
// and a bool array takes the type of a non-bool scalar.
Dtype weakWith(Dtype arrayType, Dtype scalarType) {
  if (isComplex(scalarType)) return Dtype::complex64;
  // The result is float32 whatever inexact type the scalar has, so the scalar's own width does not
  // spread to the array.
  if (isInexact(scalarType) && !isInexact(arrayType)) return Dtype::float32;
  if (arrayType == Dtype::bool_ && scalarType != Dtype::bool_) return scalarType;
  return arrayType;
}
} // namespace

// Symmetric in its operands. When both or neither are weak scalars, no side has precedence and the
// ordinary promotion table decides.
Dtype resultType(const Array& a, const Array& b) {
  bool wa = a.isWeakScalar(), wb = b.isWeakScalar();
  if (wa && !wb) return weakWith(b.dtype(), a.dtype());
  if (wb && !wa) return weakWith(a.dtype(), b.dtype());
  return promoteTypes(a.dtype(), b.dtype());
}

// Builds a node that has no primitive behind it and is marked as evaluated at once. The caller
// must fill the buffer itself before handing the array on, as castTo does.
Array evaluatedLike(const Shape& shape, Dtype t) {
  Array out(std::make_shared<ArrayNode>(shape, t));
  allocateOutput(out);
  // The release store comes after the allocation, so a thread that sees the flag through an
  // acquire load also sees the buffer set up before it.
  out.node()->ready.store(true, std::memory_order_release);
  return out;
}

// Returns the same handle when the dtype already matches, so callers can cast without first
// testing whether it is needed.
Array castTo(const Array& a, Dtype t) {
  if (a.dtype() == t) return a;
  // An evaluated zero-dimensional value is converted on the spot. Constants such as the 2.0 in a
  // gradient formula then do not each add an asType node to the graph.
  if (a.isEvaluated() && a.size() == 1 && a.ndim() == 0) {
    Array out = evaluatedLike({}, t);
    kernels::copyStrided(a.node()->bytes(), a.dtype(), Shape{}, Strides{}, out.mutableRawData(), t);
    return out;
  }
  return asType(a, t);
}

} // namespace detail

using namespace detail;

namespace {

class AsTypePrim : public Primitive {
public:
  const char* name() const override { return "asType"; }
  std::vector<size_t> rowInputs(const std::vector<Array>& in, const Shape& output) const override {
    return broadcastRowInputs(in, output);
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>&,
                         const std::vector<Array>&) override {
    // The cotangent arrives in the output's dtype and must go back in the input's, or it could not
    // be combined with other gradients of that input.
    return {asType(cot[0], in[0].dtype())};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    // Equal width is required because each converted element is written over the one it was read
    // from. With int32 to float32 both take 4 bytes and element i stays in place; with different
    // widths a write would land on elements not yet read.
    if (dtypeSize(in[0].dtype()) == dtypeSize(out[0].dtype()) && isDonatable(in[0])) {
      // Same width and a buffer nobody else holds: convert in place.
      donateOrAllocate(in[0], out[0]);
      // The source pointer is taken from out[0], which holds the input's buffer after the
      // donation, but it is read with the input's dtype. Source and destination are the same
      // memory here.
      kernels::copyStrided(out[0].node()->bytes(), in[0].dtype(), out[0].shape(),
                           rowMajorStrides(out[0].shape()), out[0].mutableRawData(), out[0].dtype());
      return;
    }
    // When the widths differ or the buffer is shared, the input must stay intact, so the result
    // goes to fresh storage.
    allocateOutput(out[0]);
    copyInto(in[0], out[0]);
  }
};

class CopyPrim : public Primitive {
public:
  const char* name() const override { return "copy"; }
  std::vector<Array> vjp(const std::vector<Array>&, const std::vector<Array>& cot, const std::vector<int>&,
                         const std::vector<Array>&) override {
    return {cot[0]};
  }
  // It allocates without trying to take over the input's buffer, so the result has storage of its
  // own. That is what callers of copy() rely on.
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    allocateOutput(out[0]);
    copyInto(in[0], out[0]);
  }
};

// One class serves every unary operation: op_ selects both the kernel and the gradient formula.
// The front end has already cast the input and chosen the output dtype, so evaluation does no type
// checks here.
class UnaryPrim : public Primitive {
public:
  UnaryPrim(UnaryOp op, const char* name) : op_(op), name_(name) {}
  const char* name() const override { return name_; }
  std::vector<size_t> rowInputs(const std::vector<Array>& in, const Shape& output) const override {
    return broadcastRowInputs(in, output);
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    kernels::unary(op_, in[0], out[0]);
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override;

private:
  UnaryOp op_;
  // Not owned. The front ends pass string literals, which live as long as the program; a pointer
  // to a temporary string would dangle, since the node can be evaluated or differentiated much
  // later.
  const char* name_;
};

// Both inputs arrive already cast to a common dtype but with their own shapes. Broadcasting is
// left to the kernel, and vjp has to undo it for each operand.
class BinaryPrim : public Primitive {
public:
  BinaryPrim(BinaryOp op, const char* name) : op_(op), name_(name) {}
  const char* name() const override { return name_; }
  std::vector<size_t> rowInputs(const std::vector<Array>& in, const Shape& output) const override {
    return broadcastRowInputs(in, output);
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    kernels::binary(op_, in[0], in[1], out[0]);
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override;

private:
  BinaryOp op_;
  const char* name_;
};

class SelectPrim : public Primitive {
public:
  const char* name() const override { return "where"; }
  std::vector<size_t> rowInputs(const std::vector<Array>& in, const Shape& output) const override {
    return broadcastRowInputs(in, output);
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    kernels::select(in[0], in[1], in[2], out[0]);
  }
  // The cotangent is split by the condition: x receives it where the condition holds and zero
  // elsewhere, y the reverse, so the two parts add up to the whole. The results follow the order
  // of argnums.
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>&) override {
    std::vector<Array> r;
    for (int a : argnums) {
      if (a == 0) throw Error(name(), "The condition has no gradient");
      Array z = zerosLike(cot[0]);
      // An operand that was broadcast fed several output elements, so its parts are summed back to
      // its own shape. With x of shape (1, 4) and an output of (3, 4), the three rows are added.
      r.push_back(sumToShape(a == 1 ? where(in[0], cot[0], z) : where(in[0], z, cot[0]), in[size_t(a)].shape()));
    }
    return r;
  }
};

// Sets the dtype rule of a unary operation: keep returns the input's dtype, math computes in a
// floating type, predicate and logical return bool, and integral accepts just integers and bools
// and keeps their dtype.
enum class Kind { keep, math, predicate, logical, integral };

// Checks the dtype when the operation is called, not when it is evaluated, so a type error
// surfaces at the call that caused it. x is what the node reads and outT what it produces; they
// differ from the argument's dtype only where the kind says so.
Array unaryOp(const Array& a, UnaryOp op, const char* name, Kind kind) {
  requireArray(a, name);
  Dtype t = a.dtype();
  Array x = a;
  Dtype outT = t;
  switch (kind) {
  case Kind::keep:
    // For bool only the listed operations go through; negative and square throw.
    if (t == Dtype::bool_ && op != UnaryOp::abs && op != UnaryOp::sign && op != UnaryOp::floor &&
        op != UnaryOp::ceil && op != UnaryOp::round)
      throw Error(name, "Not defined for bool arrays");
    if (isComplex(t) && op != UnaryOp::negative && op != UnaryOp::square)
      throw Error(name, "Not supported for complex64 arrays");
    break;
  case Kind::math:
    if (isComplex(t)) throw Error(name, "Not supported for complex64 arrays");
    // Integers and bools are computed in float32, so sqrt of an int32 array gives float32.
    // Floating inputs keep their own type.
    if (!isFloating(t)) {
      x = castTo(a, Dtype::float32);
      outT = Dtype::float32;
    }
    break;
  case Kind::predicate: outT = Dtype::bool_; break;
  case Kind::logical: outT = Dtype::bool_; break;
  case Kind::integral:
    if (!isInteger(t) && t != Dtype::bool_) throw Error(name, "Needs an integer or bool array");
    break;
  }
  // Integers and bools cannot hold NaN or infinity, so the answer is known without reading the
  // data: true everywhere for isfinite, false for the others. No unary node is built.
  if (kind == Kind::predicate && !isFloating(t)) {
    bool v = op == UnaryOp::isfinite;
    return full(a.shape(), Array(v, Dtype::bool_), Dtype::bool_);
  }
  return makeArray(a.shape(), outT, std::make_shared<UnaryPrim>(op, name), {x});
}

// Sets the dtype rule of a binary operation. Only compare gives the operands and the result
// different types: it works in the promoted type and returns bool.
enum class BKind { arith, divide, compare, logical, bitwise, floatOnly };

// t is the type both operands are cast to and outT the type of the result. A case that changes the
// working type has to set both, or the kernel would get operands that do not match its output.
Array binaryOp(const Array& a, const Array& b, BinaryOp op, const char* name, BKind kind) {
  requireArray(a, name);
  requireArray(b, name);
  Shape shape = broadcastShapes(a.shape(), b.shape(), name);
  Dtype t = resultType(a, b);
  Dtype outT = t;
  switch (kind) {
  case BKind::arith:
    if (isComplex(t) && op != BinaryOp::add && op != BinaryOp::subtract && op != BinaryOp::multiply)
      throw Error(name, "Not supported for complex64 arrays");
    break;
  case BKind::divide:
    // Division of integers is true division: 1 / 2 on int32 arrays is done in float32 and gives
    // 0.5. floorDivide is an arith operation and keeps the integer type.
    if (!isInexact(t)) t = outT = Dtype::float32;
    break;
  case BKind::floatOnly:
    if (isComplex(t)) throw Error(name, "Not supported for complex64 arrays");
    if (!isFloating(t)) t = outT = Dtype::float32;
    break;
  case BKind::compare:
    // Complex numbers can be tested for equality but have no order, so less, greater and their
    // variants throw.
    if (isComplex(t) && op != BinaryOp::equal && op != BinaryOp::notEqual)
      throw Error(name, "Not supported for complex64 arrays");
    outT = Dtype::bool_;
    break;
  // The operands themselves are cast to bool first, so 2 and 1 are both true under logicalAnd,
  // although their bits do not overlap.
  case BKind::logical: t = outT = Dtype::bool_; break;
  case BKind::bitwise:
    if (!isInteger(t) && t != Dtype::bool_)
      throw Error(name, std::string("Needs integer or bool arrays, got ") + dtypeName(t));
    // A shift of bools needs more room than a bool has: true shifted left by true is 1 << 1 = 2,
    // which uint8 can hold.
    if (t == Dtype::bool_ && (op == BinaryOp::leftShift || op == BinaryOp::rightShift))
      t = outT = Dtype::uint8;
    break;
  }
  return makeArray(std::move(shape), outT, std::make_shared<BinaryPrim>(op, name),
                   {castTo(a, t), castTo(b, t)});
}

} // namespace

// Conversion to the dtype the array already has returns the same handle, which shares the buffer.
// Use copy() where separate storage is needed.
Array asType(const Array& a, Dtype dtype) {
  requireArray(a, "asType");
  if (a.dtype() == dtype) return a;
  return makeArray(a.shape(), dtype, std::make_shared<AsTypePrim>(), {a});
}

// An array not yet evaluated always gets a copy node, because its final layout is not known when
// the graph is built.
Array contiguous(const Array& a) {
  requireArray(a, "contiguous");
  if (a.isEvaluated() && a.isRowContiguous()) return a;
  return makeArray(a.shape(), a.dtype(), std::make_shared<CopyPrim>(), {a});
}

Array copy(const Array& a) {
  requireArray(a, "copy");
  return makeArray(a.shape(), a.dtype(), std::make_shared<CopyPrim>(), {a});
}

// fn is both the public function's name and, as a string, the name in error messages and the node.
// op is given separately because the two can differ: bitwiseInvert runs UnaryOp::bitwiseNot.
#define TENSOR_UNARY(fn, op, kind) \
  Array fn(const Array& a) { return unaryOp(a, UnaryOp::op, #fn, Kind::kind); }
TENSOR_UNARY(negative, negative, keep)
TENSOR_UNARY(abs, abs, keep)
TENSOR_UNARY(square, square, keep)
TENSOR_UNARY(sign, sign, keep)
TENSOR_UNARY(floor, floor, keep)
TENSOR_UNARY(ceil, ceil, keep)
TENSOR_UNARY(reciprocal, reciprocal, math)
TENSOR_UNARY(sqrt, sqrt, math)
TENSOR_UNARY(rsqrt, rsqrt, math)
TENSOR_UNARY(exp, exp, math)
TENSOR_UNARY(expm1, expm1, math)
TENSOR_UNARY(log, log, math)
TENSOR_UNARY(log1p, log1p, math)
TENSOR_UNARY(log2, log2, math)
TENSOR_UNARY(log10, log10, math)
TENSOR_UNARY(sin, sin, math)
TENSOR_UNARY(cos, cos, math)
TENSOR_UNARY(tan, tan, math)
TENSOR_UNARY(tanh, tanh, math)
TENSOR_UNARY(sinh, sinh, math)
TENSOR_UNARY(cosh, cosh, math)
TENSOR_UNARY(arcsin, arcsin, math)
TENSOR_UNARY(arccos, arccos, math)
TENSOR_UNARY(arctan, arctan, math)
TENSOR_UNARY(erf, erf, math)
TENSOR_UNARY(erfinv, erfinv, math)
TENSOR_UNARY(sigmoid, sigmoid, math)
TENSOR_UNARY(logicalNot, logicalNot, logical)
TENSOR_UNARY(bitwiseInvert, bitwiseNot, integral)
TENSOR_UNARY(isnan, isnan, predicate)
TENSOR_UNARY(isinf, isinf, predicate)
TENSOR_UNARY(isposinf, isposinf, predicate)
TENSOR_UNARY(isneginf, isneginf, predicate)
TENSOR_UNARY(isfinite, isfinite, predicate)
#undef TENSOR_UNARY

Array round(const Array& a, int decimals) {
  // Scales, rounds to a whole number and scales back. For 3.14159 with decimals 2 this goes
  // 314.159, 314, 3.14; negative decimals work the same way, so 1234 with -2 goes 12.34, 12, 1200.
  if (decimals == 0 || !isFloating(a.dtype())) return unaryOp(a, UnaryOp::round, "round", Kind::keep);
  double scale = std::pow(10.0, decimals);
  return divide(unaryOp(multiply(a, scale), UnaryOp::round, "round", Kind::keep), scale);
}

#define TENSOR_BINARY(fn, op, kind) \
  Array fn(const Array& a, const Array& b) { return binaryOp(a, b, BinaryOp::op, #fn, BKind::kind); }
// Written by hand rather than through the macro, because a sum may be merged into a quantized
// product. If that yields an array it is the result and no add node is built; otherwise this is an
// ordinary arith operation. operator+ takes the same route.
Array add(const Array& a, const Array& b) {
  if (std::optional<Array> fused = detail::addIntoQuantizedProduct(a, b)) return *std::move(fused);
  return binaryOp(a, b, BinaryOp::add, "add", BKind::arith);
}
TENSOR_BINARY(subtract, subtract, arith)
TENSOR_BINARY(multiply, multiply, arith)
TENSOR_BINARY(divide, divide, divide)
TENSOR_BINARY(floorDivide, floorDivide, arith)
TENSOR_BINARY(remainder, remainder, arith)
TENSOR_BINARY(power, power, arith)
TENSOR_BINARY(maximum, maximum, arith)
TENSOR_BINARY(minimum, minimum, arith)
TENSOR_BINARY(logAddExp, logAddExp, floatOnly)
TENSOR_BINARY(arctan2, arctan2, floatOnly)
TENSOR_BINARY(equal, equal, compare)
TENSOR_BINARY(notEqual, notEqual, compare)
TENSOR_BINARY(less, less, compare)
TENSOR_BINARY(lessEqual, lessEqual, compare)
TENSOR_BINARY(greater, greater, compare)
TENSOR_BINARY(greaterEqual, greaterEqual, compare)
TENSOR_BINARY(logicalAnd, logicalAnd, logical)
TENSOR_BINARY(logicalOr, logicalOr, logical)
TENSOR_BINARY(bitwiseAnd, bitwiseAnd, bitwise)
TENSOR_BINARY(bitwiseOr, bitwiseOr, bitwise)
TENSOR_BINARY(bitwiseXor, bitwiseXor, bitwise)
TENSOR_BINARY(leftShift, leftShift, bitwise)
TENSOR_BINARY(rightShift, rightShift, bitwise)
#undef TENSOR_BINARY

Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator-(const Array& a) { return negative(a); }

// All three shapes broadcast together: a condition of (3, 1), x of (1, 4) and a scalar y give (3,
// 4). Only x and y decide the result's dtype; the condition is just reduced to bool.
Array where(const Array& cond, const Array& x, const Array& y) {
  requireArray(cond, "where");
  requireArray(x, "where");
  requireArray(y, "where");
  Shape shape = broadcastShapes(broadcastShapes(cond.shape(), x.shape(), "where"), y.shape(), "where");
  Dtype t = resultType(x, y);
  return makeArray(std::move(shape), t, std::make_shared<SelectPrim>(),
                   {castTo(cond, Dtype::bool_), castTo(x, t), castTo(y, t)});
}

// The lower bound is applied first, so when the bounds cross the upper one wins: 4 with lo 5 and
// hi 3 becomes 5, then 3. The bounds take part in type promotion and broadcasting like any
// operand, so they can change the result's dtype and shape.
Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi) {
  requireArray(a, "clip");
  if (!lo && !hi) throw Error("clip", "At least one of the bounds must be given");
  Array r = a;
  if (lo) r = maximum(r, *lo);
  if (hi) r = minimum(r, *hi);
  return r;
}

// The relative tolerance scales with b alone, so the order of arguments matters. With rtol 0.1 and
// atol 0, a = 100 and b = 111 differ by 11 against a tolerance of 11.1 and are close; swapped, the
// tolerance is 10 and they are not.
Array isClose(const Array& a, const Array& b, double rtol, double atol) {
  Array diff = abs(subtract(a, b));
  Array tol = add(multiply(abs(b), rtol), atol);
  Array close = lessEqual(diff, tol);
  // Equal infinities are close; NaN never is.
  return logicalOr(close, equal(a, b));
}

// Unlike the array functions above, this returns a plain bool, so item() has to have the value
// computed before the call can return.
bool allClose(const Array& a, const Array& b, double rtol, double atol) {
  return all(isClose(a, b, rtol, atol)).item<bool>();
}

// ---- Gradients -------------------------------------------------------------------------------

namespace {

std::vector<Array> UnaryPrim::vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>&,
                                  const std::vector<Array>& out) {
  const Array& x = in[0];
  const Array& g = cot[0];
  const Array& y = out[0];
  // Several derivatives are cheapest in terms of the result y. The caller may pass an empty handle
  // for it, in which case y is built again from x.
  auto withY = [&] { return y.valid() ? y : unaryOp(x, op_, name_, Kind::math); };
  switch (op_) {
  case UnaryOp::negative: return {negative(g)};
  // sign(x) is 0 at x = 0, so the kink of abs passes no gradient.
  case UnaryOp::abs: return {multiply(g, sign(x))};
  case UnaryOp::square: return {multiply(g, multiply(x, 2.0))};
  case UnaryOp::sqrt: return {divide(g, multiply(withY(), 2.0))};
  // The derivative -0.5 * x^(-3/2) is written as -0.5 * y / x to reuse y. At x = 4, y is 0.5 and
  // the factor is -0.25 / 4 = -0.0625.
  case UnaryOp::rsqrt: return {multiply(g, divide(multiply(withY(), -0.5), x))};
  case UnaryOp::reciprocal: { Array r = withY(); return {negative(multiply(g, multiply(r, r)))}; }
  case UnaryOp::exp: return {multiply(g, withY())};
  // y is e^x - 1, so adding 1 gives back the derivative e^x without another exp.
  case UnaryOp::expm1: return {multiply(g, add(withY(), 1.0))};
  case UnaryOp::log: return {divide(g, x)};
  case UnaryOp::log1p: return {divide(g, add(x, 1.0))};
  case UnaryOp::log2: return {divide(g, multiply(x, std::log(2.0)))};
  case UnaryOp::log10: return {divide(g, multiply(x, std::log(10.0)))};
  case UnaryOp::sin: return {multiply(g, cos(x))};
  case UnaryOp::cos: return {negative(multiply(g, sin(x)))};
  case UnaryOp::tan: { Array c = cos(x); return {divide(g, multiply(c, c))}; }
  case UnaryOp::tanh: { Array t = withY(); return {multiply(g, subtract(1.0, multiply(t, t)))}; }
  case UnaryOp::sinh: return {multiply(g, cosh(x))};
  case UnaryOp::cosh: return {multiply(g, sinh(x))};
  case UnaryOp::arcsin: return {multiply(g, rsqrt(subtract(1.0, square(x))))};
  case UnaryOp::arccos: return {negative(multiply(g, rsqrt(subtract(1.0, square(x)))))};
  case UnaryOp::arctan: return {divide(g, add(square(x), 1.0))};
  case UnaryOp::erf: return {multiply(g, multiply(exp(negative(square(x))), 2.0 / std::sqrt(M_PI)))};
  case UnaryOp::sigmoid: { Array s = withY(); return {multiply(g, multiply(s, subtract(1.0, s)))}; }
  // These are flat between their jumps, so they return zeros. Throwing, as the default case does,
  // would stop differentiation of a whole expression that merely contains one of them.
  case UnaryOp::floor:
  case UnaryOp::ceil:
  case UnaryOp::round:
  case UnaryOp::sign: return {zerosLike(x)};
  default: throw Error(name_, "This operation has no gradient");
  }
}

std::vector<Array> BinaryPrim::vjp(const std::vector<Array>& in, const std::vector<Array>& cot,
                                   const std::vector<int>& argnums, const std::vector<Array>& out) {
  const Array& a = in[0];
  const Array& b = in[1];
  const Array& g = cot[0];
  // As in the unary case, the result is reused when present and rebuilt when the handle is empty.
  // The operands are already in their common dtype, so the arith rule keeps the right type here
  // for divide too.
  auto y = [&] { return out[0].valid() ? out[0] : binaryOp(a, b, op_, name_, BKind::arith); };
  std::vector<Array> r;
  for (int arg : argnums) {
    bool first = arg == 0;
    Array d;
    switch (op_) {
    case BinaryOp::add: d = g; break;
    case BinaryOp::subtract: d = first ? g : negative(g); break;
    case BinaryOp::multiply: d = multiply(g, first ? b : a); break;
    // The derivative for b, -a / b^2, is computed as -y / b. With a = 6 and b = 3, y is 2 and the
    // factor is -2/3, the same as -6/9.
    case BinaryOp::divide: d = first ? divide(g, b) : negative(divide(multiply(g, y()), b)); break;
    case BinaryOp::power:
      // The base gets b * a^(b-1) and the exponent y * log(a). For a = 3 and b = 2 these are 6 and
      // 9 * log(3), about 9.89.
      d = first ? multiply(g, multiply(b, power(a, subtract(b, 1.0)))) : multiply(g, multiply(y(), log(a)));
      break;
    case BinaryOp::maximum:
    case BinaryOp::minimum: {
      // Ties send the gradient to the first operand.
      Array pick = op_ == BinaryOp::maximum ? greaterEqual(a, b) : lessEqual(a, b);
      // The second operand takes the exact complement of the first one's mask, so each output
      // element sends its gradient to one operand, never both or neither.
      if (!first) pick = logicalNot(pick);
      d = multiply(g, asType(pick, g.dtype()));
      break;
    }
    // Each operand's share is e^operand / e^y, computed as the exponential of a difference so that
    // large operands do not overflow on the way. For a = b = 0, y is log 2 and each share is 0.5.
    case BinaryOp::logAddExp: d = multiply(g, exp(subtract(first ? a : b, y()))); break;
    default: throw Error(name_, "This operation has no gradient");
    }
    // d has the broadcast output shape. Summing over the stretched axes gives the gradient the
    // shape of the operand it belongs to.
    r.push_back(sumToShape(d, in[size_t(arg)].shape()));
  }
  return r;
}

} // namespace

} // namespace tensor
