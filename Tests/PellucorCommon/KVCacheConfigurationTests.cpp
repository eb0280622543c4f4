// Typed configuration, resolution of generation settings, attention-layer cache construction,
// compression conversions, validation and layer statuses.
#include "KVCacheTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/KVCacheCompression.h"
#include "PellucorCommon/KVCache/KVCacheRuntime.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/KVCacheStatus.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

#include <climits>

using namespace pellucor;
using namespace pellucor::testing;
using tensor::Array;
using E = KVCacheConfigurationError;
using Config = KVCacheConfiguration;

namespace {

// Runs the callable and compares the caught error both by value and by text, so a right kind with
// wrong numbers still fails. A callable that returns normally is reported through ADD_FAILURE. An
// exception of another type is not caught here and fails the test through GoogleTest.
template <typename F> void expectConfigError(F&& f, const E& expected) {
    try {
        f();
        ADD_FAILURE() << "no error; expected " << expected.what();
    } catch (const E& e) {
        EXPECT_TRUE(e == expected) << e.what() << " vs " << expected.what();
        EXPECT_STREQ(e.what(), expected.what());
    }
}

// With n at 0 the cache receives no update and stays without arrays, which the tests use for
// layers that have seen no tokens. The default width of 64 divides evenly into groups of 64; tests
// pass 80 to get a layer that cannot be grouped that way.
KVCachePtr growing(int64_t n, int64_t dim = 64) {
    auto c = std::make_shared<KVCacheSimple>();
    if (n > 0) c->update(positionArray(0, n, 1, dim), positionArray(0, n, 1, dim));
    return c;
}

// Four bits in groups of 64, with neither capacity nor rewind set, so a test built on it depends
// on the strategy, the start and the policy alone.
Config affineConfig(int64_t start, Config::CompatibilityPolicy policy = Config::CompatibilityPolicy::allowPartial) {
    return Config{std::nullopt, Config::Strategy::affine({4, 64, start}), policy, std::nullopt};
}

} // namespace

