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

} // namespace

BENCHMARK_MAIN();
