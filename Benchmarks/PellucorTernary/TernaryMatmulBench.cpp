// The ternary product of the BitNet decoder: one layer of a 2B-class model (2560 → 6912, the
// feed-forward gate) for one decoding row and for a 64-row prompt chunk, on each instruction
// set, beside the float32 dense product of the same shape. Counters: weight_GBps (packed weight
// bytes streamed per second) and the machine's memory bandwidth for comparison.
#include "PellucorLLM/Models/Bitnet.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Eval.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <benchmark/benchmark.h>

using namespace pellucor;
using tensor::Array;

namespace {

constexpr int64_t kIn = 2560, kOut = 6912;

void ternary(benchmark::State& state, tensor::Isa isa) {
  if (isa == tensor::Isa::avx2 && !tensor::cpuFeatures().avx2) {
    state.SkipWithError("no AVX2 on this machine");
    return;
  }
  const tensor::Isa saved = tensor::kernelIsa();
  tensor::setKernelIsa(isa);
  const int64_t rows = state.range(0);
  BitLinear layer(kIn, kOut);
  layer.weight = tensor::asType(tensor::random::randInt(Array(0), Array(256), {kOut / 4, kIn}), tensor::uint8);
  layer.weight.eval();
  Array x = tensor::random::normal({rows, kIn});
  x.eval();
  for (auto _ : state) {
    Array y = layer(x);
    y.eval();
    benchmark::DoNotOptimize(y);
  }
  const double bytes = double(kOut / 4 * kIn);
  state.counters["weight_GBps"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bandwidth_GBps"] = tensor::memoryBandwidth().allCoresGBs;
  tensor::setKernelIsa(saved);
}

void dense(benchmark::State& state) {
  const int64_t rows = state.range(0);
  Array w = tensor::random::normal({kOut, kIn});
  Array x = tensor::random::normal({rows, kIn});
  tensor::eval({w, x});
  for (auto _ : state) {
    Array y = tensor::matmul(x, tensor::transpose(w));
    y.eval();
    benchmark::DoNotOptimize(y);
  }
  state.counters["weight_GBps"] =
      benchmark::Counter(double(kOut * kIn * 4) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK_CAPTURE(ternary, portable, tensor::Isa::portable)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ternary, avx2, tensor::Isa::avx2)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(dense)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
