// Throughput of the array library's hot operations. Element-wise operations, reductions and
// softmax report GB/s beside the measured memory bandwidth ("bw_GBs"); float32 matmul reports
// GFLOP/s beside OpenBLAS sgemm on the same shapes (the BM_Sgemm rows).
#include "Headlines.h"

#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Tensor.h"

#include <benchmark/benchmark.h>
#include <atomic>
#include <cblas.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace tensor;

namespace {

void setBandwidth(benchmark::State& state, double bytesPerIter) {
  state.counters["GB/s"] = benchmark::Counter(bytesPerIter, benchmark::Counter::kIsIterationInvariantRate,
                                              benchmark::Counter::kIs1000);
  state.counters["GB/s"].value /= 1e9;
  state.counters["bw_GBs"] = memoryBandwidth().allCoresGBs;
}

// What one hand-off to the thread pool costs: a job of `chunks` chunks a thread (all threads)
// whose bodies do nothing, from publishing it to the last chunk's count. A decode step makes
// about a hundred such hand-offs, one for each product.
void BM_PoolHandOff(benchmark::State& state) {
  const int64_t n = int64_t(threadCount()) * state.range(0);
  std::atomic<int64_t> sink{0};
  for (auto _ : state) parallelFor(n, 1, [&](int64_t b, int64_t e) { sink.fetch_add(e - b, std::memory_order_relaxed); });
  benchmark::DoNotOptimize(sink.load());
  state.SetLabel("threads=" + std::to_string(threadCount()));
}
BENCHMARK(BM_PoolHandOff)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Add(benchmark::State& state) {
  int64_t n = state.range(0);
  Array a = ones({n}), b = ones({n});
  eval(a, b);
  for (auto _ : state) eval(add(a, b));
  setBandwidth(state, 3.0 * 4 * double(n));
}
BENCHMARK(BM_Add)->Arg(1 << 12)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

void BM_AddBroadcastRow(benchmark::State& state) {
  int64_t n = state.range(0);
  Array a = ones({n / 4096, 4096}), b = ones({4096});
  eval(a, b);
  for (auto _ : state) eval(add(a, b));
  setBandwidth(state, 2.0 * 4 * double(n));
}
BENCHMARK(BM_AddBroadcastRow)->Arg(1 << 24)->UseRealTime();

void BM_AddFloat16(benchmark::State& state) {
  int64_t n = state.range(0);
  Array a = ones({n}, float16), b = ones({n}, float16);
  eval(a, b);
  for (auto _ : state) eval(add(a, b));
  setBandwidth(state, 3.0 * 2 * double(n));
}
BENCHMARK(BM_AddFloat16)->Arg(1 << 24)->UseRealTime();

void BM_Exp(benchmark::State& state) {
  int64_t n = state.range(0);
  Array a = ones({n});
  eval(a);
  for (auto _ : state) eval(exp(a));
  setBandwidth(state, 2.0 * 4 * double(n));
}
BENCHMARK(BM_Exp)->Arg(1 << 24)->UseRealTime();

void BM_Sigmoid(benchmark::State& state) {
  int64_t n = state.range(0);
  Array a = ones({n});
  eval(a);
  for (auto _ : state) eval(sigmoid(a));
  setBandwidth(state, 2.0 * 4 * double(n));
}
BENCHMARK(BM_Sigmoid)->Arg(1 << 24)->UseRealTime();

void BM_AsTypeFloat16ToFloat32(benchmark::State& state) {
  int64_t n = state.range(0);
  Array a = ones({n}, float16);
  eval(a);
  for (auto _ : state) eval(asType(a, float32));
  setBandwidth(state, 6.0 * double(n));
}
BENCHMARK(BM_AsTypeFloat16ToFloat32)->Arg(1 << 24)->UseRealTime();

void BM_TransposeCopy(benchmark::State& state) {
  int64_t n = state.range(0);
  Array a = ones({n, n});
  eval(a);
  for (auto _ : state) eval(contiguous(transpose(a)));
  setBandwidth(state, 2.0 * 4 * double(n * n));
}
BENCHMARK(BM_TransposeCopy)->Arg(4096)->UseRealTime();

void BM_Sum(benchmark::State& state) {
  int64_t n = state.range(0);
  Array a = ones({n});
  eval(a);
  for (auto _ : state) eval(sum(a));
  setBandwidth(state, 4.0 * double(n));
}
BENCHMARK(BM_Sum)->Arg(1 << 20)->Arg(1 << 24)->UseRealTime();

void BM_SumRows(benchmark::State& state) {
  Array a = ones({4096, 4096});
  eval(a);
  for (auto _ : state) eval(sum(a, -1));
  setBandwidth(state, 4.0 * 4096 * 4096);
}
BENCHMARK(BM_SumRows)->UseRealTime();

void BM_SumColumns(benchmark::State& state) {
  Array a = ones({4096, 4096});
  eval(a);
  for (auto _ : state) eval(sum(a, 0));
  setBandwidth(state, 4.0 * 4096 * 4096);
}
BENCHMARK(BM_SumColumns)->UseRealTime();

void BM_Max(benchmark::State& state) {
  Array a = ones({1 << 24});
  eval(a);
  for (auto _ : state) eval(max(a));
  setBandwidth(state, 4.0 * (1 << 24));
}
BENCHMARK(BM_Max)->UseRealTime();

void BM_Softmax(benchmark::State& state) {
  int64_t cols = state.range(0);
  int64_t rows = (int64_t(1) << 24) / cols;
  Array a = ones({rows, cols});
  eval(a);
  for (auto _ : state) eval(softmax(a, -1));
  setBandwidth(state, 2.0 * 4 * double(rows * cols));
}
BENCHMARK(BM_Softmax)->Arg(128)->Arg(4096)->UseRealTime();

void BM_Matmul(benchmark::State& state) {
  int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  Array a = ones({m, k}), b = ones({k, n});
  eval(a, b);
  for (auto _ : state) eval(matmul(a, b));
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(m * n * k), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"].value /= 1e9;
}
void BM_Sgemm(benchmark::State& state) {
  int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  std::vector<float> a(size_t(m * k), 1.0f), b(size_t(k * n), 1.0f), c(size_t(m * n));
  for (auto _ : state)
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(k), 1.0f, a.data(), int(k), b.data(),
                int(n), 0.0f, c.data(), int(n));
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(m * n * k), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"].value /= 1e9;
}
#define MATMUL_SHAPES ->Args({1, 4096, 4096})->Args({32, 32, 32})->Args({128, 4096, 4096})->Args({1024, 1024, 1024})->UseRealTime()
BENCHMARK(BM_Matmul) MATMUL_SHAPES;
BENCHMARK(BM_Sgemm) MATMUL_SHAPES;

