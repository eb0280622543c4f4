// Slice updates, take, takeAlong, putAlong and scatterAdd.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Strided.h"
#include "Tensor/kernels/Types.h"
#include "Tensor/ops/OpsCommon.h"
#include "Tensor/Autograd.h"

#include <cstring>

namespace tensor {
using namespace detail;

namespace {

// The output starts as `a` (taking over its buffer when nothing else holds it), then the region
// is overwritten with the update.
class SliceUpdatePrim : public Primitive {
public:
  SliceUpdatePrim(Shape start, Shape steps) : start_(std::move(start)), steps_(std::move(steps)) {}
  const char* name() const override { return "sliceUpdate"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const Array& a = in[0];
    const Array& u = in[1];
    // This has to run first: it gives out[0] its buffer and contents, and the strides and data
    // pointer used below belong to that result.
    donateOrCopy(a, out[0]);
    if (u.size() == 0) return;
    const Strides& os = out[0].strides();
    kernels::Axes rs(os.size());
    int64_t off = 0;
    for (size_t i = 0; i < os.size(); ++i) {
      // A region is addressed as an array of its own, with strides stretched by the steps and an
      // offset to its first element. For shape (4, 5) with strides (5, 1), start (1, 0) and steps
      // (2, 2), the strides become (10, 2) and the offset 5, so the region's last element is 5 +
      // 10 + 4 = 19, row 3, column 4.
      rs[i] = os[i] * steps_[i];
      off += start_[i] * os[i];
    }
    // Strides and offset count elements, while the pointer is advanced in bytes, hence the factor
    // itemsize.
    kernels::copyGeneral(u.node()->bytes(), u.dtype(), kernels::Axes(u.strides()),
                         static_cast<char*>(out[0].mutableRawData()) + off * int64_t(out[0].itemsize()),
                         out[0].dtype(), rs, kernels::Axes(u.shape()));
  }

private:
  Shape start_, steps_;
};

} // namespace

// Returns a new array and leaves `a` as it was for anyone who still holds it. The update is cast
// to the dtype of `a`, so it never changes the result's type.
Array sliceUpdate(const Array& a, const Array& update, Shape start, Shape stop, Shape steps) {
  requireArray(a, "sliceUpdate");
  requireArray(update, "sliceUpdate");
  Shape region = normalizeSlice(a, start, stop, steps, "sliceUpdate");
  // The update may stretch to the region but not enlarge it. For a region of (1, 3), an update of
  // (4, 3) does broadcast, but to (4, 3), so the comparison with the region is what rejects it.
  if (update.ndim() > a.ndim() || broadcastShapes(update.shape(), region, "sliceUpdate") != region)
    throw Error("sliceUpdate", "Update of shape " + shapeToString(update.shape()) +
                                   " does not broadcast to the region " + shapeToString(region));
  // Broadcast as a view; the kernel copies with the view's strides.
  Array u = broadcastTo(castTo(update, a.dtype()), region);
  return makeArray(a.shape(), a.dtype(), std::make_shared<SliceUpdatePrim>(std::move(start), std::move(steps)), {a, u});
}

} // namespace tensor

