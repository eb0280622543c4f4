/*
 * Combines independent parts into one comparable value: capacity and rewind are absent unless set,
 * and the strategy variant starts at full precision, so a default-constructed configuration asks
 * for neither a bound nor compression. The structs are aggregates, so brace initialisation, the
 * named presets and Capacity::unchecked skip the tests that the make functions run. The strategy's
 * identifier and compression start are derived from the alternative its variant holds and are not
 * stored separately.
 */
#pragma once
// The typed request a generation makes of its key-value caches: a bounded capacity (a rotating
// window with a kept prefix), a storage strategy, how many layers must take it, and rewind
// headroom. Plain values; validation happens in the checked constructors.
#include "PellucorCommon/KVCache/KVCacheConfigurationError.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <variant>

namespace pellucor {

// A declaration is enough for the shared_ptr return type below; the full class is included only
// where makeRotatingCache is defined.
class RotatingKVCache;

// The defaults are the same values as fourBit(). Presets are filled by position, so the member
// order is part of their meaning.
struct AffineKVCacheConfiguration {
    int64_t bits = 4;
    int64_t groupSize = 64;
    // The number of positions a cache must exceed before maybeAffineQuantizeKVCache replaces it:
    // with 0, the first stored position is enough.
    int64_t compressionStart = 0;

    /// Checked: bits 2, 3, 4, 5, 6 or 8; group size ≥ 1; compression start ≥ 0.
    static AffineKVCacheConfiguration make(int64_t bits, int64_t groupSize, int64_t compressionStart);
    static AffineKVCacheConfiguration fourBit() { return {4, 64, 0}; }
    static AffineKVCacheConfiguration eightBit() { return {8, 64, 0}; }
    bool operator==(const AffineKVCacheConfiguration&) const = default;
};

// Keys and values have separate precision types, so a KeyPrecision object cannot be passed where a
// value width belongs. The member defaults, key width 0 and value width 4, make a
// default-constructed configuration equal to qualityFirst().
struct TurboQuantKVCacheConfiguration {
    struct KeyPrecision {
        int64_t bitWidth = 0;
        static KeyPrecision fp16() { return {0}; }
        static KeyPrecision twoBit() { return {2}; }
        static KeyPrecision threeBit() { return {3}; }
        static KeyPrecision fourBit() { return {4}; }
        static KeyPrecision affineEightBit() { return {8}; }
        static std::optional<KeyPrecision> fromLegacyBitWidth(int64_t width);
        bool operator==(const KeyPrecision&) const = default;
    };
    struct ValuePrecision {
        int64_t bitWidth = 4;
        static ValuePrecision twoBit() { return {2}; }
        static ValuePrecision threeBit() { return {3}; }
        static ValuePrecision fourBit() { return {4}; }
        static std::optional<ValuePrecision> fromLegacyBitWidth(int64_t width);
        bool operator==(const ValuePrecision&) const = default;
    };

    KeyPrecision keyPrecision;
    ValuePrecision valuePrecision;
    int64_t compressionStart = 0;

    static TurboQuantKVCacheConfiguration make(KeyPrecision key, ValuePrecision value, int64_t compressionStart);
    // The presets match rows of the table in resolveTurboScheme: this one is "turbo0v4",
    // balanced() is "turbo8v3" and memoryFirst() is "turbo8v2".
    static TurboQuantKVCacheConfiguration qualityFirst() { return {KeyPrecision::fp16(), ValuePrecision::fourBit(), 0}; }
    static TurboQuantKVCacheConfiguration balanced() {
        return {KeyPrecision::affineEightBit(), ValuePrecision::threeBit(), 0};
    }
    static TurboQuantKVCacheConfiguration memoryFirst() {
        return {KeyPrecision::affineEightBit(), ValuePrecision::twoBit(), 0};
    }
    bool operator==(const TurboQuantKVCacheConfiguration&) const = default;
};

// The defaults equal memoryFirst() and the "varn" scheme, while balanced() has the numbers of
// "varn4".
struct VarianceNormalizedKVCacheConfiguration {
    int64_t keyBits = 4;
    int64_t valueBits = 2;
    int64_t tileSize = 128;
    int64_t sinkhornIterations = 8;
    int64_t compressionStart = 0;

