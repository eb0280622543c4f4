/*
 * Swaps the plain growing caches of a layer list for compressed ones, and turns scheme names into
 * the numbers those conversions take. The affine and variance-normalised paths hand a per-leaf
 * function to convertLeaves, which picks the leaves, settles each replacement and gathers the
 * waiting flags into one answer. The TurboQuant path passes the whole list to its backend instead.
 * The backends sit in one process-wide table that is filled on first use.
 */
#include "PellucorCommon/KVCache/KVCacheCompression.h"

#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/ChunkedKVCache.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/TurboQuantConversion.h"
#include "PellucorCommon/KVCache/VarianceNormalizedKVCache.h"

#include "Tensor/Eval.h"
#include "Tensor/Memory.h"

#include <cstdio>

namespace pellucor {

// The table is built during the first call, which C++ runs once even when several threads arrive
// together. Callers get a reference to that one object, so replacing or clearing a function in it
// changes later conversions across the process.
KVCacheCompressionBackends& KVCacheCompressionBackends::shared() {
    static KVCacheCompressionBackends backends = [] {
        KVCacheCompressionBackends b;
        b.turboQuantize = turboQuantizeKVCacheLeaves;
        // Tile size comes first here and in fromSimple, while maybeVarianceNormalizeKVCache takes
        // the bit widths first. All four are plain ints, so a swapped pair would still compile.
        b.toVarianceNormalized = [](const KVCacheSimple& simple, int tileSize, int keyBits, int valueBits,
                                    int iterations) -> KVCachePtr {
            return VarianceNormalizedKVCache::fromSimple(simple, tileSize, keyBits, valueBits, iterations);
        };
        b.supportsVarianceNormalized = supportsVarianceNormalizedKVCache;
        return b;
    }();
    return backends;
}

// An absent optional equals no text, so it falls through both comparisons to the absent result
// without a test of its own.
std::optional<AffineScheme> resolveAffineScheme(const std::optional<std::string>& scheme) {
    if (scheme == "affine4") return AffineScheme{4, 64};
    if (scheme == "affine8") return AffineScheme{8, 64};
    return std::nullopt;
}

std::optional<TurboScheme> resolveTurboScheme(const std::optional<std::string>& scheme) {
    if (!scheme) return std::nullopt;
    // Each entry is key bits, then value bits: "turbo8v2" gives 8 and 2, and "turbo4" gives 4 for
    // both. Key bits of 0 are the width KeyPrecision::fp16() carries.
    static const std::pair<const char*, TurboScheme> table[] = {
        {"turbo0v4", {0, 4}}, {"turbo0v3", {0, 3}}, {"turbo0v2", {0, 2}}, {"turbo8v4", {8, 4}}, {"turbo8v3", {8, 3}},
        {"turbo8v2", {8, 2}}, {"turbo4", {4, 4}},   {"turbo4v2", {4, 2}}, {"turbo3", {3, 3}},   {"turbo2", {2, 2}}};
    for (const auto& [name, value] : table)
        if (*scheme == name) return value;
    return std::nullopt;
}

std::optional<VarianceNormalizedScheme> resolveVarianceNormalizedScheme(const std::optional<std::string>& scheme) {
    if (!scheme) return std::nullopt;
    // The order is key bits, value bits, tile size, iterations, so "varn4v2t64" gives 4, 2, 64, 8.
    // Names without a tile suffix use 128. Note that "varn" equals "varn4v2", whereas "varn4"
    // keeps the values at 4 bits.
    static const std::pair<const char*, VarianceNormalizedScheme> table[] = {
        {"varn", {4, 2, 128, 8}},        {"varn4v2", {4, 2, 128, 8}},    {"varn4", {4, 4, 128, 8}},
        {"varn4v4", {4, 4, 128, 8}},     {"varn2", {2, 2, 128, 8}},      {"varn2v2", {2, 2, 128, 8}},
        {"varn4v2t32", {4, 2, 32, 8}},   {"varn4v2t64", {4, 2, 64, 8}},  {"varn4v2t128", {4, 2, 128, 8}},
        {"varn4v4t32", {4, 4, 32, 8}}};
    for (const auto& [name, value] : table)
        if (*scheme == name) return value;
    return std::nullopt;
}

namespace {

// A layer's conversion made real at once (see convertLeaves).
KVCachePtr settledConversion(KVCachePtr converted, const KVCachePtr& original) {
    // A leaf that was not converted comes back as the same pointer, so pointer identity is the
    // sign that there is nothing to evaluate.
    if (!converted || converted == original) return converted;
    tensor::clearCache();
    // The list still owns the old cache at this point, so both forms of this one layer exist until
    // the caller stores the result.
    tensor::eval(converted->state());
    return converted;
}

} // namespace

// Both flags are shared by all leaves and are only ever raised, so one waiting leaf makes the
// whole result false. An empty list returns true.
bool convertLeaves(std::vector<KVCachePtr>& cache, const std::function<KVCachePtr(const KVCacheLeaf&, bool&)>& convert) {
    bool waiting = false;
    bool converted = false;
    auto leafConversion = [&](const KVCacheLeaf& leaf) {
        // The affine and variance-normalised callbacks cast the leaf to KVCacheSimple without a
        // check and rely on this filter. Leaves turned away here do not count as waiting.
        if (leaf.kind() != KVCacheLeaf::Kind::simple || isFrontTrimmedChunkedCache(*leaf.cache)) return leaf.cache;
        KVCachePtr result = settledConversion(convert(leaf, waiting), leaf.cache);
        converted = converted || result != leaf.cache;
        return result;
    };
    for (size_t i = 0; i < cache.size(); ++i) {
        if (auto* list = dynamic_cast<CacheList*>(cache[i].get())) {
            list->rewriteLeaves({int64_t(i)}, leafConversion);
        } else if (!dynamic_cast<AuxiliaryKVCache*>(cache[i].get())) {
            // Storing into the slot replaces only the list's pointer; another holder of the old
            // cache goes on seeing the uncompressed one.
            cache[i] = leafConversion(KVCacheLeaf{{int64_t(i)}, cache[i]});
        }
    }
    if (converted) tensor::clearCache(); // the last layer's full-precision blocks
    return !waiting;
}

bool maybeAffineQuantizeKVCache(std::vector<KVCachePtr>& cache, int bits, int groupSize, int64_t compressionStart) {
    return convertLeaves(cache, [&](const KVCacheLeaf& leaf, bool& waiting) -> KVCachePtr {
        auto* simple = static_cast<KVCacheSimple*>(leaf.cache.get());
        // The start itself still waits: with a start of 512, offset 512 is left alone and 513
        // converts. With a start of 0 an empty cache waits.
        if (simple->offset() <= compressionStart) {
            waiting = true;
            return leaf.cache;
        }
        // A refused layer leaves the waiting flag alone, so it cannot hold the overall result at
        // false. Other exception types pass through, with the earlier layers already replaced.
        try {
            // The argument order is the reverse of this function's own: group size first, then
            // bits.
            return simple->toQuantized(groupSize, bits);
        } catch (const KVCacheError&) {
            return leaf.cache;  // head sizes that fit no group size: stays full precision for good
        }
    });
}

bool maybeVarianceNormalizeKVCache(std::vector<KVCachePtr>& cache, int keyBits, int valueBits, int tileSize,
                                   int sinkhornIterations, int64_t compressionStart) {
    const auto& backends = KVCacheCompressionBackends::shared();
    return convertLeaves(cache, [&](const KVCacheLeaf& leaf, bool& waiting) -> KVCachePtr {
        auto* simple = static_cast<KVCacheSimple*>(leaf.cache.get());
        // This test precedes the backend test, so a short cache reports waiting whether or not a
        // backend is installed.
        if (simple->offset() <= compressionStart) {
            waiting = true;
            return leaf.cache;
        }
        if (!backends.hasVarianceNormalized()) return leaf.cache;
        auto inner = simple->innerState();
        // Axis 3 is the head dimension, which may differ between keys and values, so both are
        // passed. With fewer than two arrays there is no shape to test and the conversion goes
        // ahead.
        if (inner.size() >= 2 && !backends.supportsVarianceNormalized(inner[0].shape(3), inner[1].shape(3), tileSize))
            return leaf.cache;
        return backends.toVarianceNormalized(*simple, tileSize, keyBits, valueBits, sinkhornIterations);
    });
}

bool maybeTurboQuantizeKVCache(std::vector<KVCachePtr>& cache, int keyBits, int valueBits, int64_t compressionStart) {
    const auto& backends = KVCacheCompressionBackends::shared();
    if (!backends.hasTurboQuant()) {
        std::fprintf(stderr, "[KVCache] TurboQuant caches are not available in this build; caches stay as they are.\n");
        return true;
    }
    // The backend gets the compression start and does its own waiting test; convertLeaves is not
    // called on this path here.
    return backends.turboQuantize(cache, keyBits, valueBits, compressionStart);
}

} // namespace pellucor
