// Reduction kernels. The input is viewed as (outer, reduced, inner): with inner == 1 each output
// reduces one dense row (float32 sums and maxima take the SIMD path), otherwise whole rows of
// `inner` accumulators are updated at once. A reduction to one value splits the row over the pool.
#include "Tensor/ArrayNode.h"
#include "Tensor/Primitive.h"
#include "Tensor/kernels/ReduceTyped.h"

namespace tensor::kernels {

void reduce(ReduceOp op, const Array& inArg, int first, int last, Array& out) {
  Array in = contiguousInput(inArg);
  allocateOutput(out);
  if (out.size() == 0) return;
  int64_t outer = 1, r = 1, inner = 1;
  for (int i = 0; i < in.ndim(); ++i) {
    int64_t d = in.shape()[i];
    if (i < first) outer *= d;
    else if (i <= last) r *= d;
    else inner *= d;
  }
  const void* p = in.node()->bytes();
  if (!isModelFloat(in.dtype()))
    return reduceOtherTypes(op, in.dtype(), p, out.dtype(), out.mutableRawData(), outer, r, inner);
  dispatchModelFloat(in.dtype(), [&](auto v) {
    using T = decltype(v);
    reduceDispatch<T>(op, static_cast<const T*>(p), out.mutableRawData(), out.dtype(), outer, r, inner);
  });
}

void argReduce(bool isMax, const Array& inArg, int axis, Array& out) {
  Array in = contiguousInput(inArg);
  allocateOutput(out);
  if (out.size() == 0) return;
  int64_t outer = 1, r = in.shape()[axis], inner = 1;
  for (int i = 0; i < axis; ++i) outer *= in.shape()[i];
  for (int i = axis + 1; i < in.ndim(); ++i) inner *= in.shape()[i];
  uint32_t* o = static_cast<uint32_t*>(out.mutableRawData());
  const void* p = in.node()->bytes();
  if (!isModelFloat(in.dtype()))
    return argReduceOtherTypes(isMax, in.dtype(), p, o, outer, r, inner);
  dispatchModelFloat(in.dtype(), [&](auto v) {
    using T = decltype(v);
    argReduceTyped(isMax, static_cast<const T*>(p), o, outer, r, inner);
  });
}

} // namespace tensor::kernels