void BM_MatmulVectorBfloat16(benchmark::State& state) {
  // Decode over 16-bit weights: a vector times a 4096 x 4096 bfloat16 matrix (32 MiB read).
  Array x = ones({1, 4096}, tensor::bfloat16), w = ones({4096, 4096}, tensor::bfloat16); // cblas.h has a bfloat16 too
  eval(x, w);
  for (auto _ : state) eval(matmul(x, w));
  setBandwidth(state, 2.0 * 4096 * 4096);
}
BENCHMARK(BM_MatmulVectorBfloat16)->UseRealTime();

void BM_LinearBfloat16(benchmark::State& state) {
  // A bfloat16 model's linear layer: M bfloat16 rows times a bfloat16 weight stored [N, K], read
  // transposed. Decode shapes (a few rows, the weight from memory) report GB/s of weight, prompt
  // shapes GFLOP/s. TENSOR_BF16=0 runs the same shapes without the bfloat16 dot products.
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  Array x = full({m, k}, 0.5f, tensor::bfloat16);
  Array w = full({n, k}, 0.25f, tensor::bfloat16);
  eval(x, w);
  const Array wt = transpose(w);
  for (auto _ : state) eval(matmul(x, wt));
  setBandwidth(state, 2.0 * double(n * k));
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(m * n * k), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"].value /= 1e9;
}
BENCHMARK(BM_LinearBfloat16)->Args({1, 1024, 151936})->Args({4, 1024, 151936})->Args({1, 3072, 1024})
    ->Args({512, 1024, 3072})->Args({512, 3072, 1024})->UseRealTime();

#if defined(__x86_64__)
// What the float32 products of a 16-bit model's prompt can reach on this thread: 256-bit FMAs on
// 12 independent sums with nothing else in the loop (GFLOP/s, two a lane).
__attribute__((target("avx2,fma"), noinline)) float fmaLoop(int64_t n) {
  __m256 c[12];
  for (int i = 0; i < 12; ++i) c[i] = _mm256_set1_ps(0.001f * float(i));
  const __m256 a = _mm256_set1_ps(0.9999f), b = _mm256_set1_ps(0.0001f);
  for (int64_t k = 0; k < n; ++k)
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) c[i] = _mm256_fmadd_ps(c[i], a, b);
  float s = 0;
  for (int i = 0; i < 12; ++i) s += _mm256_cvtss_f32(c[i]);
  return s;
}
void BM_FmaPeak(benchmark::State& state) {
  if (!cpuFeatures().avx2) return state.SkipWithError("no AVX2");
  int64_t n = 1 << 20;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(fmaLoop(n));
  }
  state.counters["GFLOP/s"] = benchmark::Counter(double(n) * 12 * 16, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"].value /= 1e9;
}
BENCHMARK(BM_FmaPeak)->UseRealTime();
#endif

void BM_BatchedSmallMatmul(benchmark::State& state) {
  // Attention-like: 32 heads of (1 x 128) @ (128 x 512).
  Array q = ones({32, 1, 128}), k = ones({32, 128, 512});
  eval(q, k);
  for (auto _ : state) eval(matmul(q, k));
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * 32 * 128 * 512, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOP/s"].value /= 1e9;
}
BENCHMARK(BM_BatchedSmallMatmul)->UseRealTime();

void BM_SmallOpOverhead(benchmark::State& state) {
  Array s = ones({64});
  eval(s);
  for (auto _ : state) {
    Array r = s;
    for (int i = 0; i < 64; ++i) r = add(multiply(r, 0.5f), 1.0f);
    eval(r);
  }
  // Seconds per operation, scaled to microseconds.
  state.counters["us/op"] = benchmark::Counter(128.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate |
                                                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_SmallOpOverhead)->UseRealTime();

void BM_SliceUpdateInPlace(benchmark::State& state) {
  Array cache = zeros({8, 4096, 128}); // 16 MiB cache, one row written per step
  eval(cache);
  Array row = ones({8, 1, 128});
  eval(row);
  int64_t pos = 0;
  for (auto _ : state) {
    cache = sliceUpdate(cache, row, {0, pos, 0}, {8, pos + 1, 128});
    eval(cache);
    pos = (pos + 1) % 4096;
  }
}
BENCHMARK(BM_SliceUpdateInPlace)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
