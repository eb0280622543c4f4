// Creation of arrays: filled, ranges, identities and triangles, grids.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Strided.h"
#include "Tensor/kernels/Types.h"
#include "Tensor/ops/OpsCommon.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace tensor {
using namespace detail;

namespace {

// Fills an output from one input value. A single element over a row-contiguous output takes the
// fast byte-copy path; other cases walk the value with broadcast strides.
class FullPrim : public Primitive {
public:
  const char* name() const override { return "full"; }
  void evalCpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    allocateOutput(out[0]);
    if (out[0].size() == 0) return;
    const Array& v = in[0];
    if (v.size() == 1 && out[0].isRowContiguous()) return fillScalar(v, out[0]);
    // The value broadcast over the output shape (stride 0 on broadcast axes).
    const Shape& os = out[0].shape();
    Strides st(os.size(), 0);
    // Shapes align at their last axes. A value of shape (3, 1) over (2, 3, 4) has off = 1, so axis
    // 0 keeps stride 0, axis 1 takes the value's stride and axis 2 gets 0 because its length is 1.
    // full() rejects values with more axes than the output, so off is not negative.
    int off = int(os.size()) - v.ndim();
    for (int i = 0; i < v.ndim(); ++i) st[off + i] = v.shape()[i] == 1 ? 0 : v.strides()[i];
    kernels::copyGeneral(v.node()->bytes(), v.dtype(), st, out[0].mutableRawData(), out[0].dtype(),
                         out[0].strides(), os);
  }

private:
  // One value over a dense output (a cache's zeros, a mask's fill): the value's bytes in the
  // output type once, then copied over the output in slices on the pool (zero bytes as a memset).
  static void fillScalar(const Array& v, Array& o) {
    const int64_t es = int64_t(dtypeSize(o.dtype())), n = o.size();
    alignas(16) unsigned char one[16] = {};
    // Converting one element first means the dtype conversion runs once, and the rest is plain
    // byte copying.
    kernels::copyGeneral(v.node()->bytes(), v.dtype(), Strides(1, 0), one, o.dtype(), Strides(1, 1), Shape{1});
    // The test looks at bytes in the output type, not at numeric equality: a floating-point -0.0
    // has its sign bit set and is therefore written out.
    const bool zero = std::all_of(one, one + es, [](unsigned char b) { return b == 0; });
    // Zeros into fresh pages from the system are there already. Writing them would touch every
    // page at once: a prompt's key-value caches are made this way, and the page faults of all
    // threads writing them took 2 % of a 512-token prompt.
    Buffer& buffer = *o.node()->buffer;
    // The flag is cleared whatever the value is, since after this fill the buffer may no longer
    // hold zeros and a later fill must not rely on it.
    const bool fresh = std::exchange(buffer.zeroed, false);
    if (zero && fresh && o.node()->offset == 0) return;
    auto* base = static_cast<unsigned char*>(o.mutableRawData());
    parallelFor(n, 1 << 16, [&](int64_t b, int64_t e) {
      unsigned char* p = base + b * es;
      const int64_t bytes = (e - b) * es;
      if (zero) return void(std::memset(p, 0, size_t(bytes)));
      std::memcpy(p, one, size_t(es));
      // The filled prefix doubles each round, and a copy is never longer than that prefix, so
      // source and target do not overlap. With 4-byte elements and 20 bytes, the copies after the
      // first element are 4, 8 and then the remaining 4. Each slice seeds its own first element,
      // so slices do not wait for one another.
      for (int64_t done = es; done < bytes; done *= 2) std::memcpy(p + done, p, size_t(std::min(done, bytes - done)));
    });
  }
};

