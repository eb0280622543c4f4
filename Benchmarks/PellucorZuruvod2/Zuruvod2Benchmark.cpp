// bench-zuruvod2: one decoding step and a 128-token prefill of a random Zuruvod2 model with a
// looped core (prefix, core run twice, suffix), local and global layers and 4-bit routed experts,
// its dense projections quantized to 4 bits. Prints the achieved weight-read rate next to the
// machine's measured memory bandwidth. Each row runs with the named kernels (kernels:1) and with
// the array operations they replace (kernels:0).
#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorZuruvod2/Zuruvod2.h"
#include "Zuruvod2BenchSupport.h"
#include "Tensor/Eval.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Quantize.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

using namespace pellucor;
using tensor::Array;

namespace {

// Builds the random model in a fixed order: fill the parameters, quantize the dense layers,
// prepare for inference, and only then add up the bytes, so that weightBytes reflects the packed
// sizes.
struct Fixture {
  std::shared_ptr<Zuruvod2> model;
  int64_t weightBytes = 0;
  Fixture() {
    auto config = Zuruvod2Configuration::decode(bench::zuruvod2BenchConfig());
    model = std::make_shared<Zuruvod2>(config);
    tensor::random::seed(1);
    tensor::nn::ArrayMap weights;
    for (const auto& [path, w] : model->parameters()) {
      // Expert weights are left out here because the loop below supplies them already quantized
      // under their own keys.
      if (path.find(".mlp.experts.") != std::string::npos) continue;
      Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.05f));
      weights[path] = w.dtype() == value.dtype() ? value : tensor::asType(value, w.dtype());
    }
    const auto& t = config.textConfiguration;
    for (int64_t i = 0; i < t.hiddenLayers; ++i) {
      const std::string base = "language_model.layers." + std::to_string(i) + ".mlp.experts";
      // With the benchmark configuration, gate_up_proj is 1024 × 1024 per expert (twice the
      // intermediate width of 512) and down_proj is 1024 × 512.
      for (auto [name, out, in] : {std::tuple{".gate_up_proj", 2 * t.intermediateSize, t.hiddenSize},
                                   std::tuple{".down_proj", t.hiddenSize, t.intermediateSize}}) {
        auto q = tensor::quantize(tensor::multiply(tensor::random::normal({t.experts, out, in}), Array(0.05f)), 16, 4,
                                  tensor::QuantizationMode::nvfp4, Array(2688.0f));
        weights[base + name + ".weight"] = q.weight;
        weights[base + name + ".scales"] = q.scales;
        // Must stay the same value as the one passed to quantize above, since the block scales are
        // relative to it; one copy is stored per expert.
        weights[base + name + ".global_scale"] = tensor::full({t.experts}, Array(2688.0f));
      }
    }
    model->update(weights);
    tensor::nn::quantize(*model, 64, 4);
    model->prepareInference();
    std::vector<Array> arrays;
    for (const auto& [path, w] : model->parameters()) {
      arrays.push_back(w);
      // Per token: every dense weight once, and K of E experts per layer visit.
      const bool expert = path.find(".mlp.experts.") != std::string::npos;
      // Multiplies before dividing: with 4 of 32 experts, 800 bytes count as 100, whereas 4 / 32
      // in integers would be 0.
      weightBytes += expert ? int64_t(w.nbytes()) * t.expertsPerToken / t.experts : int64_t(w.nbytes());
    }
    // Arrays are lazy, so the weights are computed here rather than inside the first timed step.
    tensor::eval(arrays);
  }
};

// Built on first use and then shared, so both benchmarks and both kernel settings run on the same
// weights.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Zuruvod2Decode(benchmark::State& state) {
  auto& f = fixture();
  // Set before the prompt runs, so the cache is also filled under the row's kernel setting.
  bench::KernelRow row(state);
  auto caches = f.model->newCache(GenerateParameters());
  // The upper bound matches the configuration's vocabulary of 32000, keeping the ids in range.
  Array prompt = tensor::random::randInt(0, 32000, {1, 64});
  tensor::eval({f.model->forward(LMInput::Text{prompt, std::nullopt}, caches).logits});
  Array token = Array(std::vector<int32_t>{7}, {1, 1});
  row.start();
  for (auto _ : state) {
    // The caches carry over between iterations, starting from the 64-token prompt. The input token
    // is fixed, so no sampling is timed.
    Array logits = f.model->forward(LMInput::Text{token, std::nullopt}, caches).logits;
    tensor::eval({logits});
  }
  state.counters["tok/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["weight_GB/s"] =
      benchmark::Counter(double(state.iterations()) * double(f.weightBytes) / 1e9, benchmark::Counter::kIsRate);
  state.counters["machine_GB/s"] = tensor::memoryBandwidth().allCoresGBs;
}
BENCHMARK(BM_Zuruvod2Decode)->ArgName("kernels")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Zuruvod2Prefill128(benchmark::State& state) {
  auto& f = fixture();
  bench::KernelRow row(state);
  Array prompt = tensor::random::randInt(0, 32000, {1, 128});
  row.start();
  for (auto _ : state) {
    // Fresh caches make each iteration a prefill from empty; reusing them would lengthen the
    // context every time.
    auto caches = f.model->newCache(GenerateParameters());
    auto result = f.model->prepare(LMInput(LMInput::Text{prompt, std::nullopt}), caches, PrefillParameters());
    tensor::eval({result.logits->logits});
  }
  // Counts prompt tokens, not calls: 10 prefills per second report 1280.
  state.counters["tok/s"] = benchmark::Counter(double(state.iterations()) * 128, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Zuruvod2Prefill128)->ArgName("kernels")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
