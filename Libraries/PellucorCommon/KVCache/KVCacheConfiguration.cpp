/*
 * Holds the checks behind the configuration types. Each make function tests its arguments in a
 * fixed order, throws a KVCacheConfigurationError for the first that fails, and otherwise returns
 * a plain value. The fromLegacyBitWidth functions answer an unknown width with an absent result
 * instead of an error. The strategy accessors depend on which alternative the storage variant
 * holds, and makeRotatingCache turns a capacity into an actual cache.
 */
#include "PellucorCommon/KVCache/KVCacheConfiguration.h"

#include "PellucorCommon/KVCache/RotatingKVCache.h"

#include <climits>

namespace pellucor {

// The same widths are listed in VarianceNormalizedKVCacheConfiguration::supportedBitWidths and
// spelled out in the text of invalidAffineBits, so a change here has to be carried to both.
static bool supportedBits(int64_t bits) {
    return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}

AffineKVCacheConfiguration AffineKVCacheConfiguration::make(int64_t bits, int64_t groupSize, int64_t compressionStart) {
    if (!supportedBits(bits)) throw KVCacheConfigurationError::invalidAffineBits(bits);
    if (groupSize < 1) throw KVCacheConfigurationError::invalidGroupSize(groupSize);
    if (compressionStart < 0) throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
    return {bits, groupSize, compressionStart};
}

// Width 0 is accepted for keys because it stands for fp16() rather than for a packed width.
std::optional<TurboQuantKVCacheConfiguration::KeyPrecision>
TurboQuantKVCacheConfiguration::KeyPrecision::fromLegacyBitWidth(int64_t width) {
    if (width == 0 || width == 2 || width == 3 || width == 4 || width == 8) return KeyPrecision{width};
    return std::nullopt;
}

// Values have a narrower range than keys: 0 and 8 are valid key widths but give an absent result
// here.
std::optional<TurboQuantKVCacheConfiguration::ValuePrecision>
TurboQuantKVCacheConfiguration::ValuePrecision::fromLegacyBitWidth(int64_t width) {
    if (width == 2 || width == 3 || width == 4) return ValuePrecision{width};
    return std::nullopt;
}

// Only the start is tested. The precisions are taken as given, since their widths are settled by
// the named factories or fromLegacyBitWidth.
TurboQuantKVCacheConfiguration TurboQuantKVCacheConfiguration::make(KeyPrecision key, ValuePrecision value,
                                                                    int64_t compressionStart) {
    if (compressionStart < 0) throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
    return {key, value, compressionStart};
}

VarianceNormalizedKVCacheConfiguration VarianceNormalizedKVCacheConfiguration::make(int64_t keyBits, int64_t valueBits,
                                                                                    int64_t tileSize,
                                                                                    int64_t sinkhornIterations,
                                                                                    int64_t compressionStart) {
    // Key and value widths both report through the affine error case, which carries the rejected
    // number.
    if (!supportedBitWidths.contains(keyBits)) throw KVCacheConfigurationError::invalidAffineBits(keyBits);
    if (!supportedBitWidths.contains(valueBits)) throw KVCacheConfigurationError::invalidAffineBits(valueBits);
    if (!supportedTileSizes.contains(tileSize)) throw KVCacheConfigurationError::invalidTileSize(tileSize);
    if (sinkhornIterations < 1) throw KVCacheConfigurationError::invalidSinkhornIterations(sinkhornIterations);
    if (compressionStart < 0) throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
    return {keyBits, valueBits, tileSize, sinkhornIterations, compressionStart};
}

KVCacheConfiguration::Capacity KVCacheConfiguration::Capacity::make(int64_t maxTokens, int64_t preservedPrefixTokens) {
    if (maxTokens < 1) throw KVCacheConfigurationError::invalidCapacity(maxTokens);
    // The first test has ensured maxTokens is at least 1, so the subtraction cannot overflow. At
    // least one position stays outside the prefix: capacity 1 allows only prefix 0, and a prefix
    // of 4 needs a capacity of 5.
    if (preservedPrefixTokens < 0 || preservedPrefixTokens > maxTokens - 1)
        throw KVCacheConfigurationError::invalidPreservedPrefix(preservedPrefixTokens, maxTokens);
    return {maxTokens, preservedPrefixTokens};
}

// The stored numbers go to the constructor without another check, so values from
// Capacity::unchecked arrive there as they are.
std::shared_ptr<RotatingKVCache> KVCacheConfiguration::Capacity::makeRotatingCache(int64_t rewindCapacity) const {
    auto cache = std::make_shared<RotatingKVCache>(maxTokens, preservedPrefixTokens, 256, rewindCapacity);
    cache->setCapacityOrigin(CapacityOrigin::requested);
    return cache;
}

KVCacheConfiguration::Rewind KVCacheConfiguration::Rewind::make(int64_t maxTokens) {
    if (maxTokens < 1) throw KVCacheConfigurationError::invalidRewindCapacity(maxTokens);
    return {maxTokens};
}

void KVCacheConfiguration::Rewind::validate(int64_t window) const {
    // Written as a subtraction because window + maxTokens could itself overflow, which is
    // undefined for signed integers. With maxTokens 10, a window of INT64_MAX - 10 passes and
    // INT64_MAX - 9 fails. The subtraction stays in range as long as maxTokens is not negative,
    // which make ensures.
    if (window > INT64_MAX - maxTokens) throw KVCacheConfigurationError::invalidRewindCapacity(maxTokens);
}

KVCacheStrategyIdentifier KVCacheConfiguration::Strategy::identifier() const {
    // The case numbers are positions in the Storage variant, so reordering its alternatives would
    // mislabel strategies without a compile error. Index 0, full precision, takes the default
    // branch.
    switch (storage.index()) {
    case 1:
        return KVCacheStrategyIdentifier::affine();
    case 2:
        return KVCacheStrategyIdentifier::turboQuant();
    case 3:
        return KVCacheStrategyIdentifier::varianceNormalized();
    default:
        return KVCacheStrategyIdentifier::fullPrecision();
    }
}

// Looks alternatives up by type, so their order does not matter here. Full precision has no start
// of its own and yields 0.
int64_t KVCacheConfiguration::Strategy::compressionStart() const {
    if (auto* a = std::get_if<AffineKVCacheConfiguration>(&storage)) return a->compressionStart;
    if (auto* t = std::get_if<TurboQuantKVCacheConfiguration>(&storage)) return t->compressionStart;
    if (auto* v = std::get_if<VarianceNormalizedKVCacheConfiguration>(&storage)) return v->compressionStart;
    return 0;
}

} // namespace pellucor
