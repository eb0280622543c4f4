#pragma once
// The typed part of the binary element-wise kernels: the row loops and the choice of loop for each
// op and element type. Binary.cpp compiles it for the model floats, BinaryOtherTypes.cpp for the
// other element types at a quick level (see isModelFloatT). Its templates are file-local, so each
// of the two keeps the copies it compiled.
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Elementwise.h"
#include "Tensor/kernels/ElementwiseOps.h"

#include <algorithm>
#include <string>

namespace tensor::kernels {

// Rows of an element-wise op: `rows` rows of n values, the inputs read with element strides sa
// and sb, the rows ra, rb and ro elements apart. Only this loop depends on the element types and
// the op; the broadcasting and threading around it (binaryMap) is shared by all of them, so each
// op costs one compiled loop.
using BinaryRows = void (*)(const void* a, int64_t sa, const void* b, int64_t sb, void* o, int64_t n,
                            int64_t rows, int64_t ra, int64_t rb, int64_t ro);

// out = row(a, b) over the broadcast shape; inSize and outSize are the element sizes in bytes.
void binaryMap(const Array& a, const Array& b, Array& out, int64_t inSize, int64_t outSize,
               BinaryRows row);
/// binary() for the element types other than the model floats (BinaryOtherTypes.cpp).
void binaryOtherTypes(BinaryOp op, const Array& a, const Array& b, Array& out);

namespace {

template <typename T, typename O, typename F>
inline void rowLoop(const T* a, int64_t sa, const T* b, int64_t sb, O* o, int64_t n, F f) {
  if constexpr (isHalfLike<T>) {
    // Blocks converted in bulk, computed in float32, converted back in bulk. An operand of
    // stride 0 (one value broadcast along the row, as a weight per row) is widened once; only
    // other strides are read value by value.
    float x[256], y[256], z[256];
    auto widen = [](const T* p, int64_t stride, int64_t at, int64_t m, float* dst) {
      if (stride == 1) {
        if constexpr (std::is_same_v<T, Half>) halfToFloatN(p + at, dst, m);
        else bfloat16ToFloatN(p + at, dst, m);
      } else if (stride == 0) {
        std::fill_n(dst, m, load(p[0]));
      } else {
        for (int64_t i = 0; i < m; ++i) dst[i] = load(p[(at + i) * stride]);
      }
    };
    for (int64_t s = 0; s < n; s += 256) {
      const int64_t m = std::min<int64_t>(256, n - s);
      widen(a, sa, s, m, x);
      widen(b, sb, s, m, y);
      if constexpr (isHalfLike<O>) {
        for (int64_t i = 0; i < m; ++i) z[i] = f(x[i], y[i]);
        if constexpr (std::is_same_v<O, Half>) floatToHalfN(z, o + s, m);
        else floatToBfloat16N(z, o + s, m);
      } else {
        for (int64_t i = 0; i < m; ++i) o[s + i] = convert<O>(f(x[i], y[i]));
      }
    }
  } else {
    if (sa == 1 && sb == 1) {
      for (int64_t i = 0; i < n; ++i) o[i] = convert<O>(f(a[i], b[i]));
    } else if (sa == 0 && sb == 1) {
      T x = a[0];
      for (int64_t i = 0; i < n; ++i) o[i] = convert<O>(f(x, b[i]));
    } else if (sa == 1 && sb == 0) {
      T y = b[0];
      for (int64_t i = 0; i < n; ++i) o[i] = convert<O>(f(a[i], y));
    } else {
      for (int64_t i = 0; i < n; ++i) o[i] = convert<O>(f(a[i * sa], b[i * sb]));
    }
  }
}

template <typename T, typename O, typename F>
void rowsLoop(const void* va, int64_t sa, const void* vb, int64_t sb, void* vo, int64_t n,
              int64_t rows, int64_t ra, int64_t rb, int64_t ro) {
  const T* a = static_cast<const T*>(va);
  const T* b = static_cast<const T*>(vb);
  O* o = static_cast<O*>(vo);
  for (int64_t r = 0; r < rows; ++r) rowLoop(a + r * ra, sa, b + r * rb, sb, o + r * ro, n, F{});
}

// Ops whose result bits on integers do not depend on signedness (two's complement wraps):
// signed integers run them as the unsigned type of their width.
bool signBlind(BinaryOp op) {
  switch (op) {
  case BinaryOp::add: case BinaryOp::subtract: case BinaryOp::multiply: case BinaryOp::equal:
  case BinaryOp::notEqual: case BinaryOp::logicalAnd: case BinaryOp::logicalOr:
  case BinaryOp::bitwiseAnd: case BinaryOp::bitwiseOr: case BinaryOp::bitwiseXor:
  case BinaryOp::leftShift:
    return true;
  default:
    return false;
  }
}

// x * y without the signed overflow of integer promotion (uint16 * uint16 promotes to int).
template <typename C> C product(C x, C y) {
  if constexpr (std::is_unsigned_v<C> && sizeof(C) < sizeof(unsigned)) return C(unsigned(x) * unsigned(y));
  else return x * y;
}

template <typename T> void binaryTyped(BinaryOp op, const Array& a, const Array& b, Array& out) {
  using C = ComputeT<T>;
  constexpr bool flt = std::is_floating_point_v<C>;
  constexpr bool cpx = isComplexT<C>;
  constexpr bool isBool = std::is_same_v<C, bool>;
  constexpr bool integ = std::is_integral_v<C> && !isBool;
  auto unsupported = [&]() {
    throw Error("binary", std::string("Operation not supported for ") + dtypeName(dtypeOf<T>));
  };
  constexpr bool signedInt = integ && std::is_signed_v<C>;
  if constexpr (signedInt) {
    if (signBlind(op)) return binaryTyped<std::make_unsigned_t<T>>(op, a, b, out);
  }
  auto same = [&](auto f) { binaryMap(a, b, out, sizeof(T), sizeof(T), &rowsLoop<T, T, decltype(f)>); };
  auto cmp = [&](auto f) { binaryMap(a, b, out, sizeof(T), sizeof(bool), &rowsLoop<T, bool, decltype(f)>); };
  // The sign-blind ops, never reached with a signed integer type.
  auto wrapping = [&](auto f) { if constexpr (!signedInt) same(f); };
  auto wrappingCmp = [&](auto f) { if constexpr (!signedInt) cmp(f); };
  switch (op) {
  case BinaryOp::add: wrapping([](C x, C y) { return x + y; }); return;
  case BinaryOp::subtract: wrapping([](C x, C y) { return x - y; }); return;
  case BinaryOp::multiply: wrapping([](C x, C y) { return product(x, y); }); return;
  case BinaryOp::divide:
    if constexpr (integ) same([](C x, C y) { return y == 0 ? C(0) : ops::floorDiv(x, y); });
    else if constexpr (isBool) same([](C x, C y) { return y ? x : false; });
    else same([](C x, C y) { return x / y; });
    return;
  case BinaryOp::equal: wrappingCmp([](C x, C y) { return x == y; }); return;
  case BinaryOp::notEqual: wrappingCmp([](C x, C y) { return x != y; }); return;
  case BinaryOp::logicalAnd: wrappingCmp([](C x, C y) { return x != C(0) && y != C(0); }); return;
  case BinaryOp::logicalOr: wrappingCmp([](C x, C y) { return x != C(0) || y != C(0); }); return;
  default: break;
  }
  if constexpr (cpx) {
    unsupported();
  } else {
    switch (op) {
    case BinaryOp::less: cmp([](C x, C y) { return x < y; }); return;
    case BinaryOp::lessEqual: cmp([](C x, C y) { return x <= y; }); return;
    case BinaryOp::greater: cmp([](C x, C y) { return x > y; }); return;
    case BinaryOp::greaterEqual: cmp([](C x, C y) { return x >= y; }); return;
    case BinaryOp::maximum: same([](C x, C y) { return ops::maximum(x, y); }); return;
    case BinaryOp::minimum: same([](C x, C y) { return ops::minimum(x, y); }); return;
    default: break;
    }
    if constexpr (isBool) {
      switch (op) {
      case BinaryOp::bitwiseAnd: same([](C x, C y) { return x && y; }); return;
      case BinaryOp::bitwiseOr: same([](C x, C y) { return x || y; }); return;
      case BinaryOp::bitwiseXor: same([](C x, C y) { return x != y; }); return;
      default: unsupported();
      }
    } else {
      switch (op) {
      case BinaryOp::floorDivide: same([](C x, C y) { return ops::floorDiv(x, y); }); return;
      case BinaryOp::remainder: same([](C x, C y) { return ops::remainder(x, y); }); return;
      default: break;
      }
      if constexpr (flt) {
        switch (op) {
        case BinaryOp::power: same([](C x, C y) { return std::pow(x, y); }); return;
        case BinaryOp::logAddExp: same([](C x, C y) { return ops::logAddExp(x, y); }); return;
        case BinaryOp::arctan2: same([](C x, C y) { return std::atan2(x, y); }); return;
        default: unsupported();
        }
      } else {
        switch (op) {
        case BinaryOp::power: same([](C x, C y) { return ops::ipow(x, y); }); return;
        case BinaryOp::bitwiseAnd: wrapping([](C x, C y) { return C(x & y); }); return;
        case BinaryOp::bitwiseOr: wrapping([](C x, C y) { return C(x | y); }); return;
        case BinaryOp::bitwiseXor: wrapping([](C x, C y) { return C(x ^ y); }); return;
        case BinaryOp::leftShift: wrapping([](C x, C y) { return ops::shiftLeft(x, y); }); return;
        case BinaryOp::rightShift: same([](C x, C y) { return ops::shiftRight(x, y); }); return;
        default: unsupported();
        }
      }
    }
  }
}

} // namespace
} // namespace tensor::kernels
