#pragma once
// Channels-last convolution over float32 buffers, in up to three spatial dimensions (1-D and
// 2-D convolutions use size-1 leading dimensions).
//
//   input  [N, D, H, W, C]             contiguous
//   weight [O, kD, kH, kW, C / groups] contiguous
//   output [N, oD, oH, oW, O]          contiguous, fully written
//
// Output position o and kernel tap t read input position o·stride + t·kernelDilation − padLow,
// taken in the input dilated by inputDilation (positions between dilated samples, and those
// outside, read zero). With `flip` the kernel is mirrored in every spatial dimension: together
// with input dilation this is how a transposed convolution runs.
#include <cstdint>

namespace tensor::kernels {

struct ConvGeometry {
  int64_t batch = 1;
  int64_t inSize[3] = {1, 1, 1};
  int64_t inChannels = 1;
  int64_t outChannels = 1;
  int64_t kernel[3] = {1, 1, 1};
  int64_t outSize[3] = {1, 1, 1};
  int64_t stride[3] = {1, 1, 1};
  int64_t padLow[3] = {0, 0, 0};
  int64_t kernelDilation[3] = {1, 1, 1};
  int64_t inputDilation[3] = {1, 1, 1};
  int64_t groups = 1;
  bool flip = false;
};

/// Output extent of one dimension, or a value < 1 when the kernel does not fit.
int64_t convOutputSize(int64_t in, int64_t kernel, int64_t stride, int64_t padLow, int64_t padHigh,
                       int64_t kernelDilation, int64_t inputDilation);

/// Runs the convolution; picks a direct kernel (one input channel per group, e.g. depthwise)
/// or patch gathering plus a matrix product, split over the thread pool.
void convolve(const ConvGeometry& g, const float* input, const float* weight, float* output);

} // namespace tensor::kernels
