// Decode attention through attentionWithCacheUpdate over growing, rotating and quantized caches
// holding 1k to 32k positions: one new position per step, written into the cache in place. The
// rate counts the cache bytes attention reads per step, printed beside the machine's measured
// memory bandwidth; "copies" counts steps whose cache buffer moved (a copied cache).
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "Tensor/Eval.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Ops.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace pellucor;
using tensor::Array;

namespace {

constexpr int64_t kHeads = 32, kKvHeads = 8, kHeadDim = 128;

Array randomHalf(tensor::Shape shape, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.f, 1.f);
    std::vector<float> v(size_t(tensor::shapeSize(shape)));
    for (auto& x : v) x = dist(rng);
    Array a = tensor::asType(Array(v, shape), tensor::float16);
    a.eval();
    return a;
}

enum class Kind { growing, rotating, quantized };

void decode(benchmark::State& state, Kind kind) {
    const int64_t positions = state.range(0);
    std::shared_ptr<KVCache> cache;
    int64_t bytesPerStep = 0;
    switch (kind) {
    case Kind::growing:
        cache = std::make_shared<KVCacheSimple>();
        bytesPerStep = 2 * kKvHeads * positions * kHeadDim * 2;
        break;
    case Kind::rotating:
        cache = std::make_shared<RotatingKVCache>(positions, 4, 256, 0);
        bytesPerStep = 2 * kKvHeads * positions * kHeadDim * 2;
        break;
    case Kind::quantized:
        cache = std::make_shared<QuantizedKVCache>(64, 4);
        // 4-bit codes plus a float16 scale and bias per 64 entries, keys and values.
        bytesPerStep = 2 * kKvHeads * positions * (kHeadDim / 2 + 2 * 2 * kHeadDim / 64);
        break;
    }
    // Fill the cache in prompt-sized chunks (and, for the ring, one more to make it wrap).
    for (int64_t filled = 0; filled < positions;) {
        const int64_t n = std::min<int64_t>(1024, positions - filled);
        Array k = randomHalf({1, kKvHeads, n, kHeadDim}, uint32_t(filled));
        Array q = randomHalf({1, kHeads, n, kHeadDim}, uint32_t(filled + 1));
        tensor::eval(attentionWithCacheUpdate(q, k, k, cache.get(), 0.088f, MaskMode::causal()));
        filled += n;
    }
    Array q = randomHalf({1, kHeads, 1, kHeadDim}, 7);
    Array k = randomHalf({1, kKvHeads, 1, kHeadDim}, 8);
    Array v = randomHalf({1, kKvHeads, 1, kHeadDim}, 9);
    const bool trims = kind != Kind::rotating;
    auto stepOnce = [&] {
        Array out = attentionWithCacheUpdate(q, k, v, cache.get(), 0.088f, MaskMode::none());
        tensor::eval(out);
        if (trims) cache->trim(1);  // keep the held length fixed; the next step writes the same slot
    };
    stepOnce();
    stepOnce();
    tensor::eval(cache->innerState());
    const void* buffer = cache->innerState().front().rawData();
    int64_t copies = 0;
    for (auto _ : state) {
        stepOnce();
        tensor::eval(cache->innerState());
        const void* now = cache->innerState().front().rawData();
        if (now != buffer) ++copies;
        buffer = now;
    }
    state.SetBytesProcessed(state.iterations() * bytesPerStep);
    state.counters["copies"] = double(copies);
    state.counters["memBW_GBs"] = tensor::memoryBandwidth().allCoresGBs;
    state.counters["tokens_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeGrowing(benchmark::State& s) { decode(s, Kind::growing); }
void BM_DecodeRotating(benchmark::State& s) { decode(s, Kind::rotating); }
void BM_DecodeQuantized(benchmark::State& s) { decode(s, Kind::quantized); }

} // namespace

BENCHMARK(BM_DecodeGrowing)->RangeMultiplier(2)->Range(1024, 32768)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DecodeRotating)->RangeMultiplier(2)->Range(1024, 32768)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DecodeQuantized)->RangeMultiplier(2)->Range(1024, 32768)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
