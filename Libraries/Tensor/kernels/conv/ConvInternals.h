#pragma once
// Internals shared by the convolution kernels and their instruction-set variants. Everything
// here has internal linkage: each variant file compiles its own copy with its own flags, so the
// linker can never swap one variant's code into another.
#include "Tensor/kernels/conv/ConvKernels.h"

#include "Tensor/ThreadPool.h"

#include <algorithm>
#include <vector>

namespace tensor::kernels::conv_detail {
namespace {

// For each dimension, the input index read by (output o, tap t), or -1 for a zero.
struct TapTable {
  std::vector<int64_t> index[3];

  explicit TapTable(const ConvGeometry& g) {
    for (int d = 0; d < 3; ++d) {
      const int64_t k = g.kernel[d];
      index[d].assign(size_t(g.outSize[d] * k), -1);
      for (int64_t o = 0; o < g.outSize[d]; ++o)
        for (int64_t t = 0; t < k; ++t) {
          const int64_t tap = g.flip ? k - 1 - t : t;
          const int64_t pos = o * g.stride[d] + tap * g.kernelDilation[d] - g.padLow[d];
          if (pos < 0 || pos % g.inputDilation[d] != 0) continue;
          const int64_t i = pos / g.inputDilation[d];
          if (i < g.inSize[d]) index[d][size_t(o * k + t)] = i;
        }
    }
  }
  int64_t at(int d, int64_t o, int64_t t, const ConvGeometry& g) const { return index[d][size_t(o * g.kernel[d] + t)]; }
};

// Calls fn(tapLinear, inputOffsetOfPixel or -1) for every tap of one output position.
template <typename F>
inline void forTaps(const ConvGeometry& g, const TapTable& table, int64_t n, int64_t od, int64_t oh, int64_t ow,
                    F&& fn) {
  int64_t tap = 0;
  for (int64_t td = 0; td < g.kernel[0]; ++td) {
    const int64_t id = table.at(0, od, td, g);
    for (int64_t th = 0; th < g.kernel[1]; ++th) {
      const int64_t ih = table.at(1, oh, th, g);
      for (int64_t tw = 0; tw < g.kernel[2]; ++tw, ++tap) {
        const int64_t iw = table.at(2, ow, tw, g);
        if (id < 0 || ih < 0 || iw < 0) {
          fn(tap, int64_t(-1));
        } else {
          fn(tap, (((n * g.inSize[0] + id) * g.inSize[1] + ih) * g.inSize[2] + iw) * g.inChannels);
        }
      }
    }
  }
}

// One input channel per group (depthwise and channel-multiplier convolutions): a direct loop
// over output pixels, split over the thread pool. Instantiated once per instruction set with
// its own pixel kernel: `depthwisePixel(out, input, weightByTap, channels, width, live)` writes
// the first `width` channels of one output pixel of a depthwise convolution from its live
// (tap, input offset) pairs; `channels` is the row stride of the tap-major weights.
using LiveTaps = std::vector<std::pair<int64_t, int64_t>>;

template <typename DepthwisePixel>
void convolveDirectImpl(const ConvGeometry& g, const TapTable& table, const float* input, const float* weight,
                        float* output, DepthwisePixel depthwisePixel) {
  const int64_t O = g.outChannels;
  const int64_t perGroup = O / g.groups;
  const int64_t taps = g.kernel[0] * g.kernel[1] * g.kernel[2];
  // Weight as [tap][O] so the inner loop runs over contiguous channels.
  std::vector<float> wt(size_t(taps * O));
  for (int64_t o = 0; o < O; ++o)
    for (int64_t t = 0; t < taps; ++t) wt[size_t(t * O + o)] = weight[o * taps + t];

  const int64_t pixels = g.batch * g.outSize[0] * g.outSize[1] * g.outSize[2];
  const int64_t pixelWork = std::max<int64_t>(1, O * taps);
  parallelFor(pixels, std::max<int64_t>(1, (1 << 15) / pixelWork), [&](int64_t begin, int64_t end) {
    LiveTaps live; // (tap, input offset) of the taps inside the input
    live.reserve(size_t(taps));
    for (int64_t p = begin; p < end; ++p) {
      const int64_t ow = p % g.outSize[2];
      const int64_t oh = (p / g.outSize[2]) % g.outSize[1];
      const int64_t od = (p / (g.outSize[2] * g.outSize[1])) % g.outSize[0];
      const int64_t n = p / (g.outSize[2] * g.outSize[1] * g.outSize[0]);
      live.clear();
      forTaps(g, table, n, od, oh, ow, [&](int64_t t, int64_t offset) {
        if (offset >= 0) live.emplace_back(t, offset);
      });
      float* __restrict out = output + p * O;
      if (perGroup == 1) {
        depthwisePixel(out, input, wt.data(), O, O, live);
      } else {
        std::fill(out, out + O, 0.0f);
        for (const auto& [t, offset] : live) {
          const float* __restrict x = input + offset;
          const float* __restrict w = wt.data() + t * O;
          for (int64_t c = 0; c < O; ++c) out[c] += x[c / perGroup] * w[c];
        }
      }
    }
  });
}

} // namespace

void convolveDirect(const ConvGeometry& g, const float* input, const float* weight, float* output);
#if defined(__x86_64__)
void convolveDirectAvx2(const ConvGeometry& g, const float* input, const float* weight, float* output);
#endif

} // namespace tensor::kernels::conv_detail
