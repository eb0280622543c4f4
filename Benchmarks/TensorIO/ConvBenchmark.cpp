// Convolution throughput in GFLOP/s (2 flops per multiply-add) on shapes the vision towers and
// the short convolutions of the text models use.
#include "Tensor/kernels/conv/ConvKernels.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using tensor::kernels::ConvGeometry;

struct Shape {
  int64_t n, d, h, w, c, o, kd, kh, kw, stride, pad, groups;
};

void runConv(benchmark::State& state, Shape s) {
  ConvGeometry g;
  g.batch = s.n;
  const int64_t in[3] = {s.d, s.h, s.w}, k[3] = {s.kd, s.kh, s.kw};
  for (int d = 0; d < 3; ++d) {
    g.inSize[d] = in[d];
    g.kernel[d] = k[d];
    g.stride[d] = in[d] == 1 ? 1 : s.stride;
    g.padLow[d] = k[d] == 1 ? 0 : s.pad;
    g.outSize[d] = tensor::kernels::convOutputSize(in[d], k[d], g.stride[d], g.padLow[d], g.padLow[d], 1, 1);
  }
  g.inChannels = s.c;
  g.outChannels = s.o;
  g.groups = s.groups;
  std::vector<float> x(size_t(s.n * s.d * s.h * s.w * s.c)), w(size_t(s.o * s.kd * s.kh * s.kw * s.c / s.groups));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (float& v : x) v = dist(rng);
  for (float& v : w) v = dist(rng);
  const int64_t outPixels = s.n * g.outSize[0] * g.outSize[1] * g.outSize[2];
  std::vector<float> y(size_t(outPixels * s.o));
  for (auto _ : state) {
    tensor::kernels::convolve(g, x.data(), w.data(), y.data());
    benchmark::DoNotOptimize(y.data());
  }
  const double flops = 2.0 * double(outPixels) * double(s.o) * double(s.kd * s.kh * s.kw) * double(s.c / s.groups);
  state.counters["GFLOP/s"] = benchmark::Counter(flops * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

} // namespace

// 2-D: a ResNet-style 3x3, a SigLIP patch embedding (14x14 stride 14), a 7x7 depthwise, a 1x1.
BENCHMARK_CAPTURE(runConv, conv2d_3x3_56x56x64, Shape{1, 1, 56, 56, 64, 64, 1, 3, 3, 1, 1, 1})->UseRealTime();
BENCHMARK_CAPTURE(runConv, conv2d_patch14_224x224x3, Shape{1, 1, 224, 224, 3, 768, 1, 14, 14, 14, 0, 1})->UseRealTime();
BENCHMARK_CAPTURE(runConv, conv2d_depthwise7x7_64x64x256, Shape{1, 1, 64, 64, 256, 256, 1, 7, 7, 1, 3, 256})->UseRealTime();
BENCHMARK_CAPTURE(runConv, conv2d_1x1_64x64x256to512, Shape{1, 1, 64, 64, 256, 512, 1, 1, 1, 1, 0, 1})->UseRealTime();
// 3-D: a Qwen-VL-style patch embedding (2x14x14 over temporal pairs).
BENCHMARK_CAPTURE(runConv, conv3d_patch_2x14x14, Shape{256, 2, 14, 14, 3, 1280, 2, 14, 14, 14, 0, 1})->UseRealTime();
// 1-D: a causal depthwise short convolution (kernel 4) over a prefill of 512 positions.
BENCHMARK_CAPTURE(runConv, conv1d_depthwise_k4_512x8192, Shape{1, 1, 1, 515, 8192, 8192, 1, 1, 4, 1, 0, 8192})->UseRealTime();
// 1-D: an audio front-end convolution (kernel 3, stride 2).
BENCHMARK_CAPTURE(runConv, conv1d_k3_s2_3000x128to768, Shape{1, 1, 1, 3000, 128, 768, 1, 1, 3, 2, 1, 1})->UseRealTime();

BENCHMARK_MAIN();
