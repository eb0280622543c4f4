// The copy kernels of the pairs of element types that involve integers, bool, float64 or
// complex64 and do not keep the bits (see isModelFloatT).
#include "Tensor/kernels/CopyTyped.h"

namespace tensor::kernels {

CopyKernels copyKernelsOtherTypes(Dtype st, Dtype dt) {
  CopyKernels k{};
  dispatchAll(st, [&](auto s) {
    using S = decltype(s);
    dispatchAll(dt, [&](auto d) {
      using D = decltype(d);
      if constexpr (!keepsBits(dtypeOf<S>, dtypeOf<D>) && !(isModelFloatT<S> && isModelFloatT<D>))
        k = copyKernels<S, D>();
    });
  });
  return k;
}

} // namespace tensor::kernels