// The texts are compared in full, numbers included. The preserved-prefix case uses 8 for both
// arguments and cannot show a swap; CheckedParts covers their order with -1 and 8.
TEST(KVCacheConfiguration, ErrorTexts) {
    struct Case {
        E error;
        const char* text;
    } cases[] = {
        {E::invalidCapacity(0), "KV-cache capacity must be positive; received 0."},
        {E::invalidRewindCapacity(-2), "Rewind capacity must be positive and fit alongside the attention window; received -2."},
        {E::incompatibleRewindCapacity(64, 2), "Rewind capacity 64 is not realized by 2 rotating layer(s)."},
        {E::invalidSlidingWindow(0), "Model sliding-window size must be positive; received 0."},
        {E::invalidPreservedPrefix(8, 8), "Preserved prefix 8 must be non-negative and smaller than capacity 8."},
        {E::invalidAffineBits(7), "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7."},
        {E::invalidGroupSize(0), "KV-cache group size must be positive; received 0."},
        {E::invalidTileSize(16), "Variance-normalized KV-cache tile size must be 32, 64, or 128; received 16."},
        {E::invalidSinkhornIterations(0), "Variance-normalized Sinkhorn iterations must be positive; received 0."},
        {E::invalidCompressionStart(-1), "KV-cache compression start must be non-negative; received -1."},
        {E::unsupportedLegacyScheme("q4"), "Unsupported legacy KV-cache scheme: q4."},
        {E::incompatibleCapacity(4096, 3), "KV-cache capacity 4096 is not realized by 3 attention layer(s)."},
        {E::noCompatibleLayers(KVCacheStrategyIdentifier::affine()),
         "KV-cache strategy affine is not supported by any attention layer."},
        {E::incompatibleLayers(KVCacheStrategyIdentifier::turboQuant(), 2),
         "KV-cache strategy turbo-quant is unsupported by 2 attention layer(s)."},
        {E::conflictingLegacyConfiguration(), "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both."},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

namespace {
// Turns a configuration error into a boolean so that the sweeps below can compare it with set
// membership. Other exception types pass through and fail the test instead of counting as a
// refusal.
template <typename F> bool throwsAny(F&& f) {
    try {
        f();
        return false;
    } catch (const KVCacheConfigurationError&) {
        return true;
    }
}
} // namespace

TEST(KVCacheConfiguration, CheckedParts) {
    // The smallest legal pair: the prefix must be below the capacity, so a capacity of 1 leaves
    // room for a prefix of 0 and nothing more.
    EXPECT_NO_THROW(Config::Capacity::make(1, 0));
    expectConfigError([] { Config::Capacity::make(8, 8); }, E::invalidPreservedPrefix(8, 8));
    expectConfigError([] { Config::Capacity::make(8, -1); }, E::invalidPreservedPrefix(-1, 8));
    // A prefix of 0 is not smaller than a capacity of 0 either, so two rules are broken at once;
    // the capacity error is the one that must be reported.
    expectConfigError([] { Config::Capacity::make(0, 0); }, E::invalidCapacity(0));
    expectConfigError([] { VarianceNormalizedKVCacheConfiguration::make(4, 7, 128, 8, 0); }, E::invalidAffineBits(7));
    expectConfigError([] { VarianceNormalizedKVCacheConfiguration::make(4, 4, 96, 8, 0); }, E::invalidTileSize(96));
    // The validating maker accepts exactly the published widths and tile sizes.
    using VN = VarianceNormalizedKVCacheConfiguration;
    EXPECT_EQ(VN::supportedBitWidths, (std::set<int64_t>{2, 3, 4, 5, 6, 8}));
    EXPECT_EQ(VN::supportedTileSizes, (std::set<int64_t>{32, 64, 128}));
    // The sweep from 0 to 9 covers values below the set, the gap at 7 and values above it. Each
    // width is tried in both width positions while the other stays at a legal 4, so neither
    // position can go unchecked.
    for (int64_t bits = 0; bits <= 9; ++bits) {
        EXPECT_EQ(VN::supportedBitWidths.contains(bits), !throwsAny([&] { VN::make(bits, 4, 128, 8, 0); })) << bits;
        EXPECT_EQ(VN::supportedBitWidths.contains(bits), !throwsAny([&] { VN::make(4, bits, 128, 8, 0); })) << bits;
    }
    for (int64_t tile : {16, 32, 48, 64, 96, 128, 256})
        EXPECT_EQ(VN::supportedTileSizes.contains(tile), !throwsAny([&] { VN::make(4, 4, tile, 8, 0); })) << tile;
    expectConfigError([] { Config::Rewind::make(0); }, E::invalidRewindCapacity(0));
    // The rewind has to fit on top of the attention window in 64 bits: INT64_MAX - 4 plus 5 is one
    // past the largest value, so the sum must be refused instead of wrapping to a negative size.
    expectConfigError([] { Config::Rewind::make(5).validate(INT64_MAX - 4); }, E::invalidRewindCapacity(5));
    EXPECT_FALSE(TurboQuantKVCacheConfiguration::KeyPrecision::fromLegacyBitWidth(1));
    EXPECT_FALSE(TurboQuantKVCacheConfiguration::KeyPrecision::fromLegacyBitWidth(16));
    // Zero is a real legacy value that selects fp16, whereas 1 and 16 give an empty result.
    // Callers must therefore test for presence and not for a nonzero width.
    EXPECT_EQ(TurboQuantKVCacheConfiguration::KeyPrecision::fromLegacyBitWidth(0),
              TurboQuantKVCacheConfiguration::KeyPrecision::fp16());
    // A cache made through Capacity is marked as requested. That mark later separates it from a
    // rotating cache of the same size that comes from the model's own window.
    auto rotating = Config::Capacity::make(100, 3).makeRotatingCache(5);
    EXPECT_EQ(rotating->capacityOrigin(), CapacityOrigin::requested);
    EXPECT_EQ(rotating->rewindCapacity(), 5);
}

TEST(KVCacheConfiguration, LegacyResolution) {
    KVCacheParameters p;
    EXPECT_FALSE(p.resolvedKVCacheConfiguration());
    p.maxKVSize = 3;
    auto c = p.resolvedKVCacheConfiguration();
    ASSERT_TRUE(c);
    // The prefix is normally 4 but must stay below the capacity, so a size of 3 lowers it to 2. At
    // 5000 there is room and it remains 4.
    EXPECT_EQ(c->capacity, Config::Capacity::unchecked(3, 2));
    EXPECT_EQ(c->strategy, Config::Strategy::fullPrecision());
    p.maxKVSize = 5000;
    EXPECT_EQ(p.resolvedKVCacheConfiguration()->capacity->preservedPrefixTokens, 4);
    // Lowering the prefix for a size of 0 would make it negative; the error must still name the
    // capacity the caller set.
    p.maxKVSize = 0;
    expectConfigError([&] { p.resolvedKVCacheConfiguration(); }, E::invalidCapacity(0));

    KVCacheParameters conflict;
    conflict.kvCache = affineConfig(0);
    // One legacy field beside a typed configuration is enough for a conflict, even though neither
    // a legacy bit width nor a scheme is set.
    conflict.kvGroupSize = 32;
    expectConfigError([&] { conflict.resolvedKVCacheConfiguration(); }, E::conflictingLegacyConfiguration());

    KVCacheParameters bits;
    bits.kvBits = 7;
    expectConfigError([&] { bits.resolvedKVCacheConfiguration(); }, E::invalidAffineBits(7));
    // The width is made legal first, otherwise its error would hide the one for the group size.
    bits.kvBits = 4;
    bits.kvGroupSize = 0;
    expectConfigError([&] { bits.resolvedKVCacheConfiguration(); }, E::invalidGroupSize(0));

    KVCacheParameters scheme;
    // A scheme name outranks the separate fields: affine4 yields 4 bits in groups of 64, although
    // the fields ask for 8 bits and groups of 128.
    scheme.kvScheme = "affine4";
    scheme.kvGroupSize = 128;
    scheme.kvBits = 8;
    EXPECT_EQ(scheme.resolvedKVCacheConfiguration()->strategy, Config::Strategy::affine({4, 64, 0}));
    // Resetting the whole struct keeps the group size and bit width of the previous case from
    // leaking into the following ones.
    scheme = {};
    scheme.kvScheme = "turbo8v2";
    scheme.quantizedKVStart = 16;
    EXPECT_EQ(scheme.resolvedKVCacheConfiguration()->strategy,
              Config::Strategy::turboQuant({{8}, {2}, 16}));
    // The name supplies widths 4 and 2 and tile size 64, and the start of 16 still comes from
    // quantizedKVStart. The 8 is in neither place and is filled in during resolution.
    scheme.kvScheme = "varn4v2t64";
    EXPECT_EQ(scheme.resolvedKVCacheConfiguration()->strategy, Config::Strategy::varianceNormalized({4, 2, 64, 8, 16}));
    // Scheme names are case-sensitive, and an unknown one is an error here. maybeQuantizeKVCache,
    // by contrast, leaves the caches alone when it meets an unknown name.
    scheme.kvScheme = "AFFINE4";
    expectConfigError([&] { scheme.resolvedKVCacheConfiguration(); }, E::unsupportedLegacyScheme("AFFINE4"));
    scheme.kvScheme = "turbo4";
    scheme.quantizedKVStart = -1;
    expectConfigError([&] { scheme.resolvedKVCacheConfiguration(); }, E::invalidCompressionStart(-1));

    KVCacheParameters rewind;
    // Building the parts directly skips the checks in make, so the impossible rewind is first
    // noticed when the effective capacity is asked for: INT64_MAX on top of a window of 100 does
    // not fit.
    rewind.kvCache = Config{Config::Capacity::unchecked(100, 4), Config::Strategy::fullPrecision(),
                            Config::CompatibilityPolicy::allowPartial, Config::Rewind{INT64_MAX}};
    expectConfigError([&] { rewind.effectiveKVCacheCapacity(); }, E::invalidRewindCapacity(INT64_MAX));
    // Making a plan from the same unusable rewind does not throw. The plan records where the
    // request came from, so a caller cannot take its existence as proof of a valid configuration.
    EXPECT_EQ(kvCachePlan(rewind).requestSource, KVCacheRequestSource::typed);
    EXPECT_EQ(kvCachePlan(p = KVCacheParameters{}).configuration, std::nullopt);
    // Without a configuration the source is dropped, even when the caller names one, so a source
    // is never reported for a request that does not exist.
    EXPECT_EQ(KVCachePlan(std::nullopt, KVCacheRequestSource::legacy).requestSource, std::nullopt);
}

TEST(KVCacheConfiguration, AttentionLayerConstruction) {
    KVCacheParameters p;
    p.maxKVSize = 512;
    // A sliding-window layer takes the smaller of request and model window and preserves no
    // prefix: 512 against 1024 gives 512, and 2048 against 1024 gives 1024. A full-attention layer
    // takes the whole 2048 and keeps 4.
    EXPECT_EQ(slidingWindowCacheKind(p, 1024), CacheLayerKind::rotatingAttention(512, 0));
    p.maxKVSize = 2048;
    EXPECT_EQ(slidingWindowCacheKind(p, 1024), CacheLayerKind::rotatingAttention(1024, 0));
    EXPECT_EQ(attentionCacheKind(p), CacheLayerKind::rotatingAttention(2048, 4));
    expectConfigError([] { slidingWindowCacheKind(std::nullopt, 0); }, E::invalidSlidingWindow(0));
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(makeHybridAttentionKVCache(std::nullopt, std::nullopt, true)));
    auto window = std::dynamic_pointer_cast<RotatingKVCache>(makeSlidingWindowKVCache(p, 1024));
    ASSERT_TRUE(window);
    // The request of 2048 exceeds the window of 1024, so the model's size decides and the origin
    // is model-native. The full-attention layer below realizes the request itself.
    EXPECT_EQ(window->capacityOrigin(), CapacityOrigin::modelNative);
    auto full = std::dynamic_pointer_cast<RotatingKVCache>(makeAttentionKVCache(p));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->capacityOrigin(), CapacityOrigin::requested);
    EXPECT_EQ(attentionCacheKind(std::nullopt), CacheLayerKind::attention(std::nullopt));

    auto list = CacheList({std::make_shared<RotatingKVCache>(512, 4), growing(0)});
    auto kind = CacheLayerKind::of(list);
    EXPECT_EQ(kind, CacheLayerKind::composite({CacheLayerKind::rotatingAttention(512, 4), CacheLayerKind::attention(std::nullopt)}));
    // The bounded child alone makes the composite bounded and supplies its maximum of 512; the
    // growing sibling does not cancel that. An empty composite has no attention child and so is
    // not attention.
    EXPECT_EQ(kind.attentionMaxSize(), 512);
    EXPECT_TRUE(kind.isBoundedAttention());
    EXPECT_FALSE(CacheLayerKind::composite({}).isAttention());
}

