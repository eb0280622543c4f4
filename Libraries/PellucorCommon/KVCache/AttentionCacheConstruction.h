#pragma once
// Creating each attention layer's cache from the generation's cache settings, and predicting the
// kind of cache that will be made, for full-attention, sliding-window and hybrid layers.
#include "PellucorCommon/KVCache/CacheLayerKind.h"
#include "PellucorCommon/KVCache/KVCacheParameters.h"

namespace pellucor {

CacheLayerKind attentionCacheKind(const std::optional<KVCacheParameters>& parameters);
KVCachePtr makeAttentionKVCache(const std::optional<KVCacheParameters>& parameters);
/// The affine quantized cache the settings ask for from the first position (the typed affine
/// setting with compression from 0, else the legacy scheme name, else kvBits with kvGroupSize, and
/// quantizedKVStart 0); null when they ask for none. Bit widths and group sizes the kernels do
/// not have are refused with std::invalid_argument; with the layers' head width, one that no
/// supported group size divides is refused with KVCacheError before any key is stored.
KVCachePtr makeAffineKVCacheFromStart(const KVCacheParameters& parameters,
                                      std::optional<int64_t> headDim = std::nullopt);
CacheLayerKind slidingWindowCacheKind(const std::optional<KVCacheParameters>& parameters, int64_t window);
KVCachePtr makeSlidingWindowKVCache(const std::optional<KVCacheParameters>& parameters, int64_t window);
CacheLayerKind hybridAttentionCacheKind(const std::optional<KVCacheParameters>& parameters,
                                        std::optional<int64_t> slidingWindow, bool usesSlidingWindow);
KVCachePtr makeHybridAttentionKVCache(const std::optional<KVCacheParameters>& parameters,
                                      std::optional<int64_t> slidingWindow, bool usesSlidingWindow);

} // namespace pellucor