// value(i) = start + i * step, computed in double, for ranges and linspace.
class RangePrim : public Primitive {
public:
  RangePrim(double start, double step, double stop, bool linspace)
      : start_(start), step_(step), stop_(stop), linspace_(linspace) {}
  const char* name() const override { return linspace_ ? "linspace" : "arange"; }
  void evalCpu(const std::vector<Array>&, std::vector<Array>& out) override {
    allocateOutput(out[0]);
    int64_t n = out[0].size();
    kernels::dispatchReal(out[0].dtype(), name(), [&](auto v) {
      using T = decltype(v);
      T* p = static_cast<T*>(out[0].mutableRawData());
      for (int64_t i = 0; i < n; ++i) {
        // Multiplying by i avoids the rounding error that repeated addition would build up. The
        // last linspace point is set to stop itself, because start + i * step may round to a
        // neighbour; a single point yields start.
        double x = (linspace_ && i == n - 1 && n > 1) ? stop_ : start_ + double(i) * step_;
        p[i] = kernels::convert<T>(x);
      }
    });
  }

private:
  double start_, step_, stop_;
  bool linspace_;
};

// Ones where j - i <= k (tri) or j - i == k (eye).
class DiagPrim : public Primitive {
public:
  DiagPrim(int64_t k, bool lower) : k_(k), lower_(lower) {}
  const char* name() const override { return lower_ ? "tri" : "eye"; }
  void evalCpu(const std::vector<Array>&, std::vector<Array>& out) override {
    allocateOutput(out[0]);
    int64_t n = out[0].shape()[0], m = out[0].shape()[1];
    kernels::dispatchAll(out[0].dtype(), [&](auto v) {
      using T = decltype(v);
      T* p = static_cast<T*>(out[0].mutableRawData());
      T one = kernels::convert<T>(1.0), zero = kernels::convert<T>(0.0);
      for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < m; ++j) {
          // Positive k moves the diagonal right and negative k moves it down: for tri, k = -1
          // leaves out the main diagonal. In row 2 with k = -1, columns 0 and 1 are set.
          bool on = lower_ ? (j - i <= k_) : (j - i == k_);
          p[i * m + j] = on ? one : zero;
        }
    });
  }

private:
  int64_t k_;
  bool lower_;
};

void checkShape(const Shape& shape, const char* op) {
  for (int64_t d : shape)
    if (d < 0) throw Error(op, "Negative dimension in shape " + shapeToString(shape));
  shapeSize(shape);
}

} // namespace

Array full(const Shape& shape, const Array& value, Dtype dtype) {
  requireArray(value, "full");
  checkShape(shape, "full");
  broadcastShapes(value.shape(), shape, "full");
  // Broadcasting must leave the requested shape unchanged. A value of shape (3) and a target of
  // (1) are compatible, but give (3), so they are rejected here.
  if (value.ndim() > int(shape.size()) || broadcastShapes(value.shape(), shape, "full") != shape)
    throw Error("full", "Value of shape " + shapeToString(value.shape()) + " does not broadcast to " +
                            shapeToString(shape));
  return makeArray(shape, dtype, std::make_shared<FullPrim>(), {value});
}
Array full(const Shape& shape, const Array& value) { return full(shape, value, value.dtype()); }
// The scalar is made in the target dtype and has one element, so a row-contiguous result goes
// through fillScalar and can use its zero shortcut.
Array zeros(const Shape& shape, Dtype dtype) { return full(shape, Array(0, dtype), dtype); }
Array ones(const Shape& shape, Dtype dtype) { return full(shape, Array(1, dtype), dtype); }
Array zerosLike(const Array& a) { return zeros(a.shape(), a.dtype()); }
Array onesLike(const Array& a) { return ones(a.shape(), a.dtype()); }

Array arange(double start, double stop, double step, Dtype dtype) {
  if (step == 0 || !std::isfinite(step) || !std::isfinite(start) || !std::isfinite(stop))
    throw Error("arange", "Start, stop and step must be finite and step nonzero");
  if (dtype == Dtype::bool_ || isComplex(dtype)) throw Error("arange", std::string("Unsupported dtype ") + dtypeName(dtype));
  // Rounding up keeps stop excluded while counting a partial last step: 5 to 0 by -2 gives
  // ceil(2.5) = 3 values, 5, 3 and 1.
  double count = std::ceil((stop - start) / step);
  // Tested while still a double, because casting a value beyond int64_t's range is undefined. An
  // infinite count from an overflowing difference is caught here too.
  if (count > 1e12) throw Error("arange", "Range too large");
  // A step pointing away from stop makes the count negative, which gives an empty array.
  int64_t n = count > 0 ? int64_t(count) : 0;
  return makeArray({n}, dtype, std::make_shared<RangePrim>(start, step, stop, false), {});
}
Array arange(int start, int stop, int step) { return arange(double(start), double(stop), double(step), Dtype::int32); }
Array arange(int stop) { return arange(0.0, double(stop), 1.0, Dtype::int32); }

