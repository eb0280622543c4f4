// The TurboQuant cache: raw prefill, one-time compression, encoded decoding steps, attention over
// the packed form in every key mode against plain attention, trimming, copying, prompt-cache
// files and the conversion of a model's plain caches.
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/KVCachePlan.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/PromptCacheFile.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/KVCache/RotatingStagedKVCache.h"
#include "PellucorCommon/KVCache/TurboQuantConversion.h"
#include "PellucorCommon/KVCache/TurboQuantKVCache.h"
#include "PellucorCommon/KVCache/TurboQuantKernels.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Eval.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace pellucor;
using namespace tensor;

namespace {

// The numbers are drawn in 32-bit float from a key built on the seed and cast only afterwards, so
// a float16 array is the rounded form of the float32 array with the same shape and seed. Tests
// rely on this repeatability when they pass the same seed twice.
Array turboQuantCacheRandomArray(Shape shape, uint64_t seed, Dtype dtype = float32) {
    return asType(random::normal(shape, float32, 0.0f, 1.0f, random::key(seed)), dtype);
}

// Both sides are widened to 32-bit float first, so a half-precision result can be held against a
// float32 reference. Tests that expect exact equality compare the returned maximum with 0.0f.
float turboQuantCacheMaxAbsDiff(const Array& a, const Array& b) {
    return max(abs(subtract(asType(a, float32), asType(b, float32)))).item<float>();
}

/// The relative error ‖a − b‖ / ‖b‖.
float relativeError(const Array& a, const Array& b) {
    Array d = subtract(asType(a, float32), asType(b, float32));
    // The floor applies to the squared norm of b, so an all-zero b gives a huge ratio that fails
    // the bound instead of a division by zero.
    return std::sqrt(sum(square(d)).item<float>() / std::max(sum(square(asType(b, float32))).item<float>(), 1e-20f));
}

// The key width also selects the key mode: 0 keeps raw keys, 8 stores affine keys, and the other
// widths used here store codebook codes. The first constructor argument is the larger of the two
// widths, so turbo(4, 2) passes 4, 4, 2.
std::shared_ptr<TurboQuantKVCache> turbo(int keyBits, int valueBits) {
    return std::make_shared<TurboQuantKVCache>(std::max(keyBits, valueBits), keyBits, valueBits, 42, 64);
}

} // namespace

TEST(TurboQuantCache, PrefillCompressionAndGrowth) {
    auto cache = turbo(4, 4);
    cache->update(turboQuantCacheRandomArray({1, 2, 300, 64}, 1), turboQuantCacheRandomArray({1, 2, 300, 64}, 2));
    // The raw buffer is allocated in steps of 256 positions, so 300 positions take two steps, 512.
    EXPECT_EQ(cache->rawAllocSteps(), 512);
    EXPECT_FALSE(cache->isCompressed());
    // The first entry is the offset. The order matters because restore() reads the same six
    // strings back by position.
    EXPECT_EQ(cache->metaState(), (std::vector<std::string>{"300", "4", "4", "4", "42", "64"}));

    // A single-position step ends the prefill: it packs the 300 raw rows, drops the raw buffers
    // and then encodes the new row, which makes 301.
    cache->updateForAttention(turboQuantCacheRandomArray({1, 2, 1, 64}, 3), turboQuantCacheRandomArray({1, 2, 1, 64}, 4));
    EXPECT_TRUE(cache->isCompressed());
    EXPECT_EQ(cache->offset(), 301);
    EXPECT_EQ(cache->compressedAllocSteps(), 512);
    EXPECT_FALSE(cache->rawKeys());
    // The packed state is four arrays, plus the key calibration scale when the cache holds one, so
    // callers must not assume a fixed count.
    EXPECT_EQ(cache->state().size(), 4u + (cache->keyCalibScale() ? 1u : 0u));

    // 301 + 211 = 512 fills the packed buffers to the last slot, and the capacity must still be
    // 512 afterwards: growth waits for a row that does not fit.
    for (int i = 0; i < 211; ++i) cache->updateForAttention(turboQuantCacheRandomArray({1, 2, 1, 64}, 10), turboQuantCacheRandomArray({1, 2, 1, 64}, 11));
    EXPECT_EQ(cache->offset(), 512);
    EXPECT_EQ(cache->compressedAllocSteps(), 512);
    Array before = cache->currentKeyValues()->second;
    // Position 513 forces one more step of 256, to 768. Decoding the first 512 positions again
    // shows that the move into the larger buffers kept the old codes and norms.
    cache->updateForAttention(turboQuantCacheRandomArray({1, 2, 1, 64}, 12), turboQuantCacheRandomArray({1, 2, 1, 64}, 13));
    EXPECT_EQ(cache->compressedAllocSteps(), 768);
    EXPECT_LT(turboQuantCacheMaxAbsDiff(slice(cache->currentKeyValues()->second, 2, 0, 512), before), 1e-5);

    // Cut before growing when the raw buffer is not a whole number of steps.
    auto raw = turbo(3, 3);
    // 250 rows get a buffer of 256, and 10 more do not fit. The buffer is first cut to the 250
    // rows in use and then extended by a full step, 250 + 256 = 506, so no unused slots remain
    // between old and new rows.
    raw->update(turboQuantCacheRandomArray({1, 1, 250, 64}, 1), turboQuantCacheRandomArray({1, 1, 250, 64}, 2));
    raw->update(turboQuantCacheRandomArray({1, 1, 10, 64}, 1), turboQuantCacheRandomArray({1, 1, 10, 64}, 2));
    EXPECT_EQ(raw->rawAllocSteps(), 506);

    // A first single-position step starts compressed.
    auto fresh = turbo(3, 3);
    // There is no prefill to pack here, so the very first row goes straight into packed buffers
    // and the raw form is skipped.
    fresh->updateForAttention(turboQuantCacheRandomArray({1, 1, 1, 64}, 1), turboQuantCacheRandomArray({1, 1, 1, 64}, 2));
    EXPECT_TRUE(fresh->isCompressed());
    EXPECT_EQ(fresh->offset(), 1);
    EXPECT_EQ(fresh->compressedAllocSteps(), 256);
    // A head of 64 values at 3 bits takes 192 bits, which is six 32-bit words for keys and six for
    // values. With two float norms that is 56 bytes a position, and 256 allocated positions make
    // 14336 bytes; the count follows the capacity, not the offset of 1.
    EXPECT_EQ(fresh->memoryBytes(), 256 * (6 * 4 + 6 * 4 + 2 * 4));  // 6 key words, 6 value words, 2 norms
    // The last metadata entry is known only once rows have arrived: it reads 64 after the prefill
    // above and None on a cache that has seen nothing.
    EXPECT_EQ(turbo(3, 3)->metaState().back(), "None");
}