TEST(KVCacheConfiguration, AffineConversion) {
    EXPECT_EQ(resolveAffineScheme("affine8")->bits, 8);
    // Scheme names cover fewer widths than the configuration does: 2 is a legal affine bit width
    // but has no affine2 name.
    EXPECT_FALSE(resolveAffineScheme("affine2"));
    std::vector<KVCachePtr> caches = {growing(10)};
    // The start is exclusive. At offset 10 with a start of 10 the layer is still waiting and the
    // result is false; one more position makes 11 and the conversion happens. A result of true
    // means that no layer is still waiting.
    EXPECT_FALSE(maybeAffineQuantizeKVCache(caches, 4, 64, 10));
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[0]));
    caches[0]->update(positionArray(10, 1, 1, 64), positionArray(10, 1, 1, 64));
    EXPECT_TRUE(maybeAffineQuantizeKVCache(caches, 4, 64, 10));
    EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(caches[0]));

    auto list = std::make_shared<CacheList>(std::vector<KVCachePtr>{growing(100)});
    std::vector<KVCachePtr> nested = {list, std::make_shared<RotatingKVCache>(8), std::make_shared<MambaCache>()};
    EXPECT_TRUE(maybeAffineQuantizeKVCache(nested, 8, 64, 0));
    // Conversion replaces the child inside the list and leaves the list object in place, so other
    // holders of the list see the quantized child. The rotating and state-space layers are left as
    // they are and do not count as waiting.
    EXPECT_EQ(nested[0], list);
    EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(list->children()[0]));
    EXPECT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(nested[1]));

    // A width of 80 leaves 16 values over after one group of 64, so the layer can never be
    // converted. If it counted as waiting, the caller would retry at every step.
    std::vector<KVCachePtr> odd = {growing(5, 80)};
    EXPECT_TRUE(maybeAffineQuantizeKVCache(odd, 4, 64, 0));  // cannot take it: stays, not waiting
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(odd[0]));

    std::vector<KVCachePtr> legacy = {growing(5)};
    maybeQuantizeKVCache(legacy, std::nullopt, 64, 0, std::string("nonsense"));
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(legacy[0]));
    maybeQuantizeKVCache(legacy, 4, 64, 0, std::nullopt);
    auto q = std::dynamic_pointer_cast<QuantizedKVCache>(legacy[0]);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->bits(), 4);
}

