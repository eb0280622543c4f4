#pragma once
// Attention masks for L new positions. The cache of a layer decides (makeMask), because only it
// knows how many positions it holds and in what order; the entry points return a mode the fused
// kernel applies itself (none, causal) whenever no explicit array is needed.
#include "PellucorCommon/KVCache/KVCache.h"

namespace pellucor {

class MambaCache;

/// Boolean [n, offset + n] mask, true where query row i (absolute position offset + i) may see
/// key column j: j <= offset + i, and within the window when one is given. With per-row lengths
/// [B] the result is [B, 1, n, offset + n] with columns at or past a row's length hidden.
/// offset + n must fit the 32-bit position range (KVCacheError otherwise).
tensor::Array createCausalMask(int64_t n, int64_t offset, std::optional<int64_t> windowSize = std::nullopt,
                               const std::optional<tensor::Array>& lengths = std::nullopt);

/// The mask rule of a cache that holds its positions in order: none for a single new position,
/// an explicit [n, offset + n] array when asked for or when the window is shorter than the input,
/// else causal. `offset` is the number of positions held before the new ones.
MaskMode causalMaskMode(int64_t n, int64_t offset, std::optional<int64_t> windowSize, bool returnArray);

MaskMode makeAttentionMask(int64_t n, const KVCache* cache, std::optional<int64_t> windowSize,
                           bool returnArray);
/// h is [B, L, hidden]: n = L.
MaskMode createAttentionMask(const tensor::Array& h, const KVCache* cache,
                             std::optional<int64_t> windowSize, bool returnArray);
/// The first cache of the list decides.
MaskMode createAttentionMask(const tensor::Array& h, const std::vector<KVCachePtr>* cache,
                             bool returnArray);
/// An explicit mask array, or absent for a single position.
std::optional<tensor::Array> createAttentionMaskArray(const tensor::Array& h,
                                                      const std::vector<KVCachePtr>* cache);
/// The padding mask of a state-space layer, absent without a cache.
std::optional<tensor::Array> createSSMMask(const tensor::Array& h, const MambaCache* cache);

} // namespace pellucor