// Compression hands the dropped full-precision rows back at once, and the decoded contents keep
// the element type of what each key mode stores: raw keys as given, affine keys in their scales'
// type, codebook keys and every value decoded in 32-bit float.
TEST(TurboQuantCache, CompressionFreesTheRawRowsAndDecodesInTheStoredTypes) {
    struct Case {
        int keyBits;
        Dtype keys;
    };
    // One case for each key mode: raw, affine and codebook. The input is float16 throughout, so a
    // float32 result shows that decoding chose the type.
    for (Case c : {Case{0, float16}, Case{8, float16}, Case{3, float32}}) {
        SCOPED_TRACE(c.keyBits);
        auto cache = turbo(c.keyBits, 4);
        Array k = turboQuantCacheRandomArray({1, 2, 300, 64}, 1, float16);
        Array v = turboQuantCacheRandomArray({1, 2, 300, 64}, 2, float16);
        cache->update(k, v);
        // Array operations are lazy, so the raw rows are forced into memory first. Otherwise the
        // check after compression could pass without full-precision buffers ever having been
        // allocated.
        eval(cache->innerState());
        cache->compressRawCache();
        EXPECT_EQ(cacheMemory(), 0u);
        auto [keys, values] = *cache->currentKeyValues();
        EXPECT_EQ(keys.dtype(), c.keys);
        EXPECT_EQ(values.dtype(), float32);
        // Raw keys are only moved, not encoded, so they must come back bit for bit, even in half
        // precision.
        if (c.keyBits == 0) EXPECT_EQ(turboQuantCacheMaxAbsDiff(keys, k), 0.0f);
    }
}

TEST(TurboQuantCache, TrimAndCopy) {
    auto cache = turbo(3, 3);
    // Trimming an empty cache removes nothing and reports 0.
    EXPECT_EQ(cache->trim(0), 0);
    cache->update(turboQuantCacheRandomArray({1, 1, 3, 64}, 1), turboQuantCacheRandomArray({1, 1, 3, 64}, 2));
    // The request is capped at what is held: asking for 5 of 3 positions removes 3. Callers should
    // use the returned count, not the one they asked for.
    EXPECT_EQ(cache->trim(5), 3);
    EXPECT_EQ(cache->offset(), 0);
    // Trimming down to nothing also releases the buffers, and the cache can then be filled again
    // from the raw stage, as the next lines do.
    EXPECT_TRUE(cache->innerState().empty());

    cache->update(turboQuantCacheRandomArray({1, 1, 9, 64}, 1), turboQuantCacheRandomArray({1, 1, 9, 64}, 2));
    cache->updateForAttention(turboQuantCacheRandomArray({1, 1, 1, 64}, 3), turboQuantCacheRandomArray({1, 1, 1, 64}, 4));
    // Nine raw rows and one decoding step give 10 positions. Trimming 2 leaves 8 and keeps the
    // packed form, with no return to raw rows.
    EXPECT_EQ(cache->trim(2), 2);
    EXPECT_TRUE(cache->isCompressed());
    EXPECT_EQ(cache->offset(), 8);

    auto copy = std::static_pointer_cast<TurboQuantKVCache>(cache->copy());
    // The copy is cut to the 8 positions in use and carries no spare capacity, so its first append
    // has to reallocate.
    EXPECT_EQ(copy->compressedAllocSteps(), 8);
    Array original = cache->currentKeyValues()->second;
    copy->updateForAttention(turboQuantCacheRandomArray({1, 1, 1, 64}, 5), turboQuantCacheRandomArray({1, 1, 1, 64}, 6));
    // Packed growth lands on a multiple of 256 that holds the 9 positions, unlike the raw buffer,
    // which would add a step to the cut length and reach 264.
    EXPECT_EQ(copy->compressedAllocSteps(), 256);
    // Appending to the copy must leave the source cache alone, in both its offset and its decoded
    // rows, while the copy's first 8 rows still equal the source's.
    EXPECT_EQ(cache->offset(), 8);
    EXPECT_EQ(turboQuantCacheMaxAbsDiff(cache->currentKeyValues()->second, original), 0.0f);
    EXPECT_EQ(turboQuantCacheMaxAbsDiff(slice(copy->currentKeyValues()->second, 2, 0, 8), original), 0.0f);
}

// Attention over the packed cache equals plain attention over the cache's own decoded contents
// (the same arithmetic), and stays close to attention over the original float keys and values.
TEST(TurboQuantCache, AttentionMatchesPlainAttention) {
    // The last two kinds both go through MaskMode::list: floatArray with two additive masks,
    // emptyList with none, which has to behave like no mask.
    enum class M { none, causal, boolArray, floatArray, emptyList };
    // closeToFloat bounds the relative error against attention over the unquantized rows. It is
    // wider for narrow codes, for example 0.2 at 4/4 bits, 0.35 at 3/3 and 0.6 at 4/2.
    struct Case {
        int dim, heads, kvHeads, tokens, keyBits, valueBits, queries;
        M mask;
        float closeToFloat;
    };
    const Case cases[] = {
        {64, 4, 4, 100, 4, 4, 1, M::none, 0.2f},      // single pass
        {64, 8, 2, 200, 4, 4, 1, M::causal, 0.2f},    // two passes, multi-query rows
        {128, 4, 1, 300, 3, 3, 1, M::none, 0.35f},     // repeat 4
        {80, 2, 2, 140, 4, 2, 1, M::none, 0.6f},      // dense rotation
        {64, 4, 2, 150, 4, 4, 4, M::causal, 0.2f},    // causal chunk
        {64, 4, 2, 130, 3, 3, 3, M::none, 0.35f},       // score and value kernels
        {64, 2, 1, 70, 4, 4, 1, M::boolArray, 0.2f},  // array mask on a single query
        {64, 2, 1, 70, 4, 4, 2, M::floatArray, 0.2f},
        {64, 2, 2, 70, 4, 4, 1, M::emptyList, 0.2f},
        {64, 4, 2, 200, 0, 4, 1, M::none, 0.2f},      // raw keys, fused flash
        {64, 4, 2, 90, 0, 3, 3, M::causal, 0.35f},      // raw keys, dense scores
        {128, 4, 2, 200, 8, 4, 1, M::causal, 0.2f},   // affine keys, fused flash
        {96, 2, 1, 90, 8, 4, 2, M::causal, 0.2f},     // affine keys, dense scores, group 32
    };
    // The chosen instruction set is shared state outside the cache, so it is remembered here and
    // put back after the loops. Otherwise later tests would run on whichever set the last case
    // left behind.
    const Isa best = kernelIsa();
    for (Isa isa : {Isa::portable, best})
    for (const auto& c : cases) {
        setKernelIsa(isa);
        SCOPED_TRACE(::testing::Message() << isaName(isa) << " D=" << c.dim << " H=" << c.heads << "/" << c.kvHeads << " T="
                                          << c.tokens << " bits=" << c.keyBits << "/" << c.valueBits
                                          << " L=" << c.queries << " mask=" << int(c.mask));
        // The last `queries` tokens are held back as the new chunk. For the causal chunk case that
        // means 146 rows of prefill and 4 encoded afterwards.
        const int prefill = c.tokens - c.queries;
        Array k = turboQuantCacheRandomArray({1, c.kvHeads, c.tokens, c.dim}, 100 + c.dim);
        Array v = turboQuantCacheRandomArray({1, c.kvHeads, c.tokens, c.dim}, 200 + c.dim);
        Array q = turboQuantCacheRandomArray({1, c.heads, c.queries, c.dim}, 300 + c.dim);
        auto cache = turbo(c.keyBits, c.valueBits);
        cache->update(slice(k, 2, 0, prefill), slice(v, 2, 0, prefill));
        // Compression is asked for by hand because a step of several positions through
        // attentionWithCacheUpdate leaves a raw cache raw. The new rows are then encoded
        // separately, so the packed buffers hold rows from both encoding paths before attend()
        // reads them.
        cache->compressRawCache();
        cache->encodeNewToken(slice(k, 2, prefill, c.tokens), slice(v, 2, prefill, c.tokens));
        cache->setCompressed(true);
        MaskMode mask = MaskMode::none();
        if (c.mask == M::causal) mask = MaskMode::causal();
        if (c.mask == M::emptyList) mask = MaskMode::list({});
        if (c.mask == M::boolArray || c.mask == M::floatArray) {
            // Scores above −0.8 are visible, which for a standard normal is roughly four positions
            // in five. Each query thus has gaps in its context but is practically sure to see
            // something.
            Array visible = greater(turboQuantCacheRandomArray({c.queries, c.tokens}, 7), Array(-0.8f));
            // The same visibility is given either as booleans or as an additive mask, 0 where
            // visible and −1e9 where hidden. The second, all-zero array changes no score and makes
            // the list path combine more than one mask.
            mask = c.mask == M::boolArray
                       ? MaskMode::array(visible)
                       : MaskMode::list({where(visible, Array(0.0f), Array(-1e9f)), zeros({c.queries, c.tokens})});
        }
        // For a head of 64 this is 0.125, the literal the later tests use.
        const float scale = 1.0f / std::sqrt(float(c.dim));
        Array out = cache->attend(q, scale, mask);
        ASSERT_EQ(out.shape(), (Shape{1, c.heads, c.queries, c.dim}));
        auto [dk, dv] = *cache->currentKeyValues();
        // The reference gets no mask at all for the empty list, so the comparison fails if
        // attend() reads an empty list as hiding anything.
        MaskMode plainMask = c.mask == M::emptyList ? MaskMode::none() : mask;
        Array reference = fast::scaledDotProductAttention(q, dk, dv, scale, plainMask);
        // The tight bound checks the arithmetic over identical decoded rows; the loose one below
        // measures what quantization itself loses. A failure of the first points at the kernels, a
        // failure of only the second at the encoding.
        EXPECT_LT(turboQuantCacheMaxAbsDiff(out, reference), 2e-4);
        EXPECT_LT(relativeError(out, fast::scaledDotProductAttention(q, k, v, scale, plainMask)), c.closeToFloat);
    }
    setKernelIsa(best);
}

