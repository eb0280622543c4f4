// Shape operations. Reshapes, transposes, broadcasts, slices, squeezes and expansions are views
// over the input's buffer whenever the strides allow; the rest copy.
#include "Tensor/kernels/Strided.h"
#include "Tensor/ops/OpsCommon.h"
#include "Tensor/Autograd.h"

#include <algorithm>
#include <numeric>

namespace tensor {
using namespace detail;

namespace {

// Strides for viewing data of (shape, strides) as newShape without copying, if possible.
bool reshapeStrides(const Shape& shape, const Strides& strides, const Shape& newShape, Strides& out) {
  // Axes of size 1 are dropped first: their stride never moves the position, so it must not block
  // a match. Strides count elements, not bytes.
  kernels::Axes od, os;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != 1) {
      od.push_back(shape[i]);
      os.push_back(strides[i]);
    }
  int oldnd = int(od.size()), newnd = int(newShape.size());
  out.assign(newnd, 0);
  int oi = 0, oj = 1, ni = 0, nj = 1;
  while (ni < newnd && oi < oldnd) {
    // Grows a group of new axes and a group of old axes until both cover the same number of
    // elements. For (2, 3, 4) to (6, 4), old 2 grows to 6 to match new 6, then 4 matches 4.
    // Callers keep out empty arrays, whose zero sizes would upset the matching.
    int64_t np = newShape[ni], op = od[oi];
    while (np != op) {
      if (np < op) {
        if (nj >= newnd) return false;
        np *= newShape[nj++];
      } else {
        if (oj >= oldnd) return false;
        op *= od[oj++];
      }
    }
    // Old axes can be merged only if each steps over exactly the whole of the next. A (2, 3) array
    // transposed to (3, 2) has strides (1, 3); merging to 6 needs 1 == 2 * 3, so it fails and the
    // data must be copied.
    for (int ok = oi; ok < oj - 1; ++ok)
      if (os[ok] != od[ok + 1] * os[ok + 1]) return false;
    // The innermost new axis takes the innermost old stride, and the outer ones are built up from
    // it: an old axis of size 6 and stride 2, viewed as (2, 3), gets strides (6, 2).
    out[nj - 1] = os[oj - 1];
    for (int nk = nj - 1; nk > ni; --nk) out[nk - 1] = out[nk] * newShape[nk];
    // Both sides move on to the next group, each beginning with a single axis.
    ni = nj++;
    oi = oj++;
  }
  // Trailing size-1 axes.
  int64_t last = ni > 0 ? out[ni - 1] : 1;
  // All old elements are matched by now, so the axes left over have size 1 and their stride cannot
  // affect which element is read.
  for (int nk = ni; nk < newnd; ++nk) out[nk] = last;
  return true;
}

// Decides at evaluation time, when the input's strides are known, whether to share the buffer or
// copy. The element count was checked by inferReshape().
class ReshapePrim : public Primitive {
public:
  const char* name() const override { return "reshape"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)argnums, (void)out;
    return {reshape(cot[0], in[0].shape())};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    if (in[0].size() > 0 && in[0].isRowContiguous()) {
      // Dense data stays dense under any reshape.
      setDenseView(out[0], in[0]);
      return;
    }
    // Covers inputs that are not dense, such as transposes and slices. The strides are written
    // straight into the output's own storage, so on success only the buffer and offset remain to
    // be set.
    if (in[0].size() > 0 && reshapeStrides(in[0].shape(), in[0].strides(), out[0].shape(), viewStrides(out[0]))) {
      setViewWithOwnStrides(out[0], in[0], in[0].offset());
      return;
    }
    // Reached when no strides fit or the input is empty. An empty result has nothing to copy.
    allocateOutput(out[0]);
    if (in[0].size() == 0) return;
    kernels::copyStrided(in[0].node()->bytes(), in[0].dtype(), in[0].shape(), in[0].strides(),
                         out[0].mutableRawData(), out[0].dtype());
  }
};

