// binary() for integers, bool, float64 and complex64 (see isModelFloatT).
#include "Tensor/kernels/BinaryTyped.h"

namespace tensor::kernels {

void binaryOtherTypes(BinaryOp op, const Array& a, const Array& b, Array& out) {
  dispatchAll(a.dtype(), [&](auto v) {
    using T = decltype(v);
    if constexpr (!isModelFloatT<T>) binaryTyped<T>(op, a, b, out);
  });
}

} // namespace tensor::kernels