// One decoding step through the cache-routed attention equals attention over the cache's own
// decoded keys and values, for every key mode and bit width, head size and grouped-query ratio, for
// contexts of one token, of a single pass, of blocks with a partial last block and of long blocks;
// and again after a trim leaves stale positions in the buffers past the offset.
TEST(TurboQuantCache, DecodeStepMatchesDequantizedAttention) {
    struct Shape3 {
        int tokens, heads, kvHeads;
    };
    // Each pair is key width, then value width. The first four use codebook keys, {8, 4} affine
    // keys and {0, 3} raw keys.
    const std::pair<int, int> widths[] = {{4, 4}, {3, 3}, {2, 2}, {4, 2}, {8, 4}, {0, 3}};
    const Shape3 shapes[] = {{1, 8, 2}, {100, 2, 2}, {200, 8, 1}, {4500, 8, 2}};
    const Isa best = kernelIsa();
    for (Isa isa : {Isa::portable, best})
        for (auto [keyBits, valueBits] : widths)
            for (int dim : {64, 128})
                for (const auto& c : shapes) {
                    setKernelIsa(isa);
                    SCOPED_TRACE(::testing::Message() << isaName(isa) << " bits=" << keyBits << "/" << valueBits
                                                      << " D=" << dim << " T=" << c.tokens << " H=" << c.heads << "/"
                                                      << c.kvHeads);
                    auto cache = turbo(keyBits, valueBits);
                    // With one token there is no prefill, update() is skipped, and the step starts
                    // on an untouched cache that must come up compressed.
                    const int prefill = c.tokens - 1;
                    if (prefill > 0)
                        cache->update(turboQuantCacheRandomArray({1, c.kvHeads, prefill, dim}, 11),
                                      turboQuantCacheRandomArray({1, c.kvHeads, prefill, dim}, 12));
                    const float scale = 1.0f / std::sqrt(float(dim));
                    // Queries, new keys and new values take three consecutive seeds, so calls with
                    // 20 and 30 share no data. The ASSERT inside returns from the lambda only; the
                    // loop goes on with the next statement.
                    auto step = [&](uint64_t seed) {
                        Array q = turboQuantCacheRandomArray({1, c.heads, 1, dim}, seed);
                        Array out = attentionWithCacheUpdate(q, turboQuantCacheRandomArray({1, c.kvHeads, 1, dim}, seed + 1),
                                                             turboQuantCacheRandomArray({1, c.kvHeads, 1, dim}, seed + 2), cache.get(),
                                                             scale, MaskMode::none());
                        ASSERT_TRUE(cache->isCompressed());
                        auto [dk, dv] = *cache->currentKeyValues();
                        EXPECT_LT(turboQuantCacheMaxAbsDiff(out, fast::scaledDotProductAttention(q, dk, dv, scale, MaskMode::none())),
                                  2e-4);
                    };
                    step(20);
                    if (c.tokens > 1) {
                        // Removing 37 positions and adding one leaves tokens − 36, so 100 becomes
                        // 64 and 4500 becomes 4464. The new row overwrites the first stale slot,
                        // and the stale rows after it must not enter the result.
                        cache->trim(37);
                        step(30);
                        EXPECT_EQ(cache->offset(), c.tokens - 36);
                    }
                }
    setKernelIsa(best);
    // Contexts of 4096 positions still use blocks of 64, while 4501 positions use 128.
    EXPECT_EQ(TurboQuantKernelOps::defaultBlockSize(4096), 64);
    EXPECT_EQ(TurboQuantKernelOps::defaultBlockSize(4501), 128);
    // A causal chunk of 512 queries on 32 heads over 16k positions keeps its partials at 64 MiB.
    EXPECT_EQ(TurboQuantKernelOps::causalBlockSize(16384, 32 * 512, 128), 2048);
    // Here blocks of 64 give 4 blocks of 8 rows with 64 floats, only 8 KiB, so the memory limit
    // does not enlarge the block.
    EXPECT_EQ(TurboQuantKernelOps::causalBlockSize(200, 8, 64), 64);
}

