// Attention over a key-value cache while decoding one token: the whole cache is read once, so
// the rate that matters is the key and value bytes read per second ("GB/s", "bw%" of the
// machine's measured read bandwidth). Grouped-query heads 16/8, head size 128. Prefill (512
// queries over 512 keys, causal) is given in GFLOP/s.
#include "Tensor/CpuFeatures.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/fast/FastKernels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace tensor;
using namespace tensor::fk;

namespace {

AttentionArgs makeArgs(int64_t L, int64_t S, std::vector<float>& q, std::vector<uint16_t>& k,
                       std::vector<uint16_t>& v, std::vector<float>& out, ElemType t) {
  const int64_t H = 16, Hkv = 8, D = 128;
  q.assign(size_t(H * L * D), 0.01f);
  k.assign(size_t(Hkv * S * D), 0x3c00);
  v.assign(size_t(Hkv * S * D), 0x3c00);
  out.assign(size_t(H * L * D), 0.f);
  AttentionArgs a;
  a.B = 1, a.H = H, a.Hkv = Hkv, a.L = L, a.S = S, a.D = D, a.Dv = D;
  a.q = q.data(), a.k = k.data(), a.v = v.data(), a.kType = a.vType = t;
  a.kStrideS = a.vStrideS = D, a.kStrideH = a.vStrideH = S * D, a.kStrideB = a.vStrideB = Hkv * S * D;
  a.scale = 1.f / std::sqrt(float(D));
  a.causal = L > 1;
  a.out = out.data();
  return a;
}

void BM_AttentionDecode(benchmark::State& state) {
  const int64_t S = state.range(0);
  setThreadCount(int(state.range(1)));
  std::vector<float> q, out;
  std::vector<uint16_t> k, v;
  AttentionArgs a = makeArgs(1, S, q, k, v, out, ElemType::f16);
  for (auto _ : state) {
    attention(a);
    benchmark::DoNotOptimize(out.data());
  }
  double bytes = double(k.size() + v.size()) * 2;
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bw%"] = benchmark::Counter(bytes / (memoryBandwidth().allCoresGBs * 1e9) * 100,
                                             benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("float16 cache, threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

// One decode step of a 28-layer model: each layer's cache (bfloat16, S positions filled, with
// room to spare) is read once per step. Steps go round enough sets of 28 caches that what they
// read exceeds 64 MiB (more than the last-level cache of the machines measured), so every
// layer's keys and values come from memory as they do in a model, where the weights read
// between two layers push the cache out. Time is per step.
void BM_AttentionDecodeLayers(benchmark::State& state) {
  const int64_t S = state.range(0), cap = (S + 255) / 256 * 256 + 256, H = 16, Hkv = 8, D = 128;
  const int64_t readPerStep = 28 * Hkv * S * D * 2 * 2;
  const int64_t sets = std::max<int64_t>(1, ((int64_t(64) << 20) + readPerStep - 1) / readPerStep);
  const int64_t layers = 28 * sets;
  setThreadCount(int(state.range(1)));
  std::vector<float> q(size_t(H * D), 0.01f), out(size_t(H * D));
  std::vector<std::vector<uint16_t>> k(layers), v(layers);
  for (int64_t i = 0; i < layers; ++i) {
    k[i].assign(size_t(Hkv * cap * D), 0x3f80);
    v[i].assign(size_t(Hkv * cap * D), 0x3f80);
  }
  int64_t set = 0;
  AttentionArgs a;
  a.B = 1, a.H = H, a.Hkv = Hkv, a.L = 1, a.S = S, a.D = D, a.Dv = D;
  a.q = q.data(), a.kType = a.vType = ElemType::bf16;
  a.kStrideS = a.vStrideS = D, a.kStrideH = a.vStrideH = cap * D;
  a.scale = 1.f / std::sqrt(float(D));
  a.out = out.data();
  for (auto _ : state) {
    for (int64_t i = set * 28; i < set * 28 + 28; ++i) {
      a.k = k[i].data(), a.v = v[i].data();
      attention(a);
    }
    set = (set + 1) % sets;
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GB/s"] = benchmark::Counter(double(readPerStep) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("bfloat16 cache, threads=" + std::to_string(threadCount()));
  setThreadCount(0);
}

void BM_AttentionPrefill(benchmark::State& state) {
  const int64_t L = state.range(0);
  std::vector<float> q, out;
  std::vector<uint16_t> k, v;
  AttentionArgs a = makeArgs(L, L, q, k, v, out, ElemType::f16);
  for (auto _ : state) {
    attention(a);
    benchmark::DoNotOptimize(out.data());
  }
  // Causal: about half of the L × L scores are computed, each for q·k and p·v.
  double flops = 16.0 * L * L * 128 * 2 * 2 / 2;
  state.counters["GFLOP/s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(BM_AttentionDecode)->Args({540, 1})->Args({540, 8})->Args({1024, 0})->Args({8192, 0})->Args({32768, 0})->Args({32768, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AttentionDecodeLayers)->Args({128, 1})->Args({128, 0})->Args({540, 1})->Args({540, 8})->Args({4000, 1})->Args({4000, 8})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AttentionPrefill)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  const MemoryBandwidth& bw = memoryBandwidth();
  std::printf("kernel instruction set %s, %d threads; memory read bandwidth %.1f GB/s (all cores), %.1f GB/s (one core)\n",
              isaName(kernelIsa()), threadCount(), bw.allCoresGBs, bw.oneCoreGBs);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
