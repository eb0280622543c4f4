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

Axes broadcastStrides(const Array& a, const Shape& outShape) {
  return broadcastAxes(a.shape(), a.strides(), outShape);
}

// Rows of an element-wise op: `rows` rows of n values, the inputs read with element strides sa
// and sb, the rows ra, rb and ro elements apart. Only this loop depends on the element types and
// the op; the broadcasting and threading around it (binaryMap) is shared by all of them, so each
// op costs one compiled loop.
using BinaryRows = void (*)(const void* a, int64_t sa, const void* b, int64_t sb, void* o, int64_t n,
                            int64_t rows, int64_t ra, int64_t rb, int64_t ro);

template <typename T, typename O, typename F>
inline void rowLoop(const T* a, int64_t sa, const T* b, int64_t sb, O* o, int64_t n, F f) {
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
void rowsLoop(const void* va, int64_t sa, const void* vb, int64_t sb, void* vo, int64_t n,
              int64_t rows, int64_t ra, int64_t rb, int64_t ro) {
  const T* a = static_cast<const T*>(va);
  const T* b = static_cast<const T*>(vb);
  O* o = static_cast<O*>(vo);
  for (int64_t r = 0; r < rows; ++r) rowLoop(a + r * ra, sa, b + r * rb, sb, o + r * ro, n, F{});
}

// out = row(a, b) over the broadcast shape; inSize and outSize are the element sizes in bytes.
void binaryMap(const Array& a, const Array& b, Array& out, int64_t inSize, int64_t outSize,
               BinaryRows row) {
  const char* pa = reinterpret_cast<const char*>(a.node()->bytes());
  const char* pb = reinterpret_cast<const char*>(b.node()->bytes());
  char* po = static_cast<char*>(out.mutableRawData());
  // Dense operands of the output's shape, or a dense one with a single value: one flat loop
  // without any stride bookkeeping (the common case, and the cheapest for tiny arrays).
  bool aFlat = a.isRowContiguous() && a.size() == out.size();
  bool bFlat = b.isRowContiguous() && b.size() == out.size();
  if ((aFlat || a.size() == 1) && (bFlat || b.size() == 1)) {
    int64_t ia = a.size() == 1 && out.size() != 1 ? 0 : 1, ib = b.size() == 1 && out.size() != 1 ? 0 : 1;
    parallelFor(out.size(), 1 << 15, [&](int64_t s, int64_t e) {
      row(pa + s * ia * inSize, ia, pb + s * ib * inSize, ib, po + s * outSize, e - s, 1, 0, 0, 0);
    });
    return;
  }
  Axes sa = broadcastStrides(a, out.shape()), sb = broadcastStrides(b, out.shape()), so = rowMajorAxes(out.shape());
  Axes shape(out.shape());
  collapseAxes(shape, {&sa, &sb, &so});
  int64_t inner = shape.back();
  int64_t rows = out.size() / inner;
  const Axes* st[3] = {&sa, &sb, &so};
  int64_t ia = sa.back(), ib = sb.back();
  if (rows == 1) {
    // One long row: split the row itself.
    parallelFor(inner, 1 << 15, [&](int64_t s, int64_t e) {
      row(pa + s * ia * inSize, ia, pb + s * ib * inSize, ib, po + s * outSize, e - s, 1, 0, 0, 0);
    });
    return;
  }
  int64_t grain = std::max<int64_t>(1, (1 << 15) / inner);
  parallelFor(rows, grain, [&](int64_t s, int64_t e) {
    size_t k = shape.size() - 2; // rows > 1, so at least two axes
    forEachRowBlock<3>(shape, st, s, e, [&](const int64_t* off, int64_t count) {
      row(pa + off[0] * inSize, ia, pb + off[1] * inSize, ib, po + off[2] * outSize, inner, count,
          sa[k], sb[k], so[k]);
    });
  });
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

// A select moves values without looking at them, so it runs on an unsigned type of the width.
template <typename T> void selectTyped(const Array& c, const Array& x, const Array& y, Array& out) {
  Axes sc = broadcastStrides(c, out.shape()), sx = broadcastStrides(x, out.shape()),
       sy = broadcastStrides(y, out.shape()), so = rowMajorAxes(out.shape());
  Axes shape(out.shape());
  collapseAxes(shape, {&sc, &sx, &sy, &so});
  const bool* pc = reinterpret_cast<const bool*>(c.node()->bytes());
  const T* px = reinterpret_cast<const T*>(x.node()->bytes());
  const T* py = reinterpret_cast<const T*>(y.node()->bytes());
  T* po = static_cast<T*>(out.mutableRawData());
  int64_t inner = shape.back(), rows = out.size() / inner;
  int64_t ic = sc.back(), ix = sx.back(), iy = sy.back();
  const Axes* st[4] = {&sc, &sx, &sy, &so};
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
  switch (dtypeSize(x.dtype())) {
  case 1: selectTyped<uint8_t>(cond, x, y, out); return;
  case 2: selectTyped<uint16_t>(cond, x, y, out); return;
  case 4: selectTyped<uint32_t>(cond, x, y, out); return;
  default: selectTyped<uint64_t>(cond, x, y, out); return;
  }
}

} // namespace tensor::kernels
