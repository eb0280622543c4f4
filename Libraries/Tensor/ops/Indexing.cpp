// Slice updates, take, takeAlong, putAlong and scatterAdd.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Strided.h"
#include "Tensor/kernels/Types.h"
#include "Tensor/ops/OpsCommon.h"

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
    if (!donateOrAllocate(a, out[0]) && a.size() > 0) copyInto(a, out[0]);
    const Strides& os = out[0].strides();
    Strides rs(os.size());
    int64_t off = 0;
    for (size_t i = 0; i < os.size(); ++i) {
      rs[i] = os[i] * steps_[i];
      off += start_[i] * os[i];
    }
    Shape region = u.shape();
    if (shapeSize(region) == 0) return;
    kernels::copyGeneral(u.node()->bytes(), u.dtype(), u.strides(),
                         static_cast<char*>(out[0].mutableRawData()) + off * int64_t(out[0].itemsize()),
                         out[0].dtype(), rs, region);
  }

private:
  Shape start_, steps_;
};

} // namespace

Array sliceUpdate(const Array& a, const Array& update, Shape start, Shape stop, Shape steps) {
  requireArray(a, "sliceUpdate");
  requireArray(update, "sliceUpdate");
  Shape region = normalizeSlice(a, start, stop, steps, "sliceUpdate");
  if (update.ndim() > a.ndim() || broadcastShapes(update.shape(), region, "sliceUpdate") != region)
    throw Error("sliceUpdate", "Update of shape " + shapeToString(update.shape()) +
                                   " does not broadcast to the region " + shapeToString(region));
  // Broadcast as a view; the kernel copies with the view's strides.
  Array u = broadcastTo(castTo(update, a.dtype()), region);
  return makeArray(a.shape(), a.dtype(), std::make_shared<SliceUpdatePrim>(start, steps), {a, u});
}

} // namespace tensor
