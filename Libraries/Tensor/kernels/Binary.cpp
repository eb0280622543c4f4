// Binary element-wise kernels with broadcasting over strided inputs: axes are collapsed, then each
// output row is computed with the inputs' own inner strides (the dense, scalar-vector and
// vector-scalar cases as separate loops the compiler vectorizes).
#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/BinaryTyped.h"
#include "Tensor/kernels/Strided.h"

#include <algorithm>

namespace tensor::kernels {
namespace {

Axes broadcastStrides(const Array& a, const Shape& outShape) {
  return broadcastAxes(a.shape(), a.strides(), outShape);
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

void binary(BinaryOp op, const Array& a, const Array& b, Array& out) {
  // Write in place over an input that nothing else holds and that has the output's layout.
  bool sameDtype = out.dtype() == a.dtype();
  if (sameDtype && a.shape() == out.shape() && isDonatable(a)) donateOrAllocate(a, out);
  else if (sameDtype && b.shape() == out.shape() && isDonatable(b)) donateOrAllocate(b, out);
  else allocateOutput(out);
  if (out.size() == 0) return;
  if (!isModelFloat(a.dtype())) return binaryOtherTypes(op, a, b, out);
  dispatchModelFloat(a.dtype(), [&](auto v) { binaryTyped<decltype(v)>(op, a, b, out); });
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