    /// The key and value bit widths and the tile sizes the cache supports.
    static inline const std::set<int64_t> supportedBitWidths = {2, 3, 4, 5, 6, 8};
    // The text of invalidTileSize names these three sizes, so the two have to change together.
    static inline const std::set<int64_t> supportedTileSizes = {32, 64, 128};

    static VarianceNormalizedKVCacheConfiguration make(int64_t keyBits, int64_t valueBits, int64_t tileSize,
                                                       int64_t sinkhornIterations, int64_t compressionStart);
    static VarianceNormalizedKVCacheConfiguration memoryFirst() { return {4, 2, 128, 8, 0}; }
    static VarianceNormalizedKVCacheConfiguration balanced() { return {4, 4, 128, 8, 0}; }
    bool operator==(const VarianceNormalizedKVCacheConfiguration&) const = default;
};

struct KVCacheConfiguration {
    struct Capacity {
        // The default of 0 is outside the range make accepts, so a default-constructed Capacity
        // has to be filled in before use.
        int64_t maxTokens = 0;
        int64_t preservedPrefixTokens = 4;

        /// Checked: maxTokens ≥ 1 and 0 ≤ preservedPrefixTokens < maxTokens.
        static Capacity make(int64_t maxTokens, int64_t preservedPrefixTokens);
        // The caller answers for the range here: unchecked(4) yields capacity 4 with prefix 4, a
        // pair that make refuses, because the default prefix fits only capacities of 5 or more.
        static Capacity unchecked(int64_t maxTokens, int64_t preservedPrefixTokens = 4) {
            return {maxTokens, preservedPrefixTokens};
        }
        /// A fresh rotating window cache of this capacity (origin `requested`).
        std::shared_ptr<RotatingKVCache> makeRotatingCache(int64_t rewindCapacity = 0) const;
        bool operator==(const Capacity&) const = default;
    };
    // Checked in two steps: make sees only the rewind count and requires at least 1, while
    // validate needs the attention window, which is not part of this struct.
    struct Rewind {
        int64_t maxTokens = 1;
        static Rewind make(int64_t maxTokens);
        /// Fails when window + maxTokens does not fit one integer.
        void validate(int64_t window) const;
        bool operator==(const Rewind&) const = default;
    };
    enum class CompatibilityPolicy { allowPartial, requireAtLeastOneLayer, requireAllLayers };

    struct Strategy {
        // An empty type that gives the variant a first alternative to start in. It needs its own
        // equality because comparing two variants compares the alternatives they hold.
        struct FullPrecision {
            bool operator==(const FullPrecision&) const = default;
        };
        using Storage = std::variant<FullPrecision, AffineKVCacheConfiguration, TurboQuantKVCacheConfiguration,
                                     VarianceNormalizedKVCacheConfiguration>;
        // identifier() switches on the position of the alternative. A new one belongs at the end,
        // with a case there and a branch in compressionStart(); without them it would report full
        // precision and a start of 0.
        Storage storage;

        static Strategy fullPrecision() { return {FullPrecision{}}; }
        static Strategy affine(AffineKVCacheConfiguration c) { return {c}; }
        static Strategy turboQuant(TurboQuantKVCacheConfiguration c) { return {c}; }
        static Strategy varianceNormalized(VarianceNormalizedKVCacheConfiguration c) { return {c}; }
        KVCacheStrategyIdentifier identifier() const;
        int64_t compressionStart() const;
        // Equal only when the same alternative is held with the same numbers, so two affine
        // strategies with different group sizes differ.
        bool operator==(const Strategy&) const = default;
    };

    std::optional<Capacity> capacity;
    Strategy strategy;
    CompatibilityPolicy compatibility = CompatibilityPolicy::allowPartial;
    std::optional<Rewind> rewind;

    // Compares member by member, so two requests that differ only in compatibility or in a
    // compression start are unequal.
    bool operator==(const KVCacheConfiguration&) const = default;
};

} // namespace pellucor
