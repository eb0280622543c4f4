/*
 * Turns the generation's cache settings into one layer's cache, or into the kind of cache that
 * layer will get. For full-attention and sliding-window layers, the predicting and the making
 * function take their capacity from the same helper, so they agree on the size and refuse the same
 * settings. The hybrid functions only choose between those two routes. Rewind tokens go to the
 * built cache and do not show in the predicted kind. Quantized caches come from a separate
 * function that returns null when nothing is to be quantized from the first position.
 */
#include "PellucorCommon/KVCache/AttentionCacheConstruction.h"

#include "PellucorCommon/KVCache/KVCacheCompression.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

#include <climits>
#include <stdexcept>
#include <string>

namespace pellucor {

namespace {

// Zero stands for no rewind. Only the typed setting is read, so the legacy fields cannot ask for
// one.
int64_t typedRewind(const std::optional<KVCacheParameters>& p) {
    if (p && p->kvCache && p->kvCache->rewind) return p->kvCache->rewind->maxTokens;
    return 0;
}

/// The capacity of a full-attention layer, absent for an unbounded growing cache.
std::optional<KVCacheConfiguration::Capacity> attentionCapacity(const std::optional<KVCacheParameters>& p) {
    if (!p) return std::nullopt;
    auto configuration = p->resolvedKVCacheConfiguration();
    if (!configuration || !configuration->capacity) return std::nullopt;
    // Capacity plus rewind must fit in 64 bits. Comparing against INT64_MAX minus the rewind tests
    // this without forming the sum that could overflow.
    if (configuration->rewind && configuration->capacity->maxTokens > INT64_MAX - configuration->rewind->maxTokens)
        throw KVCacheConfigurationError::invalidRewindCapacity(configuration->rewind->maxTokens);
    return configuration->capacity;
}

int64_t effectiveSlidingWindow(const std::optional<KVCacheParameters>& p, int64_t window) {
    // Checked before the settings are looked at, so a window of 0 is refused even when there are
    // none.
    if (window < 1) throw KVCacheConfigurationError::invalidSlidingWindow(window);
    if (!p) return window;
    // Called only for the exceptions it can throw; the result is dropped.
    p->resolvedKVCacheConfiguration();  // validates the parameters
    // The smaller limit wins: a window of 4096 with maxKVSize 1024 gives 1024, while maxKVSize
    // 8192 leaves 4096.
    int64_t effective = p->maxKVSize && *p->maxKVSize < window ? *p->maxKVSize : window;
    const int64_t rewind = typedRewind(p);
    if (rewind > 0 && effective > INT64_MAX - rewind) throw KVCacheConfigurationError::invalidRewindCapacity(rewind);
    return effective;
}

} // namespace

CacheLayerKind attentionCacheKind(const std::optional<KVCacheParameters>& parameters) {
    auto capacity = attentionCapacity(parameters);
    if (!capacity) return CacheLayerKind::attention(std::nullopt);
    return CacheLayerKind::rotatingAttention(capacity->maxTokens, capacity->preservedPrefixTokens);
}

KVCachePtr makeAttentionKVCache(const std::optional<KVCacheParameters>& parameters) {
    auto capacity = attentionCapacity(parameters);
    if (!capacity) return std::make_shared<KVCacheSimple>();
    return capacity->makeRotatingCache(typedRewind(parameters));
}

KVCachePtr makeAffineKVCacheFromStart(const KVCacheParameters& p, std::optional<int64_t> headDim) {
    int64_t bits = 0, groupSize = 0;
    // Null when there is no typed setting or its storage is of another type; the legacy scheme
    // name and then kvBits are tried in that case.
    const AffineKVCacheConfiguration* affine =
        p.kvCache ? std::get_if<AffineKVCacheConfiguration>(&p.kvCache->strategy.storage) : nullptr;
    if (affine) {
        if (affine->compressionStart != 0) return nullptr;
        bits = affine->bits;
        groupSize = affine->groupSize;
    } else if (auto scheme = resolveAffineScheme(p.kvScheme)) {
        bits = scheme->bits;
        groupSize = scheme->groupSize;
    } else if (!p.kvBits) {
        return nullptr;
    } else {
        bits = *p.kvBits;
        groupSize = p.kvGroupSize;
    }
    // Applies to the typed setting too. It comes before the width checks, so kvBits 7 with a later
    // start returns null instead of throwing.
    if (p.quantizedKVStart != 0) return nullptr;
    // Quantized storage takes only the widths the kernels have; refuse others here rather than
    // deep inside the first attention step.
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
        throw std::invalid_argument("kvBits must be 2, 3, 4, 5, 6 or 8, got " + std::to_string(bits) + ".");
    // These bounds also keep the narrowing to int below lossless.
    if (groupSize < 1 || groupSize > 1024)
        throw std::invalid_argument("kvGroupSize must be between 1 and 1024, got " + std::to_string(groupSize) + ".");
    // The cache would otherwise stop the process at its first update.
    if (headDim && !resolvedKVQuantizationGroupSize(int(groupSize), *headDim, *headDim))
        throw KVCacheError("KV cache quantization requires head dimensions divisible by one of the supported group "
                           "sizes (32, 64, 128). Requested group size: " + std::to_string(groupSize) +
                           ". Key head dim: " + std::to_string(*headDim) + ". Value head dim: " +
                           std::to_string(*headDim) + ".");
    return std::make_shared<QuantizedKVCache>(int(groupSize), int(bits), tensor::QuantizationMode::affine);
}

CacheLayerKind slidingWindowCacheKind(const std::optional<KVCacheParameters>& parameters, int64_t window) {
    return CacheLayerKind::rotatingAttention(effectiveSlidingWindow(parameters, window), 0);
}

KVCachePtr makeSlidingWindowKVCache(const std::optional<KVCacheParameters>& parameters, int64_t window) {
    const int64_t effective = effectiveSlidingWindow(parameters, window);
    return std::make_shared<RotatingKVCache>(effective, 0, 256, typedRewind(parameters));
}

CacheLayerKind hybridAttentionCacheKind(const std::optional<KVCacheParameters>& parameters,
                                        std::optional<int64_t> slidingWindow, bool usesSlidingWindow) {
    // Both the flag and a window are needed; a layer flagged as sliding but given no window gets
    // full attention. The making function below must keep the same test, or the predicted kind
    // would differ from the cache.
    if (usesSlidingWindow && slidingWindow) return slidingWindowCacheKind(parameters, *slidingWindow);
    return attentionCacheKind(parameters);
}

KVCachePtr makeHybridAttentionKVCache(const std::optional<KVCacheParameters>& parameters,
                                      std::optional<int64_t> slidingWindow, bool usesSlidingWindow) {
    if (usesSlidingWindow && slidingWindow) return makeSlidingWindowKVCache(parameters, *slidingWindow);
    return makeAttentionKVCache(parameters);
}

} // namespace pellucor
