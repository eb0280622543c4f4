// The direct convolution, built for AVX2 with FMA.
#include "Tensor/kernels/conv/ConvInternals.h"

namespace tensor::kernels::conv_detail {

void convolveDirectAvx2(const ConvGeometry& g, const float* input, const float* weight, float* output) {
  convolveDirectImpl(g, TapTable(g), input, weight, output);
}

} // namespace tensor::kernels::conv_detail