// A cache converted from a model's plain cache decodes through the same fast path.
TEST(TurboQuantConversion, ConvertedCacheDecodesLikeItsDecodedContents) {
    for (auto [keyBits, valueBits] : {std::pair{3, 3}, std::pair{4, 2}}) {
        std::vector<KVCachePtr> leaves;
        for (int i = 0; i < 3; ++i) {
            auto c = std::make_shared<KVCacheSimple>();
            // Every layer gets its own seeds, so reading another layer's rows would show up in the
            // comparison.
            c->update(turboQuantCacheRandomArray({1, 2, 300, 64}, 40 + i), turboQuantCacheRandomArray({1, 2, 300, 64}, 50 + i));
            leaves.push_back(c);
        }
        ASSERT_TRUE(turboQuantizeKVCacheLeaves(leaves, keyBits, valueBits, 0));
        // The middle leaf is the one to look at, since with three leaves the first and last can
        // become QuantizedKVCache instead.
        auto* converted = dynamic_cast<TurboQuantKVCache*>(leaves[1].get());
        ASSERT_NE(converted, nullptr);
        Array q = turboQuantCacheRandomArray({1, 8, 1, 64}, 60);
        Array out = attentionWithCacheUpdate(q, turboQuantCacheRandomArray({1, 2, 1, 64}, 61), turboQuantCacheRandomArray({1, 2, 1, 64}, 62),
                                             converted, 0.125f, MaskMode::causal());
        EXPECT_EQ(converted->offset(), 301);
        auto [dk, dv] = *converted->currentKeyValues();
        // A causal mask on a single newest query hides nothing, so the reference over all 301
        // decoded positions needs no mask.
        EXPECT_LT(turboQuantCacheMaxAbsDiff(out, fast::scaledDotProductAttention(q, dk, dv, 0.125f, MaskMode::none())), 2e-4);
    }
}

TEST(TurboQuantCache, FlashVariantsAgree) {
    // Single pass, two passes with one and with two rows per group, and another block size give
    // the same result.
    MSECodec keys(64, 4, 1), values(64, 4, 2);
    // Two key-value rows, each shared by 4 query rows, give the 8 query rows.
    const int64_t tokens = 150, rows = 8, repeat = 4;
    // Codes are drawn directly instead of encoding real vectors. The upper bound is exclusive, so
    // 0 to 15 covers what 4 bits can hold.
    Array kPacked = TurboQuantPacking::packLowBit(
        random::randInt(Array(0), Array(16), {2, tokens, 64}, int32, random::key(1)), 4);
    Array vPacked = TurboQuantPacking::packLowBit(
        random::randInt(Array(0), Array(16), {2, tokens, 64}, int32, random::key(2)), 4);
    Array kNorms = abs(turboQuantCacheRandomArray({2, tokens}, 3)), vNorms = abs(turboQuantCacheRandomArray({2, tokens}, 4));
    Array q = turboQuantCacheRandomArray({rows, 64}, 5);
    // An empty optional leaves that choice to the planner, and a set one forces it, so each
    // variant can be run on the same input.
    auto run = [&](std::optional<int> block, std::optional<bool> single, std::optional<int> nr0) {
        return TurboQuantKernelOps::turboFlashAttention(q, kPacked, kNorms, keys.codebook(), vPacked, vNorms,
                                                        values.codebook(), tokens, repeat, 4, 4, 64,
                                                        values.rotation(), block, single, nr0);
    };
    Array single = run(std::nullopt, true, std::nullopt);
    EXPECT_LT(turboQuantCacheMaxAbsDiff(run(std::nullopt, false, 1), single), 1e-5);
    EXPECT_LT(turboQuantCacheMaxAbsDiff(run(std::nullopt, false, 2), single), 1e-5);
    // 150 tokens in blocks of 32 make four full blocks and a last one of 22, so this variant also
    // covers a partial block with groups of four rows.
    EXPECT_LT(turboQuantCacheMaxAbsDiff(run(32, std::nullopt, 4), single), 1e-5);

    using TurboQuantKernelOps::planFlashAttention;
    // The first call sits on the edge of what one pass accepts. Raising the first argument to 129,
    // the fifth to 5 or the sixth to 512 is each enough to switch to two passes, the latter two
    // even with the first argument down at 50.
    EXPECT_TRUE(planFlashAttention(128, 32, 4, 4, 4, 128, {}, {}, {}).singlePass);
    EXPECT_FALSE(planFlashAttention(129, 32, 4, 4, 4, 128, {}, {}, {}).singlePass);
    EXPECT_FALSE(planFlashAttention(50, 32, 4, 4, 5, 128, {}, {}, {}).singlePass);
    EXPECT_FALSE(planFlashAttention(50, 32, 4, 4, 4, 512, {}, {}, {}).singlePass);
    // An override of the group size would replace the planner's own choice, so these expectations
    // hold only when none is set.
    if (!TurboQuantKernelOps::flashNR0Override()) {
        EXPECT_FALSE(planFlashAttention(200, 32, 4, 4, 4, 128, {}, {}, {}).multiQuery);
        EXPECT_TRUE(planFlashAttention(300, 32, 4, 4, 4, 128, {}, {}, {}).multiQuery);
        // Grouped rows also need matching counts: 31 in place of 32 turns them off, and so does
        // forcing groups of 4 when the third argument is 2.
        EXPECT_FALSE(planFlashAttention(300, 31, 4, 4, 4, 128, {}, {}, {}).multiQuery);
        EXPECT_FALSE(planFlashAttention(300, 32, 2, 4, 4, 128, {}, {}, 4).multiQuery);
    }
}