namespace tensor {
namespace {

struct Split3 {
  int64_t outer = 1, n = 1, inner = 1;
};
// Views a row-major shape as three axes, so one loop nest handles any rank. Shape (2, 3, 4, 5) at
// axis 1 gives outer 2, n 3, inner 20, and element (o, k, i) lies at (o * n + k) * inner + i.
// Sides without axes keep the value 1, the empty product.
Split3 split3(const Shape& s, int axis) {
  Split3 r;
  for (int i = 0; i < int(s.size()); ++i) {
    if (i < axis) r.outer *= s[i];
    else if (i == axis) r.n = s[i];
    else r.inner *= s[i];
  }
  return r;
}

// Negative indices count from the end: for n = 5, -2 becomes 3, while -6 becomes -1 and throws.
// With n = 0 every index throws.
int64_t checkedIndex(int64_t v, int64_t n, const char* op) {
  if (v < 0) v += n;
  if (v < 0 || v >= n)
    throw Error(op, "Index out of range for an axis of size " + std::to_string(n));
  return v;
}

// out (outer, m, inner) = a (outer, n, inner) at idx (m) along the middle axis.
class TakePrim : public Primitive {
public:
  explicit TakePrim(int axis) : axis_(axis) {}
  const char* name() const override { return "take"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    if (argnums.size() != 1 || argnums[0] != 0) throw Error(name(), "The indices have no gradient");
    Shape us = in[0].shape();
    us[size_t(axis_)] = in[1].size();
    // An index may occur several times, and then its row must collect all the cotangents, so they
    // are added rather than put. The index dimensions are folded into one first: for `a` of (5,
    // 4), indices of (2, 3) and axis 0, the cotangent goes from (2, 3, 4) to (6, 4).
    return {scatterAdd(zerosLike(in[0]), flatten(in[1]), reshape(cot[0], us), axis_)};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    // The offsets below assume row-major data, so both inputs are brought to that layout first.
    Array a = contiguousInput(in[0]);
    Array idx = contiguousInput(in[1]);
    allocateOutput(out[0]);
    Split3 s = split3(a.shape(), axis_);
    int64_t m = idx.size();
    const int64_t* ip = idx.data<int64_t>();
    size_t row = size_t(s.inner) * a.itemsize();
    const char* src = a.node()->bytes();
    char* dst = static_cast<char*>(out[0].mutableRawData());
    // All indices are checked before any copying starts. The parallel body can then go without
    // checks, and no exception is thrown from inside it.
    for (int64_t j = 0; j < m; ++j) checkedIndex(ip[j], s.n, "take");
    // The work is counted in rows of `row` bytes. The second argument shrinks as rows grow, from
    // 3276 for 4-byte rows down to 1 for very long ones, and the + 1 avoids a division by zero
    // when a row is empty.
    parallelFor(s.outer * m, std::max<int64_t>(1, 16384 / int64_t(row + 1)), [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        // Splits the flat counter into outer block and index position: with m = 3, t = 7 is block
        // 2, position 1.
        int64_t o = t / m, j = t % m;
        // The check above discarded the wrapped value, so negative indices are wrapped again here.
        int64_t k = ip[j] < 0 ? ip[j] + s.n : ip[j];
        std::memcpy(dst + size_t(t) * row, src + (size_t(o * s.n + k)) * row, row);
      }
    });
  }

private:
  int axis_;
};

// Gather (takeAlong), put (putAlong) and add (scatterAdd) along one axis of dense data.
enum class AlongMode { take, put, add };
// The inputs are the array and the indices, plus the values for put and add. Take and put read one
// index per element; add reads a flat list that applies to every outer and inner position.
class AlongPrim : public Primitive {
public:
  AlongPrim(int axis, AlongMode mode) : axis_(axis), mode_(mode) {}
  const char* name() const override {
    return mode_ == AlongMode::take ? "takeAlong" : (mode_ == AlongMode::put ? "putAlong" : "scatterAdd");
  }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    if (mode_ != AlongMode::take || argnums.size() != 1 || argnums[0] != 0)
      throw Error(name(), "Only the gathered array has a gradient");
    // One index per position along the axis cannot repeat, so putting the cotangent back is
    // exact; several (a top-k gather) may repeat, so each is put back on its own and the parts
    // are added.
    const int64_t k = in[1].shape()[size_t(axis_)];
    if (k == 1) return {putAlong(zerosLike(in[0]), in[1], cot[0], axis_)};
    // Builds one full-size putAlong per position, so the cost grows with k. With k = 0 the loop
    // does not run and the gradient is all zeros.
    Array grad = zerosLike(in[0]);
    for (int64_t j = 0; j < k; ++j)
      grad = add(grad, putAlong(zerosLike(in[0]), slice(in[1], axis_, j, j + 1), slice(cot[0], axis_, j, j + 1), axis_));
    return {grad};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array holder;
    const Array& a = contiguousRef(in[0], holder);
    Array idx = contiguousInput(in[1]);
    const int64_t* ip = idx.data<int64_t>();
    if (mode_ == AlongMode::take) {
      allocateOutput(out[0]);
      // The two shapes agree except along the axis, so o and i address the same place in both and
      // only the middle coordinate is replaced by the index.
      Split3 sa = split3(a.shape(), axis_), so = split3(out[0].shape(), axis_);
      kernels::dispatchAll(a.dtype(), [&](auto v) {
        using T = decltype(v);
        const T* src = reinterpret_cast<const T*>(a.node()->bytes());
        T* dst = static_cast<T*>(out[0].mutableRawData());
        for (int64_t o = 0; o < so.outer; ++o)
          for (int64_t j = 0; j < so.n; ++j)
            for (int64_t i = 0; i < so.inner; ++i) {
              int64_t p = (o * so.n + j) * so.inner + i;
              // For `a` of (2, 3), axis 1 and indices [[2], [0]], output element 1 has o = 1 and k
              // = 0 and reads src[3], the start of the second row.
              int64_t k = checkedIndex(ip[p], sa.n, name());
              dst[p] = src[(o * sa.n + k) * sa.inner + i];
            }
      });
      return;
    }
    Array vals = contiguousInput(in[2]);
    // From here on the writes go to out[0], which already holds the contents of `a`, so positions
    // no index names keep their old values.
    donateOrCopy(a, out[0]);
    Split3 sa = split3(a.shape(), axis_), sv = split3(vals.shape(), axis_);
    bool flatIdx = mode_ == AlongMode::add; // scatterAdd: one index per position on the axis
    kernels::dispatchAll(a.dtype(), [&](auto v) {
      using T = decltype(v);
      const T* src = reinterpret_cast<const T*>(vals.node()->bytes());
      T* dst = static_cast<T*>(out[0].mutableRawData());
      // Runs over the values in order on one thread, so repeated indices are well defined: with
      // put the last value wins, with add they accumulate. Splitting this loop across threads
      // would let two of them write the same element.
      for (int64_t o = 0; o < sv.outer; ++o)
        for (int64_t j = 0; j < sv.n; ++j)
          for (int64_t i = 0; i < sv.inner; ++i) {
            int64_t p = (o * sv.n + j) * sv.inner + i;
            int64_t k = checkedIndex(flatIdx ? ip[j] : ip[p], sa.n, name());
            T& d = dst[(o * sa.n + k) * sa.inner + i];
            if (mode_ == AlongMode::put) {
              d = src[p];
            } else {
              // For bool, adding means logical or. Other types are summed in the type load() gives
              // and converted back to T.
              if constexpr (std::is_same_v<T, bool>) d = d || src[p];
              else d = kernels::convert<T>(kernels::load(d) + kernels::load(src[p]));
            }
          }
    });
  }

private:
  int axis_;
  AlongMode mode_;
};

