// The variance-normalised cache: tiling into slabs, pending tiles and a tail, attention over the
// quantized tiles against plain attention, trimming, prompt-cache files and conversion.
#include "PellucorCommon/KVCache/KVCacheCompression.h"
#include "PellucorCommon/KVCache/KVCachePlan.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/PromptCacheFile.h"
#include "PellucorCommon/KVCache/VarianceNormalizedKVCache.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace pellucor;
using namespace tensor;

namespace {

// The values depend only on shape and seed, so a test can draw a cache's input again instead of
// keeping it. The cast comes after the draw, which makes a float16 array the rounded form of the
// float32 one.
Array varianceNormalizedCacheRandomArray(Shape shape, uint64_t seed, Dtype dtype = float32) {
    return asType(random::normal(shape, float32, 0.0f, 1.0f, random::key(seed)), dtype);
}

float varianceNormalizedCacheMaxAbsDiff(const Array& a, const Array& b) {
    return max(abs(subtract(asType(a, float32), asType(b, float32)))).item<float>();
}

// The norm of the difference divided by the norm of b, so b must be the reference. The floor of
// 1e-20 keeps the quotient finite when b is all zeros.
float varianceNormalizedCacheRelativeError(const Array& a, const Array& b) {
    Array d = subtract(asType(a, float32), asType(b, float32));
    return std::sqrt(sum(square(d)).item<float>() / std::max(sum(square(asType(b, float32))).item<float>(), 1e-20f));
}

// Keys come from seed 1 and values from seed 2, which lets callers rebuild the input. With zero
// positions there is no update at all, so the cache has not even seen an element type.
std::shared_ptr<VarianceNormalizedKVCache> varianceNormalizedCacheFilled(int64_t positions, int tile = 32, int64_t heads = 1, int64_t dk = 64,
                                                  int64_t dv = 64, int keyBits = 4, int valueBits = 4) {
    auto c = std::make_shared<VarianceNormalizedKVCache>(tile, keyBits, valueBits, 8);
    if (positions) c->update(varianceNormalizedCacheRandomArray({1, heads, positions, dk}, 1), varianceNormalizedCacheRandomArray({1, heads, positions, dv}, 2));
    return c;
}

} // namespace