// The flash kernels over 4-bit codes on every instruction set this CPU runs equal attention over
// the decoded codes (centroid times norm, then softmax, weighted sum and un-rotation in float): for
// the head sizes models use, contexts shorter than, equal to and not a multiple of a block, long
// blocks, grouped-query ratios 1 to 4, scores large enough that a wrong block maximum would
// overflow the exponentials, causal chunks whose rows see different prefixes (so that some rows
// see none of the last block), and an empty context, which gives zeros.
TEST(TurboQuantCache, FourBitFlashMatchesDecodedCodesOnEveryIsa) {
    struct Case {
        int dim;
        int64_t tokens, repeat;
        float spread = 0.5f;  // scores of order one; 40 gives scores in the hundreds (a peaked softmax)
    };
    const Case cases[] = {{64, 5, 2},     {64, 333, 1},  {128, 200, 1},  {256, 100, 1},     {128, 65, 2},
                          {128, 100, 2},  {128, 333, 4}, {128, 4500, 2}, {256, 64, 3},      {256, 1000, 2},
                          {128, 333, 2, 40}, {64, 0, 2}};
    constexpr int64_t kvRows = 2;
    const Isa best = kernelIsa();
    std::vector<Isa> isas;
    // setKernelIsa returns the set actually in effect, so a request that this CPU cannot meet
    // comes back as something else and is left out. Probing changes the shared setting, which is
    // why `best` was read beforehand.
    for (Isa isa : {Isa::portable, Isa::avx2, Isa::avx512, Isa::neon})
        if (setKernelIsa(isa) == isa) isas.push_back(isa);
    for (Isa isa : isas)
        for (const auto& c : cases) {
            setKernelIsa(isa);
            SCOPED_TRACE(::testing::Message() << isaName(isa) << " D=" << c.dim << " T=" << c.tokens << " GQA=" << c.repeat);
            MSECodec keys(c.dim, 4, 1), values(c.dim, 4, 2);
            // The arrays keep at least one token so that they can be built and packed. The empty
            // context is expressed only through the c.tokens of 0 passed to the kernel, which must
            // then ignore the one row that is there.
            const int64_t T = std::max<int64_t>(c.tokens, 1), rows = kvRows * c.repeat;
            Array kCodes = random::randInt(Array(0), Array(16), {kvRows, T, c.dim}, int32, random::key(uint64_t(c.dim + T)));
            Array vCodes = random::randInt(Array(0), Array(16), {kvRows, T, c.dim}, int32, random::key(uint64_t(c.dim + T + 1)));
            Array kNorms = abs(turboQuantCacheRandomArray({kvRows, T}, 3)), vNorms = abs(turboQuantCacheRandomArray({kvRows, T}, 4));
            // The kernel takes no scale, so the size of the scores is set through the queries. At
            // dimension 128 the factor is about 11.3 × 0.5 = 5.7, and with a spread of 40 about
            // 453.
            Array q = multiply(turboQuantCacheRandomArray({rows, c.dim}, 5), Array(std::sqrt(float(c.dim)) * c.spread));
            Array kPacked = TurboQuantPacking::packLowBit(kCodes, 4), vPacked = TurboQuantPacking::packLowBit(vCodes, 4);
            // Decoding looks each code up in the codebook and multiplies by its token's norm. The
            // extra last axis lets one norm spread over all dimensions of its token.
            Array kDecoded = multiply(take(keys.codebook(), kCodes), expandDims(kNorms, -1));
            Array vDecoded = multiply(take(values.codebook(), vCodes), expandDims(vNorms, -1));
            // Query row `row` over the first `visible` tokens of its key-value row.
            auto reference = [&](int64_t row, int64_t visible) {
                // Integer division maps query rows to their key-value row: with repeat 4, rows 0
                // to 3 use row 0 and rows 4 to 7 use row 1.
                const int64_t kv = row / c.repeat;
                Array k = slice(kDecoded, {kv, 0, 0}, {kv + 1, visible, c.dim});
                Array v = slice(vDecoded, {kv, 0, 0}, {kv + 1, visible, c.dim});
                Array qr = reshape(slice(q, 0, row, row + 1), {1, 1, c.dim});
                Array p = softmax(matmul(qr, swapAxes(k, 1, 2)), -1, true);
                // The query meets the decoded keys without any rotation, so only the values need
                // turning back. Doing it once on the weighted sum equals doing it on each value,
                // because the rotation is linear.
                return reshape(matmul(reshape(matmul(p, v), {1, c.dim}), values.rotation()), {1, c.dim});
            };
            Array out = TurboQuantKernelOps::turboFlashAttention(q, kPacked, kNorms, keys.codebook(), vPacked, vNorms,
                                                                 values.codebook(), c.tokens, c.repeat, 4, 4, c.dim,
                                                                 values.rotation());
            ASSERT_EQ(out.shape(), (Shape{rows, c.dim}));
            if (c.tokens == 0) {
                EXPECT_EQ(max(abs(out)).item<float>(), 0.0f);
                // The reference would need a softmax over zero positions, so the zero check
                // replaces the comparisons below.
                continue;
            }
            std::vector<Array> expected;
            for (int64_t row = 0; row < rows; ++row) expected.push_back(reference(row, c.tokens));
            EXPECT_LT(turboQuantCacheMaxAbsDiff(out, concatenate(expected, 0)), 1e-5);
            // A causal chunk of three queries ending at the last token, in blocks of 64: row i of the
            // chunk sees tokens − 3 + i + 1 positions (with 65 tokens the first two rows see none of
            // the second block).
            constexpr int64_t L = 3;
            // With fewer than three tokens the first row would have no prefix: 2 tokens give 2 − 3
            // + 0 + 1 = 0 visible positions.
            if (c.tokens < L) continue;
            // Each query is repeated three times next to itself, so row × L + i is chunk position
            // i of that query row. The three copies differ only in their visible prefix, hence a
            // difference between them can come only from the causal limit.
            Array causalQ = reshape(concatenate({expandDims(q, 1), expandDims(q, 1), expandDims(q, 1)}, 1), {rows * L, c.dim});
            Array causal = TurboQuantKernelOps::turboFlashAttentionCausal(
                causalQ, kPacked, kNorms, keys.codebook(), vPacked, vNorms, values.codebook(), c.tokens, c.repeat, 4, 4,
                c.dim, L, c.tokens - L, values.rotation(), 64);
            std::vector<Array> expectedCausal;
            // The order must follow the kernel's layout, with the chunk position running fastest
            // inside each query row.
            for (int64_t row = 0; row < rows; ++row)
                for (int64_t i = 0; i < L; ++i) expectedCausal.push_back(reference(row, c.tokens - L + i + 1));
            EXPECT_LT(turboQuantCacheMaxAbsDiff(causal, concatenate(expectedCausal, 0)), 1e-5);
        }
    setKernelIsa(best);
}

TEST(TurboQuantCache, CausalChunkSeesItsPrefix) {
    // Query i of a chunk of L sees the first offset − L + i + 1 positions, in every variant.
    MSECodec keys(64, 3, 1), values(64, 3, 2);
    const int64_t tokens = 200, L = 4;
    Array kPacked = TurboQuantPacking::packLowBit(
        random::randInt(Array(0), Array(8), {1, tokens, 64}, int32, random::key(1)), 3);
    Array vPacked = TurboQuantPacking::packLowBit(
        random::randInt(Array(0), Array(8), {1, tokens, 64}, int32, random::key(2)), 3);
    Array kNorms = abs(turboQuantCacheRandomArray({1, tokens}, 3)), vNorms = abs(turboQuantCacheRandomArray({1, tokens}, 4));
    Array q = turboQuantCacheRandomArray({2 * L, 64}, 5);  // two query heads sharing one key-value head
    // The offset tokens − L is the number of positions before the chunk, which the first query
    // sees in addition to its own.
    Array causal = TurboQuantKernelOps::turboFlashAttentionCausal(q, kPacked, kNorms, keys.codebook(), vPacked, vNorms,
                                                                  values.codebook(), tokens, 2, 3, 3, 64, L,
                                                                  tokens - L, values.rotation());
    for (int64_t row = 0; row < 2 * L; ++row) {
        // With 200 tokens and L = 4, rows 0 to 3 see 197, 198, 199 and 200 positions, and rows 4
        // to 7, the second head, repeat the same counts.
        const int64_t visible = tokens - L + row % L + 1;
        // The reference is the non-causal kernel on one query, with codes and norms cut to the
        // visible prefix. The repeat is 1 here because a single query row has the key-value row to
        // itself.
        Array one = TurboQuantKernelOps::turboFlashAttention(
            slice(q, 0, row, row + 1), slice(kPacked, 1, 0, visible), slice(kNorms, 1, 0, visible), keys.codebook(),
            slice(vPacked, 1, 0, visible), slice(vNorms, 1, 0, visible), values.codebook(), visible, 1, 3, 3, 64,
            values.rotation());
        EXPECT_LT(turboQuantCacheMaxAbsDiff(slice(causal, 0, row, row + 1), one), 1e-5) << row;
    }
}