// axes_[i] is the input axis that becomes output axis i, already normalized by transpose().
// Evaluation permutes the strides and moves no data.
class TransposePrim : public Primitive {
public:
  explicit TransposePrim(std::vector<int> axes) : axes_(std::move(axes)) {}
  const char* name() const override { return "transpose"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)argnums, (void)out, (void)in;
    // The gradient goes back through the inverse permutation: for axes {2, 0, 1} it is {1, 2, 0}.
    std::vector<int> inverse(axes_.size());
    for (size_t i = 0; i < axes_.size(); ++i) inverse[size_t(axes_[i])] = int(i);
    return {transpose(cot[0], inverse)};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Strides& st = viewStrides(out[0]);
    for (size_t i = 0; i < axes_.size(); ++i) st[i] = in[0].strides()[axes_[i]];
    setViewWithOwnStrides(out[0], in[0], in[0].offset());
  }

private:
  std::vector<int> axes_;
};

// Repeats data without copying by giving the stretched axes a stride of 0, so several output
// positions read one element.
class BroadcastPrim : public Primitive {
public:
  const char* name() const override { return "broadcastTo"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)argnums, (void)out;
    // One input element feeds every output position it was repeated to, so its gradient is the sum
    // over them.
    return {sumToShape(cot[0], in[0].shape())};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const Shape& os = out[0].shape();
    Strides& st = viewStrides(out[0]);
    std::fill(st.begin(), st.end(), 0);
    // Shapes line up at their last axes. Viewing (3, 1) as (2, 3, 4) has an offset of 1 and gives
    // strides (0, s, 0), where s is the input's first stride.
    int off = int(os.size()) - in[0].ndim();
    for (int i = 0; i < in[0].ndim(); ++i)
      st[off + i] = in[0].shape()[i] == 1 ? 0 : in[0].strides()[i];
    setViewWithOwnStrides(out[0], in[0], in[0].offset());
  }
};

// start_ and steps_ must come from normalizeSlice(): starts are already non-negative and clamped
// wherever the result has elements. The stop is not stored, because the output shape carries the
// lengths.
class SlicePrim : public Primitive {
public:
  SlicePrim(Shape start, Shape steps) : start_(std::move(start)), steps_(std::move(steps)) {}
  const char* name() const override { return "slice"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)argnums, (void)out;
    const Shape& inShape = in[0].shape();
    const Shape& outShape = cot[0].shape();
    bool unit = true;
    for (int64_t st : steps_) unit = unit && st == 1;
    // With steps of 1 the gradient is the cotangent surrounded by zeros. Taking 2 to 5 of a length
    // of 10 gives widths of 2 before and 10 - 2 - 3 = 5 after.
    if (unit) {
      std::vector<std::pair<int64_t, int64_t>> widths;
      for (size_t i = 0; i < inShape.size(); ++i) widths.push_back({start_[i], inShape[i] - start_[i] - outShape[i]});
      return {pad(cot[0], widths, Array(0))};
    }
    Shape stop(inShape.size());
    for (size_t i = 0; i < inShape.size(); ++i) {
      if (steps_[i] < 0) throw Error(name(), "Reversed slices have no gradient");
      // The stop is rebuilt from the length: start 1, step 3 and 3 elements give 1 + 3 * 3 = 10.
      // The cotangent is then written over zeros at the positions the slice had read.
      stop[i] = start_[i] + outShape[i] * steps_[i];
    }
    return {sliceUpdate(zeros(inShape, cot[0].dtype()), cot[0], start_, stop, steps_)};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    const Strides& is = in[0].strides();
    Strides& st = viewStrides(out[0]);
    int64_t offset = in[0].offset();
    for (size_t i = 0; i < is.size(); ++i) {
      // A negative step gives a negative stride, so the view walks backwards from its start.
      // Reversing 10 elements of stride 1 from index 9 means offset 9 and stride -1.
      st[i] = is[i] * steps_[i];
      // An empty axis may have a start one past the end, or -1, so its start is not added; a
      // wholly empty result keeps the input's own offset.
      if (out[0].shape()[i] > 0) offset += start_[i] * is[i];
    }
    setViewWithOwnStrides(out[0], in[0], out[0].size() == 0 ? in[0].offset() : offset);
  }

private:
  Shape start_, steps_;
};