Array linspace(double start, double stop, int64_t num, Dtype dtype) {
  if (num < 0) throw Error("linspace", "The number of points must not be negative");
  if (dtype == Dtype::bool_ || isComplex(dtype)) throw Error("linspace", std::string("Unsupported dtype ") + dtypeName(dtype));
  // Both ends are included, so num points span num - 1 gaps: 0 to 1 with 5 points steps by 0.25.
  // Zero or one point would divide by a nonpositive gap count, hence the fixed 0.
  double step = num > 1 ? (stop - start) / double(num - 1) : 0.0;
  return makeArray({num}, dtype, std::make_shared<RangePrim>(start, step, stop, true), {});
}

Array eye(int64_t n, int64_t m, int64_t k, Dtype dtype) {
  // A negative m asks for a square matrix.
  if (m < 0) m = n;
  if (n < 0) throw Error("eye", "Negative size");
  checkShape({n, m}, "eye");
  return makeArray({n, m}, dtype, std::make_shared<DiagPrim>(k, false), {});
}
Array identity(int64_t n, Dtype dtype) { return eye(n, n, 0, dtype); }

Array tri(int64_t n, int64_t m, int64_t k, Dtype dtype) {
  if (m < 0) m = n;
  if (n < 0) throw Error("tri", "Negative size");
  checkShape({n, m}, "tri");
  return makeArray({n, m}, dtype, std::make_shared<DiagPrim>(k, true), {});
}

Array tril(const Array& a, int64_t k) {
  requireArray(a, "tril");
  if (a.ndim() < 2) throw Error("tril", "Needs an array of at least two dimensions");
  // The mask covers just the last two axes and is broadcast over any leading ones, so each matrix
  // of a batch is cut the same way.
  Array mask = tri(a.shape(-2), a.shape(-1), k, Dtype::bool_);
  return where(mask, a, zerosLike(a));
}
Array triu(const Array& a, int64_t k) {
  requireArray(a, "triu");
  if (a.ndim() < 2) throw Error("triu", "Needs an array of at least two dimensions");
  // This marks the part to clear, j - i <= k - 1, which is everything below diagonal k. With k = 0
  // the main diagonal is kept, and the where arguments are swapped compared with tril.
  Array mask = tri(a.shape(-2), a.shape(-1), k - 1, Dtype::bool_);
  return where(mask, zerosLike(a), a);
}

std::vector<Array> meshgrid(const std::vector<Array>& arrays, const std::string& indexing) {
  if (indexing != "xy" && indexing != "ij") throw Error("meshgrid", "Indexing must be \"xy\" or \"ij\"");
  int n = int(arrays.size());
  Shape shape;
  for (const Array& a : arrays) {
    requireArray(a, "meshgrid");
    if (a.ndim() != 1) throw Error("meshgrid", "Needs one-dimensional arrays");
    shape.push_back(a.size());
  }
  // The size test also keeps the swap below within bounds when there are no arrays or just one.
  bool xy = indexing == "xy" && n >= 2;
  if (xy) std::swap(shape[0], shape[1]);
  std::vector<Array> out;
  for (int i = 0; i < n; ++i) {
    Shape s(n, 1);
    int pos = i;
    // In "xy" mode the first array runs along columns and the second along rows. Lengths 3 and 2
    // give grids of shape (2, 3), with the inputs reshaped to (1, 3) and (2, 1); "ij" would give
    // (3, 2). Further arrays keep their own axis.
    if (xy && i < 2) pos = 1 - i;
    s[pos] = arrays[i].size();
    out.push_back(contiguous(broadcastTo(reshape(arrays[i], s), shape)));
  }
  return out;
}

} // namespace tensor