TEST(TurboQuantCache, HalfPrecisionAndAttentionRoute) {
    // Prefill runs plain attention over raw keys, the first single-position step compresses; the
    // result keeps the queries' element type.
    auto cache = turbo(4, 4);
    KVCacheSimple plain;
    Array k = turboQuantCacheRandomArray({1, 2, 40, 64}, 1, float16), v = turboQuantCacheRandomArray({1, 2, 40, 64}, 2, float16);
    Array q = turboQuantCacheRandomArray({1, 4, 40, 64}, 3, float16);
    const float scale = 0.125f;
    // The first 39 positions form the prompt, run through both caches alike; position 40 is kept
    // for the decoding step.
    Array a = attentionWithCacheUpdate(slice(q, 2, 0, 39), slice(k, 2, 0, 39), slice(v, 2, 0, 39), cache.get(), scale,
                                       MaskMode::causal());
    Array b = attentionWithCacheUpdate(slice(q, 2, 0, 39), slice(k, 2, 0, 39), slice(v, 2, 0, 39), &plain, scale,
                                       MaskMode::causal());
    EXPECT_LT(turboQuantCacheMaxAbsDiff(a, b), 1e-3);
    EXPECT_FALSE(cache->isCompressed());
    Array step = attentionWithCacheUpdate(slice(q, 2, 39, 40), slice(k, 2, 39, 40), slice(v, 2, 39, 40), cache.get(),
                                          scale, MaskMode::none());
    EXPECT_TRUE(cache->isCompressed());
    EXPECT_EQ(step.dtype(), float16);
    Array plainStep = attentionWithCacheUpdate(slice(q, 2, 39, 40), slice(k, 2, 39, 40), slice(v, 2, 39, 40), &plain,
                                               scale, MaskMode::none());
    // From this step on the packed cache reads 4-bit codes while the plain one still holds full
    // rows, so only a relative bound is meaningful, unlike the 1e-3 for the raw prefill.
    EXPECT_LT(relativeError(step, plainStep), 0.15f);
}

