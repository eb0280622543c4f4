// The direct convolution, portable build.
#include "Tensor/kernels/conv/ConvInternals.h"

namespace tensor::kernels::conv_detail {

void convolveDirect(const ConvGeometry& g, const float* input, const float* weight, float* output) {
  convolveDirectImpl(g, TapTable(g), input, weight, output);
}

} // namespace tensor::kernels::conv_detail
