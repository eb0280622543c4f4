// Reductions of integers, bool, float64 and complex64 (see isModelFloatT).
#include "Tensor/kernels/ReduceTyped.h"

namespace tensor::kernels {

// Turns a run-time element type into a call of the shared typed reduction templates, which do the
// work on a dense (outer, r, inner) view.
void reduceOtherTypes(ReduceOp op, Dtype inT, const void* in, Dtype outT, void* out, int64_t outer,
                      int64_t r, int64_t inner) {
  dispatchAll(inT, [&](auto v) {
    using T = decltype(v);
    // A model float compiles to an empty body here and would leave out unwritten, so reduce()
    // sends those types elsewhere first.
    if constexpr (!isModelFloatT<T>)
      reduceDispatch<T>(op, static_cast<const T*>(in), out, outT, outer, r, inner);
  });
}

void argReduceOtherTypes(bool isMax, Dtype inT, const void* in, uint32_t* out, int64_t outer,
                         int64_t r, int64_t inner) {
  dispatchReal(inT, isMax ? "argMax" : "argMin", [&](auto v) {
    using T = decltype(v);
    if constexpr (!isModelFloatT<T>)
      argReduceTyped(isMax, static_cast<const T*>(in), out, outer, r, inner);
  });
}

} // namespace tensor::kernels
