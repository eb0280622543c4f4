// Attention over a key-value cache while decoding one token: the whole cache is read once, so
// the rate that matters is the key and value bytes read per second ("GB/s", "bw%" of the
// machine's measured read bandwidth). Grouped-query heads 16/8, head size 128. Prefill (512
// queries over 512 keys, causal) is given in GFLOP/s. BM_AttentionDecodeCodeLayers reads 8-bit
// affine codes (groups of 64, bfloat16 scales and biases) as an 8-bit cache holds them.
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

// BM_AttentionDecodeLayers over 8-bit codes in place of bfloat16 rows: each cache holds codes
// [Hkv, cap, D] and a bfloat16 scale and bias per group of 64, as the 8-bit cache keeps them.
// Caches taken in turn, at least eight and 128 MiB of codes (16 MiB each at 8,192 positions), so
// that they come from memory; or as many as the third argument says (one cache of 256 positions
// stays in the core's own cache and times the arithmetic). Time is per layer; GB/s counts codes,
// scales and biases.
void BM_AttentionDecodeCodeLayers(benchmark::State& state) {
  const int64_t S = state.range(0), cap = (S + 255) / 256 * 256 + 256, H = 16, Hkv = 8, D = 128, group = 64;
  const int64_t layers = state.range(2) ? state.range(2)
                                        : std::max<int64_t>(8, ((int64_t(128) << 20) + 2 * Hkv * S * D - 1) / (2 * Hkv * S * D));
  setThreadCount(int(state.range(1)));
  std::vector<float> q(size_t(H * D));
  for (size_t i = 0; i < q.size(); ++i) q[i] = 0.01f * float(int(i % 7) - 3);
  struct Rows {
    std::vector<uint8_t> codes;
    std::vector<uint16_t> scales, biases;
  };
  std::vector<Rows> k(static_cast<size_t>(layers)), v(static_cast<size_t>(layers));
  for (auto* set : {&k, &v})
    for (Rows& r : *set) {
      r.codes.resize(size_t(Hkv * cap * D));
      for (size_t i = 0; i < r.codes.size(); ++i) r.codes[i] = uint8_t(i * 37 + i / 128);
      r.scales.assign(size_t(Hkv * cap * D / group), 0x3c24);  // 0.01
      r.biases.assign(size_t(Hkv * cap * D / group), 0xbf80);  // -1
    }
  AttentionArgs a;
  a.B = 1, a.H = H, a.Hkv = Hkv, a.L = 1, a.S = S, a.D = D, a.Dv = D;
  a.q = q.data(), a.kType = a.vType = ElemType::u8;
  a.kStrideS = a.vStrideS = D, a.kStrideH = a.vStrideH = cap * D;
  for (auto* g : {&a.kGroups, &a.vGroups}) {
    g->type = ElemType::bf16, g->group = group;
    g->strideS = D / group, g->strideH = cap * D / group;
  }
  a.scale = 1.f / std::sqrt(float(D));
  // A model's queries and results are bfloat16.
  std::vector<uint16_t> out16(size_t(H * D));
  a.out16 = out16.data(), a.outType = ElemType::bf16;
  int64_t i = 0;
  for (auto _ : state) {
    const Rows &kr = k[size_t(i)], &vr = v[size_t(i)];
    i = (i + 1) % layers;
    a.k = kr.codes.data(), a.v = vr.codes.data();
    a.kGroups.scales = kr.scales.data(), a.kGroups.biases = kr.biases.data();
    a.vGroups.scales = vr.scales.data(), a.vGroups.biases = vr.biases.data();
    attention(a);
    benchmark::DoNotOptimize(out16.data());
  }
  const double bytes = double(2 * Hkv * S * (D + 2 * 2 * D / group));
  state.counters["GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("8-bit codes, threads=" + std::to_string(threadCount()));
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
BENCHMARK(BM_AttentionDecodeLayers)->Args({128, 1})->Args({128, 0})->Args({540, 1})->Args({540, 8})->Args({4000, 1})->Args({4000, 8})->Args({8192, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AttentionDecodeCodeLayers)->Args({8192, 1, 0})->Args({8192, 2, 0})->Args({32768, 2, 0})->Args({256, 1, 1})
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
