#pragma once
// Element-wise kernels: unary maps, binary maps with broadcasting, and select (where).
#include "Tensor/Array.h"

namespace tensor::kernels {

enum class UnaryOp {
  negative, abs, square, sqrt, rsqrt, exp, expm1, log, log1p, log2, log10, sin, cos, tan, tanh,
  sinh, cosh, arcsin, arccos, arctan, erf, erfinv, sigmoid, floor, ceil, round, sign, reciprocal,
  logicalNot, bitwiseNot, isnan, isinf, isposinf, isneginf, isfinite,
};
enum class BinaryOp {
  add, subtract, multiply, divide, floorDivide, remainder, power, maximum, minimum, logAddExp,
  arctan2, equal, notEqual, less, lessEqual, greater, greaterEqual, logicalAnd, logicalOr,
  bitwiseAnd, bitwiseOr, bitwiseXor, leftShift, rightShift,
};

/// `out` (same shape, dtype of the op's result) gets op applied to `in`; allocates or donates.
void unary(UnaryOp op, const Array& in, Array& out);
/// `out` = op(a, b) with numpy broadcasting; a and b share a dtype (possibly strided views).
void binary(BinaryOp op, const Array& a, const Array& b, Array& out);
/// out = cond ? x : y with broadcasting; x, y and out share a dtype, cond is bool.
void select(const Array& cond, const Array& x, const Array& y, Array& out);

/// out = silu(g)·u over n dense elements of t (float32, bfloat16 or float16), on the calling
/// thread. 16-bit types are rounded where separate sigmoid and multiply operations would store,
/// so the result is their bits.
void siluMultiplyN(Dtype t, const void* g, const void* u, void* out, int64_t n);

/// unary() over n dense float32 values: the same kernel and bits as unary() on an array of them,
/// for kernels that apply an op to a buffer of their own.
void unaryFloat32N(UnaryOp op, const float* in, float* out, int64_t n);

/// The float32 SIMD paths, when the CPU has them; return false when not handled.
bool unaryFloat32Simd(UnaryOp op, const float* in, float* out, int64_t n);

} // namespace tensor::kernels
