#pragma once
// Walking strided N-dimensional data: shapes and strides are first collapsed (adjacent axes that
// are contiguous with each other merge), then an inner callback gets one row at a time.
#include "Tensor/Array.h"
#include "Tensor/kernels/SmallVector.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tensor::kernels {

/// Per-axis values of a kernel's bookkeeping (a shape, a set of strides), on the stack up to
/// eight axes.
using Axes = SmallVector<int64_t, 8>;

/// Row-major strides of a shape.
inline Axes rowMajorAxes(const Shape& shape) {
  Axes s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= std::max<int64_t>(shape[i], 1);
  }
  return s;
}

/// Strides of an array of `shape` and `strides` broadcast to `outShape` (right-aligned; 0 on
/// broadcast axes).
inline Axes broadcastAxes(const Shape& shape, const Strides& strides, const Shape& outShape) {
  Axes s(outShape.size(), 0);
  const size_t off = outShape.size() - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) s[off + i] = shape[i] == 1 ? 0 : strides[i];
  return s;
}

/// Merges adjacent axes that are contiguous in every stride set; drops size-1 axes. Always
/// leaves at least one axis. Works in place.
void collapseAxes(Axes& shape, std::initializer_list<Axes*> strides);

/// Calls row(offsets..., rowIndex) for each row (the last axis) of `shape`, over the rows in
/// [rowBegin, rowEnd); offsets[k] is the element offset of the row's start in strides k.
template <int N, typename F>
void forEachRow(const Axes& shape, const Axes* const (&strides)[N], int64_t rowBegin,
                int64_t rowEnd, F&& row) {
  int nd = int(shape.size());
  if (nd <= 1) {
    for (int64_t r = rowBegin; r < rowEnd; ++r) {
      int64_t off[N] = {};
      row(off, r);
    }
    return;
  }
  // Decompose rowBegin into an index over axes 0..nd-2.
  int64_t idx[16] = {};
  std::vector<int64_t> idxv;
  int64_t* index = idx;
  if (nd - 1 > 16) {
    idxv.resize(nd - 1);
    index = idxv.data();
  }
  int64_t rem = rowBegin;
  for (int a = nd - 2; a >= 0; --a) {
    index[a] = rem % shape[a];
    rem /= shape[a];
  }
  int64_t off[N];
  for (int k = 0; k < N; ++k) {
    off[k] = 0;
    for (int a = 0; a < nd - 1; ++a) off[k] += index[a] * (*strides[k])[a];
  }
  for (int64_t r = rowBegin; r < rowEnd; ++r) {
    row(off, r);
    for (int a = nd - 2; a >= 0; --a) {
      if (++index[a] < shape[a]) {
        for (int k = 0; k < N; ++k) off[k] += (*strides[k])[a];
        break;
      }
      for (int k = 0; k < N; ++k) off[k] -= (index[a] - 1) * (*strides[k])[a];
      index[a] = 0;
    }
  }
}

/// Like forEachRow, but a run of rows that are neighbours along the second-to-last axis comes as
/// one call, block(offsets, rowCount): the rows of a run lie strides[k][nd - 2] apart. Short rows
/// then cost one call per run rather than one per row. `shape` has at least two axes (a single
/// row is taken whole by the callers).
template <int N, typename F>
void forEachRowBlock(const Axes& shape, const Axes* const (&strides)[N], int64_t rowBegin,
                     int64_t rowEnd, F&& block) {
  int nd = int(shape.size());
  int64_t along = shape[nd - 2];
  for (int64_t r = rowBegin; r < rowEnd;) {
    int64_t run = std::min(rowEnd - r, along - r % along);
    int64_t off[N] = {};
    int64_t rem = r;
    for (int a = nd - 2; a >= 0; --a) {
      int64_t i = rem % shape[a];
      rem /= shape[a];
      for (int k = 0; k < N; ++k) off[k] += i * (*strides[k])[a];
    }
    block(off, run);
    r += run;
  }
}

/// Copies `src` (dtype `st`, any strides) into dense row-major `dst` (dtype `dt`).
void copyStrided(const void* src, Dtype st, const Shape& shape, const Strides& srcStrides,
                 void* dst, Dtype dt);
/// Copies dense or strided `src` into strided `dst` of the same dtype... of any dtypes.
void copyGeneral(const void* src, Dtype st, const Strides& srcStrides, void* dst, Dtype dt,
                 const Strides& dstStrides, const Shape& shape);
void copyGeneral(const void* src, Dtype st, const Axes& srcStrides, void* dst, Dtype dt,
                 const Axes& dstStrides, const Axes& shape);

} // namespace tensor::kernels
