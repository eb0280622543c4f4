// Strided copies with dtype conversion: behind contiguous(), asType(), host copies and slice
// updates.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/CopyTyped.h"
#include "Tensor/kernels/Strided.h"

namespace tensor::kernels {

// Drops axes of size 1 and joins an axis to the one before it when, in each stride list, the outer
// stride equals the inner stride times the inner size. Shape [2, 3, 4] with strides [12, 4, 1]
// becomes [24] with [1]; a single list that does not fit keeps the axes apart.
void collapseAxes(Axes& shape, std::initializer_list<Axes*> strides) {
  // Axis a is read before position w <= a is written, so the merge can run in place.
  size_t w = 0;
  for (size_t a = 0; a < shape.size(); ++a) {
    const int64_t d = shape[a];
    if (d == 1) continue;
    if (w > 0) {
      bool merge = true;
      for (Axes* s : strides)
        if ((*s)[w - 1] != (*s)[a] * d) merge = false;
      if (merge) {
        shape[w - 1] *= d;
        for (Axes* s : strides) (*s)[w - 1] = (*s)[a];
        continue;
      }
    }
    shape[w] = d;
    for (Axes* s : strides) (*s)[w] = (*s)[a];
    ++w;
  }
  // No axis was kept, so one element remains: leave a single axis, because callers read back().
  if (w == 0) {
    shape.resize(1);
    shape[0] = 1;
    for (Axes* s : strides) {
      s->resize(1);
      (*s)[0] = 1;
    }
    return;
  }
  shape.resize(w);
  for (Axes* s : strides) s->resize(w);
}

namespace {

// Takes the shape and strides by value since collapsing rewrites them. Strides count elements; the
// kernel's sizes turn them into bytes.
void copyWith(const char* src, char* dst, Axes shape, Axes ss, Axes ds, const CopyKernels& k) {
  collapseAxes(shape, {&ss, &ds});
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  int64_t inner = shape.back();
  // An empty inner axis must not divide by zero here, as the test for n == 0 comes after.
  int64_t rows = n / (inner ? inner : 1);
  if (n == 0) return;
  int64_t sInner = ss.back(), dInner = ds.back();
  int nd = int(shape.size());
  if (nd >= 2 && sInner != 1 && dInner == 1 && ss[nd - 2] == 1 && inner >= 16 && shape[nd - 2] >= 16) {
    // A transpose: copy 32x32 tiles so both sides stay in cache.
    int64_t rowsN = shape[nd - 2], outer = rows / rowsN;
    Axes outerShape(shape.data(), shape.size() - 2);
    Axes so(ss.data(), ss.size() - 2), dO(ds.data(), ds.size() - 2);
    // With two axes there is nothing outside the transpose: use one outer block at offset 0.
    if (outerShape.empty()) {
      outerShape.push_back(1);
      so.push_back(0);
      dO.push_back(0);
    }
    const int64_t T = 32;
    int64_t tr = (rowsN + T - 1) / T, tc = (inner + T - 1) / T;
    int64_t dRow = ds[nd - 2];
    parallelFor(outer * tr * tc, 4, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        // Splits t into outer block, tile row and tile column. With rowsN = 100 and inner = 70
        // there are 4 by 3 tiles, so t = 17 gives o = 1, r0 = 32, c0 = 64, and the columns are cut
        // off at 70.
        int64_t o = t / (tr * tc), r0 = (t / tc) % tr * T, c0 = t % tc * T;
        int64_t offS = 0, offD = 0, rem = o;
        // Peel the block number into one index per outer axis, last axis fastest.
        for (int a = int(outerShape.size()) - 1; a >= 0; --a) {
          int64_t i = rem % outerShape[a];
          rem /= outerShape[a];
          offS += i * so[a];
          offD += i * dO[a];
        }
        k.tile(src + offS * k.srcSize, sInner, dst + offD * k.dstSize, dRow, r0,
               std::min(rowsN, r0 + T), c0, std::min(inner, c0 + T));
      }
    });
    return;
  }
  const Axes* st[2] = {&ss, &ds};
  if (rows == 1) {
    // One long row: split the row itself over the pool.
    parallelFor(inner, 1 << 15, [&](int64_t b, int64_t e) {
      k.rows(src + b * sInner * k.srcSize, sInner, dst + b * dInner * k.dstSize, dInner, e - b, 1, 0, 0);
    });
    return;
  }
  // About 65536 elements per piece of work: inner = 1000 gives 65 rows.
  int64_t grain = std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(inner, 1));
  parallelFor(rows, grain, [&](int64_t b, int64_t e) {
    forEachRowBlock<2>(shape, st, b, e, [&](const int64_t* off, int64_t count) {
      // More than one row means at least two axes, so nd - 2 is a valid index.
      k.rows(src + off[0] * k.srcSize, sInner, dst + off[1] * k.dstSize, dInner, inner, count,
             ss[nd - 2], ds[nd - 2]);
    });
  });
}

} // namespace

void copyGeneral(const void* src, Dtype st, const Axes& srcStrides, void* dst, Dtype dt,
                 const Axes& dstStrides, const Axes& shape) {
  CopyKernels k;
  // This test and the next must precede copyKernelsOtherTypes, which returns empty kernels for the
  // pairs they handle.
  if (keepsBits(st, dt)) {
    switch (dtypeSize(st)) {
    case 1: k = copyKernels<uint8_t, uint8_t>(); break;
    case 2: k = copyKernels<uint16_t, uint16_t>(); break;
    case 4: k = copyKernels<uint32_t, uint32_t>(); break;
    default: k = copyKernels<uint64_t, uint64_t>(); break;
    }
  } else if (isModelFloat(st) && isModelFloat(dt)) {
    dispatchModelFloat(st, [&](auto s) {
      dispatchModelFloat(dt, [&](auto d) { k = copyKernels<decltype(s), decltype(d)>(); });
    });
  } else {
    k = copyKernelsOtherTypes(st, dt);
  }
  copyWith(static_cast<const char*>(src), static_cast<char*>(dst), shape, srcStrides, dstStrides, k);
}

void copyGeneral(const void* src, Dtype st, const Strides& srcStrides, void* dst, Dtype dt,
                 const Strides& dstStrides, const Shape& shape) {
  copyGeneral(src, st, Axes(srcStrides), dst, dt, Axes(dstStrides), Axes(shape));
}

// The destination is dense and row-major, so only the source needs strides.
void copyStrided(const void* src, Dtype st, const Shape& shape, const Strides& srcStrides,
                 void* dst, Dtype dt) {
  copyGeneral(src, st, Axes(srcStrides), dst, dt, rowMajorAxes(shape), Axes(shape));
}

} // namespace tensor::kernels
