// Sorting, partitioning, scans and softmax. Each works on the input viewed as (outer, n, inner)
// with n the axis: rows are gathered into a scratch buffer when inner > 1.
#include "Tensor/kernels/Sort.h"

#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/kernels/Simd.h"
#include "Tensor/kernels/SortTyped.h"

namespace tensor::kernels {
namespace {

// Sorts, partitions and scans reduce any axis to the same (outer, n, inner) view, then hand dense
// data to typed templates: model floats are dispatched here, other types go to the functions for
// the remaining dtypes. Softmax needs no such view, since its rows are already adjacent along the
// last axis. The public functions first make the input dense, then obtain the output's storage,
// and only then return early for an empty array. As an example of the view, shape (2, 3, 4) with
// axis 1 gives outer 2, n 3, inner 4.
Layout layoutOf(const Shape& s, int axis) {
  Layout l;
  for (int i = 0; i < int(s.size()); ++i) {
    if (i < axis) l.outer *= s[i];
    else if (i == axis) l.n = s[i];
    else l.inner *= s[i];
  }
  return l;
}

} // namespace

// Only the positions move; vals stays as it is, which the comparator relies on because it looks
// values up by position. kth must lie within the row. For vals {3, 1, 2} and kth = 1, idx[1] ends
// as 2, the position of the value 2.
void partitionPositions(const std::vector<float>& vals, std::vector<uint32_t>& idx, int64_t kth) {
  idx.resize(vals.size());
  std::iota(idx.begin(), idx.end(), 0u);
  auto cmp = [&](uint32_t x, uint32_t y) { return lessNanLast(vals[x], vals[y]); };
  std::nth_element(idx.begin(), idx.begin() + kth, idx.end(), cmp);
}

void sort(const Array& inArg, int axis, bool indices, Array& out) {
  Array in = contiguousInput(inArg);
  // The input's buffer is not reused here: values are written in sorted order while still being
  // read from their old positions, so sorting in place would overwrite elements not yet copied.
  allocateOutput(out);
  if (in.size() == 0) return;
  Layout l = layoutOf(in.shape(), axis);
  const void* p = in.node()->bytes();
  if (!isModelFloat(in.dtype())) return sortOtherTypes("sort", in.dtype(), p, out.mutableRawData(), l, indices, false, 0);
  dispatchModelFloat(in.dtype(), [&](auto v) {
    using T = decltype(v);
    sortTyped<T>(static_cast<const T*>(p), out.mutableRawData(), l, indices, false, 0);
  });
}

void partition(const Array& inArg, int axis, int kth, bool indices, Array& out) {
  Array in = contiguousInput(inArg);
  allocateOutput(out);
  if (in.size() == 0) return;
  Layout l = layoutOf(in.shape(), axis);
  const void* p = in.node()->bytes();
  if (!isModelFloat(in.dtype())) return sortOtherTypes("partition", in.dtype(), p, out.mutableRawData(), l, indices, true, kth);
  dispatchModelFloat(in.dtype(), [&](auto v) {
    using T = decltype(v);
    sortTyped<T>(static_cast<const T*>(p), out.mutableRawData(), l, indices, true, kth);
  });
}

void scan(ScanOp op, const Array& inArg, int axis, bool reverse, bool inclusive, Array& out) {
  Array holder;
  const Array& in = contiguousRef(inArg, holder);
  // Reuse is possible because scanTyped reads element p before it writes element p and never
  // returns to it. It also needs equal dtypes, as the buffer is then filled with output elements.
  if (in.dtype() == out.dtype()) donateOrAllocate(in, out);
  else allocateOutput(out);
  if (in.size() == 0) return;
  Layout l = layoutOf(in.shape(), axis);
  Array src = in;
  // scanOp takes one element type for both input and output, so the input is first converted into
  // a temporary of the output's dtype.
  if (in.dtype() != out.dtype()) { // bool sums count in int32
    src = Array(std::make_shared<ArrayNode>(in.shape(), out.dtype()));
    allocateOutput(src);
    copyInto(in, src);
  }
  const void* pi = src.node()->bytes();
  if (!isModelFloat(out.dtype()))
    return scanOtherTypes(op, out.dtype(), pi, out.mutableRawData(), l, reverse, inclusive);
  dispatchModelFloat(out.dtype(), [&](auto v) {
    using T = decltype(v);
    scanOp<T>(op, static_cast<const T*>(pi), static_cast<T*>(out.mutableRawData()), l, reverse, inclusive);
  });
}

namespace {
// Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. For {1000, 1000}
// both terms become exp(0) = 1, the sum is 2 and each result is 0.5, where exp(1000) itself would
// be infinite.
template <typename F> void softmaxRow(const F* x, F* y, int64_t n) {
  F m = -std::numeric_limits<F>::infinity();
  for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  if (std::isinf(m) && m < 0) m = 0; // an all -inf row gives NaN below, like exp(-inf)/0
  F s = 0;
  for (int64_t i = 0; i < n; ++i) {
    y[i] = std::exp(x[i] - m);
    s += y[i];
  }
  F inv = F(1) / s;
  for (int64_t i = 0; i < n; ++i) y[i] *= inv;
}
} // namespace

void softmax(const Array& inArg, Array& out) {
  Array holder;
  const Array& in = contiguousRef(inArg, holder);
  donateOrAllocate(in, out);
  if (in.size() == 0) return;
  int64_t n = in.shape().back(), rows = in.size() / std::max<int64_t>(n, 1);
  if (n == 0) return;
  // Aims at about 8192 elements per piece of work: n = 1000 gives 8 rows, and a row longer than
  // 8192 still gives 1.
  int64_t grain = std::max<int64_t>(1, (1 << 13) / n);
  switch (in.dtype()) {
  case Dtype::float32: {
    const float* x = reinterpret_cast<const float*>(in.node()->bytes());
    float* y = static_cast<float*>(out.mutableRawData());
    bool simd = useAvx2();
    parallelFor(rows, grain, [&](int64_t b, int64_t e) {
      if (simd) avx2::softmaxRows(x + b * n, y + b * n, e - b, n);
      else for (int64_t r = b; r < e; ++r) softmaxRow(x + r * n, y + r * n, n);
    });
    return;
  }
  case Dtype::float64: {
    const double* x = reinterpret_cast<const double*>(in.node()->bytes());
    double* y = static_cast<double*>(out.mutableRawData());
    parallelFor(rows, grain, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) softmaxRow(x + r * n, y + r * n, n);
    });
    return;
  }
  default:
    dispatchReal(in.dtype(), "softmax", [&](auto v) {
      using T = decltype(v);
      if constexpr (isHalfLike<T>) {
        const T* x = reinterpret_cast<const T*>(in.node()->bytes());
        T* y = static_cast<T*>(out.mutableRawData());
        bool simd = useAvx2();
        parallelFor(rows, grain, [&](int64_t b, int64_t e) {
          // The first half holds the row widened to float, the second half its result. It is
          // created inside the lambda so that concurrent calls don't share it.
          std::vector<float> row(size_t(n) * 2);
          for (int64_t r = b; r < e; ++r) {
            for (int64_t i = 0; i < n; ++i) row[size_t(i)] = load(x[r * n + i]);
            if (simd) avx2::softmaxRows(row.data(), row.data() + n, 1, n);
            else softmaxRow(row.data(), row.data() + n, n);
            for (int64_t i = 0; i < n; ++i) y[r * n + i] = convert<T>(row[size_t(n + i)]);
          }
        });
      } else {
        // Reached for integers and bool; complex64 has already been raised by dispatchReal.
        throw Error("softmax", "Needs a floating-point array");
      }
    });
  }
}

} // namespace tensor::kernels
