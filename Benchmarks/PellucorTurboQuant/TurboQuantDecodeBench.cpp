// Decode attention over a long cache: one query position per step through
// attentionWithCacheUpdate, for the float16 growing cache and for TurboQuant caches with 4-bit,
// 3-bit and 8-bit-affine keys (a Llama-like layer: 32 query heads, 8 key-value heads, head size
// 128). Counters: tokens_per_s (decode steps per second of one layer), bytes_per_token (cache
// bytes held per position, all heads, keys and values) and the machine's memory bandwidth.
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/TurboQuantKVCache.h"
#include "Tensor/Eval.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <benchmark/benchmark.h>

using namespace pellucor;
using tensor::Array;

namespace {

constexpr int64_t kHeads = 32, kKvHeads = 8, kHeadDim = 128;

Array randomHalf(tensor::Shape shape, uint64_t seed) {
    Array a = tensor::asType(tensor::random::normal(shape, tensor::float32, 0.f, 1.f, tensor::random::key(seed)),
                             tensor::float16);
    a.eval();
    return a;
}

/// keyBits < 0: the plain float16 cache.
void decode(benchmark::State& state, int keyBits, int valueBits) {
    const int64_t positions = state.range(0);
    std::shared_ptr<KVCache> cache;
    if (keyBits < 0) cache = std::make_shared<KVCacheSimple>();
    else cache = std::make_shared<TurboQuantKVCache>(std::max(keyBits, valueBits), keyBits, valueBits, 42, 64);
    for (int64_t filled = 0; filled < positions;) {
        const int64_t n = std::min<int64_t>(1024, positions - filled);
        auto [k, v] = cache->update(randomHalf({1, kKvHeads, n, kHeadDim}, uint64_t(filled)),
                                    randomHalf({1, kKvHeads, n, kHeadDim}, uint64_t(filled) + 1));
        tensor::eval({k, v});
        filled += n;
    }
    Array q = randomHalf({1, kHeads, 1, kHeadDim}, 7);
    Array k = randomHalf({1, kKvHeads, 1, kHeadDim}, 8);
    Array v = randomHalf({1, kKvHeads, 1, kHeadDim}, 9);
    auto stepOnce = [&] {
        Array out = attentionWithCacheUpdate(q, k, v, cache.get(), 0.088f, MaskMode::none());
        tensor::eval(out);
        cache->trim(1);  // keep the held length fixed
    };
    stepOnce();  // compresses the TurboQuant cache
    for (auto _ : state) stepOnce();
    int64_t bytes = 0;
    if (auto* turbo = dynamic_cast<TurboQuantKVCache*>(cache.get())) {
        for (const auto& a : turbo->state()) bytes += int64_t(a.nbytes());
    } else {
        bytes = 2 * kKvHeads * positions * kHeadDim * 2;
    }
    state.counters["bytes_per_token"] = double(bytes) / double(positions);
    state.counters["memBW_GBs"] = tensor::memoryBandwidth().allCoresGBs;
    state.counters["tokens_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeFloat16(benchmark::State& s) { decode(s, -1, 0); }
void BM_DecodeTurbo4(benchmark::State& s) { decode(s, 4, 4); }
void BM_DecodeTurbo3(benchmark::State& s) { decode(s, 3, 3); }
void BM_DecodeTurbo8v4(benchmark::State& s) { decode(s, 8, 4); }

} // namespace

BENCHMARK(BM_DecodeFloat16)->RangeMultiplier(4)->Range(2048, 32768)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DecodeTurbo4)->RangeMultiplier(4)->Range(2048, 32768)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DecodeTurbo3)->RangeMultiplier(4)->Range(2048, 32768)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DecodeTurbo8v4)->RangeMultiplier(4)->Range(2048, 32768)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