// Bool arrays are turned down as well, so a mask cannot be mistaken for indices. The cast to int64
// is required, because the evaluation code reads the indices as int64_t.
Array indexArray(const Array& idx, const char* op) {
  requireArray(idx, op);
  if (!isInteger(idx.dtype())) throw Error(op, std::string("Indices must be integers, got ") + dtypeName(idx.dtype()));
  return castTo(idx, Dtype::int64);
}

} // namespace

// The indexed axis is replaced by the whole shape of the indices: `a` of (5, 4) with indices of
// (2, 3) at axis 0 gives (2, 3, 4), and a zero-dimensional index removes the axis.
Array take(const Array& a, const Array& indices, int axis) {
  requireArray(a, "take");
  Array idx = indexArray(indices, "take");
  int ax = normalizeAxis(axis, a.ndim(), "take");
  if (a.shape()[ax] == 0 && idx.size() > 0) throw Error("take", "Cannot take from an empty axis");
  Shape s(a.shape().begin(), a.shape().begin() + ax);
  s.insert(s.end(), idx.shape().begin(), idx.shape().end());
  s.insert(s.end(), a.shape().begin() + ax + 1, a.shape().end());
  return makeArray(std::move(s), a.dtype(), std::make_shared<TakePrim>(ax), {a, idx});
}
// Indexes the array as if flattened, so the result has the shape of the indices. In an array of
// (2, 3), index 4 is element (1, 1).
Array take(const Array& a, const Array& indices) { return take(flatten(a), indices, 0); }

