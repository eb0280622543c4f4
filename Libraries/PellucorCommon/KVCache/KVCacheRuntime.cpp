/*
 * Tests each leaf cache of a model's cache tree against a requested configuration, converts the
 * leaves that are due, and reports where every leaf stands. One predicate, leafSupports, answers
 * for validation, for the status code and for the tallies, and it needs the protected path set
 * worked out beforehand from the same leaves and configuration. Applying validates, notes the leaf
 * kinds, converts, then walks the tree again to count what changed. Nothing is kept between calls;
 * all results come from the caches passed in.
 */
#include "PellucorCommon/KVCache/KVCacheRuntime.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/ChunkedKVCache.h"
#include "PellucorCommon/KVCache/CompressedCacheSeams.h"
#include "PellucorCommon/KVCache/KVCacheCompression.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

#include <algorithm>

namespace pellucor {

using Status = KVCacheLayerStatus;

static int64_t countLayers(const std::vector<Status>& layers, Status::State state) {
    return std::count_if(layers.begin(), layers.end(), [&](const Status& s) { return s.state == state; });
}

// The state is tested too because an empty resolvedStrategy compares unequal to full precision: a
// state-space layer, which has none, would otherwise be counted as compressed.
int64_t KVCacheRuntimeReport::compressedLayerCount() const {
    return std::count_if(layers.begin(), layers.end(), [](const Status& s) {
        return s.state == Status::State::active && s.resolvedStrategy != KVCacheStrategyIdentifier::fullPrecision();
    });
}
int64_t KVCacheRuntimeReport::pendingLayerCount() const { return countLayers(layers, Status::State::pending); }
int64_t KVCacheRuntimeReport::skippedLayerCount() const { return countLayers(layers, Status::State::skipped); }

// Only TurboQuant protects leaves; for other strategies the empty set makes each membership test
// false. The bit widths go into the choice, so a set belongs to one configuration and must not be
// reused for another.
std::set<KVCachePath> protectedPathsFor(const std::vector<KVCacheLeaf>& leaves, const KVCacheConfiguration& c) {
    if (auto* t = std::get_if<TurboQuantKVCacheConfiguration>(&c.strategy.storage))
        return KVCacheTree::turboQuantProtectedPaths(leaves, int(t->keyPrecision.bitWidth), int(t->valuePrecision.bitWidth));
    return {};
}

// An empty result, given for state-space leaves, is not the same as false: validation leaves such
// leaves out of both counts, whereas the tally in applyKVCacheConfigurationValidated reads it as
// false.
std::optional<bool> leafSupports(const KVCacheLeaf& leaf, const KVCacheConfiguration& c,
                                 const std::set<KVCachePath>& protectedPaths) {
    const auto id = c.strategy.identifier();
    const bool fp = id == KVCacheStrategyIdentifier::fullPrecision(), affine = id == KVCacheStrategyIdentifier::affine(),
               turbo = id == KVCacheStrategyIdentifier::turboQuant(),
               varn = id == KVCacheStrategyIdentifier::varianceNormalized();
    const bool isProtected = protectedPaths.count(leaf.path) > 0;
    switch (leaf.kind()) {
    case KVCacheLeaf::Kind::simple: {
        if (fp) return true;
        if (isFrontTrimmedChunkedCache(*leaf.cache)) return false;
        auto inner = leaf.cache->innerState();
        // With fewer than two arrays there are no head sizes to read. Each compressed strategy
        // below then answers true, and the answer can turn to false once rows arrive.
        const bool noKeys = inner.size() < 2;
        const int64_t dk = noKeys ? 0 : inner[0].shape(3), dv = noKeys ? 0 : inner[1].shape(3);
        if (affine) {
            if (noKeys) return true;
            auto g = std::get<AffineKVCacheConfiguration>(c.strategy.storage).groupSize;
            return resolvedKVQuantizationGroupSize(int(g), dk, dv).has_value();
        }
        if (turbo) {
            auto keyBits = std::get<TurboQuantKVCacheConfiguration>(c.strategy.storage).keyPrecision.bitWidth;
            if (noKeys) return true;
            // Packed values use the key head size, so unequal sizes stay plain unless protected.
            if (!isProtected && dk != dv) return false;
            // Key width 4 with head sizes 64 and 64 is accepted here on an unprotected leaf. At
            // width 8, or on a protected leaf of whatever width, the answer depends on a group
            // size being resolved from 64 for both head sizes.
            if (!isProtected && keyBits != 8) return true;
            return resolvedKVQuantizationGroupSize(64, dk, dv).has_value();
        }
        if (varn) {
            if (noKeys) return true;
            const auto& backends = KVCacheCompressionBackends::shared();
            auto tile = std::get<VarianceNormalizedKVCacheConfiguration>(c.strategy.storage).tileSize;
            return backends.hasVarianceNormalized() && backends.supportsVarianceNormalized(dk, dv, int(tile));
        }
        return false;
    }
    case KVCacheLeaf::Kind::quantized:
        // Protected layers are held in affine form under TurboQuant, so an affine leaf fits that
        // strategy only on a protected path.
        return affine || (turbo && isProtected);
    case KVCacheLeaf::Kind::rotating:
    case KVCacheLeaf::Kind::other:
        return fp;
    case KVCacheLeaf::Kind::turboQuant:
        return turbo;
    case KVCacheLeaf::Kind::varianceNormalized:
        return varn;
    case KVCacheLeaf::Kind::stateSpace:
        return std::nullopt;
    }
    return false;
}

std::optional<bool> KVCacheLeaf::supports(const KVCacheConfiguration& configuration,
                                          const std::set<KVCachePath>& protectedPaths) const {
    return leafSupports(*this, configuration, protectedPaths);
}

// Throws on the first rule broken, in the order rewind, capacity, strategy, and only reads the
// caches, so they are unchanged after a throw. An empty cache list passes under full precision,
// while a compressed strategy then needs allowPartial to avoid noCompatibleLayers.
void validateKVCacheCompatibility(const std::vector<KVCachePtr>& caches, const KVCacheConfiguration& c) {
    auto leaves = KVCacheTree::leaves(caches);
    if (c.rewind) {
        int64_t count = 0;
        for (const auto& leaf : leaves)
            if (auto* r = dynamic_cast<RotatingKVCache*>(leaf.cache.get()); r && r->rewindCapacity() < c.rewind->maxTokens)
                ++count;
        if (count > 0) throw KVCacheConfigurationError::incompatibleRewindCapacity(c.rewind->maxTokens, count);
    }
    if (c.capacity) {
        int64_t count = 0;
        for (const auto& leaf : leaves) {
            if (dynamic_cast<ArraysCache*>(leaf.cache.get())) continue;
            if (auto* r = dynamic_cast<RotatingKVCache*>(leaf.cache.get())) {
                // Rotating caches sized by the model are exempt. One sized on request must match
                // both numbers: a request for 4096 tokens with a prefix of 4 counts a leaf built
                // with 4096 and 0. Leaves that are neither rotating nor ArraysCache always count.
                if (r->capacityOrigin() == CapacityOrigin::modelNative) continue;
                if (r->maxCacheSize() != c.capacity->maxTokens || r->keep() != c.capacity->preservedPrefixTokens) ++count;
                continue;
            }
            ++count;
        }
        if (count > 0) throw KVCacheConfigurationError::incompatibleCapacity(c.capacity->maxTokens, count);
    }
    const auto id = c.strategy.identifier();
    // Nothing here turns a compressed leaf back into a plain one, so full precision is refused
    // when one is present, whatever the compatibility policy.
    if (id == KVCacheStrategyIdentifier::fullPrecision()) {
        int64_t count = 0;
        for (const auto& leaf : leaves) {
            auto k = leaf.kind();
            if (k == KVCacheLeaf::Kind::turboQuant || k == KVCacheLeaf::Kind::varianceNormalized || k == KVCacheLeaf::Kind::quantized) ++count;
        }
        if (count > 0) throw KVCacheConfigurationError::incompatibleLayers(id, count);
        return;
    }
    // A compressed form whose cache class is not part of this build cannot be realised at all.
    const auto& backends = KVCacheCompressionBackends::shared();
    if ((id == KVCacheStrategyIdentifier::turboQuant() && !backends.hasTurboQuant()) ||
        (id == KVCacheStrategyIdentifier::varianceNormalized() && !backends.hasVarianceNormalized()))
        throw KVCacheConfigurationError::noCompatibleLayers(id);
    auto protectedPaths = protectedPathsFor(leaves, c);
    int64_t supported = 0, unsupported = 0;
    for (const auto& leaf : leaves) {
        auto s = leafSupports(leaf, c, protectedPaths);
        if (!s) continue;
        (*s ? supported : unsupported) += 1;
    }
    using Policy = KVCacheConfiguration::CompatibilityPolicy;
    // This accepts even zero supported leaves. Otherwise at least one is needed, and
    // requireAllLayers tolerates no refusals: with 30 supported and 2 rotating leaves it throws
    // with the count 2. State-space leaves are in neither number.
    if (c.compatibility == Policy::allowPartial) return;
    if (supported == 0) throw KVCacheConfigurationError::noCompatibleLayers(id);
    if (c.compatibility == Policy::requireAllLayers && unsupported > 0)
        throw KVCacheConfigurationError::incompatibleLayers(id, unsupported);
}

// resolvedStrategy names the form the leaf has now, not the one requested, so a simple leaf
// waiting to be compressed still says full precision.
static Status leafStatus(const KVCacheLeaf& leaf, const KVCacheConfiguration& c, const std::set<KVCachePath>& protectedPaths) {
    Status s;
    s.path = leaf.path;
    s.kind = CacheLayerKind::of(*leaf.cache);
    // For a simple cache innerState gives whole buffers, so spare room counts towards the bytes.
    for (const auto& a : leaf.cache->innerState()) s.memoryBytes += int64_t(a.nbytes());
    const auto kind = leaf.kind();
    if (auto* r = dynamic_cast<RotatingKVCache*>(leaf.cache.get()))
        s.capacitySource = r->capacityOrigin() == CapacityOrigin::requested ? Status::CapacitySource::requested
                                                                            : Status::CapacitySource::modelDefined;
    else if (kind != KVCacheLeaf::Kind::stateSpace)
        s.capacitySource = leaf.cache->maxSize() ? Status::CapacitySource::implementationDefined
                                                 : Status::CapacitySource::unbounded;
    const auto id = c.strategy.identifier();
    const auto fp = KVCacheStrategyIdentifier::fullPrecision();
    auto set = [&](Status::State state, std::optional<Status::Reason> reason, std::optional<KVCacheStrategyIdentifier> r) {
        s.state = state;
        s.reason = reason;
        s.resolvedStrategy = r;
    };
    switch (kind) {
    case KVCacheLeaf::Kind::rotating:
        if (id == fp) set(Status::State::active, std::nullopt, fp);
        else set(Status::State::skipped, Status::Reason::slidingWindow, fp);
        break;
    case KVCacheLeaf::Kind::simple:
        // With a compression start of 512, a supported leaf is pending up to and including offset
        // 512. At 513 a leaf that is still simple is reported as skipped.
        if (id == fp) set(Status::State::active, std::nullopt, fp);
        else if (leafSupports(leaf, c, protectedPaths).value_or(false) &&
                 leaf.cache->offset() <= c.strategy.compressionStart())
            set(Status::State::pending, Status::Reason::awaitingCompressionStart, fp);
        else set(Status::State::skipped, Status::Reason::unsupportedShape, fp);
        break;
    case KVCacheLeaf::Kind::quantized:
        // Affine is resolved in all three outcomes because the leaf holds that form;
        // boundaryProtection marks it as expected under TurboQuant.
        if (id == KVCacheStrategyIdentifier::affine()) set(Status::State::active, std::nullopt, KVCacheStrategyIdentifier::affine());
        else if (id == KVCacheStrategyIdentifier::turboQuant() && protectedPaths.count(leaf.path))
            set(Status::State::active, Status::Reason::boundaryProtection, KVCacheStrategyIdentifier::affine());
        else set(Status::State::skipped, Status::Reason::differentStrategy, KVCacheStrategyIdentifier::affine());
        break;
    case KVCacheLeaf::Kind::turboQuant: {
        auto* t = dynamic_cast<TurboQuantCacheCapability*>(leaf.cache.get());
        if (id != KVCacheStrategyIdentifier::turboQuant())
            set(Status::State::skipped, Status::Reason::differentStrategy, KVCacheStrategyIdentifier::turboQuant());
        else if (t->isCompressed()) set(Status::State::active, std::nullopt, KVCacheStrategyIdentifier::turboQuant());
        else set(Status::State::pending, Status::Reason::awaitingCompressionStart, KVCacheStrategyIdentifier::turboQuant());
        break;
    }
    case KVCacheLeaf::Kind::varianceNormalized:
        if (id == KVCacheStrategyIdentifier::varianceNormalized())
            set(Status::State::active, std::nullopt, KVCacheStrategyIdentifier::varianceNormalized());
        else set(Status::State::skipped, Status::Reason::differentStrategy, KVCacheStrategyIdentifier::varianceNormalized());
        break;
    case KVCacheLeaf::Kind::stateSpace:
        set(Status::State::notApplicable, Status::Reason::nonAttentionState, std::nullopt);
        break;
    case KVCacheLeaf::Kind::other:
        set(Status::State::skipped, Status::Reason::unsupportedShape, std::nullopt);
        break;
    }
    return s;
}

std::vector<Status> kvCacheLayerStatuses(const std::vector<KVCachePtr>& cache,
                                         const std::optional<KVCacheConfiguration>& configuration) {
    // Without a configuration the leaves are judged against full precision, so compressed ones
    // come back as skipped.
    KVCacheConfiguration c = configuration.value_or(KVCacheConfiguration{
        std::nullopt, KVCacheConfiguration::Strategy::fullPrecision(),
        KVCacheConfiguration::CompatibilityPolicy::allowPartial, std::nullopt});
    auto leaves = KVCacheTree::leaves(cache);
    auto protectedPaths = protectedPathsFor(leaves, c);
    std::vector<Status> out;
    for (const auto& leaf : leaves) out.push_back(leafStatus(leaf, c, protectedPaths));
    return out;
}

// Passes the list by reference to the converter of the strategy held. Full precision matches none
// of the three and returns true, having nothing to convert or wait for.
bool applyKVCacheConfigurationFast(std::vector<KVCachePtr>& cache, const KVCacheConfiguration& c) {
    if (auto* a = std::get_if<AffineKVCacheConfiguration>(&c.strategy.storage))
        return maybeAffineQuantizeKVCache(cache, int(a->bits), int(a->groupSize), a->compressionStart);
    if (auto* t = std::get_if<TurboQuantKVCacheConfiguration>(&c.strategy.storage))
        return maybeTurboQuantizeKVCache(cache, int(t->keyPrecision.bitWidth), int(t->valuePrecision.bitWidth),
                                         t->compressionStart);
    if (auto* v = std::get_if<VarianceNormalizedKVCacheConfiguration>(&c.strategy.storage))
        return maybeVarianceNormalizeKVCache(cache, int(v->keyBits), int(v->valueBits), int(v->tileSize),
                                             int(v->sinkhornIterations), v->compressionStart);
    return true;
}

// Validation comes first so that a rejected configuration throws before any layer is changed.
std::pair<KVCacheApplicationResult, bool> applyKVCacheConfigurationValidated(std::vector<KVCachePtr>& cache,
                                                                             const KVCacheConfiguration& c) {
    validateKVCacheCompatibility(cache, c);
    KVCacheApplicationResult result;
    // What is counted of the leaves before is taken first and their list dropped: it holds every
    // layer's rows, which the conversion frees one layer at a time.
    std::vector<KVCacheLeaf::Kind> kindsBefore;
    {
        const auto before = KVCacheTree::leaves(cache);
        const auto protectedBefore = protectedPathsFor(before, c);
        const bool fullPrecision = c.strategy.identifier() == KVCacheStrategyIdentifier::fullPrecision();
        for (const auto& leaf : before) {
            kindsBefore.push_back(leaf.kind());
            // Under a compressed strategy this counts each leaf able to take it, including simple
            // ones about to be converted, so a layer can be in this count and in
            // convertedLayerCount.
            if (fullPrecision) {
                if (dynamic_cast<KVCacheSimple*>(leaf.cache.get())) ++result.alreadyCompatibleLayerCount;
            } else if (leafSupports(leaf, c, protectedBefore).value_or(false)) {
                ++result.alreadyCompatibleLayerCount;
            }
        }
    }
    const bool terminal = applyKVCacheConfigurationFast(cache, c);
    // The leaves are fetched again because the conversion may have put new cache objects in the
    // list.
    const auto after = KVCacheTree::leaves(cache);
    const auto statuses = kvCacheLayerStatuses(cache, c);
    // Leaves are paired by position, so the conversion must keep the tree's order. Kinds simple,
    // simple, rotating becoming quantized, simple, rotating count 1; a leaf compressed before the
    // call adds nothing.
    for (size_t i = 0; i < std::min(kindsBefore.size(), after.size()); ++i) {
        auto k = after[i].kind();
        if (kindsBefore[i] == KVCacheLeaf::Kind::simple &&
            (k == KVCacheLeaf::Kind::turboQuant || k == KVCacheLeaf::Kind::varianceNormalized || k == KVCacheLeaf::Kind::quantized))
            ++result.convertedLayerCount;
    }
    for (const auto& s : statuses) {
        // A TurboQuant leaf created by this call that has not compressed yet counts as converted
        // above and as pending here.
        if (s.state == Status::State::pending) ++result.pendingLayerCount;
        if (s.state == Status::State::skipped) result.skipped.push_back(s);
    }
    return {result, terminal};
}

KVCacheApplicationResult applyKVCacheConfiguration(std::vector<KVCachePtr>& cache, const KVCacheConfiguration& c) {
    return applyKVCacheConfigurationValidated(cache, c).first;
}

KVCacheRuntimeReport kvCacheRuntimeReport(const std::vector<KVCachePtr>& cache, const KVCacheConfiguration& c) {
    return {c, kvCacheLayerStatuses(cache, c), std::nullopt};
}

} // namespace pellucor
