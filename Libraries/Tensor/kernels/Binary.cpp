// Binary element-wise kernels with broadcasting over strided inputs: axes are collapsed, then each
// output row is computed with the inputs' own inner strides (the dense, scalar-vector and
// vector-scalar cases as separate loops the compiler vectorizes).
#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Elementwise.h"
#include "Tensor/kernels/ElementwiseOps.h"
#include "Tensor/kernels/Strided.h"

#include <algorithm>

namespace tensor::kernels {
namespace {

// Strides of `a` broadcast to `outShape` (0 on broadcast axes).
Strides broadcastStrides(const Array& a, const Shape& outShape) {
  Strides s(outShape.size(), 0);
  int off = int(outShape.size()) - a.ndim();
  for (int i = 0; i < a.ndim(); ++i)
    s[off + i] = a.shape()[i] == 1 ? 0 : a.strides()[i];
  return s;
}

template <typename T, typename O, typename F>
void rowLoop(const T* a, int64_t sa, const T* b, int64_t sb, O* o, int64_t n, F f) {
  if constexpr (isHalfLike<T>) {
    if (sa == 1 && sb == 1) {
      // Blocks converted in bulk, computed in float32, converted back in bulk.
      float x[256], y[256], z[256];
      for (int64_t s = 0; s < n; s += 256) {
        int64_t m = std::min<int64_t>(256, n - s);
        if constexpr (std::is_same_v<T, Half>) {
          halfToFloatN(a + s, x, m);
          halfToFloatN(b + s, y, m);
        } else {
          bfloat16ToFloatN(a + s, x, m);
          bfloat16ToFloatN(b + s, y, m);
        }
        if constexpr (isHalfLike<O>) {
          for (int64_t i = 0; i < m; ++i) z[i] = f(x[i], y[i]);
          if constexpr (std::is_same_v<O, Half>) floatToHalfN(z, o + s, m);
          else floatToBfloat16N(z, o + s, m);
        } else {
          for (int64_t i = 0; i < m; ++i) o[s + i] = convert<O>(f(x[i], y[i]));
        }
      }
      return;
    }
    for (int64_t i = 0; i < n; ++i) o[i] = convert<O>(f(load(a[i * sa]), load(b[i * sb])));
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
void binaryMap(const Array& a, const Array& b, Array& out, F f) {
  const T* pa0 = reinterpret_cast<const T*>(a.node()->bytes());
  const T* pb0 = reinterpret_cast<const T*>(b.node()->bytes());
  // Dense operands of the output's shape, or a dense one with a single value: one flat loop
  // without any stride bookkeeping (the common case, and the cheapest for tiny arrays).
  bool aFlat = a.isRowContiguous() && a.size() == out.size();
  bool bFlat = b.isRowContiguous() && b.size() == out.size();
  if ((aFlat || a.size() == 1) && (bFlat || b.size() == 1)) {
    int64_t ia = a.size() == 1 && out.size() != 1 ? 0 : 1, ib = b.size() == 1 && out.size() != 1 ? 0 : 1;
    O* po = static_cast<O*>(out.mutableRawData());
    parallelFor(out.size(), 1 << 15, [&](int64_t s, int64_t e) {
      rowLoop<T, O>(pa0 + s * ia, ia, pb0 + s * ib, ib, po + s, e - s, f);
    });
    return;
  }
  Shape shape = out.shape();
  Strides sa = broadcastStrides(a, shape), sb = broadcastStrides(b, shape), so = rowMajorStrides(shape);
  collapseAxes(shape, {&sa, &sb, &so});
  const T* pa = reinterpret_cast<const T*>(a.node()->bytes());
  const T* pb = reinterpret_cast<const T*>(b.node()->bytes());
  O* po = static_cast<O*>(out.mutableRawData());
  int64_t inner = shape.back();
  int64_t rows = out.size() / inner;
  const Strides* st[3] = {&sa, &sb, &so};
  int64_t ia = sa.back(), ib = sb.back();
  if (rows == 1) {
    // One long row: split the row itself.
    parallelFor(inner, 1 << 15, [&](int64_t s, int64_t e) {
      rowLoop<T, O>(pa + s * ia, ia, pb + s * ib, ib, po + s, e - s, f);
    });
    return;
  }
  int64_t grain = std::max<int64_t>(1, (1 << 15) / inner);
  parallelFor(rows, grain, [&](int64_t s, int64_t e) {
    forEachRow<3>(shape, st, s, e, [&](const int64_t* off, int64_t) {
      rowLoop<T, O>(pa + off[0], ia, pb + off[1], ib, po + off[2], inner, f);
    });
  });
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
  auto same = [&](auto f) { binaryMap<T, T>(a, b, out, f); };
  auto cmp = [&](auto f) { binaryMap<T, bool>(a, b, out, f); };
  switch (op) {
  case BinaryOp::add: same([](C x, C y) { return x + y; }); return;
  case BinaryOp::subtract: same([](C x, C y) { return x - y; }); return;
  case BinaryOp::multiply: same([](C x, C y) { return x * y; }); return;
  case BinaryOp::divide:
    if constexpr (integ) same([](C x, C y) { return y == 0 ? C(0) : ops::floorDiv(x, y); });
    else if constexpr (isBool) same([](C x, C y) { return y ? x : false; });
    else same([](C x, C y) { return x / y; });
    return;
  case BinaryOp::equal: cmp([](C x, C y) { return x == y; }); return;
  case BinaryOp::notEqual: cmp([](C x, C y) { return x != y; }); return;
  case BinaryOp::logicalAnd: cmp([](C x, C y) { return x != C(0) && y != C(0); }); return;
  case BinaryOp::logicalOr: cmp([](C x, C y) { return x != C(0) || y != C(0); }); return;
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
        case BinaryOp::bitwiseAnd: same([](C x, C y) { return C(x & y); }); return;
        case BinaryOp::bitwiseOr: same([](C x, C y) { return C(x | y); }); return;
        case BinaryOp::bitwiseXor: same([](C x, C y) { return C(x ^ y); }); return;
        case BinaryOp::leftShift: same([](C x, C y) { return ops::shiftLeft(x, y); }); return;
        case BinaryOp::rightShift: same([](C x, C y) { return ops::shiftRight(x, y); }); return;
        default: unsupported();
        }
      }
    }
  }
}

template <typename T> void selectTyped(const Array& c, const Array& x, const Array& y, Array& out) {
  Shape shape = out.shape();
  Strides sc = broadcastStrides(c, shape), sx = broadcastStrides(x, shape),
          sy = broadcastStrides(y, shape), so = rowMajorStrides(shape);
  collapseAxes(shape, {&sc, &sx, &sy, &so});
  const bool* pc = reinterpret_cast<const bool*>(c.node()->bytes());
  const T* px = reinterpret_cast<const T*>(x.node()->bytes());
  const T* py = reinterpret_cast<const T*>(y.node()->bytes());
  T* po = static_cast<T*>(out.mutableRawData());
  int64_t inner = shape.back(), rows = out.size() / inner;
  int64_t ic = sc.back(), ix = sx.back(), iy = sy.back();
  const Strides* st[4] = {&sc, &sx, &sy, &so};
  parallelFor(rows, std::max<int64_t>(1, (1 << 15) / inner), [&](int64_t s, int64_t e) {
    forEachRow<4>(shape, st, s, e, [&](const int64_t* off, int64_t) {
      const bool* cc = pc + off[0];
      const T* xx = px + off[1];
      const T* yy = py + off[2];
      T* oo = po + off[3];
      for (int64_t i = 0; i < inner; ++i) oo[i] = cc[i * ic] ? xx[i * ix] : yy[i * iy];
    });
  });
}

} // namespace

void binary(BinaryOp op, const Array& a, const Array& b, Array& out) {
  // Write in place over an input that nothing else holds and that has the output's layout.
  bool sameDtype = out.dtype() == a.dtype();
  if (sameDtype && a.shape() == out.shape() && isDonatable(a)) donateOrAllocate(a, out);
  else if (sameDtype && b.shape() == out.shape() && isDonatable(b)) donateOrAllocate(b, out);
  else allocateOutput(out);
  if (out.size() == 0) return;
  dispatchAll(a.dtype(), [&](auto v) { binaryTyped<decltype(v)>(op, a, b, out); });
}

void select(const Array& cond, const Array& x, const Array& y, Array& out) {
  allocateOutput(out);
  if (out.size() == 0) return;
  dispatchAll(x.dtype(), [&](auto v) { selectTyped<decltype(v)>(cond, x, y, out); });
}

} // namespace tensor::kernels