TEST(KVCacheConfiguration, Validation) {
    std::vector<KVCachePtr> growingOnly = {growing(0), growing(0), std::make_shared<RotatingKVCache>(1024)};
    Config capacity{Config::Capacity::unchecked(4096, 4), Config::Strategy::fullPrecision(),
                    Config::CompatibilityPolicy::allowPartial, std::nullopt};
    // The policy allows partial support of the strategy but does not soften the capacity check.
    // The count is 2 and not 3, because the model's own window of 1024 is not blamed for missing a
    // request of 4096.
    expectConfigError([&] { validateKVCacheCompatibility(growingOnly, capacity); }, E::incompatibleCapacity(4096, 2));

    auto rewindCache = [](int64_t r) {
        auto c = Config::Capacity::make(16, 0).makeRotatingCache(r);
        return std::static_pointer_cast<KVCache>(c);
    };
    Config rewind{std::nullopt, Config::Strategy::fullPrecision(), Config::CompatibilityPolicy::allowPartial,
                  Config::Rewind{64}};
    EXPECT_NO_THROW(validateKVCacheCompatibility({rewindCache(64), rewindCache(64)}, rewind));
    // The two layers with a rewind of 32 fall short of 64 and are counted; the one that has 64 is
    // not.
    expectConfigError([&] { validateKVCacheCompatibility({rewindCache(32), rewindCache(32), rewindCache(64)}, rewind); },
                      E::incompatibleRewindCapacity(64, 2));

    auto quantized = [] { return std::static_pointer_cast<KVCache>(std::make_shared<QuantizedKVCache>(64, 4)); };
    Config fp{std::nullopt, Config::Strategy::fullPrecision(), Config::CompatibilityPolicy::allowPartial, std::nullopt};
    // Layers that are already quantized cannot serve a full-precision request, and allowPartial
    // does not excuse them. The growing layer fits and stays out of the count.
    expectConfigError([&] { validateKVCacheCompatibility({quantized(), quantized(), growing(0)}, fp); },
                      E::incompatibleLayers(KVCacheStrategyIdentifier::fullPrecision(), 2));

    std::vector<KVCachePtr> four = {growing(3), growing(3), growing(3), growing(3, 80)};
    // One layer of width 80 is enough to fail under requireAllLayers. The same four layers pass
    // under requireAtLeastOneLayer, because three of them can be grouped by 64.
    expectConfigError([&] { validateKVCacheCompatibility(four, affineConfig(0, Config::CompatibilityPolicy::requireAllLayers)); },
                      E::incompatibleLayers(KVCacheStrategyIdentifier::affine(), 1));
    EXPECT_NO_THROW(validateKVCacheCompatibility(four, affineConfig(0, Config::CompatibilityPolicy::requireAtLeastOneLayer)));

    std::vector<KVCachePtr> ssm = {std::make_shared<MambaCache>(), std::make_shared<MambaCache>()};
    expectConfigError([&] { validateKVCacheCompatibility(ssm, affineConfig(0, Config::CompatibilityPolicy::requireAtLeastOneLayer)); },
                      E::noCompatibleLayers(KVCacheStrategyIdentifier::affine()));
    // With allowPartial a model without a single attention layer still passes, while
    // requireAtLeastOneLayer rejects it above.
    EXPECT_NO_THROW(validateKVCacheCompatibility(ssm, affineConfig(0)));

    Config turbo{std::nullopt, Config::Strategy::turboQuant(TurboQuantKVCacheConfiguration::balanced()),
                 Config::CompatibilityPolicy::allowPartial, std::nullopt};
    EXPECT_NO_THROW(validateKVCacheCompatibility({growing(0)}, turbo));
}

