// Decode-step cost of the layer building blocks: the gated delta recurrence per engine for one
// token of a Qwen 3.5-sized linear-attention layer, merged against separate quantized input
// projections, and the overhead of a LoRA adapter over its base layer. Each reports the bytes
// of weights or state streamed per step, to compare with the machine's memory bandwidth.
#include "PellucorCommon/Adapters/LoRA/LoRALinear.h"
#include "PellucorCommon/FusedQuantizedLinear.h"
#include "PellucorCommon/GatedDelta.h"
#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <benchmark/benchmark.h>

using namespace pellucor;
using tensor::Array;

namespace {

void reportBandwidth(benchmark::State& state, double bytesPerStep) {
  state.SetBytesProcessed(int64_t(bytesPerStep * double(state.iterations())));
  state.counters["machine_GB/s"] = tensor::memoryBandwidth().allCoresGBs;
}

// One token, 16 key heads, 32 value heads, 128-wide heads: state 32·128·128 floats per sequence.
void GatedDeltaDecode(benchmark::State& state) {
  const int64_t Hk = 16, Hv = 32, D = 128, T = state.range(1);
  tensor::random::seed(1);
  Array q = tensor::random::normal({1, T, Hk, D}), k = tensor::random::normal({1, T, Hk, D});
  Array v = tensor::random::normal({1, T, Hv, D});
  Array g = tensor::random::uniform(Array(0.8f), Array(1.0f), {1, T, Hv});
  Array beta = tensor::random::uniform({1, T, Hv});
  Array s = tensor::zeros({1, Hv, D, D});
  tensor::eval(q, k, v, g, beta, s);
  const int engine = int(state.range(0));
  for (auto _ : state) {
    std::pair<Array, Array> out = engine == 0   ? gatedDeltaKernel(q, k, v, g, beta, s)
                                  : engine == 1 ? gatedDeltaOps(q, k, v, g, beta, s)
                                                : tensor::fast::gatedDelta(q, k, v, g, beta, s);
    tensor::eval(out.first, out.second);
  }
  state.SetLabel(engine == 0 ? "kernel" : engine == 1 ? "operations" : "fast");
  reportBandwidth(state, 2.0 * double(Hv * D * D) * 4.0);
}
BENCHMARK(GatedDeltaDecode)->ArgsProduct({{0, 1, 2}, {1, 64}})->Unit(benchmark::kMicrosecond);

// The four input projections of a gated-delta layer (2048 → 8192, 4096, 32, 32), 4-bit.
void InputProjections(benchmark::State& state) {
  tensor::random::seed(2);
  std::vector<QuantizedLinearPtr> layers;
  for (int64_t out : {8192, 4096, 32, 32})
    layers.push_back(std::make_shared<tensor::nn::QuantizedLinear>(2048, out, false, 64, 4));
  auto merged = fuseQuantizedLinearProjections(layers);
  Array x = tensor::random::normal({1, 1, 2048});
  tensor::eval(x);
  const bool fused = state.range(0) == 1;
  for (auto _ : state) {
    if (fused) {
      tensor::eval((*merged->fused)(x));
    } else {
      std::vector<Array> outs;
      for (const auto& l : layers) outs.push_back((*l)(x));
      tensor::eval(outs);
    }
  }
  state.SetLabel(fused ? "merged" : "separate");
  reportBandwidth(state, double(12352 * 2048) / 2.0 + double(12352 * 32) * 2.0 * 2.0);
}
BENCHMARK(InputProjections)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A 4-bit 2048 × 2048 projection for one token, with and without a rank-16 adapter.
void AdapterOverhead(benchmark::State& state) {
  tensor::random::seed(3);
  auto base = std::make_shared<tensor::nn::QuantizedLinear>(2048, 2048, false, 64, 4);
  auto adapter = LoRALinear::adapter(base, 16, 2.0f);
  auto& layer = dynamic_cast<tensor::nn::Linear&>(state.range(0) == 1 ? *adapter : *base);
  Array x = tensor::random::normal({1, 1, 2048});
  tensor::eval(x);
  for (auto _ : state) tensor::eval(layer(x));
  state.SetLabel(state.range(0) == 1 ? "qlora" : "base");
  reportBandwidth(state, double(2048 * 2048) / 2.0);
}
BENCHMARK(AdapterOverhead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
