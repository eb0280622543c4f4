// The cache interface defaults, the list helpers, metadata integers and the causal masks.
#include "KVCacheTestSupport.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "PellucorCommon/KVCache/BaseKVCache.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

using namespace pellucor;
using namespace pellucor::testing;
using tensor::Array;

namespace {

// Overrides nothing but its name, so the tests that use it see the defaults of BaseKVCache.
class PlainCache : public BaseKVCache {
public:
    std::string typeName() const override { return "PlainCache"; }
};

// The overrides count calls and do not forward to the base class, so the counters reflect exactly
// what withPreparedCache does.
class CountingCache : public KVCacheSimple {
public:
    int prepared = 0, finalized = 0;
    void prepare(const std::optional<std::vector<int64_t>>&) override { ++prepared; }
    void finalize() override { ++finalized; }
};

} // namespace

TEST(KVCacheCore, BaseMaskDecisions) {
    PlainCache c;
    c.setOffset(7);
    // A single new position may look at everything stored before it, so no mask is built even
    // though an array is asked for.
    EXPECT_EQ(c.makeMask(1, std::nullopt, true).kind, MaskMode::Kind::none);
    EXPECT_EQ(c.makeMask(5, std::nullopt, false).kind, MaskMode::Kind::causal);
    // The 5 incoming positions are measured against the window of 8, not the total of 12. With a
    // window of 3 an explicit array is needed, 12 columns wide for 7 stored and 5 new positions.
    EXPECT_EQ(c.makeMask(5, 8, false).kind, MaskMode::Kind::causal);
    MaskMode windowed = c.makeMask(5, 3, false);
    ASSERT_EQ(windowed.kind, MaskMode::Kind::array);
    EXPECT_EQ(windowed.arrays[0].shape(), (tensor::Shape{5, 12}));
    EXPECT_EQ(c.makeMask(5, std::nullopt, true).kind, MaskMode::Kind::array);
}

TEST(KVCacheCore, BaseDefaults) {
    PlainCache c;
    c.setOffset(4);
    EXPECT_EQ(c.metaState(), std::vector<std::string>{""});
    c.setMetaState({""});
    EXPECT_FALSE(c.isTrimmable());
    EXPECT_EQ(c.maxTrimCount(), 0);
    EXPECT_EQ(c.trim(3), 0);
    KVCacheSimple s;
    s.update(positionArray(0, 9), positionArray(0, 9));
    EXPECT_EQ(s.maxTrimCount(), 9);
    // A count far beyond the 9 stored positions is still trimmable. This asks whether the cache
    // can trim; maxTrimCount tells how far.
    EXPECT_TRUE(s.isTrimmable(int64_t(1) << 40));
    try {
        BaseKVCache::restoreUnsupported("PlainCache");
        FAIL();
    } catch (const KVCacheError& e) {
        EXPECT_STREQ(e.what(), "PlainCache cannot be restored from a prompt cache file");
    }
}

// GoogleTest runs suites whose name ends in DeathTest before the others. Each statement dies in a
// child process, so the cache in this process stays usable for the next line.
TEST(KVCacheCoreDeathTest, BaseStateWritesStop) {
    PlainCache c;
    EXPECT_DEATH(c.setMetaState({}), "This cache has no meta_state but a meta_state was set.");
    EXPECT_DEATH(c.setState({Array(1.0f)}), "This cache has no state but a state was set.");
    EXPECT_DEATH(c.update(Array(1.0f), Array(1.0f)), "must be implemented by subclass");
}