Array takeAlong(const Array& a, const Array& indices, int axis) {
  requireArray(a, "takeAlong");
  Array idx = indexArray(indices, "takeAlong");
  int ax = normalizeAxis(axis, a.ndim(), "takeAlong");
  if (idx.ndim() != a.ndim()) throw Error("takeAlong", "Indices need as many dimensions as the array");
  // Broadcast both against each other except on the axis.
  Shape sa = a.shape(), si = idx.shape();
  // Setting the axis to 1 on both sides leaves it out of the broadcast, since its lengths may
  // differ freely. For `a` of (2, 5) and indices of (1, 3) at axis 1, the common shape is (2, 1),
  // and the inputs become (2, 5) and (2, 3).
  sa[ax] = 1;
  si[ax] = 1;
  Shape common = broadcastShapes(sa, si, "takeAlong");
  Shape ta = common, ti = common;
  ta[ax] = a.shape()[ax];
  ti[ax] = idx.shape()[ax];
  return makeArray(ti, a.dtype(), std::make_shared<AlongPrim>(ax, AlongMode::take),
                   {broadcastTo(a, ta), broadcastTo(idx, ti)});
}

Array putAlong(const Array& a, const Array& indices, const Array& values, int axis) {
  requireArray(a, "putAlong");
  requireArray(values, "putAlong");
  Array idx = indexArray(indices, "putAlong");
  int ax = normalizeAxis(axis, a.ndim(), "putAlong");
  if (idx.ndim() != a.ndim()) throw Error("putAlong", "Indices need as many dimensions as the array");
  Shape si = idx.shape(), sa = a.shape();
  // sa becomes the shape of the positions to write: that of `a`, with the axis as long as the
  // indices. Indices and values are stretched to it, but `a` itself never is, because the result
  // must keep its shape.
  sa[ax] = si[ax];
  if (broadcastShapes(si, sa, "putAlong") != sa)
    throw Error("putAlong", "Indices of shape " + shapeToString(si) + " do not fit the array " + shapeToString(a.shape()));
  Array ib = broadcastTo(idx, sa);
  Array vb = broadcastTo(castTo(values, a.dtype()), broadcastShapes(values.shape(), sa, "putAlong"));
  // Values with more or longer axes could broadcast to something larger than sa, and the
  // evaluation loop would then run past the indices.
  if (vb.shape() != sa) throw Error("putAlong", "Values do not broadcast to the indices' shape");
  return makeArray(a.shape(), a.dtype(), std::make_shared<AlongPrim>(ax, AlongMode::put), {a, ib, vb});
}

// Unlike putAlong, this takes a flat list of indices, each naming a whole slice. For `a` of (5,
// 4), six indices and axis 0, the updates must broadcast to (6, 4), and slices with the same index
// add up.
Array scatterAdd(const Array& a, const Array& indices, const Array& updates, int axis) {
  requireArray(a, "scatterAdd");
  requireArray(updates, "scatterAdd");
  Array idx = indexArray(indices, "scatterAdd");
  if (isComplex(a.dtype())) throw Error("scatterAdd", "Not supported for complex64 arrays");
  int ax = normalizeAxis(axis, a.ndim(), "scatterAdd");
  Shape us = a.shape();
  us[ax] = idx.size();
  if (broadcastShapes(updates.shape(), us, "scatterAdd") != us)
    throw Error("scatterAdd", "Updates of shape " + shapeToString(updates.shape()) + " do not fit " + shapeToString(us));
  return makeArray(a.shape(), a.dtype(), std::make_shared<AlongPrim>(ax, AlongMode::add),
                   {a, flatten(idx), broadcastTo(castTo(updates, a.dtype()), us)});
}

} // namespace tensor