TEST(TurboQuantCache, PromptCacheFiles) {
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "turboquant-prompt-files";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "cache.safetensors").string();
    std::vector<KVCachePtr> caches;
    // One compressed cache for each key mode. A raw-only cache and an empty one follow, so that
    // each stage a cache can be saved in goes through the file.
    for (int keyBits : {3, 0, 8}) {
        auto c = turbo(keyBits, 3);
        c->update(turboQuantCacheRandomArray({1, 2, 40, 64}, 1), turboQuantCacheRandomArray({1, 2, 40, 64}, 2));
        c->updateForAttention(turboQuantCacheRandomArray({1, 2, 1, 64}, 3), turboQuantCacheRandomArray({1, 2, 1, 64}, 4));
        caches.push_back(c);
    }
    auto rawOnly = turbo(4, 4);
    rawOnly->update(turboQuantCacheRandomArray({1, 2, 5, 64}, 1), turboQuantCacheRandomArray({1, 2, 5, 64}, 2));
    caches.push_back(rawOnly);
    caches.push_back(turbo(4, 2));
    savePromptCache(path, caches);
    auto [loaded, metadata] = loadPromptCache(path);
    ASSERT_EQ(loaded.size(), caches.size());
    Array q = turboQuantCacheRandomArray({1, 4, 1, 64}, 9);
    for (size_t i = 0; i < caches.size(); ++i) {
        SCOPED_TRACE(i);
        auto* original = static_cast<TurboQuantKVCache*>(caches[i].get());
        auto* restored = dynamic_cast<TurboQuantKVCache*>(loaded[i].get());
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(restored->offset(), original->offset());
        EXPECT_EQ(restored->isCompressed(), original->isCompressed());
        EXPECT_EQ(restored->metaState(), original->metaState());
        // The empty cache has nothing to attend over, so for it only offset, stage and metadata
        // are compared.
        if (original->offset() > 0) {
            EXPECT_LT(turboQuantCacheMaxAbsDiff(restored->attend(q, 0.125f, MaskMode::none()), original->attend(q, 0.125f, MaskMode::none())),
                      1e-5);
        }
    }

    // Bad metadata and damaged state are refused with an error, not loaded.
    auto* codebookCache = static_cast<TurboQuantKVCache*>(caches[0].get());
    auto state = codebookCache->state();
    auto meta = codebookCache->metaState();
    // Returning normally counts as a failure, and the exact message is compared because it tells a
    // metadata error from a state error. An exception of another type is not caught here and fails
    // the test as well.
    auto expectRefused = [](const std::vector<Array>& s, const std::vector<std::string>& m, const std::string& message) {
        try {
            TurboQuantKVCache::restore(s, m);
            ADD_FAILURE() << "restored " << message;
        } catch (const KVCacheError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    const std::string badMeta = "Invalid TurboQuantKVCache metaState", badState = "Corrupt prompt cache: invalid TurboQuantKVCache state.";
    expectRefused(state, {meta.begin(), meta.begin() + 4}, badMeta);
    auto m2 = meta;
    m2[4] = "forty-two";
    expectRefused(state, m2, badMeta);
    auto m3 = meta;
    // The number parses, so the metadata is accepted. It is the state that is refused, since 41
    // stored positions cannot back an offset of 999.
    m3[0] = "999";
    expectRefused(state, m3, badState);
    auto s2 = state;
    // A head of 64 at 3 bits needs six words, so three leave half of each key missing.
    s2[0] = slice(s2[0], 3, 0, 3);  // fewer code words than the head size needs
    expectRefused(s2, meta, badState);
    // Three arrays go, not one: a state of five with the calibration scale would still be valid at
    // four, as the last restore below shows. After three removals at most two are left.
    auto s3 = state;
    s3.pop_back();
    s3.pop_back();
    s3.pop_back();
    expectRefused(s3, meta, badState);
    // A width above 8 and a negative one both parse as integers, so these cases reach the range
    // check and not just the number parser.
    for (const char* width : {"9", "-1"}) {
        auto wide = meta;
        wide[3] = width;
        expectRefused(state, wide, badMeta);
    }
    // Only the first four arrays are passed, so a state without a calibration scale must load,
    // with the group size of 64 available afterwards.
    auto restored = TurboQuantKVCache::restore({state[0], state[1], state[2], state[3]},
                                               {"41", "3", "3", "3", "42", "64"});
    EXPECT_EQ(restored->offset(), 41);
    EXPECT_EQ(static_cast<TurboQuantKVCache*>(restored.get())->keyGroupSize(), 64);
}

// Every width pair the cache is built with comes back from its saved state, the wide codebook
// widths among them, and attends as the cache it was saved from.
TEST(TurboQuantCache, EveryBuildableWidthRestores) {
    // The pairs cover codebook keys at 5, 7 and 1 bits, raw keys and affine keys, with value
    // widths up to 8.
    for (auto [keyBits, valueBits] : {std::pair{5, 5}, std::pair{7, 6}, std::pair{0, 8}, std::pair{8, 6}, std::pair{1, 1}}) {
        SCOPED_TRACE(::testing::Message() << keyBits << "/" << valueBits);
        auto cache = turbo(keyBits, valueBits);
        cache->update(turboQuantCacheRandomArray({1, 2, 40, 64}, 1), turboQuantCacheRandomArray({1, 2, 40, 64}, 2));
        cache->updateForAttention(turboQuantCacheRandomArray({1, 2, 1, 64}, 3), turboQuantCacheRandomArray({1, 2, 1, 64}, 4));
        // State and metadata are handed over directly, without a file, so a failure here lies in
        // the cache's own save and restore pair.
        auto restored = TurboQuantKVCache::restore(cache->state(), cache->metaState());
        EXPECT_EQ(restored->metaState(), cache->metaState());
        Array q = turboQuantCacheRandomArray({1, 4, 1, 64}, 5);
        auto* back = static_cast<TurboQuantKVCache*>(restored.get());
        EXPECT_LT(turboQuantCacheMaxAbsDiff(back->attend(q, 0.125f, MaskMode::none()), cache->attend(q, 0.125f, MaskMode::none())),
                  1e-5);
    }
}

// A model that appends through update() and attends itself, over a cache already compressed,
// gets every position back decoded, the new ones encoded like a decoding step's.
TEST(TurboQuantCache, UpdateOfACompressedCacheEncodesAndDecodesEverything) {
    for (int keyBits : {3, 0, 8}) {
        SCOPED_TRACE(keyBits);
        auto cache = turbo(keyBits, 4);
        cache->update(turboQuantCacheRandomArray({1, 2, 300, 64}, 1), turboQuantCacheRandomArray({1, 2, 300, 64}, 2));
        cache->updateForAttention(turboQuantCacheRandomArray({1, 2, 1, 64}, 3), turboQuantCacheRandomArray({1, 2, 1, 64}, 4));
        // On a compressed cache update() does not go back to raw rows, even for two positions at
        // once: 300 + 1 + 2 = 303 remain packed.
        auto [keys, values] = cache->update(turboQuantCacheRandomArray({1, 2, 2, 64}, 5), turboQuantCacheRandomArray({1, 2, 2, 64}, 6));
        EXPECT_TRUE(cache->isCompressed());
        EXPECT_EQ(cache->offset(), 303);
        ASSERT_EQ(keys.shape(2), 303);
        ASSERT_EQ(values.shape(2), 303);
        auto [dk, dv] = *cache->currentKeyValues();
        // Exact equality is expected, since both results decode the same stored codes.
        EXPECT_EQ(turboQuantCacheMaxAbsDiff(keys, dk), 0.0f);
        EXPECT_EQ(turboQuantCacheMaxAbsDiff(values, dv), 0.0f);
        Array q = turboQuantCacheRandomArray({1, 4, 1, 64}, 7);
        // Keys come back in the type their mode stores, so they are cast to match the float32
        // queries and values.
        EXPECT_LT(turboQuantCacheMaxAbsDiff(cache->attend(q, 0.125f, MaskMode::none()),
                                            fast::scaledDotProductAttention(q, asType(keys, float32), values, 0.125f,
                                                                            MaskMode::none())),
                  2e-4);
    }
}

TEST(TurboQuantConversion, ConvertsPlainLeaves) {
    auto simple = [](int64_t positions, int64_t dim = 128) {
        auto c = std::make_shared<KVCacheSimple>();
        if (positions) c->update(turboQuantCacheRandomArray({1, 1, positions, dim}, 1), turboQuantCacheRandomArray({1, 1, positions, dim}, 2));
        return c;
    };
    std::vector<KVCachePtr> empty;
    // With no leaves there is nothing left to wait for, so the conversion reports itself done.
    EXPECT_TRUE(turboQuantizeKVCacheLeaves(empty, 4, 2, 0));

    std::vector<KVCachePtr> three = {simple(10), simple(10), simple(10)};
    EXPECT_TRUE(turboQuantizeKVCacheLeaves(three, 4, 2, 0));
    // At these widths the outer two of three layers get the plain affine cache and only the middle
    // one is packed.
    EXPECT_TRUE(dynamic_cast<QuantizedKVCache*>(three[0].get()));
    EXPECT_TRUE(dynamic_cast<TurboQuantKVCache*>(three[1].get()));
    EXPECT_TRUE(dynamic_cast<QuantizedKVCache*>(three[2].get()));

    std::vector<KVCachePtr> waiting = {simple(16)};
    // The start has to be exceeded: 16 positions against a start of 16 return false and leave the
    // cache untouched, so the caller can try again later. One more position, 17, lets it through.
    EXPECT_FALSE(turboQuantizeKVCacheLeaves(waiting, 4, 4, 16));
    EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(waiting[0].get()));
    waiting[0]->update(turboQuantCacheRandomArray({1, 1, 1, 128}, 3), turboQuantCacheRandomArray({1, 1, 1, 128}, 4));
    EXPECT_TRUE(turboQuantizeKVCacheLeaves(waiting, 4, 4, 16));
    EXPECT_EQ(waiting[0]->offset(), 17);

    // Affine keys: the group size follows the head size; a size no group divides stays plain.
    std::vector<KVCachePtr> affine = {simple(300), simple(5, 80)};
    EXPECT_TRUE(turboQuantizeKVCacheLeaves(affine, 8, 4, 0));
    auto* converted = dynamic_cast<TurboQuantKVCache*>(affine[0].get());
    ASSERT_NE(converted, nullptr);
    EXPECT_TRUE(converted->affineKeyMode());
    EXPECT_EQ(converted->offset(), 300);
    // The state is cut to the 300 positions in use and leaves out the spare capacity of the
    // buffers.
    EXPECT_EQ(converted->state()[0].shape(2), 300);
    EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(affine[1].get()));

    // Leaves inside a cache list keep their list; sliding-window layers stay and are named once.
    auto list = std::make_shared<CacheList>(std::vector<KVCachePtr>{simple(4), simple(4)});
    std::vector<KVCachePtr> mixed = {std::make_shared<RotatingKVCache>(64), simple(4), list,
                                     std::make_shared<RotatingKVCache>(64)};
    std::vector<std::string> notices;
    // The sink holds a reference to the local vector, so it has to be removed before the test
    // ends, or a later notice would write to a dead object.
    setTurboQuantNoticeSink([&](const std::string& line) { notices.push_back(line); });
    // The notice is given once per process, and an earlier conversion may have used it up, so the
    // flag is cleared first.
    resetTurboQuantNoticeForTesting();
    EXPECT_TRUE(turboQuantizeKVCacheLeaves(mixed, 8, 4, 0));
    // The second call meets leaves that are already converted. It must still report success and
    // must not repeat the notice.
    EXPECT_TRUE(turboQuantizeKVCacheLeaves(mixed, 8, 4, 0));
    setTurboQuantNoticeSink(nullptr);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("layer(s) at index 0, 3 use RotatingKVCache"), std::string::npos);
    // The list object is the same as before; only its children were replaced, so other holders of
    // the list see the converted caches too.
    EXPECT_EQ(mixed[2].get(), list.get());
    EXPECT_TRUE(dynamic_cast<TurboQuantKVCache*>(list->children()[1].get()));
    EXPECT_TRUE(dynamic_cast<RotatingKVCache*>(mixed[0].get()));
}

