// What a photo costs a Gemma 4 checkpoint before the text decoder sees it: the processor's
// sizing, tone curve, bicubic resample and pixel array for a phone photo at the default budget
// of 280 soft tokens, and the image tower (default widths, four of its sixteen layers, so the
// per-layer cost reads directly) over the 768 × 768 image that budget gives a square photo.

#include "PellucorCommon/Models/Gemma4Encoders.h"
#include "PellucorVLM/Models/Gemma4Processor.h"

#include "Tensor/Eval.h"
#include "Tensor/Random.h"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

using namespace pellucor;

namespace {

void gemma4Preprocess(benchmark::State& state) {
  Bitmap b{state.range(0), state.range(1), std::vector<std::uint8_t>(size_t(state.range(0) * state.range(1) * 4))};
  for (size_t i = 0; i < b.rgba.size(); ++i) b.rgba[i] = std::uint8_t((i * 2654435761u) >> 24);
  Gemma4Processor processor(Gemma4ProcessorConfiguration::decode(nlohmann::json{{"processor_class", "Gemma4Processor"}}),
                            nullptr);
  for (auto _ : state) {
    auto [pixels, size] = processor.preprocess(MediaImage::fromBitmap(b), std::nullopt);
    pixels.eval();
    benchmark::DoNotOptimize(pixels);
  }
}
BENCHMARK(gemma4Preprocess)->Args({4032, 3024})->Unit(benchmark::kMillisecond)->UseRealTime();

void gemma4VisionTower(benchmark::State& state) {
  auto config = Gemma4VisionConfiguration::decode(nlohmann::json{{"num_hidden_layers", 4}});
  Gemma4VisionModel tower(config);
  tower.evalParameters();
  tensor::random::seed(1);
  const tensor::Array pixels = tensor::random::uniform({1, 3, 768, 768});
  pixels.eval();
  for (auto _ : state) {
    tensor::Array features = tower(pixels);
    features.eval();
    benchmark::DoNotOptimize(features);
  }
  state.counters["layers"] = 4;
  state.counters["patches"] = 48 * 48;
}
BENCHMARK(gemma4VisionTower)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
