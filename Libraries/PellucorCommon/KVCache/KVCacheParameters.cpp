/*
 * Turns the two ways of asking for a cache, typed or flat fields, into one configuration, or none.
 * A typed request passes through unchanged once the flat fields are found at their defaults;
 * otherwise the flat fields supply a capacity and a strategy, with a scheme name resolved by
 * trying the affine, turbo and variance-normalized parsers in turn. The capacity query runs the
 * same resolution first, so it can throw the same errors.
 */
#include "PellucorCommon/KVCache/KVCacheParameters.h"

#include "PellucorCommon/KVCache/KVCacheCompression.h"

#include <algorithm>
#include <climits>

namespace pellucor {

using Strategy = KVCacheConfiguration::Strategy;

static Strategy legacySchemeStrategy(const std::string& scheme, int64_t start) {
    if (auto affine = resolveAffineScheme(scheme))
        return Strategy::affine(AffineKVCacheConfiguration::make(affine->bits, 64, start));
    if (auto turbo = resolveTurboScheme(scheme)) {
        auto key = TurboQuantKVCacheConfiguration::KeyPrecision::fromLegacyBitWidth(turbo->keyBits);
        auto value = TurboQuantKVCacheConfiguration::ValuePrecision::fromLegacyBitWidth(turbo->valueBits);
        if (key && value) {
            // No make() call stands on this path, so a negative start is rejected here.
            if (start < 0) throw KVCacheConfigurationError::invalidCompressionStart(start);
            return Strategy::turboQuant({*key, *value, start});
        }
    }
    auto varn = resolveVarianceNormalizedScheme(scheme);
    if (!varn) throw KVCacheConfigurationError::unsupportedLegacyScheme(scheme);
    return Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration::make(
        varn->keyBits, varn->valueBits, varn->tileSize, varn->sinkhornIterations, start));
}

std::optional<KVCacheConfiguration> KVCacheParameters::resolvedKVCacheConfiguration() const {
    if (kvCache) {
        // A flat field counts as set when it differs from its default, so an explicit group size
        // of 64 raises no conflict.
        if (maxKVSize || kvBits || kvScheme || kvGroupSize != 64 || quantizedKVStart != 0)
            throw KVCacheConfigurationError::conflictingLegacyConfiguration();
        return kvCache;
    }
    std::optional<KVCacheConfiguration::Capacity> capacity;
    if (maxKVSize) {
        if (*maxKVSize < 1) throw KVCacheConfigurationError::invalidCapacity(*maxKVSize);
        // The second argument stays below the size: 1 gives 0, 3 gives 2, 100 gives 4.
        capacity = KVCacheConfiguration::Capacity::make(*maxKVSize, std::min<int64_t>(4, *maxKVSize - 1));
    }
    Strategy strategy = Strategy::fullPrecision();
    // A scheme name wins over kvBits, and kvGroupSize then plays no part.
    if (kvScheme) strategy = legacySchemeStrategy(*kvScheme, quantizedKVStart);
    else if (kvBits) strategy = Strategy::affine(AffineKVCacheConfiguration::make(*kvBits, kvGroupSize, quantizedKVStart));
    if (!maxKVSize && strategy == Strategy::fullPrecision()) return std::nullopt;
    return KVCacheConfiguration{capacity, strategy, KVCacheConfiguration::CompatibilityPolicy::allowPartial, std::nullopt};
}

std::optional<KVCacheConfiguration::Capacity> KVCacheParameters::effectiveKVCacheCapacity() const {
    auto configuration = resolvedKVCacheConfiguration();
    if (!configuration || !configuration->capacity) return std::nullopt;
    // Subtracting avoids the overflow that adding the two counts could cause.
    if (configuration->rewind && configuration->capacity->maxTokens > INT64_MAX - configuration->rewind->maxTokens)
        throw KVCacheConfigurationError::invalidRewindCapacity(configuration->rewind->maxTokens);
    return configuration->capacity;
}

} // namespace pellucor
