// What a user's photo costs before the vision tower sees it: the linear-light conversion, the
// tone curve, the exact-size resample, normalisation and patch rows of the Qwen2-VL processor at
// its default pixel cap, and the resamplers alone.

#include "PellucorVLM/MediaProcessing.h"
#include "PellucorVLM/Models/Qwen2VLProcessor.h"
#include "PellucorVLM/QwenVL.h"

#include "Tensor/Eval.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

using namespace pellucor;

namespace {

// Each RGBA byte, alpha included, is hashed from its own index, so the noise is identical on every
// run. Bits 24 to 31 of the product are kept: byte 0 gives 0, byte 1 gives 0x9E (158), byte 2
// gives 0x3C (60).
Bitmap photo(std::int64_t width, std::int64_t height) {
  Bitmap b{width, height, std::vector<std::uint8_t>(size_t(width * height * 4))};
  for (size_t i = 0; i < b.rgba.size(); ++i) b.rgba[i] = std::uint8_t((i * 2654435761u) >> 24);
  return b;
}

void qwen2VLImage(benchmark::State& state) {
  const Bitmap bitmap = photo(state.range(0), state.range(1));
  const auto config = Qwen2VLProcessorConfiguration::decode(nlohmann::json{
      {"image_mean", {0.48, 0.46, 0.41}}, {"image_std", {0.27, 0.26, 0.28}}, {"merge_size", 2}, {"patch_size", 14},
      {"temporal_patch_size", 2}});
  Qwen2VLProcessor processor(config, nullptr);
  for (auto _ : state) {
    // Building the MediaImage inside the loop makes its conversion part of the measured cost;
    // eval() then forces any array work still pending before the iteration ends.
    auto [rows, grid] = processor.preprocess({MediaImage::fromBitmap(bitmap)}, std::nullopt);
    rows.eval();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(qwen2VLImage)->Args({1920, 1080})->Args({4032, 3024})->Unit(benchmark::kMillisecond)->UseRealTime();

void resample(benchmark::State& state) {
  const MediaImage image = MediaImage::fromBitmap(photo(1920, 1080));
  const auto method = state.range(0) == 0 ? ResamplingMethod::bicubic : ResamplingMethod::lanczos;
  // Both sides shrink by 0.7 (1920 to 1344, 1080 to 756), and the source image is built before the
  // loop, so only the filter is timed.
  for (auto _ : state) benchmark::DoNotOptimize(MediaProcessing::resampled(image, {1344, 756}, method));
  state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}
BENCHMARK(resample)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The argument picks one step per row. Steps 1 to 4 all start from the same prepared image, not
// from the previous step's output.
void stages(benchmark::State& state) {
  const Bitmap bitmap = photo(1344, 756);
  const MediaImage image = MediaImage::fromBitmap(bitmap);
  for (auto _ : state) {
    switch (state.range(0)) {
    case 0: benchmark::DoNotOptimize(MediaImage::fromBitmap(bitmap)); break;
    case 1: benchmark::DoNotOptimize(MediaProcessing::inSRGBToneCurveSpace(image)); break;
    case 2: benchmark::DoNotOptimize(MediaProcessing::normalize(image, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5})); break;
    case 3: benchmark::DoNotOptimize(MediaProcessing::asMLXArray(image)); break;
    default: {
      // Includes the array conversion of case 3, so patching alone is the difference between the
      // two rows. 1344 × 756 gives 96 × 54 patches of 14, both even, as merging by 2 needs.
      auto [rows, grid] = QwenVL::patchify({MediaProcessing::asMLXArray(image)}, 2, 14, 2);
      rows.eval();
      benchmark::DoNotOptimize(rows);
    }
    }
  }
}
BENCHMARK(stages)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