TEST(KVCacheCore, PromptCacheIntegers) {
    EXPECT_EQ(promptCacheIntegers({"4", "+7", "-2"}, "X"), (std::vector<int64_t>{4, 7, -2}));
    // The full 64-bit range is accepted, down to INT64_MIN, while one past INT64_MAX is refused
    // below instead of wrapping or saturating.
    EXPECT_EQ(promptCacheInteger("-9223372036854775808", "X"), INT64_MIN);
    for (std::string bad : {"", " 4", "4 ", "4.0", "None", "+", "-", "1e3", "99999999999999999999",
                            "9223372036854775808"}) {
        try {
            // The bad text comes second, so checking the first entry alone would not pass. The
            // message names the class handed in, not the offending text.
            promptCacheIntegers({"1", bad}, "RotatingKVCache");
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const KVCacheError& e) {
            EXPECT_STREQ(e.what(), "Corrupt prompt cache: RotatingKVCache metadata must contain integers.");
        }
    }
}

TEST(KVCacheCore, WithPreparedCacheFinalizesOnFailure) {
    auto a = std::make_shared<CountingCache>(), b = std::make_shared<CountingCache>();
    std::vector<KVCachePtr> list = {a, b};
    EXPECT_EQ(withPreparedCache(list, std::nullopt, [] { return 3; }), 3);
    // Without lengths neither hook runs. An empty vector still counts as lengths, so the next call
    // prepares the caches, and finalize must run on both even though the body throws.
    EXPECT_EQ(a->prepared + a->finalized, 0);
    EXPECT_THROW(withPreparedCache(list, std::vector<int64_t>{}, []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(a->prepared, 1);
    EXPECT_EQ(a->finalized, 1);
    EXPECT_EQ(b->finalized, 1);
}

TEST(KVCacheCore, CanTrimList) {
    EXPECT_TRUE(canTrimPromptCache(std::vector<KVCachePtr>{}));
    std::vector<KVCachePtr> mixed = {std::make_shared<KVCacheSimple>(), std::make_shared<PlainCache>(),
                                     std::make_shared<KVCacheSimple>()};
    // One cache that cannot trim blocks the whole list, here from the middle, where a look at just
    // the first or last entry would miss it.
    EXPECT_FALSE(canTrimPromptCache(mixed));
}

TEST(KVCacheMasks, CausalMaskShapes) {
    Array m = createCausalMask(3, 0);
    EXPECT_EQ(m.shape(), (tensor::Shape{3, 3}));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(boolAt(m, {i, j}), j <= i);

    Array o = createCausalMask(2, 3);
    EXPECT_EQ(o.shape(), (tensor::Shape{2, 5}));
    for (int j = 0; j < 5; ++j) {
        // Three positions are already stored, so row 0 stands for position 3 and sees columns 0 to
        // 3; row 1 sees all five.
        EXPECT_EQ(boolAt(o, {0, j}), j <= 3);
        EXPECT_TRUE(boolAt(o, {1, j}));
    }

    Array w = createCausalMask(4, 0, 2);
    for (int j = 0; j < 4; ++j) {
        // A window of 2 includes the position itself: row 3 sees columns 2 and 3, and row 0 sees
        // itself alone.
        EXPECT_EQ(boolAt(w, {3, j}), j >= 2);
        EXPECT_EQ(boolAt(w, {0, j}), j == 0);
    }

    Array l = createCausalMask(2, 0, std::nullopt, Array(std::vector<int32_t>{1, 2}));
    EXPECT_EQ(l.shape(), (tensor::Shape{2, 1, 2, 2}));
    // Lengths add a batch axis. The first sequence has length 1, so its column 1 is hidden even on
    // the diagonal, where causality alone would allow it.
    EXPECT_FALSE(boolAt(l, {0, 0, 0, 1}));
    EXPECT_FALSE(boolAt(l, {0, 0, 1, 1}));
    EXPECT_TRUE(boolAt(l, {1, 0, 1, 1}));
}

TEST(KVCacheMasks, PositionRangeIsGuarded) {
    // Offset plus new positions must fit 32 bits: INT32_MAX - 1 plus 2 is one too many, while
    // adding 1 lands exactly on the limit.
    EXPECT_THROW(createCausalMask(2, int64_t(INT32_MAX) - 1), KVCacheError);
    EXPECT_THROW(createCausalMask(-1, 0), KVCacheError);
    EXPECT_NO_THROW(createCausalMask(1, int64_t(INT32_MAX) - 1));
}

TEST(KVCacheMasks, EntryPoints) {
    Array one = tensor::zeros({1, 1, 8});
    Array two = tensor::zeros({1, 2, 8});
    std::vector<KVCachePtr> empty;
    EXPECT_FALSE(createAttentionMaskArray(one, nullptr));
    auto tri = createAttentionMaskArray(two, nullptr);
    ASSERT_TRUE(tri);
    EXPECT_FALSE(boolAt(*tri, {0, 1}));
    EXPECT_TRUE(boolAt(*tri, {1, 0}));
    EXPECT_EQ(createAttentionMask(two, &empty, false).kind, MaskMode::Kind::causal);
    EXPECT_EQ(createAttentionMask(one, &empty, true).kind, MaskMode::Kind::none);
    EXPECT_EQ(makeAttentionMask(4, nullptr, 2, false).kind, MaskMode::Kind::array);
    EXPECT_FALSE(createSSMMask(two, nullptr));
    // A cache whose mask is a mode falls back to a plain causal array at offset 0.
    auto s = std::make_shared<KVCacheSimple>();
    s->update(positionArray(0, 5), positionArray(0, 5));
    std::vector<KVCachePtr> list = {s};
    auto m = createAttentionMaskArray(two, &list);
    ASSERT_TRUE(m);
    // Seven columns cover the 5 stored positions and the 2 incoming ones.
    EXPECT_EQ(m->shape(), (tensor::Shape{2, 7}));
}

namespace {
// Repeatable values from the seed, relying on the defined wraparound of unsigned arithmetic. The
// upper 24 bits fit a float exactly and are mapped to -1 up to just below 1 before rounding to
// bfloat16.
Array noise(tensor::Shape shape, uint32_t seed) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = float(seed >> 8) / float(1 << 24) * 2.f - 1.f;
    }
    return tensor::asType(Array(v, shape), tensor::bfloat16);
}
} // namespace