TEST(KVCacheConfiguration, ApplicationAndStatuses) {
    std::vector<KVCachePtr> caches = {growing(0), growing(0), std::make_shared<RotatingKVCache>(256),
                                      std::make_shared<MambaCache>()};
    auto statuses = kvCacheLayerStatuses(caches, affineConfig(0));
    // A start of 0 still needs at least one stored position, so an empty layer is pending and not
    // yet active.
    EXPECT_EQ(statuses[0].state, KVCacheLayerStatus::State::pending);
    EXPECT_EQ(statuses[0].reason, KVCacheLayerStatus::Reason::awaitingCompressionStart);
    EXPECT_EQ(statuses[2].state, KVCacheLayerStatus::State::skipped);
    EXPECT_EQ(statuses[2].reason, KVCacheLayerStatus::Reason::slidingWindow);
    EXPECT_EQ(statuses[2].capacitySource, KVCacheLayerStatus::CapacitySource::modelDefined);
    EXPECT_EQ(statuses[3].state, KVCacheLayerStatus::State::notApplicable);
    EXPECT_FALSE(statuses[3].capacitySource);
    EXPECT_FALSE(statuses[3].resolvedStrategy);

    for (int i = 0; i < 2; ++i) caches[size_t(i)]->update(positionArray(0, 4, 1, 64), positionArray(0, 4, 1, 64));
    auto [result, terminal] = applyKVCacheConfigurationValidated(caches, affineConfig(0));
    EXPECT_TRUE(terminal);
    EXPECT_EQ(result.convertedLayerCount, 2);
    // The counts overlap and must not be added up: 2 converted, 2 compatible and 1 skipped make 5,
    // yet there are four layers.
    EXPECT_EQ(result.alreadyCompatibleLayerCount, 2);
    EXPECT_EQ(result.skipped.size(), 1u);
    auto after = kvCacheLayerStatuses(caches, affineConfig(0));
    EXPECT_EQ(after[0].state, KVCacheLayerStatus::State::active);
    EXPECT_EQ(after[0].resolvedStrategy, KVCacheStrategyIdentifier::affine());
    EXPECT_GT(after[0].memoryBytes, 0);
    Config fp{std::nullopt, Config::Strategy::fullPrecision(), Config::CompatibilityPolicy::allowPartial, std::nullopt};
    KVCacheLeaf rotatingLeaf{{2}, caches[2]}, stateLeaf{{3}, caches[3]};
    // supports has three outcomes: yes, no, and empty where the question does not apply, as for
    // the state-space layer. Comparing with true and false matters, since an optional that holds
    // false is itself truthy.
    EXPECT_EQ(rotatingLeaf.supports(fp, {}), true);
    EXPECT_EQ(rotatingLeaf.supports(affineConfig(0), {}), false);
    EXPECT_EQ(stateLeaf.supports(affineConfig(0), {}), std::nullopt);
    auto none = kvCacheLayerStatuses(caches, std::nullopt);
    // Without a configuration the layers converted above no longer match what is expected and are
    // reported as having a different strategy, while the rotating layer counts as active.
    EXPECT_EQ(none[0].reason, KVCacheLayerStatus::Reason::differentStrategy);
    EXPECT_EQ(none[2].state, KVCacheLayerStatus::State::active);
    EXPECT_EQ(kvCacheRuntimeReport(caches, affineConfig(0)).compressedLayerCount(), 2);
}

