// Front ends of scans, softmax, sorting and partitioning.
#include "Tensor/kernels/Sort.h"
#include "Tensor/ops/OpsCommon.h"
#include "Tensor/Autograd.h"

#include <algorithm>

namespace tensor {
using namespace detail;
using kernels::ScanOp;

namespace {

// Passes its settings unchanged to the scan kernel. `axis_` has already been resolved by scanOp,
// so a negative axis never gets here from this file.
class ScanPrim : public Primitive {
public:
  ScanPrim(ScanOp op, int axis, bool reverse, bool inclusive) : op_(op), axis_(axis), reverse_(reverse), inclusive_(inclusive) {}
  const char* name() const override { return "scan"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    kernels::scan(op_, in[0], axis_, reverse_, inclusive_, out[0]);
  }

private:
  ScanOp op_;
  int axis_;
  bool reverse_, inclusive_;
};

// Carries no axis: softmax() below moves the chosen axes to the end and merges them into one, and
// vjp sums over that same last axis. An array shaped any other way would be normalized over the
// wrong values.
class SoftmaxPrim : public Primitive {
public:
  const char* name() const override { return "softmax"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override { kernels::softmax(in[0], out[0]); }
  std::vector<Array> vjp(const std::vector<Array>& in, const std::vector<Array>& cot, const std::vector<int>& argnums,
                         const std::vector<Array>& out) override {
    (void)in, (void)argnums;
    // The gradient is written in terms of the output y, so the exponentials need not be computed
    // again from the input.
    const Array& y = out[0];
    Array gy = multiply(cot[0], y);
    // Computes y * (c - sum(c * y)) for cotangent c without building the Jacobian. With y = {0.25,
    // 0.75} and c = {1, 0}, gy is {0.25, 0}, its sum is 0.25 and the result is {0.1875, -0.1875}.
    // The sum keeps its axis so that it broadcasts against y.
    return {subtract(gy, multiply(y, sum(gy, -1, true)))};
  }
};

// One primitive serves four operations: `partial_` picks partition over sort, and `indices_` asks
// for positions instead of values. `kth_` is read only when `partial_` is set.
class SortPrim : public Primitive {
public:
  SortPrim(int axis, bool indices, bool partial, int kth) : axis_(axis), indices_(indices), partial_(partial), kth_(kth) {}
  const char* name() const override { return partial_ ? "partition" : "sort"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    if (partial_) kernels::partition(in[0], axis_, kth_, indices_, out[0]);
    else kernels::sort(in[0], axis_, indices_, out[0]);
  }

private:
  int axis_;
  bool indices_, partial_;
  int kth_;
};

Array scanOp(const Array& a, int axis, bool reverse, bool inclusive, ScanOp op, const char* name) {
  requireArray(a, name);
  if (isComplex(a.dtype())) throw Error(name, "Not supported for complex64 arrays");
  if (a.ndim() == 0) return a;
  int ax = normalizeAxis(axis, a.ndim(), name);
  Dtype t = a.dtype();
  // Sums and products of booleans are carried in int32, so an inclusive cumsum of {true, true,
  // true} can reach 3. Max and min keep the boolean type.
  if (t == Dtype::bool_ && (op == ScanOp::sum || op == ScanOp::prod)) t = Dtype::int32;
  return makeArray(a.shape(), t, std::make_shared<ScanPrim>(op, ax, reverse, inclusive), {a});
}

Array sortOp(const Array& a, int axis, bool indices, bool partial, int kth, const char* name) {
  requireArray(a, name);
  if (isComplex(a.dtype())) throw Error(name, "Not supported for complex64 arrays");
  // A scalar has no axis to normalize, so it is answered before normalizeAxis: its only position
  // is 0, and its sorted value is itself.
  if (a.ndim() == 0) return indices ? Array(0, Dtype::uint32) : a;
  int ax = normalizeAxis(axis, a.ndim(), name);
  int64_t n = a.shape()[ax];
  if (partial) {
    // A negative kth counts from the end: with n = 5, -2 becomes 3, while -6 becomes -1 and is
    // refused. An axis of size 0 refuses every kth.
    int64_t k = kth < 0 ? kth + n : kth;
    if (k < 0 || k >= n)
      throw Error(name, "kth " + std::to_string(kth) + " is out of range for an axis of size " + std::to_string(n));
    // Stores the resolved index, so the kernel is given a position between 0 and n - 1.
    kth = int(k);
  }
  return makeArray(a.shape(), indices ? Dtype::uint32 : a.dtype(),
                   std::make_shared<SortPrim>(ax, indices, partial, kth), {a});
}

} // namespace

Array cumsum(const Array& a, int axis, bool reverse, bool inclusive) { return scanOp(a, axis, reverse, inclusive, ScanOp::sum, "cumsum"); }
Array cumprod(const Array& a, int axis, bool reverse, bool inclusive) { return scanOp(a, axis, reverse, inclusive, ScanOp::prod, "cumprod"); }
Array cummax(const Array& a, int axis, bool reverse, bool inclusive) { return scanOp(a, axis, reverse, inclusive, ScanOp::max, "cummax"); }
Array cummin(const Array& a, int axis, bool reverse, bool inclusive) { return scanOp(a, axis, reverse, inclusive, ScanOp::min, "cummin"); }

Array softmax(const Array& a, const std::vector<int>& axesIn, bool precise) {
  requireArray(a, "softmax");
  // The binary search below needs these axes in ascending order and already non-negative.
  std::vector<int> axes = normalizeAxes(axesIn, a.ndim(), "softmax");
  Dtype t = a.dtype();
  Array x = a;
  if (!isFloating(t)) {
    if (isComplex(t)) throw Error("softmax", "Not supported for complex64 arrays");
    x = castTo(a, Dtype::float32);
    t = Dtype::float32;
  }
  (void)precise; // 16-bit inputs are always computed in float32
  // The softmax of a single value is 1. Using x rather than a gives integer input a float32
  // result.
  if (a.ndim() == 0) return onesLike(x);
  // Move the softmax axes to the end and merge them.
  std::vector<int> perm;
  // Collects the untouched axes in their old order, then appends the softmax axes. For shape (2,
  // 3, 4) and axes {0, 2}, perm is {1, 0, 2} and kept is 1.
  for (int i = 0; i < a.ndim(); ++i)
    if (!std::binary_search(axes.begin(), axes.end(), i)) perm.push_back(i);
  int kept = int(perm.size());
  perm.insert(perm.end(), axes.begin(), axes.end());
  // True when perm is the identity, meaning the softmax axes are already last; both transposes are
  // then skipped.
  bool trailing = true;
  for (int i = 0; i < a.ndim(); ++i) trailing = trailing && perm[i] == i;
  Array moved = trailing ? x : transpose(x, perm);
  // Keeps the leading `kept` sizes and multiplies the rest into one: the moved shape (3, 2, 4)
  // with kept = 1 becomes (3, 8), so each row of 8 is normalized together.
  Shape merged(moved.shape().begin(), moved.shape().begin() + kept);
  int64_t n = 1;
  for (size_t i = kept; i < moved.shape().size(); ++i) n *= moved.shape()[i];
  merged.push_back(n);
  Array r = makeArray(merged, t, std::make_shared<SoftmaxPrim>(), {reshape(moved, merged)});
  // Splits the merged axis up again; this has to happen before the transpose back, which works on
  // the unmerged axes.
  r = reshape(r, moved.shape());
  if (trailing) return r;
  std::vector<int> inv(perm.size());
  // Inverts the permutation: perm {1, 2, 0} gives inv {2, 0, 1}, which takes a moved shape (3, 4,
  // 2) back to (2, 3, 4).
  for (size_t i = 0; i < perm.size(); ++i) inv[perm[i]] = int(i);
  return transpose(r, inv);
}
Array softmax(const Array& a, int axis, bool precise) { return softmax(a, std::vector<int>{axis}, precise); }

Array sort(const Array& a, int axis) { return sortOp(a, axis, false, false, 0, "sort"); }
Array argSort(const Array& a, int axis) { return sortOp(a, axis, true, false, 0, "argSort"); }
Array partition(const Array& a, int kth, int axis) { return sortOp(a, axis, false, true, kth, "partition"); }
Array argPartition(const Array& a, int kth, int axis) { return sortOp(a, axis, true, true, kth, "argPartition"); }

// Returns the k largest values along the axis, with no step that sorts them among themselves.
Array topK(const Array& a, int k, int axis) {
  requireArray(a, "topK");
  if (a.ndim() == 0) throw Error("topK", "Needs an array of at least one dimension");
  int ax = normalizeAxis(axis, a.ndim(), "topK");
  int64_t n = a.shape()[ax];
  if (k <= 0 || k > n) throw Error("topK", "k " + std::to_string(k) + " is out of range for an axis of size " + std::to_string(n));
  // Relies on partition leaving the values from rank n - k upwards in the last k places. With n =
  // 5 and k = 2 it partitions at 3 and slices [3, 5).
  return slice(partition(a, int(n - k), ax), ax, n - k, n);
}

} // namespace tensor