// A plain cache writes and attends in one operation for steps and short prompts (under 32
// positions); the results and the stored positions are those of an update followed by attention,
// through prompts on either side of that bound, single steps and the buffers' growth.
TEST(KVCacheSimple, StepsAttendAsAnUpdateFollowedByAttention) {
    KVCacheSimple fused, reference;
    // A step this small makes the buffers grow many times within the 119 positions of the run.
    // Both caches need the same step for a fair comparison.
    fused.setStep(8);
    reference.setStep(8);
    const int64_t heads = 4, kvHeads = 2, dim = 16;
    uint32_t seed = 1;
    for (int64_t length : {5, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 15, 1, 20, 1, 31, 32, 1}) {
        Array q = noise({1, heads, length, dim}, seed++), k = noise({1, kvHeads, length, dim}, seed++);
        Array v = noise({1, kvHeads, length, dim}, seed++);
        const MaskMode mask = length > 1 ? MaskMode::causal() : MaskMode::none();
        Array got = attentionWithCacheUpdate(q, k, v, &fused, 0.25f, mask);
        auto [rk, rv] = reference.update(k, v);
        Array want = tensor::fast::scaledDotProductAttention(q, rk, rv, 0.25f, mask);
        const std::string what = "after " + std::to_string(fused.offset()) + " positions";
        // Widening bfloat16 to float32 loses nothing, so this demands equal values without a
        // tolerance. It asserts because every later step would build on the diverged cache.
        ASSERT_EQ(tensor::asType(got, tensor::float32).toVector<float>(),
                  tensor::asType(want, tensor::float32).toVector<float>()) << what;
        ASSERT_EQ(fused.offset(), reference.offset()) << what;
    }
    const auto a = fused.state(), b = reference.state();
    ASSERT_EQ(a.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(tensor::asType(a[i], tensor::float32).toVector<float>(), tensor::asType(b[i], tensor::float32).toVector<float>());
}