TEST(KVCacheConfiguration, CapacityDisposition) {
    KVCacheParameters legacy;
    legacy.maxKVSize = 4096;
    auto plan = kvCachePlan(legacy);
    std::vector<KVCachePtr> both = {Config::Capacity::make(4096, 4).makeRotatingCache(), std::make_shared<RotatingKVCache>(1024)};
    KVCacheStatus full(both, plan, KVCacheStatus::Phase::planned, std::nullopt);
    // The 1024 window does not spoil the result, as it is already tighter than the requested 4096.
    // A growing layer in the same place has no bound and lowers the disposition to partially
    // applied.
    EXPECT_EQ(full.capacityDisposition, KVCacheStatus::CapacityDisposition::fullyApplied);
    std::vector<KVCachePtr> partial = {Config::Capacity::make(4096, 4).makeRotatingCache(), growing(0)};
    KVCacheStatus part(partial, plan, KVCacheStatus::Phase::planned, std::nullopt);
    EXPECT_EQ(part.capacityDisposition, KVCacheStatus::CapacityDisposition::partiallyApplied);
    EXPECT_EQ(part.capacityAppliedLayerCount, 1);

    Config typed{Config::Capacity::unchecked(512, 4), Config::Strategy::fullPrecision(),
                 Config::CompatibilityPolicy::allowPartial, std::nullopt};
    // The size matches the requested 512, but this cache was not created from a request, so it
    // does not count as applying the capacity. Origin is compared as well as size.
    KVCacheStatus windows({std::make_shared<RotatingKVCache>(512)}, typed, KVCacheStatus::Phase::planned, std::nullopt);
    EXPECT_EQ(windows.capacityDisposition, KVCacheStatus::CapacityDisposition::unsupported);
    // Size and origin match here, yet the preserved prefix is 2 where 4 was asked for, so the
    // request counts as ignored.
    KVCacheStatus otherKeep({Config::Capacity::make(512, 2).makeRotatingCache()}, typed, KVCacheStatus::Phase::realized, 10);
    EXPECT_EQ(otherKeep.capacityDisposition, KVCacheStatus::CapacityDisposition::ignored);
    KVCacheStatus hybrid({growing(0), std::make_shared<MambaCache>()}, std::optional<Config>{}, KVCacheStatus::Phase::planned,
                         std::nullopt);
    EXPECT_TRUE(hybrid.isHybrid());
    EXPECT_EQ(hybrid.capacityDisposition, KVCacheStatus::CapacityDisposition::notRequested);
}
