// Decode attention over a long cache: one query position per step through
// attentionWithCacheUpdate, for the float16 growing cache and for TurboQuant caches of every key
// mode (codebook keys of 4, 3 and 2 bits, 4-bit keys with 2-bit values, 8-bit affine keys, raw
// keys). A Llama-like layer: 32 query heads, 8 key-value heads; arguments are the context length
// (1k, 4k, 16k) and the head size (64, 128). Counters: tokens_per_s (decode steps per second of
// one layer), bytes_per_token (cache bytes held per position, all heads, keys and values) and the
// machine's memory bandwidth.
//
// BM_FlashTurbo4 times the flash kernel alone (no cache update, no encoding of the new token) over
// random 4-bit codes of eight layers taken in turn (so that, as in a model, the codes come from
// memory rather than the last-level cache): 8 key-value heads, arguments context length, head size
// and query heads per key-value head. BM_Affine8Attention does the same for the 8-bit affine rows
// (group 64, bfloat16 scales) that TurboQuant keeps for a model's first and last layers.
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/TurboQuantCodec.h"
#include "PellucorCommon/KVCache/TurboQuantKVCache.h"
#include "PellucorCommon/KVCache/TurboQuantKernels.h"
#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
#include "Tensor/MemoryBandwidth.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"
#include "Tensor/Random.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace pellucor;
using tensor::Array;

namespace {

constexpr int64_t kHeads = 32, kKvHeads = 8;

Array randomHalf(tensor::Shape shape, uint64_t seed) {
    Array a = tensor::asType(tensor::random::normal(shape, tensor::float32, 0.f, 1.f, tensor::random::key(seed)),
                             tensor::float16);
    a.eval();
    return a;
}

/// keyBits < 0: the plain float16 cache.
void decode(benchmark::State& state, int keyBits, int valueBits) {
    const int64_t positions = state.range(0);
    const int64_t kHeadDim = state.range(1);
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

void BM_FlashTurbo4(benchmark::State& state) {
    const int64_t positions = state.range(0), dim = state.range(1), repeat = state.range(2);
    MSECodec keys(int(dim), 4, 1), values(int(dim), 4, 2);
    // Layers' caches taken in turn, more than the last-level cache holds, as in a model's step.
    constexpr int layers = 8;
    struct Layer {
        Array kPacked, vPacked, kNorms, vNorms;
    };
    std::vector<Layer> caches;
    for (int l = 0; l < layers; ++l) {
        auto codes = [&](uint64_t seed) {
            Array a = TurboQuantPacking::packLowBit(
                tensor::random::randInt(Array(0), Array(16), {kKvHeads, positions, dim}, tensor::int32,
                                        tensor::random::key(seed)),
                4);
            a.eval();
            return a;
        };
        auto norms = [&](uint64_t seed) {
            Array a = tensor::abs(tensor::random::normal({kKvHeads, positions}, tensor::float32, 0.f, 1.f,
                                                         tensor::random::key(seed)));
            a.eval();
            return a;
        };
        caches.push_back({codes(10 * l + 1), codes(10 * l + 2), norms(10 * l + 3), norms(10 * l + 4)});
    }
    Array q = tensor::random::normal({kKvHeads * repeat, dim}, tensor::float32, 0.f, 0.1f, tensor::random::key(5));
    q.eval();
    int l = 0;
    for (auto _ : state) {
        const Layer& c = caches[size_t(l++ % layers)];
        Array out = TurboQuantKernelOps::turboFlashAttention(q, c.kPacked, c.kNorms, keys.codebook(), c.vPacked,
                                                             c.vNorms, values.codebook(), positions, repeat, 4, 4,
                                                             int(dim), values.rotation());
        tensor::eval(out);
    }
    state.counters["tokens_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Affine8Attention(benchmark::State& state) {
    const int64_t positions = state.range(0), dim = state.range(1), repeat = state.range(2);
    constexpr int layers = 8;
    std::vector<std::pair<tensor::fast::QuantizedRows, tensor::fast::QuantizedRows>> caches;
    for (int l = 0; l < layers; ++l) {
        auto rows = [&](uint64_t seed) {
            tensor::QuantizedWeight w = tensor::quantize(
                tensor::asType(randomHalf({1, kKvHeads, positions, dim}, seed), tensor::bfloat16), 64, 8);
            Array b = *w.biases;
            tensor::eval({w.weight, w.scales, b});
            return tensor::fast::QuantizedRows{w.weight, w.scales, b};
        };
        caches.emplace_back(rows(100 + 2 * uint64_t(l)), rows(101 + 2 * uint64_t(l)));
    }
    Array q = tensor::asType(randomHalf({1, kKvHeads * repeat, 1, dim}, 5), tensor::bfloat16);
    int l = 0;
    for (auto _ : state) {
        const auto& [k, v] = caches[size_t(l++ % layers)];
        Array out = tensor::fast::quantizedAttention(q, k, v, 64, 0.088f);
        tensor::eval(out);
    }
    state.counters["tokens_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeFloat16(benchmark::State& s) { decode(s, -1, 0); }
void BM_DecodeTurbo4(benchmark::State& s) { decode(s, 4, 4); }
void BM_DecodeTurbo3(benchmark::State& s) { decode(s, 3, 3); }
void BM_DecodeTurbo2(benchmark::State& s) { decode(s, 2, 2); }
void BM_DecodeTurbo4v2(benchmark::State& s) { decode(s, 4, 2); }
void BM_DecodeTurbo8v4(benchmark::State& s) { decode(s, 8, 4); }
void BM_DecodeTurbo0v4(benchmark::State& s) { decode(s, 0, 4); }

void contexts(benchmark::internal::Benchmark* b) {
    for (int64_t dim : {64, 128})
        for (int64_t positions : {1024, 4096, 16384}) b->Args({positions, dim});
    b->ArgNames({"ctx", "dim"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_FlashTurbo4)
    ->ArgsProduct({{8192, 16384}, {64, 128, 256}, {2, 4}})
    ->ArgNames({"ctx", "dim", "gqa"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Affine8Attention)
    ->ArgsProduct({{8192, 16384}, {128}, {2}})
    ->ArgNames({"ctx", "dim", "gqa"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeFloat16)->Apply(contexts);
BENCHMARK(BM_DecodeTurbo4)->Apply(contexts);
BENCHMARK(BM_DecodeTurbo3)->Apply(contexts);
BENCHMARK(BM_DecodeTurbo2)->Apply(contexts);
BENCHMARK(BM_DecodeTurbo4v2)->Apply(contexts);
BENCHMARK(BM_DecodeTurbo8v4)->Apply(contexts);
BENCHMARK(BM_DecodeTurbo0v4)->Apply(contexts);

BENCHMARK_MAIN();
