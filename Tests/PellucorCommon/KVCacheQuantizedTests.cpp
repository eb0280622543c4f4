// The quantized cache against the growing cache, quantized attention against attention over the
// dequantized keys and values, and the attention routing of attentionWithCacheUpdate.
#include "KVCacheTestSupport.h"
#include "PellucorCommon/KVCache/AttentionScores.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

using namespace pellucor;
using namespace pellucor::testing;
using tensor::Array;

namespace {

// The caller's generator is advanced by each call, so the values depend on the order of calls.
// Where two calls are arguments of one function that order is left open by C++, so a test must
// compare against the arrays themselves and never against fixed numbers.
Array randomArray(std::mt19937& rng, tensor::Shape shape) {
    std::normal_distribution<float> dist(0.f, 1.f);
    std::vector<float> v(size_t(tensor::shapeSize(shape)));
    for (auto& x : v) x = dist(rng);
    return Array(v, shape);
}

// Both sides are cast to float32 first, so arrays of different element types can be compared. The
// result is the single largest deviation, which makes each tolerance below a bound on the worst
// element, not on an average.
float maxAbsDiff(const Array& a, const Array& b) {
    return tensor::max(tensor::abs(tensor::subtract(tensor::asType(a, tensor::float32), tensor::asType(b, tensor::float32))))
        .item<float>();
}

// The group size and bit width have to be the ones the triple was packed with, so callers repeat
// the numbers they gave the cache.
Array dequantized(const QuantizedTriple& t, int group, int bits) {
    return tensor::dequantize(t.weight, t.scales, t.biases, group, bits);
}

// Attention computed step by step with repeated heads: the plain reference.
Array referenceAttention(const Array& q, const Array& k, const Array& v, float scale, const MaskMode& mask) {
    // The query head count q.shape(1) is handed on so that values with fewer heads can be matched
    // to the query heads. The mask is applied before the softmax, so masked columns get
    // practically no weight.
    Array scores = attentionScores(q, k, scale);
    return attentionValues(softmaxLastAxis(applyAttentionMask(scores, mask)), v, q.shape(1));
}

} // namespace

// The result is a supported size (32, 64, 128) that divides both head dimensions. The largest one
// not above the request wins: 96 gives 64, and 200 gives 128. A request below them all, 0, gives
// 32. With dimension 96 a request of 64 drops to 32, since 96 is not a multiple of 64, and 80 is a
// multiple of none, so the answer is empty.
TEST(KVCacheQuantized, GroupSizeResolution) {
    struct Case {
        int requested;
        int64_t dk, dv;
        std::optional<int> expected;
    } cases[] = {{64, 128, 128, 64}, {96, 128, 128, 64}, {0, 128, 128, 32}, {64, 80, 80, std::nullopt},
                 {64, 96, 96, 32},   {128, 128, 64, 64}, {200, 256, 256, 128}};
    for (const auto& c : cases) EXPECT_EQ(resolvedKVQuantizationGroupSize(c.requested, c.dk, c.dv), c.expected);
}