TEST(VarianceNormalizedCache, SchemesAndSupport) {
    auto s = resolveVarianceNormalizedScheme(std::string("varn4v2t64"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tileSize, 64);
    EXPECT_EQ(s->valueBits, 2);
    EXPECT_FALSE(resolveVarianceNormalizedScheme(std::string("VARN")));
    EXPECT_FALSE(resolveVarianceNormalizedScheme(std::string("varn3")));
    EXPECT_TRUE(supportsVarianceNormalizedKVCache(64, 128, 128));
    EXPECT_FALSE(supportsVarianceNormalizedKVCache(64, 16, 128));
    EXPECT_FALSE(supportsVarianceNormalizedKVCache(96, 64, 128));
    EXPECT_FALSE(supportsVarianceNormalizedKVCache(64, 64, 256));
    EXPECT_EQ(varianceNormalizedDType("bfloat16"), bfloat16);
    // The word none stands for a type not yet known; metaState() of a never-filled cache contains
    // it, as the prompt-cache test shows.
    EXPECT_FALSE(varianceNormalizedDType("none"));
}

TEST(VarianceNormalizedCache, TilesSlabsAndTail) {
    // 100 positions make three full tiles of 32, which wait as pending, and a tail of 4.
    auto c = varianceNormalizedCacheFilled(100);
    EXPECT_EQ(c->pendingCount(), 3);
    EXPECT_EQ(c->tailLength(), 4);
    // The 28 positions complete the tail to a fourth tile, and four pending tiles are merged into
    // one slab. Nothing is left pending and the tail disappears.
    c->update(varianceNormalizedCacheRandomArray({1, 1, 28, 64}, 3), varianceNormalizedCacheRandomArray({1, 1, 28, 64}, 4));
    EXPECT_EQ(c->slabSizes(), (std::vector<int64_t>{4}));
    EXPECT_EQ(c->pendingCount(), 0);
    EXPECT_EQ(c->tailLength(), 0);
    EXPECT_EQ(c->offset(), 128);
    EXPECT_NE(c->debugDescription().find(", tail: -"), std::string::npos);

    auto big = varianceNormalizedCacheFilled(2000);
    // 2000 positions are 62 tiles and a tail of 16. The tiles split as 32 + 7 * 4 = 60 in slabs
    // and 2 pending, with the larger slab holding the oldest positions.
    EXPECT_EQ(big->slabSizes(), (std::vector<int64_t>{32, 4, 4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(big->pendingCount(), 2);
    EXPECT_EQ(big->tailLength(), 16);
    // The materialized contents come back in position order, close to what went in.
    Array k = varianceNormalizedCacheRandomArray({1, 1, 2000, 64}, 1);
    EXPECT_LT(varianceNormalizedCacheRelativeError(big->materializedState()->first, k), 0.15f);
}

TEST(VarianceNormalizedCache, AttentionMatchesPlainAttention) {
    // heads counts query heads and kvHeads the stored ones. Their quotient is the group size G
    // named in the cases, as in 8 / 2 = 4.
    struct Case {
        int64_t heads, kvHeads, dk, dv;
        int tile;
        int64_t positions, queries;
        bool causal;
        int keyBits, valueBits;
    };
    // The position counts choose which kinds of storage take part. 1200 at tile size 32 is 37
    // tiles and a tail of 16: slabs of 32 and 4 and one pending tile. 300 at tile size 64 gives
    // one slab of 4 and a tail of 44.
    const Case cases[] = {
        {2, 2, 64, 64, 32, 20, 1, false, 4, 4},    // tail only
        {2, 2, 64, 64, 32, 20, 5, true, 4, 4},     // tail only, causal chunk
        {8, 2, 64, 64, 32, 1200, 1, false, 4, 4},  // slabs of 32 and 4, pending, tail; G = 4
        {4, 4, 128, 64, 64, 300, 3, true, 4, 2},   // G = 1, a chunk of queries
        {4, 2, 80, 64, 32, 100, 1, false, 4, 4},   // key size not a power of two: keys stay unrotated
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "H=" << c.heads << "/" << c.kvHeads << " D=" << c.dk << "/" << c.dv
                                          << " T=" << c.tile << " S=" << c.positions << " L=" << c.queries);
        Array k = varianceNormalizedCacheRandomArray({1, c.kvHeads, c.positions, c.dk}, 10);
        Array v = varianceNormalizedCacheRandomArray({1, c.kvHeads, c.positions, c.dv}, 11);
        Array q = varianceNormalizedCacheRandomArray({1, c.heads, c.queries, c.dk}, 12);
        auto cache = std::make_shared<VarianceNormalizedKVCache>(c.tile, c.keyBits, c.valueBits, 8);
        // The append has to come before attend(), which receives only queries and reads keys and
        // values from the cache.
        cache->updateForAttention(k, v);
        const float scale = 1.0f / std::sqrt(float(c.dk));
        MaskMode mask = c.causal ? MaskMode::causal() : MaskMode::none();
        Array out = cache->attend(q, scale, mask);
        ASSERT_EQ(out.shape(), (Shape{1, c.heads, c.queries, c.dv}));
        // Here dk and dv are the decoded key and value arrays, not the head sizes of the case.
        auto [dk, dv] = *cache->materializedState();
        // Two references separate two sources of error. Against the cache's own decoded contents
        // only the attention arithmetic can differ, so the limit is tight. Against the original
        // arrays the quantization loss counts too, so the limit is loose and looser still for
        // 2-bit values.
        EXPECT_LT(varianceNormalizedCacheMaxAbsDiff(out, fast::scaledDotProductAttention(q, dk, dv, scale, mask)), 2e-3);
        EXPECT_LT(varianceNormalizedCacheRelativeError(out, fast::scaledDotProductAttention(q, k, v, scale, mask)),
                  c.valueBits == 2 ? 0.6f : 0.25f);
    }
    auto half = varianceNormalizedCacheFilled(40, 32, 2);
    // The cache was filled with float32, yet the output follows the float16 queries.
    EXPECT_EQ(half->attend(varianceNormalizedCacheRandomArray({1, 2, 1, 64}, 5, float16), 0.125f, MaskMode::none()).dtype(), float16);
}

TEST(VarianceNormalizedCache, TrimCutsIntoTiles) {
    // 130 positions are four tiles and a tail of 2.
    auto c = varianceNormalizedCacheFilled(130);
    // The two lengths lie on either side of a limit: 28 + 3 = 31 stays below the tile size of 32,
    // while 29 + 3 = 32 reaches it.
    EXPECT_TRUE(varianceNormalizedCacheFilled(60)->isTrimmable(3));   // tail 28
    EXPECT_FALSE(varianceNormalizedCacheFilled(61)->isTrimmable(3));  // tail 29
    // Taken before the trim because the cut tile can only be recovered from its quantized form.
    // The comparison below is therefore with decoded contents, not with the random input.
    Array before = c->materializedState()->first;
    // Removing 10 positions uses up the tail of 2 and takes 8 from the fourth tile. Its remaining
    // 24 positions become the new tail, leaving three tiles.
    EXPECT_EQ(c->trim(10), 10);
    EXPECT_EQ(c->offset(), 120);
    EXPECT_EQ(c->tileCount(), 3);
    EXPECT_EQ(c->tailLength(), 24);
    EXPECT_LT(varianceNormalizedCacheMaxAbsDiff(c->materializedState()->first, slice(before, 2, 0, 120)), 1e-2);
    // A request beyond the contents is limited to what is held, and the return value is the count
    // really removed.
    EXPECT_EQ(c->trim(500), 120);
    EXPECT_EQ(c->offset(), 0);
    EXPECT_FALSE(c->materializedState());

    // Converted from a plain cache that counts positions but holds no arrays: the offset is kept
    // and a trim that ends inside the (absent) tail only lowers it.
    KVCacheSimple plain;
    plain.setOffset(5);
    // Five positions are fewer than one tile of 32, so they count as tail although no array backs
    // them.
    auto converted = VarianceNormalizedKVCache::fromSimple(plain, 32, 4, 4, 8);
    EXPECT_EQ(converted->offset(), 5);
    EXPECT_EQ(converted->trim(1), 1);
    EXPECT_EQ(converted->offset(), 4);
    EXPECT_FALSE(converted->materializedState());
}

TEST(VarianceNormalizedCache, PromptCacheFilesAndCopies) {
    auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "varn-prompt-files";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "cache.safetensors").string();
    // 167 positions give one slab of 4 tiles, one pending tile and a tail of 7, so the file has to
    // carry all three kinds of storage.
    auto five = varianceNormalizedCacheFilled(5 * 32 + 7, 32, 2);
    auto empty = varianceNormalizedCacheFilled(0);
    savePromptCache(path, {five, empty});
    auto [loaded, metadata] = loadPromptCache(path);
    ASSERT_EQ(loaded.size(), 2u);
    // Loading returns base-class pointers. The cast proves that the concrete type was recovered
    // from the file, and the assertion after it guards the dereferences below.
    auto* restored = dynamic_cast<VarianceNormalizedKVCache*>(loaded[0].get());
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->offset(), 167);
    EXPECT_EQ(restored->slabSizes(), (std::vector<int64_t>{4}));
    EXPECT_EQ(restored->pendingCount(), 1);
    EXPECT_EQ(restored->tailLength(), 7);
    EXPECT_EQ(restored->keyDType(), float32);
    Array q = varianceNormalizedCacheRandomArray({1, 2, 1, 64}, 3);
    // Equal attention output covers codes, scales and tail together, which the size checks above
    // cannot do.
    EXPECT_LT(varianceNormalizedCacheMaxAbsDiff(restored->attend(q, 0.125f, MaskMode::none()), five->attend(q, 0.125f, MaskMode::none())), 1e-5);
    // The first entry is the tile size and the second the offset. The last two name the key and
    // value element types, which stay none until something is appended.
    EXPECT_EQ(empty->metaState(),
              (std::vector<std::string>{"32", "0", "4", "4", "8", "0", "0", "1", "none", "none"}));
    EXPECT_EQ(loaded[1]->offset(), 0);

    auto state = five->state();
    auto meta = five->metaState();
    // Restoring must throw KVCacheError with exactly this text. Returning normally is recorded as
    // a failure, since otherwise a missing exception would pass unnoticed.
    auto expectRefused = [](const std::vector<Array>& s, const std::vector<std::string>& m, const std::string& message) {
        try {
            VarianceNormalizedKVCache::restore(s, m);
            ADD_FAILURE() << "restored";
        } catch (const KVCacheError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    const std::string badMeta = "Corrupt prompt cache: invalid VarianceNormalizedKVCache metadata.";
    const std::string badState = "Corrupt prompt cache: invalid VarianceNormalizedKVCache state.";
    // From here on, each bad input is a fresh copy of valid data with one fault, so a refusal can
    // be traced to that fault.
    auto m = meta;
    m[6] = "32";
    expectRefused(state, m, badMeta);
    m = meta;
    // The number is plausible by itself, but the arrays hold 5 * 32 + 7 = 167 positions. The
    // contradiction shows only against the state, hence the other message.
    m[1] = "168";
    expectRefused(state, m, badState);
    auto s = state;
    // The element count is unchanged and only the number of dimensions is wrong, so a check of
    // total size would not catch it.
    s[0] = reshape(s[0], {s[0].shape(0), s[0].shape(1), -1});
    expectRefused(s, meta, badState);
    s = state;
    s[4] = slice(s[4], 3, 0, 2);  // value codes narrower than the head size
    expectRefused(s, meta, badState);
    expectRefused(state, {meta.begin(), meta.begin() + 5},
                  "Corrupt prompt cache: VarianceNormalizedKVCache metadata must contain 7 legacy or 10 versioned values.");
    m = meta;
    m[2] = "x";
    expectRefused(state, m, "Corrupt prompt cache: VarianceNormalizedKVCache metadata must contain integers.");

    // The older layout with row scales kept apart (ones here) and seven metadata entries.
    std::vector<Array> legacy;
    // The current state has 8 arrays per tile, four for keys and four for values, then the tail
    // pair at 40 and 41. The older layout puts a row scale after each group of four, making 10 per
    // tile. Key scales have 64 rows, the head size, and value scales 32, the tile size. Scales of
    // one leave the decoded contents unchanged, so the result can be compared with the original
    // cache.
    for (int64_t t = 0; t < 5; ++t) {
        for (int f = 0; f < 4; ++f) legacy.push_back(state[size_t(t * 8 + f)]);
        legacy.push_back(ones({1, 2, 64, 1}, float16));
        for (int f = 4; f < 8; ++f) legacy.push_back(state[size_t(t * 8 + f)]);
        legacy.push_back(ones({1, 2, 32, 1}, float16));
    }
    legacy.push_back(state[40]);
    legacy.push_back(state[41]);
    auto old = VarianceNormalizedKVCache::restore(legacy, {meta.begin(), meta.begin() + 7});
    EXPECT_LT(varianceNormalizedCacheMaxAbsDiff(old->currentKeyValues()->first, five->currentKeyValues()->first), 1e-6);
    EXPECT_EQ(static_cast<VarianceNormalizedKVCache*>(old.get())->keyDType(), float32);  // from the tail

    auto copy = five->copy();
    // The copy grows to 207 positions and is then trimmed to 107, which cuts into tiles it took
    // over from the original. The original must keep its 167 positions and five tiles, so neither
    // call may write through to shared storage.
    copy->update(varianceNormalizedCacheRandomArray({1, 2, 40, 64}, 8), varianceNormalizedCacheRandomArray({1, 2, 40, 64}, 9));
    copy->trim(100);
    EXPECT_EQ(five->offset(), 167);
    EXPECT_EQ(five->tileCount(), 5);
}

// An append of no positions changes nothing but the element types, and the cache still saves
// to a state that restores.
TEST(VarianceNormalizedCache, AnEmptyAppendLeavesNoTail) {
    // Zero covers a cache that has never held anything; 40 covers one with a full tile and a tail
    // of 8.
    for (int64_t held : {0, 40}) {
        SCOPED_TRACE(held);
        VarianceNormalizedKVCache cache(32, 4, 4, 8);
        if (held)
            cache.update(varianceNormalizedCacheRandomArray({1, 2, held, 64}, 1), varianceNormalizedCacheRandomArray({1, 2, held, 64}, 2));
        cache.update(zeros({1, 2, 0, 64}), zeros({1, 2, 0, 64}));
        EXPECT_EQ(cache.offset(), held);
        EXPECT_EQ(cache.tailLength(), held % 32);
        // With nothing held, the type can only have come from the empty append.
        EXPECT_EQ(cache.keyDType(), float32);
        auto restored = VarianceNormalizedKVCache::restore(cache.state(), cache.metaState());
        EXPECT_EQ(restored->offset(), held);
        // Comparing the whole metadata shows that the restored cache would save the same
        // description again, element types included.
        EXPECT_EQ(restored->metaState(), cache.metaState());
    }
}

TEST(VarianceNormalizedCache, ConversionThroughTheScheme) {
    std::vector<KVCachePtr> caches;
    for (int64_t dk : {64, 96}) {
        auto c = std::make_shared<KVCacheSimple>();
        c->update(varianceNormalizedCacheRandomArray({1, 2, 70, dk}, 1), varianceNormalizedCacheRandomArray({1, 2, 70, 64}, 2));
        caches.push_back(c);
    }
    // Conversion replaces entries of the vector in place, so the caches are read back from it
    // afterwards. An entry the scheme cannot handle stays as it was instead of raising an error.
    maybeQuantizeKVCache(caches, std::nullopt, 64, 16, std::string("varn4v2t32"));
    auto* converted = dynamic_cast<VarianceNormalizedKVCache*>(caches[0].get());
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->offset(), 70);
    // 70 positions are two tiles of 32 and a tail of 6.
    EXPECT_EQ(converted->tileCount(), 2);
    EXPECT_EQ(converted->valueBits(), 2);
    EXPECT_TRUE(dynamic_cast<KVCacheSimple*>(caches[1].get()));  // key size 96 is not supported
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the suffix matters.
TEST(VarianceNormalizedCacheDeathTest, SettersStopNamingTheirSource) {
    // A broken contract stops the process with the cache's text and its library and source name.
    struct Case {
        std::function<void(VarianceNormalizedKVCache&)> write;
        const char* text;
    };
    // Unlike restore(), which throws for bad metadata, the setter ends the process. The first
    // entry fails on its length; the second has an accepted length of seven, so it gets as far as
    // parsing and fails on x.
    for (const Case& k : std::vector<Case>{
             {[](VarianceNormalizedKVCache& c) { c.setMetaState({"1"}); },
              "VarianceNormalizedKVCache metaState must have 7 or 10 values"},
             {[](VarianceNormalizedKVCache& c) { c.setMetaState({"32", "x", "4", "4", "8", "0", "0"}); },
              "Failed to parse VarianceNormalizedKVCache metaState"},
         }) {
        VarianceNormalizedKVCache cache(32, 4, 4, 8);
        // EXPECT_DEATH runs the call in a child process and matches its error output against a
        // regular expression, which is why the parentheses are escaped.
        EXPECT_DEATH(k.write(cache), std::string("Fatal error: ") + k.text +
                                         " \\(PellucorCommon/VarianceNormalizedKVCache\\)")
            << k.text;
    }
}