// Writes each input into its place along the concatenation axis of the output.
class ConcatenatePrim : public Primitive {
public:
  explicit ConcatenatePrim(int axis) : axis_(axis) {}
  const char* name() const override { return "concatenate"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    // Running totals mark where each input begins: sizes 2, 3 and 4 give {0, 2, 5, 9}, so input 1
    // takes the cotangent from 2 to 5.
    std::vector<int64_t> starts{0};
    for (const Array& a : in) starts.push_back(starts.back() + a.shape()[size_t(axis_)]);
    std::vector<Array> r;
    for (int a : argnums) r.push_back(slice(cot[0], axis_, starts[size_t(a)], starts[size_t(a) + 1]));
    return r;
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    allocateOutput(out[0]);
    Strides os = out[0].strides();
    char* base = static_cast<char*>(out[0].mutableRawData());
    size_t item = out[0].itemsize();
    int64_t pos = 0;
    for (const Array& a : in) {
      // Each input is written with the output's strides over its own shape, which leaves the
      // neighbours' places untouched. Strides and pos count elements, hence the factor of the item
      // size to reach bytes.
      if (a.size() > 0)
        kernels::copyGeneral(a.node()->bytes(), a.dtype(), a.strides(), base + pos * os[axis_] * item,
                             out[0].dtype(), os, a.shape());
      pos += a.shape()[axis_];
    }
  }

private:
  int axis_;
};

// Fills the output with the value, then copies the input into the interior.
class PadPrim : public Primitive {
public:
  // low holds the width before each axis. The widths after need no storing, as they follow from
  // the output shape.
  explicit PadPrim(Shape low) : low_(std::move(low)) {}
  const char* name() const override { return "pad"; }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)out;
    if (argnums.size() != 1 || argnums[0] != 0) throw Error(name(), "The padding value has no gradient");
    // The gradient is the interior of the cotangent: it begins at the low widths and has the
    // input's size on each axis.
    Shape start = low_, stop(low_.size()), steps(low_.size(), 1);
    for (size_t i = 0; i < low_.size(); ++i) stop[i] = low_[i] + in[0].shape()[i];
    return {slice(cot[0], start, stop, steps)};
  }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    allocateOutput(out[0]);
    Strides os = out[0].strides();
    Shape zeroStrideShape = out[0].shape();
    // Zero strides make the single padding value the source for every output position.
    kernels::copyGeneral(in[1].node()->bytes(), in[1].dtype(), Strides(os.size(), 0),
                         out[0].mutableRawData(), out[0].dtype(), os, out[0].shape());
    if (in[0].size() == 0) return;
    int64_t off = 0;
    // Position of the interior's first element: low widths (1, 2) with output strides (10, 1) give
    // 1 * 10 + 2 * 1 = 12 elements.
    for (size_t i = 0; i < low_.size(); ++i) off += low_[i] * os[i];
    kernels::copyGeneral(in[0].node()->bytes(), in[0].dtype(), in[0].strides(),
                         static_cast<char*>(out[0].mutableRawData()) + off * int64_t(out[0].itemsize()),
                         out[0].dtype(), os, in[0].shape());
  }

private:
  Shape low_;
};

// Resolves one -1 entry and checks that the sizes agree. For 12 elements, {3, -1} becomes {3, 4}.
Shape inferReshape(const Array& a, Shape shape, const char* op) {
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw Error(op, "Only one dimension can be -1");
      infer = int(i);
    } else if (shape[i] < 0) {
      throw Error(op, "Negative dimension " + std::to_string(shape[i]));
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) {
    // If the known sizes multiply to 0, no single value for the -1 would follow, so this is an
    // error even for an empty array.
    if (known == 0 || a.size() % known != 0)
      throw Error(op, "Cannot reshape array of shape " + shapeToString(a.shape()) + " into " +
                          shapeToString(shape));
    shape[infer] = a.size() / known;
  }
  if (shapeSize(shape) != a.size())
    throw Error(op, "Cannot reshape array of size " + std::to_string(a.size()) + " into shape " +
                        shapeToString(shape));
  return shape;
}

} // namespace

// Aligns the shapes at their last axes and treats missing leading ones as 1: (3, 1) with (2, 3, 4)
// gives (2, 3, 4).
Shape broadcastShapes(const Shape& a, const Shape& b, const char* op) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      throw Error(op, "Shapes " + shapeToString(a) + " and " + shapeToString(b) + " cannot be broadcast");
    // Takes the other size when one is 1, rather than the larger, so 1 against 0 gives 0.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Array reshape(const Array& a, Shape shape) {
  requireArray(a, "reshape");
  shape = inferReshape(a, std::move(shape), "reshape");
  // An unchanged shape returns the same array, which adds no node to the graph.
  if (shape == a.shape()) return a;
  return makeArray(std::move(shape), a.dtype(), std::make_shared<ReshapePrim>(), {a});
}

