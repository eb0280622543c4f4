// The SigLIP tower of Gemma 3 and PaliGemma at its published widths (1152 wide, 4304-wide
// perceptron, 16 heads, patches of 14): one encoder layer over the patches of a 224, 448 and 896
// pixel image (256, 1024 and 4096 patches), and the patch embedding of an image. A full
// tower runs 27 such layers. Counters: floating-point operations per second of the layer's
// matrix products and attention. encoderLayerQuantized: the layer converted to 8 or 4 bits in
// bfloat16 as a quantized model runs it, its products' prompt input on one byte or, as a tower
// takes it, on two (Tensor/Primitive.h).

#include "PellucorVLM/Models/SigLIP.h"

#include "Tensor/Eval.h"
#include "Tensor/Primitive.h"
#include "Tensor/nn/Quantize.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <benchmark/benchmark.h>

#include <optional>

using namespace pellucor;

namespace {

siglip::VisionConfiguration publishedTower(std::int64_t imageSize) {
  siglip::VisionConfiguration c;
  c.modelType = "siglip_vision_model";
  c.hiddenSize = 1152;
  c.hiddenLayers = 1;
  c.intermediateSize = 4304;
  c.attentionHeads = 16;
  c.patchSize = 14;
  c.imageSize = imageSize;
  return c;
}

// One encoder layer's multiply-adds over the tower's patches: the four projections, the two
// perceptron layers and the attention's two products.
void countLayerFlops(benchmark::State& state, const siglip::VisionConfiguration& config) {
  const double patches = double(config.positions()), d = double(config.hiddenSize);
  const double flops = 2.0 * patches * (4.0 * d * d + 2.0 * d * double(config.intermediateSize)) + 4.0 * patches * patches * d;
  state.counters["flop/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate);
}

void encoderLayer(benchmark::State& state) {
  const auto config = publishedTower(state.range(0));
  siglip::EncoderLayer layer(config);
  for (auto& [name, weight] : layer.parameters()) weight.eval(); // fresh weights are lazy
  tensor::random::seed(1);
  const std::int64_t patches = config.positions(), d = config.hiddenSize;
  const tensor::Array x = tensor::random::normal({1, patches, d});
  x.eval();
  for (auto _ : state) {
    tensor::Array y = layer(x);
    y.eval();
    benchmark::DoNotOptimize(y);
  }
  countLayerFlops(state, config);
}
BENCHMARK(encoderLayer)->Arg(224)->Arg(448)->Arg(896)->Unit(benchmark::kMillisecond)->UseRealTime();

void encoderLayerQuantized(benchmark::State& state) {
  const auto config = publishedTower(state.range(0));
  siglip::EncoderLayer layer(config);
  tensor::nn::ArrayMap weights = layer.parameters();
  for (auto& [name, weight] : weights) weight = tensor::asType(weight, tensor::bfloat16);
  layer.update(weights);
  tensor::nn::quantize(layer, 64, int(state.range(1)));
  for (auto& [name, weight] : layer.parameters()) weight.eval();
  tensor::random::seed(1);
  const std::int64_t patches = config.positions(), d = config.hiddenSize;
  const tensor::Array x = tensor::asType(tensor::random::normal({1, patches, d}), tensor::bfloat16);
  x.eval();
  const bool twoBytes = state.range(2) != 0;
  for (auto _ : state) {
    std::optional<tensor::TwoBytePromptInput> scope;
    if (twoBytes) scope.emplace();
    tensor::Array y = layer(x);
    y.eval();
    benchmark::DoNotOptimize(y);
  }
  countLayerFlops(state, config);
}
BENCHMARK(encoderLayerQuantized)
    ->ArgNames({"pixels", "bits", "two_bytes"})
    ->ArgsProduct({{448, 896}, {4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void patchEmbedding(benchmark::State& state) {
  siglip::VisionEmbeddings embeddings(publishedTower(state.range(0)));
  for (auto& [name, weight] : embeddings.parameters()) weight.eval();
  tensor::random::seed(2);
  const tensor::Array pixels = tensor::random::normal({1, state.range(0), state.range(0), 3});
  pixels.eval();
  for (auto _ : state) {
    tensor::Array y = embeddings(pixels);
    y.eval();
    benchmark::DoNotOptimize(y);
  }
}
BENCHMARK(patchEmbedding)->Arg(448)->Arg(896)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
