#pragma once
// In-place conversions that replace growing caches by a compressed form once they hold more
// than the compression start, and the seam through which the TurboQuant and variance-normalised
// cache classes (built in their own module) supply their conversions. Without an installed
// backend those strategies are refused by configuration validation; nothing converts silently.
#include "PellucorCommon/KVCache/KVCache.h"

#include <functional>

namespace pellucor {

class KVCacheSimple;
struct KVCacheLeaf;

/// What the compressed cache classes built elsewhere provide to the conversions here.
struct KVCacheCompressionBackends {
    /// maybeTurboQuantizeKVCache(cache, keyBits, valueBits, compressionStart) → terminal.
    std::function<bool(std::vector<KVCachePtr>&, int, int, int64_t)> turboQuantize;
    /// toVarianceNormalized(cache, tileSize, keyBits, valueBits, sinkhornIterations).
    std::function<KVCachePtr(const KVCacheSimple&, int, int, int, int)> toVarianceNormalized;
    /// supportsVarianceNormalizedKVCache(keyHeadDim, valueHeadDim, tileSize).
    std::function<bool(int64_t, int64_t, int)> supportsVarianceNormalized;

    static KVCacheCompressionBackends& shared();
    bool hasTurboQuant() const { return bool(turboQuantize); }
    bool hasVarianceNormalized() const { return toVarianceNormalized && supportsVarianceNormalized; }
};

struct AffineScheme {
    int bits;
    int groupSize;
};
/// "affine4" → (4, 64), "affine8" → (8, 64); absent otherwise (exact comparison).
std::optional<AffineScheme> resolveAffineScheme(const std::optional<std::string>& scheme);

struct TurboScheme {
    int keyBits;
    int valueBits;
};
/// The TurboQuant scheme names ("turbo4", "turbo8v2", ...); absent for any other text.
std::optional<TurboScheme> resolveTurboScheme(const std::optional<std::string>& scheme);

struct VarianceNormalizedScheme {
    int keyBits;
    int valueBits;
    int tileSize;
    int sinkhornIterations;
};
/// The variance-normalised scheme names ("varn", "varn4v2t64", ...); absent otherwise.
std::optional<VarianceNormalizedScheme> resolveVarianceNormalizedScheme(const std::optional<std::string>& scheme);

/// Walks a list of layer caches and replaces each growing cache by what `convert` returns
/// (leaves inside cache lists are rewritten in place, auxiliary caches are left alone); `convert`
/// sets `waiting` when the leaf awaits the compression start. Each replacement is evaluated at
/// once, after the blocks the layer before it gave up are returned to the system, so every
/// layer's full-precision rows can go before the next layer converts. Left lazy, every layer's
/// compressed form was computed at the next step while all the full-precision rows were still
/// held: a conversation's peak held both forms of its whole cache. True when none is waiting.
bool convertLeaves(std::vector<KVCachePtr>& cache, const std::function<KVCachePtr(const KVCacheLeaf&, bool&)>& convert);

/// Growing caches past compressionStart become affine-quantized caches; true when none is left
/// waiting for the start.
bool maybeAffineQuantizeKVCache(std::vector<KVCachePtr>& cache, int bits, int groupSize, int64_t compressionStart);
/// The same into variance-normalised caches (through the installed backend).
bool maybeVarianceNormalizeKVCache(std::vector<KVCachePtr>& cache, int keyBits, int valueBits, int tileSize,
                                   int sinkhornIterations, int64_t compressionStart);
/// The TurboQuant conversion (through the installed backend); without one nothing converts and
/// the list counts as terminal.
bool maybeTurboQuantizeKVCache(std::vector<KVCachePtr>& cache, int keyBits, int valueBits, int64_t compressionStart);

} // namespace pellucor