// Merges startAxis to endAxis, both included: (2, 3, 4) over axes 1 to 2 becomes (2, 12). A 0-d
// array becomes one element of rank 1.
Array flatten(const Array& a, int startAxis, int endAxis) {
  requireArray(a, "flatten");
  if (a.ndim() == 0) return reshape(a, {1});
  int s = normalizeAxis(startAxis, a.ndim(), "flatten"), e = normalizeAxis(endAxis, a.ndim(), "flatten");
  if (s > e) throw Error("flatten", "Start axis must not come after the end axis");
  Shape shape(a.shape().begin(), a.shape().begin() + s);
  int64_t m = 1;
  for (int i = s; i <= e; ++i) m *= a.shape()[i];
  shape.push_back(m);
  shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, shape);
}

// Splits one axis into several, the reverse of flatten(): (2, 12) with axis 1 and {3, -1} becomes
// (2, 3, 4).
Array unflatten(const Array& a, int axis, Shape shape) {
  requireArray(a, "unflatten");
  int ax = normalizeAxis(axis, a.ndim(), "unflatten");
  if (shape.empty()) throw Error("unflatten", "The new shape must not be empty");
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw Error("unflatten", "Only one dimension can be -1");
      infer = int(i);
    } else {
      known *= shape[i];
    }
  }
  int64_t d = a.shape()[ax];
  if (infer >= 0) {
    if (known == 0 || d % known) throw Error("unflatten", "Cannot split axis of size " + std::to_string(d));
    shape[infer] = d / known;
  } else if (known != d) {
    throw Error("unflatten", "Shape " + shapeToString(shape) + " does not fill axis of size " + std::to_string(d));
  }
  Shape ns(a.shape().begin(), a.shape().begin() + ax);
  ns.insert(ns.end(), shape.begin(), shape.end());
  ns.insert(ns.end(), a.shape().begin() + ax + 1, a.shape().end());
  return reshape(a, ns);
}

// axes[i] names the input axis placed at i. Negative entries are normalized in place, so the node
// receives plain indices.
Array transpose(const Array& a, std::vector<int> axes) {
  requireArray(a, "transpose");
  if (int(axes.size()) != a.ndim())
    throw Error("transpose", "Expected " + std::to_string(a.ndim()) + " axes, got " + std::to_string(axes.size()));
  std::vector<bool> seen(axes.size());
  for (int& x : axes) {
    x = normalizeAxis(x, a.ndim(), "transpose");
    if (seen[x]) throw Error("transpose", "Repeated axis");
    seen[x] = true;
  }
  bool ident = true;
  for (size_t i = 0; i < axes.size(); ++i) ident = ident && axes[i] == int(i);
  // Covers 0-d and 1-D arrays and swapping an axis with itself, all without a new node.
  if (ident) return a;
  Shape shape(axes.size());
  for (size_t i = 0; i < axes.size(); ++i) shape[i] = a.shape()[axes[i]];
  return makeArray(std::move(shape), a.dtype(), std::make_shared<TransposePrim>(axes), {a});
}

// Without axes, the order of all axes is reversed.
Array transpose(const Array& a) {
  requireArray(a, "transpose");
  std::vector<int> axes(a.ndim());
  for (int i = 0; i < a.ndim(); ++i) axes[i] = a.ndim() - 1 - i;
  return transpose(a, axes);
}

Array swapAxes(const Array& a, int axis1, int axis2) {
  requireArray(a, "swapAxes");
  int x = normalizeAxis(axis1, a.ndim(), "swapAxes"), y = normalizeAxis(axis2, a.ndim(), "swapAxes");
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  std::swap(axes[x], axes[y]);
  return transpose(a, axes);
}

Array moveAxis(const Array& a, int source, int destination) {
  requireArray(a, "moveAxis");
  int s = normalizeAxis(source, a.ndim(), "moveAxis"), d = normalizeAxis(destination, a.ndim(), "moveAxis");
  std::vector<int> axes;
  for (int i = 0; i < a.ndim(); ++i)
    if (i != s) axes.push_back(i);
  // The source is taken out before it is inserted, so destination is its position in the result:
  // moving 0 to 2 in four dimensions gives {1, 2, 0, 3}.
  axes.insert(axes.begin() + d, s);
  return transpose(a, axes);
}