TEST(KVCacheQuantized, GrowsLikeTheGrowingCache) {
    std::mt19937 rng(3);
    QuantizedKVCache q(64, 8);
    KVCacheSimple plain;
    int64_t offset = 0;
    // The running lengths are 10, 11, 12, 262 and 265. The fourth update is the one that overflows
    // the first 256 positions and forces a growth; the last fits in the room this leaves.
    for (int64_t n : {10, 1, 1, 250, 3}) {
        Array k = randomArray(rng, {1, 2, n, 64}), v = randomArray(rng, {1, 2, n, 64});
        auto [qk, qv] = q.updateQuantized(k, v);
        auto [pk, pv] = plain.update(k, v);
        offset += n;
        EXPECT_EQ(qk.weight.shape(2), offset);
        // At 8 bits a group of 64 normal draws, spanning about 5, is split into 255 steps of about
        // 0.02, so rounding stays well inside 0.05.
        EXPECT_LT(maxAbsDiff(dequantized(qk, 64, 8), pk), 0.05f);
        EXPECT_LT(maxAbsDiff(dequantized(qv, 64, 8), pv), 0.05f);
    }
    EXPECT_EQ(q.capacity(), 268);  // cut to the 12 held positions, then one more step
    // Weight, scales and biases, once for the keys and once for the values.
    EXPECT_EQ(q.state().size(), 6u);
    // In order: step, offset, group size, bits. The offset 265 is the sum of the five updates and
    // not the capacity of 268.
    EXPECT_EQ(q.metaState(), (std::vector<std::string>{"256", "265", "64", "8"}));
    EXPECT_EQ(q.trim(3), 3);
    // The exported state ends at the offset, so trimming 3 from 265 shows at once as 262 rows.
    EXPECT_EQ(q.state()[0].shape(2), 262);

    QuantizedKVCache odd(64, 4);
    odd.updateQuantized(randomArray(rng, {1, 1, 2, 96}), randomArray(rng, {1, 1, 2, 96}));
    // The constructor asked for 64, but 96 is not a multiple of it. The head dimension is known
    // only once arrays arrive, so the group size settles at 32 during the first update.
    EXPECT_EQ(odd.groupSize(), 32);
}