// The rows a plain cache carries over enter raw: a later prompt chunk attends over them in full
// precision, as over the plain cache, and the first single-position step compresses them.
TEST(TurboQuantConversion, CarriedRowsStayRawUntilTheFirstDecodingStep) {
    auto plain = std::make_shared<KVCacheSimple>();
    KVCacheSimple reference;
    Array k = turboQuantCacheRandomArray({1, 2, 300, 64}, 1), v = turboQuantCacheRandomArray({1, 2, 300, 64}, 2);
    plain->update(k, v);
    reference.update(k, v);
    std::vector<KVCachePtr> caches = {plain};
    ASSERT_TRUE(turboQuantizeKVCacheLeaves(caches, 8, 4, 0));
    auto* converted = dynamic_cast<TurboQuantKVCache*>(caches[0].get());
    ASSERT_NE(converted, nullptr);
    EXPECT_FALSE(converted->isCompressed());
    EXPECT_EQ(converted->offset(), 300);
    ASSERT_TRUE(converted->rawKeys());
    // The raw buffer can be longer than its contents, so only the first 300 positions are
    // compared, and exactly, because the rows were carried over and not recomputed.
    EXPECT_EQ(turboQuantCacheMaxAbsDiff(firstPositions(*converted->rawKeys(), 300), k), 0.0f);

    Array q = turboQuantCacheRandomArray({1, 4, 5, 64}, 3);
    Array nk = turboQuantCacheRandomArray({1, 2, 5, 64}, 4), nv = turboQuantCacheRandomArray({1, 2, 5, 64}, 5);
    // Five positions at once count as prompt, so the cache stays raw and the result can be held to
    // 1e-5 despite the 8/4 widths asked for.
    Array chunk = attentionWithCacheUpdate(q, nk, nv, converted, 0.125f, MaskMode::causal());
    Array expected = attentionWithCacheUpdate(q, nk, nv, &reference, 0.125f, MaskMode::causal());
    EXPECT_LT(turboQuantCacheMaxAbsDiff(chunk, expected), 1e-5);
    EXPECT_FALSE(converted->isCompressed());
    // Only the effect on the cache matters here, so the output is dropped and the first row of the
    // chunk is reused: 300 + 5 + 1 = 306.
    attentionWithCacheUpdate(slice(q, 2, 0, 1), slice(nk, 2, 0, 1), slice(nv, 2, 0, 1), converted, 0.125f,
                             MaskMode::none());
    EXPECT_TRUE(converted->isCompressed());
    EXPECT_EQ(converted->offset(), 306);
}

TEST(TurboQuantConversion, SchemeTextConvertsThroughThePlan) {
    std::vector<KVCachePtr> caches;
    for (int i = 0; i < 5; ++i) {
        auto c = std::make_shared<KVCacheSimple>();
        c->update(turboQuantCacheRandomArray({1, 2, 8, 64}, 1), turboQuantCacheRandomArray({1, 2, 8, 64}, 2));
        caches.push_back(c);
    }
    // The bit width is left empty and the scheme text alone selects the packed form. With five
    // layers the first two and the last stay on the affine cache, where three layers kept only one
    // at the front.
    maybeQuantizeKVCache(caches, std::nullopt, 64, 4, std::string("turbo3"));
    EXPECT_TRUE(dynamic_cast<QuantizedKVCache*>(caches[0].get()));
    EXPECT_TRUE(dynamic_cast<QuantizedKVCache*>(caches[1].get()));
    EXPECT_TRUE(dynamic_cast<TurboQuantKVCache*>(caches[2].get()));
    EXPECT_TRUE(dynamic_cast<QuantizedKVCache*>(caches[4].get()));
}

TEST(RotatingStagedCache, StagesAndCommitsTheAcceptedPrefix) {
    auto live = std::make_shared<RotatingKVCache>(8);
    // Each row holds its own position number, so the contents of the window can be read off
    // directly.
    auto positions = [](int64_t start, int64_t n) {
        std::vector<float> v;
        for (int64_t i = 0; i < n; ++i) v.push_back(float(start + i));
        return Array(v, {1, 1, n, 1});
    };
    auto staged = std::make_shared<RotatingStagedKVCache>(live);
    // Nothing live yet: the presentation is the staging alone.
    EXPECT_EQ(staged->update(positions(0, 2), positions(0, 2)).first.shape(2), 2);
    // The count is capped at what is staged: committing 10 moves the 2 staged rows into the live
    // cache and clears the staging.
    staged->commit(10);
    EXPECT_EQ(live->offset(), 2);
    EXPECT_FALSE(staged->stagedKeys());

    live->update(positions(2, 10), positions(2, 10));  // 12 seen, window 8
    staged->update(positions(12, 2), positions(12, 2));
    // Staging adds up over calls: two rows, then one, on top of 12 live positions give an offset
    // of 15, while the live cache is untouched until a commit.
    auto [keys, values] = staged->update(positions(14, 1), positions(14, 1));
    EXPECT_EQ(staged->offset(), 15);
    EXPECT_EQ(staged->maxSize(), 8);
    auto seen = contiguous(keys).toVector<float>();
    EXPECT_EQ(seen, (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));  // 7 window positions, then 3 staged
    // Staged rows cannot be trimmed, and the 0 tells the caller so. Rejected rows are dropped by
    // committing a shorter prefix.
    EXPECT_EQ(staged->trim(2), 0);
    // Of the staged 12, 13 and 14, the first two are accepted and 14 is discarded, so the live
    // offset becomes 14 and the next staging starts at 14 again.
    staged->commit(2);
    EXPECT_EQ(live->offset(), 14);
    staged->update(positions(14, 3), positions(14, 3));
    // A negative count accepts nothing but still clears the staging, after which the staged cache
    // presents no keys or values although the live one holds rows.
    staged->commit(-1);
    EXPECT_EQ(live->offset(), 14);
    EXPECT_FALSE(staged->stagedKeys());
    EXPECT_FALSE(staged->currentKeyValues());
}