// The axes are positions in the result, not in the input, so they are normalized against the
// larger rank. For (3, 4) with {0, 2} the result is (1, 3, 1, 4).
Array expandDims(const Array& a, std::vector<int> axes) {
  requireArray(a, "expandDims");
  int nd = a.ndim() + int(axes.size());
  for (int& x : axes) x = normalizeAxis(x, nd, "expandDims");
  // The walk below compares with one pending axis at a time, so the list must be ascending and
  // free of repeats.
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) throw Error("expandDims", "Repeated axis");
  Shape shape;
  size_t k = 0, src = 0;
  for (int i = 0; i < nd; ++i) {
    if (k < axes.size() && axes[k] == i) {
      shape.push_back(1);
      ++k;
    } else {
      shape.push_back(a.shape()[src++]);
    }
  }
  return reshape(a, shape);
}
Array expandDims(const Array& a, int axis) { return expandDims(a, std::vector<int>{axis}); }

Array squeeze(const Array& a, std::vector<int> axes) {
  requireArray(a, "squeeze");
  // The false makes an empty list mean no axes, so the array comes back unchanged; the overload
  // without axes is the one that removes every axis of size 1.
  axes = normalizeAxes(axes, a.ndim(), "squeeze", false);
  Shape shape;
  size_t k = 0;
  for (int i = 0; i < a.ndim(); ++i) {
    if (k < axes.size() && axes[k] == i) {
      if (a.shape()[i] != 1)
        throw Error("squeeze", "Cannot squeeze axis " + std::to_string(i) + " of size " + std::to_string(a.shape()[i]));
      ++k;
    } else {
      shape.push_back(a.shape()[i]);
    }
  }
  return reshape(a, shape);
}
Array squeeze(const Array& a, int axis) { return squeeze(a, std::vector<int>{axis}); }
Array squeeze(const Array& a) {
  requireArray(a, "squeeze");
  Shape shape;
  for (int64_t d : a.shape())
    if (d != 1) shape.push_back(d);
  return reshape(a, shape);
}

Array broadcastTo(const Array& a, const Shape& shape) {
  requireArray(a, "broadcastTo");
  if (a.shape() == shape) return a;
  // broadcastShapes() works both ways, so comparing with the target rejects shapes that would have
  // to grow: (3) to (1) broadcasts to (3), which is not the target.
  if (shape.size() < a.shape().size() || broadcastShapes(a.shape(), shape, "broadcastTo") != shape)
    throw Error("broadcastTo", "Cannot broadcast array of shape " + shapeToString(a.shape()) + " to " + shapeToString(shape));
  return makeArray(shape, a.dtype(), std::make_shared<BroadcastPrim>(), {a});
}

std::vector<Array> broadcastArrays(const std::vector<Array>& arrays) {
  // The empty shape is the neutral start, as it broadcasts to whatever comes next.
  Shape s;
  for (const Array& a : arrays) s = broadcastShapes(s, a.shape(), "broadcastArrays");
  std::vector<Array> out;
  for (const Array& a : arrays) out.push_back(broadcastTo(a, s));
  return out;
}

namespace detail {
// Python slice semantics with clamping: fills `start` with each axis's first index and returns
// the region's shape.
Shape normalizeSlice(const Array& a, Shape& start, const Shape& stop, Shape& steps, const char* op) {
  int nd = a.ndim();
  // An omitted step list means 1 on every axis. It is filled in place because callers go on to use
  // it.
  if (steps.empty()) steps.assign(nd, 1);
  if (int(start.size()) != nd || int(stop.size()) != nd || int(steps.size()) != nd)
    throw Error(op, "Start, stop and steps need one entry per axis (" + std::to_string(nd) + ")");
  Shape shape(nd);
  for (int i = 0; i < nd; ++i) {
    int64_t n = a.shape()[i], st = steps[i];
    if (st == 0) throw Error(op, "Slice step cannot be zero");
    int64_t b = start[i], e = stop[i];
    // Negative bounds count from the end, and this has to happen before clamping: -3 on a length
    // of 10 is 7.
    if (b < 0) b += n;
    if (e < 0) e += n;
    if (st > 0) {
      b = std::clamp<int64_t>(b, 0, n);
      e = std::clamp<int64_t>(e, 0, n);
      // Rounds up, so a partial last step still counts: 2 to 9 by 3 gives (7 + 2) / 3 = 3
      // elements, at 2, 5 and 8.
      shape[i] = e > b ? (e - b + st - 1) / st : 0;
    } else {
      // Going down, -1 stands for the place just before the first element. As a given stop of -1
      // has already become n - 1, reaching index 0 takes a stop below -n: with n = 5, start 4,
      // stop -6 and step -1, e is -1 and all 5 elements are taken.
      b = std::clamp<int64_t>(b, -1, n - 1);
      e = std::clamp<int64_t>(e, -1, n - 1);
      shape[i] = b > e ? (b - e + (-st) - 1) / (-st) : 0;
    }
    start[i] = b;
  }
  return shape;
}
} // namespace detail

