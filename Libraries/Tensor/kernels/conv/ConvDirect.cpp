// The direct convolution, portable build.
#include "Tensor/kernels/conv/ConvInternals.h"

namespace tensor::kernels::conv_detail {

// Supplies convolveDirectImpl with a pixel kernel of plain loops. Input channel c feeds output
// channel c, and t * C is the start of tap t's row in the reordered weights.
void convolveDirect(const ConvGeometry& g, const float* input, const float* weight, float* output) {
  convolveDirectImpl(g, TapTable(g), input, weight, output,
                     [](float* __restrict out, const float* input, const float* wt, int64_t C, int64_t width,
                        const LiveTaps& live) {
                       // The taps add into out, so it starts at zero; a pixel with no live taps
                       // stays 0.
                       std::fill(out, out + width, 0.0f);
                       for (const auto& [t, offset] : live) {
                         const float* __restrict x = input + offset;
                         const float* __restrict w = wt + t * C;
                         for (int64_t c = 0; c < width; ++c) out[c] += x[c] * w[c];
                       }
                     });
}

} // namespace tensor::kernels::conv_detail