TEST(KVCacheQuantized, ConversionsAndRestore) {
    std::mt19937 rng(5);
    KVCacheSimple plain;
    Array k = randomArray(rng, {1, 2, 20, 128}), v = randomArray(rng, {1, 2, 20, 128});
    plain.update(k, v);
    auto q = plain.toQuantized(64, 8);
    EXPECT_EQ(q->groupSize(), 64);
    EXPECT_EQ(q->offset(), 20);
    auto back = q->toUnquantized();
    EXPECT_EQ(back->offset(), 20);
    EXPECT_LT(maxAbsDiff(back->currentKeyValues()->first, k), 0.05f);

    // Step, offset, group size and bits travel in the metadata and the packed arrays in the state;
    // the values read back must still match the original floats.
    auto restored = QuantizedKVCache::restore(q->state(), q->metaState());
    EXPECT_LT(maxAbsDiff(restored->currentKeyValues()->second, v), 0.05f);
    EXPECT_EQ(std::static_pointer_cast<QuantizedKVCache>(restored)->getQuantizedState()->first.weight.shape(2), 20);
    // Only the held rows are converted, not the plain cache's room past them: the quantized
    // cache holds exactly 20 rows, and its first update cuts nothing and adds one whole step.
    {
        ASSERT_EQ(plain.capacity(), 256);
        auto grown = plain.toQuantized(64, 8);
        EXPECT_EQ(grown->capacity(), 20);
        // The inner state exposes the buffers at their full capacity, unlike the exported state,
        // which ends at the offset. That is why it can show here that no spare rows were packed.
        for (const Array& a : grown->innerState()) EXPECT_EQ(a.shape(2), 20);
        Array k2 = randomArray(rng, {1, 2, 1, 128}), v2 = randomArray(rng, {1, 2, 1, 128});
        auto [qk, qv] = grown->updateQuantized(k2, v2);
        // 20 held rows plus one step of 256.
        EXPECT_EQ(grown->capacity(), 276);
        EXPECT_EQ(qk.weight.shape(2), 21);
        for (const Array& a : grown->state()) EXPECT_EQ(a.shape(2), 21);
        // The rows packed by the conversion and the row packed by the later update must both read
        // back correctly, in this order.
        EXPECT_LT(maxAbsDiff(grown->currentKeyValues()->first, tensor::concatenate({k, k2}, 2)), 0.05f);
    }

    KVCacheSimple odd;
    odd.update(randomArray(rng, {1, 1, 2, 80}), randomArray(rng, {1, 1, 2, 80}));
    try {
        odd.toQuantized(64, 4);
        // Reached only when the conversion did not throw.
        ADD_FAILURE();
    } catch (const KVCacheError& e) {
        EXPECT_STREQ(e.what(), "KV cache quantization requires head dimensions divisible by one of the supported group "
                               "sizes (32, 64, 128). Requested group size: 64. Key head dim: 80. Value head dim: 80.");
    }
    KVCacheSimple empty;
    // An offset without arrays: there is no head dimension to check the request against. The
    // conversion therefore keeps the requested 48 as it is, although it is not a supported size,
    // and the opposite direction carries the offset over without making up any keys.
    empty.setOffset(5);
    EXPECT_EQ(empty.toQuantized(48, 4)->groupSize(), 48);
    QuantizedKVCache emptyQ(64, 4);
    emptyQ.setOffset(5);
    EXPECT_EQ(emptyQ.toUnquantized()->offset(), 5);
    EXPECT_FALSE(emptyQ.toUnquantized()->keys());

    const char* shape = "Corrupt prompt cache: invalid QuantizedKVCache state or metadata shape.";
    auto s = q->state();
    // The cases are five arrays instead of six, a word where the offset belongs, an offset of 21
    // over 20 rows, and a bit width of 7. The second has an empty state, so its message can only
    // come from parsing the metadata.
    for (auto [state, meta, message] : std::vector<std::tuple<std::vector<Array>, std::vector<std::string>, std::string>>{
             {{s[0], s[1], s[2], s[3], s[4]}, {"256", "20", "64", "8"}, shape},
             {{}, {"256", "x", "64", "4"}, "Corrupt prompt cache: QuantizedKVCache metadata must contain integers."},
             {s, {"256", "21", "64", "8"}, shape},
             {s, {"256", "20", "64", "7"}, shape}}) {
        try {
            QuantizedKVCache::restore(state, meta);
            ADD_FAILURE() << message;
        } catch (const KVCacheError& e) {
            // The expected message is a std::string, so this compares text. With two character
            // pointers EXPECT_EQ would compare addresses, which is why literals are checked with
            // EXPECT_STREQ elsewhere.
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(KVCacheQuantized, NonAffineModeIsRefused) {
    // Group size 32 and 4 bits are accepted in affine mode, so the mode is what the constructor
    // refuses.
    EXPECT_THROW(QuantizedKVCache(32, 4, tensor::QuantizationMode::mxfp4), KVCacheError);
}

// Quantized attention reads the packed data; it must agree with attention over the dequantized
// keys and values, for grouped and ungrouped heads and every mask kind.
TEST(KVCacheQuantized, AttentionMatchesDequantized) {
    std::mt19937 rng(9);
    // Query heads, key-value heads and new positions. The first case has one key-value head per
    // query head, the second shares each among four, and the third has a single one for all four.
    for (auto [h, hkv, l] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{{4, 4, 1}, {8, 2, 3}, {4, 1, 5}}) {
        QuantizedKVCache cache(64, 8);
        // Twelve earlier positions go in first, so the attention below spans 12 + l columns and
        // the causal mask has to take the history into account.
        cache.updateQuantized(randomArray(rng, {1, hkv, 12, 64}), randomArray(rng, {1, hkv, 12, 64}));
        auto [qk, qv] = cache.updateQuantized(randomArray(rng, {1, hkv, l, 64}), randomArray(rng, {1, hkv, l, 64}));
        Array q = randomArray(rng, {1, h, l, 64});
        Array dk = dequantized(qk, 64, 8), dv = dequantized(qv, 64, 8);
        std::vector<MaskMode> masks = {MaskMode::none(), MaskMode::causal(), MaskMode::list({}),
                                       MaskMode::array(tensor::greater(randomArray(rng, {l, 12 + l}), Array(-0.5f)))};
        for (const auto& mask : masks) {
            // The scale 0.125 is one over the square root of the head dimension 64.
            Array out = quantizedScaledDotProductAttention(q, qk, qv, 0.125f, mask, 64, 8, tensor::QuantizationMode::affine);
            EXPECT_EQ(out.shape(), (tensor::Shape{1, h, l, 64}));
            // Two references are used: the step-by-step one, and below it the library's fused
            // attention. An error shared by the quantized code and the helper functions would
            // still show against the second.
            EXPECT_LT(maxAbsDiff(out, referenceAttention(q, dk, dv, 0.125f, mask)), 2e-3f);
            EXPECT_LT(maxAbsDiff(out, tensor::fast::scaledDotProductAttention(q, dk, dv, 0.125f, mask)), 2e-3f);
            // Per-head sink logits join each softmax (grouped heads each keep their own sink).
            Array sinks = tensor::multiply(randomArray(rng, {h}), Array(3.0f));
            Array sunk = quantizedScaledDotProductAttention(q, qk, qv, 0.125f, mask, 64, 8,
                                                            tensor::QuantizationMode::affine, sinks);
            EXPECT_LT(maxAbsDiff(sunk, tensor::fast::scaledDotProductAttention(q, dk, dv, 0.125f, mask, sinks)), 2e-3f)
                << h << " " << hkv << " " << l;
        }
    }
}

TEST(KVCacheAttention, RoutesByCache) {
    std::mt19937 rng(13);
    // 63 and 64 lie on either side of the prompt length at which attention over a quantized cache
    // switches to dequantized keys and values.
    for (int64_t l : {1, 63, 64}) {
        Array k = randomArray(rng, {1, 2, l, 128}), v = randomArray(rng, {1, 2, l, 128});
        Array q = randomArray(rng, {1, 4, l, 128});
        MaskMode mask = l == 1 ? MaskMode::none() : MaskMode::causal();
        Array expected = tensor::fast::scaledDotProductAttention(q, k, v, 0.1f, mask);
        // Without a cache the given keys and values are attended to directly.
        EXPECT_LT(maxAbsDiff(attentionWithCacheUpdate(q, k, v, nullptr, 0.1f, mask), expected), 1e-5f);
        // The caches are created anew for each length, so what they return is just k and v and one
        // expected result serves all three routes.
        KVCacheSimple plain;
        EXPECT_LT(maxAbsDiff(attentionWithCacheUpdate(q, k, v, &plain, 0.1f, mask), expected), 1e-5f);
        EXPECT_EQ(plain.offset(), l);
        QuantizedKVCache quantized(64, 8);
        // The tolerance is wider here because the keys and values have been through 8-bit packing.
        EXPECT_LT(maxAbsDiff(attentionWithCacheUpdate(q, k, v, &quantized, 0.1f, mask), expected), 0.03f);
        EXPECT_EQ(quantized.offset(), l);
        EXPECT_EQ(usesDequantizedPrefillAttention(q, 128), l >= 64);
    }
    // Sixty-four rows are not enough by themselves: the answer is also no with 112 for both
    // dimensions, and with a 128-wide query when the second argument is 64.
    Array q64 = tensor::zeros({1, 1, 64, 112});
    EXPECT_FALSE(usesDequantizedPrefillAttention(q64, 112));
    EXPECT_FALSE(usesDequantizedPrefillAttention(tensor::zeros({1, 1, 64, 128}), 64));
    KVCacheSimple plain;
    QuantizedKVCache quantized;
    RotatingKVCache rotating(8);
    EXPECT_TRUE(usesPlainAttentionCacheRoute(&plain));
    EXPECT_TRUE(usesPlainAttentionCacheRoute(&rotating));
    EXPECT_FALSE(usesPlainAttentionCacheRoute(&quantized));
}

TEST(KVCacheAttention, SplitState) {
    std::mt19937 rng(17);
    KVCacheSimple plain;
    plain.update(randomArray(rng, {1, 2, 5, 64}), randomArray(rng, {1, 2, 5, 64}));
    Array k = randomArray(rng, {1, 2, 1, 64}), v = randomArray(rng, {1, 2, 1, 64}), q = randomArray(rng, {1, 2, 1, 64});
    // Storing and attending are separate steps here: the update appends k and v once, and the
    // returned state can then be queried without touching the cache again. Its length is 6, the 5
    // earlier positions plus the new one.
    auto state = AttentionKVState::update(k, v, &plain);
    EXPECT_EQ(state.sequenceLength(), plain.offset());
    EXPECT_EQ(state.attend(q, 0.125f, MaskMode::none()).shape(), (tensor::Shape{1, 2, 1, 64}));
    QuantizedKVCache quantized(64, 4);
    auto qs = AttentionKVState::update(k, v, &quantized);
    EXPECT_EQ(qs.kind(), AttentionKVState::Kind::quantized);
    // The quantized cache was empty, so only the new position counts.
    EXPECT_EQ(qs.sequenceLength(), 1);
    EXPECT_EQ(AttentionKVState::update(k, v, nullptr).sequenceLength(), 1);
}

TEST(KVCacheAttention, ScoreFunctionsAndMasks) {
    std::mt19937 rng(19);
    Array q = randomArray(rng, {1, 8, 3, 16}), k = randomArray(rng, {1, 2, 5, 16});
    Array scores = attentionScores(q, k, 0.5f);
    EXPECT_EQ(scores.shape(), (tensor::Shape{1, 8, 3, 5}));
    // Query head 5 uses key-value head 1.
    Array direct = tensor::matmul(tensor::multiply(tensor::slice(q, 1, 5, 6), Array(0.5f)),
                                  tensor::transpose(tensor::slice(k, 1, 1, 2), {0, 1, 3, 2}));
    EXPECT_LT(maxAbsDiff(tensor::slice(scores, 1, 5, 6), direct), 1e-5f);

    Array causal = applyAttentionMask(scores, MaskMode::causal());
    // Three rows over five columns mean two earlier positions, so row 0 may see columns 0 to 2 and
    // column 3 is the first one hidden.
    EXPECT_LT(tensor::slice(causal, {0, 0, 0, 3}, {1, 1, 1, 4}).item<float>(), -1e30f);
    EXPECT_GT(tensor::slice(causal, {0, 0, 0, 2}, {1, 1, 1, 3}).item<float>(), -1e30f);
    Array m = tensor::greater(randomArray(rng, {3, 5}), Array(0.f));
    Array additive = tensor::where(m, Array(0.f), maskFillValue(tensor::float32));
    // A boolean mask marks visible columns with true, an additive one with 0. For the two to agree
    // exactly, a score added to the fill value has to vanish in rounding.
    EXPECT_EQ(maxAbsDiff(applyAttentionMask(scores, MaskMode::array(m)),
                         applyAttentionMask(scores, MaskMode::array(additive))),
              0.f);
    EXPECT_EQ(maxAbsDiff(applyAttentionMask(scores, MaskMode::list({})), scores), 0.f);
    Array half = applyAttentionMask(tensor::asType(scores, tensor::float16), MaskMode::causal());
    // The fill value follows the type of the scores: -65504 is the lowest finite float16, while a
    // float32 fill would become infinite in it.
    EXPECT_EQ(tensor::slice(half, {0, 0, 0, 4}, {1, 1, 1, 5}).item<float>(), -65504.f);

    Array window = createBidirectionalSlidingWindowMask(3, 5, 2, tensor::float32);
    auto values = window.toVector<float>();
    // The values are laid out row by row, five to a row. With a window of 2 the first two columns
    // are open and the third is closed, in each of the three rows.
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(values[size_t(row * 5)], 0.f);
        EXPECT_EQ(values[size_t(row * 5 + 1)], 0.f);
        EXPECT_TRUE(std::isinf(values[size_t(row * 5 + 2)]));
    }
    EXPECT_EQ(tensor::max(createBidirectionalSlidingWindowMask(2, 5, 5, tensor::float32)).item<float>(), 0.f);
}
