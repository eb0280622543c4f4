/*
 * Computes the output size of a convolution and runs it by one of two routes. convolve settles the
 * empty cases first, then sends convolutions with one input channel per group to the direct
 * kernels and the rest to convolveGemm. That one copies the input patch of every output position
 * into a row of a matrix, block by block, and multiplies it by the weights of each group. Both
 * routes find their input positions through a TapTable.
 */
#include "Tensor/kernels/conv/ConvKernels.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/kernels/conv/ConvInternals.h"

#include "Tensor/ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tensor::kernels {

namespace {

using conv_detail::TapTable;
using conv_detail::forTaps;

// Gathers the patches of a block of output positions into a matrix, then one matrix product
// per group.
void convolveGemm(const ConvGeometry& g, const TapTable& table, const float* input, const float* weight,
                  float* output) {
  const int64_t C = g.inChannels;
  const int64_t O = g.outChannels;
  const int64_t perGroupIn = C / g.groups;
  const int64_t perGroupOut = O / g.groups;
  const int64_t taps = g.kernel[0] * g.kernel[1] * g.kernel[2];
  const int64_t depth = taps * perGroupIn; // columns per group
  const int64_t width = depth * g.groups;  // columns of the patch matrix
  const int64_t rows = g.batch * g.outSize[0] * g.outSize[1] * g.outSize[2];

  // With a single tap and every output pixel on its own input pixel, the patch matrix would be a
  // copy of the input, so the product reads the input directly.
  bool pointwise = taps == 1 && g.groups == 1;
  for (int d = 0; d < 3; ++d)
    pointwise = pointwise && g.stride[d] == 1 && g.padLow[d] == 0 && g.inputDilation[d] == 1 &&
                g.outSize[d] == g.inSize[d];
  if (pointwise) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(O), int(C), 1.0f, input, int(C), weight,
                int(C), 0.0f, output, int(O));
    return;
  }

  const int64_t budget = int64_t(16) << 20; // bytes of patches per block
  // With 3x3 taps and 64 channels in one group a row is 576 floats or 2304 bytes, so a block holds
  // 7281 rows. A row larger than the budget still gets a block of one. The clamp needs rows >= 1,
  // which convolve's early return ensures.
  const int64_t block = std::clamp<int64_t>(budget / int64_t(sizeof(float) * width), 1, rows);
  std::vector<float> patches(size_t(block * width));
  for (int64_t row0 = 0; row0 < rows; row0 += block) {
    const int64_t count = std::min(block, rows - row0);
    parallelFor(count, std::max<int64_t>(1, 4096 / std::max<int64_t>(1, width)), [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        // Splits the row number into its position, width fastest: with outSize {1, 4, 5}, row 33
        // gives ow 3, oh 2, od 0 and batch entry 1.
        int64_t p = row0 + r;
        const int64_t ow = p % g.outSize[2];
        p /= g.outSize[2];
        const int64_t oh = p % g.outSize[1];
        p /= g.outSize[1];
        const int64_t od = p % g.outSize[0];
        const int64_t n = p / g.outSize[0];
        float* row = patches.data() + r * width;
        forTaps(g, table, n, od, oh, ow, [&](int64_t t, int64_t offset) {
          for (int64_t grp = 0; grp < g.groups; ++grp) {
            // Columns run by group, then tap, then channel, which puts each group's columns side
            // by side in the order of the weights.
            float* dst = row + grp * depth + t * perGroupIn;
            // Zeros have to be written each time because patches still holds the previous block's
            // rows.
            if (offset < 0)
              std::memset(dst, 0, size_t(perGroupIn) * sizeof(float));
            else
              std::memcpy(dst, input + offset + grp * perGroupIn, size_t(perGroupIn) * sizeof(float));
          }
        });
      }
    });
    for (int64_t grp = 0; grp < g.groups; ++grp)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(count), int(perGroupOut), int(depth), 1.0f,
                  patches.data() + grp * depth, int(width), weight + grp * perGroupOut * depth, int(depth), 0.0f,
                  output + row0 * O + grp * perGroupOut, int(O));
  }
}

} // namespace

// For in 5, kernel 3, stride 2 and padding 1 on both sides, room is 5 + 2 - 3 = 4 and the result 4
// / 2 + 1 = 3.
int64_t convOutputSize(int64_t in, int64_t kernel, int64_t stride, int64_t padLow, int64_t padHigh,
                       int64_t kernelDilation, int64_t inputDilation) {
  const int64_t dilatedIn = in > 0 ? (in - 1) * inputDilation + 1 : 0;
  const int64_t span = (kernel - 1) * kernelDilation + 1;
  const int64_t room = dilatedIn + padLow + padHigh - span;
  // Must come before the division, which truncates toward zero: a room of -1 with stride 2 would
  // give 1 instead of 0.
  if (room < 0) return 0;
  return room / stride + 1;
}

void convolve(const ConvGeometry& g, const float* input, const float* weight, float* output) {
  const int64_t rows = g.batch * g.outSize[0] * g.outSize[1] * g.outSize[2];
  if (rows == 0 || g.outChannels == 0) return;
  const int64_t taps = g.kernel[0] * g.kernel[1] * g.kernel[2];
  // A sum over nothing is zero, and the output still has to be written in full. This also keeps a
  // zero row width away from the division in convolveGemm.
  if (g.inChannels == 0 || taps == 0) {
    std::fill(output, output + rows * g.outChannels, 0.0f);
    return;
  }
  if (g.inChannels == g.groups) {
#if defined(__x86_64__)
    if (kernelIsa() != Isa::portable) return conv_detail::convolveDirectAvx2(g, input, weight, output);
#endif
    return conv_detail::convolveDirect(g, input, weight, output);
  }
  convolveGemm(g, TapTable(g), input, weight, output);
}

} // namespace tensor::kernels