Array slice(const Array& a, Shape start, Shape stop, Shape steps) {
  requireArray(a, "slice");
  Shape shape = normalizeSlice(a, start, stop, steps, "slice");
  // A slice that takes everything in order returns the input itself, which saves a node.
  bool whole = true;
  for (int i = 0; i < a.ndim(); ++i)
    if (!(start[i] == 0 && steps[i] == 1 && shape[i] == a.shape()[i])) whole = false;
  if (whole) return a;
  return makeArray(std::move(shape), a.dtype(), std::make_shared<SlicePrim>(std::move(start), std::move(steps)), {a});
}

Array slice(const Array& a, int axis, int64_t start, int64_t stop, int64_t step) {
  requireArray(a, "slice");
  int ax = normalizeAxis(axis, a.ndim(), "slice");
  // The other axes keep their full range with step 1.
  Shape b(a.ndim(), 0), e = a.shape(), s(a.ndim(), 1);
  b[ax] = start;
  e[ax] = stop;
  s[ax] = step;
  return slice(a, std::move(b), std::move(e), std::move(s));
}

namespace {
// `a` cut to its last `rows` rows, its operation built anew over them when `holders` handles are
// all that hold it (the caller's alone at the top; beneath, the operation being rebuilt and the
// copy of its inputs): an array held elsewhere too is computed whole anyway, and rebuilding it
// would compute its rows twice.
Array lastRowsOf(const Array& a, int64_t rows, long holders) {
  const int64_t n = a.shape(-2);
  std::vector<Array> inputs;
  // The count must match exactly. One extra handle means the array may be evaluated for someone
  // else too, and then the plain slice below is taken.
  std::shared_ptr<Primitive> prim = a.node().use_count() == holders ? pendingPrimitive(a, inputs) : nullptr;
  if (prim)
    if (const std::vector<size_t> cut = prim->rowInputs(inputs, a.shape()); !cut.empty()) {
      // The inputs are cut recursively, so a chain of row-wise operations shrinks all the way up.
      // Here the two holders are the old operation and the local copy in inputs.
      for (size_t i : cut) inputs[i] = lastRowsOf(inputs[i], rows, 2);
      Shape shape = a.shape();
      shape[size_t(a.ndim() - 2)] = rows;
      // The same primitive object is reused over the smaller inputs. An operation may therefore
      // list rowInputs() only if its stored parameters do not depend on the number of rows.
      return makeArray(std::move(shape), a.dtype(), std::move(prim), std::move(inputs));
    }
  return slice(a, a.ndim() - 2, n - rows, n);
}
} // namespace

// y is taken by value, so a caller that moves its handle in leaves a single holder and the
// operation can be rebuilt. A caller that keeps a handle still gets the right rows, but through a
// slice of the full result.
Array lastRows(Array y, int64_t rows) {
  requireArray(y, "lastRows");
  if (y.ndim() < 2) throw Error("lastRows", "Needs an array of at least 2 dimensions");
  if (rows < 1) throw Error("lastRows", "Needs at least one row, got " + std::to_string(rows));
  if (rows >= y.shape(-2)) return y;
  return lastRowsOf(y, rows, 1);
}

