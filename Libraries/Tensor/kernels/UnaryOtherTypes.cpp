// Unary element-wise kernels of integers, bool, float64 and complex64 (see isModelFloatT).
#include "Tensor/kernels/UnaryTyped.h"

namespace tensor::kernels {

void unaryOtherTypes(UnaryOp op, Dtype t, const void* in, void* out, int64_t n) {
  dispatchAll(t, [&](auto v) {
    using T = decltype(v);
    if constexpr (!isModelFloatT<T>) unaryTyped<T>(op, static_cast<const T*>(in), out, n);
  });
}

} // namespace tensor::kernels
