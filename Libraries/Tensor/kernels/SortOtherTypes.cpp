// Sorts and scans of integers, bool and float64 (see isModelFloatT); complex64 raises.
#include "Tensor/kernels/SortTyped.h"

namespace tensor::kernels {

// Turns a run-time dtype into the C++ type that the sort and scan templates need. A model float
// matches no branch and leaves `out` unwritten, so callers must test isModelFloat first.
void sortOtherTypes(const char* op, Dtype t, const void* in, void* out, const SortLayout& l,
                    bool indices, bool partial, int64_t kth) {
  dispatchReal(t, op, [&](auto v) {
    using T = decltype(v);
    if constexpr (!isModelFloatT<T>)
      sortTyped<T>(static_cast<const T*>(in), out, l, indices, partial, kth);
  });
}

// `t` describes both buffers, so the caller converts the input beforehand.
void scanOtherTypes(ScanOp op, Dtype t, const void* in, void* out, const SortLayout& l, bool reverse,
                    bool inclusive) {
  dispatchReal(t, "scan", [&](auto v) {
    using T = decltype(v);
    if constexpr (!isModelFloatT<T>)
      scanOp<T>(op, static_cast<const T*>(in), static_cast<T*>(out), l, reverse, inclusive);
  });
}

} // namespace tensor::kernels