// A rowInputs() answer for broadcasting operations. Inputs with the output's row count are cut,
// while those with a single broadcast row, or fewer than two axes, are used whole.
std::vector<size_t> broadcastRowInputs(const std::vector<Array>& inputs, const Shape& output) {
  std::vector<size_t> cut;
  if (output.size() < 2) return cut;
  const int64_t n = output[output.size() - 2];
  for (size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].ndim() >= 2 && inputs[i].shape(-2) == n) cut.push_back(i);
  return cut;
}

Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw Error("concatenate", "No arrays to concatenate");
  for (const Array& a : arrays) requireArray(a, "concatenate");
  int nd = arrays[0].ndim();
  if (nd == 0) throw Error("concatenate", "Cannot concatenate scalars");
  int ax = normalizeAxis(axis, nd, "concatenate");
  Shape shape = arrays[0].shape();
  // Starts at 0 because the loop adds every array's size, the first one's included.
  shape[ax] = 0;
  Dtype t = arrays[0].dtype();
  for (const Array& a : arrays) {
    if (a.ndim() != nd) throw Error("concatenate", "All arrays need the same number of dimensions");
    for (int i = 0; i < nd; ++i)
      if (i != ax && a.shape()[i] != arrays[0].shape()[i])
        throw Error("concatenate", "Shapes " + shapeToString(arrays[0].shape()) + " and " +
                                       shapeToString(a.shape()) + " differ off the concatenation axis");
    shape[ax] += a.shape()[ax];
    t = promoteTypes(t, a.dtype());
  }
  // A single array needs no joining, so no node is made.
  if (arrays.size() == 1) return castTo(arrays[0], t);
  std::vector<Array> in;
  // All inputs are brought to the common dtype here, so the gradients sliced from the cotangent
  // need no conversion in this node.
  for (const Array& a : arrays) in.push_back(castTo(a, t));
  return makeArray(std::move(shape), t, std::make_shared<ConcatenatePrim>(ax), std::move(in));
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw Error("stack", "No arrays to stack");
  for (const Array& a : arrays) {
    requireArray(a, "stack");
    if (a.shape() != arrays[0].shape()) throw Error("stack", "All arrays need the same shape");
  }
  // One more than the inputs' rank, since the new axis may also come last. Each array gets that
  // axis with size 1, and concatenating along it does the stacking.
  int ax = normalizeAxis(axis, arrays[0].ndim() + 1, "stack");
  std::vector<Array> ex;
  for (const Array& a : arrays) ex.push_back(expandDims(a, ax));
  return concatenate(ex, ax);
}

// The indices are cut points and give one more piece than there are entries: {3, 7} on a length of
// 10 gives 0 to 3, 3 to 7 and 7 to 10.
std::vector<Array> split(const Array& a, const Shape& indices, int axis) {
  requireArray(a, "split");
  int ax = normalizeAxis(axis, a.ndim(), "split");
  int64_t n = a.shape()[ax];
  std::vector<Array> out;
  int64_t prev = 0;
  for (size_t i = 0; i <= indices.size(); ++i) {
    int64_t next = i < indices.size() ? indices[i] : n;
    if (next < 0) next += n;
    // Clamping from prev upwards keeps pieces from overlapping. An index behind the previous one
    // yields an empty piece: {7, 3} gives 0 to 7, 7 to 7 and 7 to 10.
    next = std::clamp<int64_t>(next, prev, n);
    out.push_back(slice(a, ax, prev, next));
    prev = next;
  }
  return out;
}

std::vector<Array> split(const Array& a, int parts, int axis) {
  requireArray(a, "split");
  int ax = normalizeAxis(axis, a.ndim(), "split");
  if (parts <= 0 || a.shape()[ax] % parts != 0)
    throw Error("split", "Cannot split an axis of size " + std::to_string(a.shape()[ax]) + " into " +
                             std::to_string(parts) + " equal parts");
  Shape idx;
  int64_t step = a.shape()[ax] / parts;
  // Only the inner cut points are listed, because the other overload adds the end: 12 in 3 parts
  // gives {4, 8}.
  for (int i = 1; i < parts; ++i) idx.push_back(i * step);
  return split(a, idx, ax);
}

Array pad(const Array& a, const std::vector<int>& axes, const Shape& low, const Shape& high,
          const Array& value) {
  requireArray(a, "pad");
  requireArray(value, "pad");
  if (axes.size() != low.size() || axes.size() != high.size())
    throw Error("pad", "Needs one low and one high width per axis");
  if (value.size() != 1) throw Error("pad", "The padding value must be a scalar");
  Shape lo(a.ndim(), 0), shape = a.shape();
  std::vector<bool> seen(a.ndim());
  for (size_t i = 0; i < axes.size(); ++i) {
    int ax = normalizeAxis(axes[i], a.ndim(), "pad");
    if (seen[ax]) throw Error("pad", "Repeated axis");
    seen[ax] = true;
    if (low[i] < 0 || high[i] < 0) throw Error("pad", "Padding widths must not be negative");
    // Axes that are not named keep a low width of 0 and their size. A size of 5 with widths 2 and
    // 1 becomes 8.
    lo[ax] = low[i];
    shape[ax] += low[i] + high[i];
  }
  shapeSize(shape);
  Dtype t = a.dtype();
  // The padding value is converted to the array's dtype rather than promoting the array. It
  // becomes a 0-d second input, which PadPrim reads as in[1].
  return makeArray(std::move(shape), t, std::make_shared<PadPrim>(lo), {a, castTo(reshape(value, {}), t)});
}

