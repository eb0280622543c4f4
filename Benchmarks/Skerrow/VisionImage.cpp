// The vision tower's image path: the fixed-point bicubic resize of a 4000 × 3000 photo to the
// tower's 912 × 672 on the CPU path and through the compute-device kernels, and the patch cut.
#include <benchmark/benchmark.h>

#include "Compute/MetalContext.h"
#include "Skerrow/Vision/TorchBicubicResize.h"
#include "Skerrow/Vision/VisionResize.h"

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> photo(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  std::mt19937 rng(7);
  for (auto& b : px) b = uint8_t(rng());
  return px;
}

void BM_ResizeCPU(benchmark::State& state) {
  const int sw = 4000, sh = 3000, dw = 912, dh = 672;
  auto src = photo(sw, sh);
  std::vector<uint8_t> dst(size_t(dw) * dh * 4);
  for (auto _ : state) {
    skerrow::TorchBicubicResize::resize(src.data(), sw, sh, sw * 4, dst.data(), dw, dh, dw * 4);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_ResizeCPU)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResizeDevice(benchmark::State& state) {
  const int sw = 4000, sh = 3000, dw = 912, dh = 672;
  auto context = std::make_shared<skerrow::MetalContext>();
  skerrow::VisionResize resize(context);
  auto src = photo(sw, sh);
  auto buffer = context->device()->makeBuffer(src.data(), src.size());
  std::vector<uint8_t> dst(size_t(dw) * dh * 4);
  for (auto _ : state) {
    resize.resize(buffer, sw, sh, sw * 4, dst.data(), dw, dh, dw * 4);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_ResizeDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

// One dispatch of a "vision" kernel with its buffers and 32-bit values, run to completion.
void runKernel(skerrow::MetalContext& c, const char* name, std::vector<skerrow::BufferPtr> buffers,
               std::vector<std::pair<int, uint32_t>> values) {
  auto pipeline = c.pipeline(name, skerrow::PrivateModule{"vision"});
  auto cb = c.queue().makeCommandBuffer();
  auto* e = cb->makeComputeCommandEncoder();
  e->setComputePipelineState(pipeline);
  for (size_t i = 0; i < buffers.size(); ++i) e->setBuffer(buffers[i], 0, int(i));
  for (auto [i, v] : values) e->setValue(v, i);
  e->dispatchThreads({1, 1, 1}, {1, 1, 1});
  e->endEncoding();
  cb->commit();
  cb->waitUntilCompleted();
  skerrow::checkCommandBufferError(*cb);
}

// The feed-forward gate projection of one encoder layer at the full patch budget.
void BM_VisionLinearBF16(benchmark::State& state) {
  skerrow::MetalContext c;
  const uint32_t m = 2560, n = 4304, k = 1152;
  auto x = c.device()->makeBuffer(size_t(m) * k * 2), w = c.device()->makeBuffer(size_t(n) * k * 2),
       y = c.device()->makeBuffer(size_t(m) * n * 2);
  for (auto _ : state) runKernel(c, "vision_linear_bf16", {x, w, y}, {{3, m}, {4, n}, {5, k}});
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * m * n * k * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VisionLinearBF16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Attention of one encoder layer over 2,520 patches, 16 heads of 72.
void BM_VisionAttention(benchmark::State& state) {
  skerrow::MetalContext c;
  const uint32_t S = 2520, H = 16, D = 72;
  auto make = [&] { return c.device()->makeBuffer(size_t(S) * H * D * 2); };
  auto q = make(), k = make(), v = make(), o = make();
  for (auto _ : state) runKernel(c, "vision_attention", {q, k, v, o}, {{4, S}, {5, H}, {6, D}});
  state.counters["GFLOP/s"] =
      benchmark::Counter(4.0 * S * S * H * D * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VisionAttention)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