Array pad(const Array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, const Array& value) {
  requireArray(a, "pad");
  std::vector<int> axes;
  Shape lo, hi;
  if (widths.size() != 1 && int(widths.size()) != a.ndim())
    throw Error("pad", "Needs one (before, after) pair, or one per axis");
  for (int i = 0; i < a.ndim(); ++i) {
    // A single pair applies to every axis; otherwise pair i belongs to axis i.
    const auto& w = widths.size() == 1 ? widths[0] : widths[i];
    axes.push_back(i);
    lo.push_back(w.first);
    hi.push_back(w.second);
  }
  return pad(a, axes, lo, hi, value);
}

Array repeat(const Array& a, int64_t repeats, int axis) {
  requireArray(a, "repeat");
  if (repeats < 0) throw Error("repeat", "Repeats must not be negative");
  int ax = normalizeAxis(axis, a.ndim(), "repeat");
  // The new axis goes right after the repeated one, so copies of an element end up side by side:
  // [1, 2] repeated 3 times is viewed as (2, 1), then (2, 3), and flattens to [1, 1, 1, 2, 2, 2].
  Array e = expandDims(a, ax + 1);
  Shape bs = e.shape();
  bs[ax + 1] = repeats;
  Shape out = a.shape();
  out[ax] *= repeats;
  return reshape(contiguous(broadcastTo(e, bs)), out);
}
Array repeat(const Array& a, int64_t repeats) { return repeat(flatten(a), repeats, 0); }

Array tile(const Array& a, Shape reps) {
  requireArray(a, "tile");
  for (int64_t r : reps)
    if (r < 0) throw Error("tile", "Repetitions must not be negative");
  int nd = std::max<int>(a.ndim(), int(reps.size()));
  Shape shape = a.shape();
  // The shorter of shape and reps is filled with leading 1s, so both describe the same axes from
  // the right.
  shape.insert(shape.begin(), nd - a.ndim(), 1);
  reps.insert(reps.begin(), nd - int(reps.size()), 1);
  // View as (1, s0, 1, s1, ...), broadcast to (r0, s0, r1, s1, ...), then merge pairs.
  Shape expanded, target, out;
  for (int i = 0; i < nd; ++i) {
    expanded.push_back(1);
    expanded.push_back(shape[i]);
    target.push_back(reps[i]);
    target.push_back(shape[i]);
    out.push_back(reps[i] * shape[i]);
  }
  // The repeat axis comes before the data axis, so whole blocks are repeated: [1, 2] with 2
  // repetitions gives [1, 2, 1, 2], where repeat() would give [1, 1, 2, 2].
  return reshape(contiguous(broadcastTo(reshape(a, expanded), target)), out);
}

Array roll(const Array& a, int64_t shift, int axis) {
  requireArray(a, "roll");
  int ax = normalizeAxis(axis, a.ndim(), "roll");
  int64_t n = a.shape()[ax];
  // An empty axis has nothing to move, and the remainder below would divide by zero.
  if (n == 0) return a;
  // The remainder of a negative number is negative or zero in C++, so n is added and the remainder
  // taken again: a shift of -1 on 5 elements becomes 4.
  int64_t s = ((shift % n) + n) % n;
  if (s == 0) return a;
  // The last s elements move to the front: [1, 2, 3, 4, 5] shifted by 2 joins [4, 5] and [1, 2,
  // 3].
  return concatenate({slice(a, ax, n - s, n), slice(a, ax, 0, n - s)}, ax);
}
// Without an axis, elements run over from the end of one row into the next, as the shift acts on
// the flattened array before the shape is restored.
Array roll(const Array& a, int64_t shift) {
  requireArray(a, "roll");
  return reshape(roll(flatten(a), shift, 0), a.shape());
}

} // namespace tensor
