#pragma once
// One attention step of a layer through its cache: append the new keys and values, then attend
// over what the cache holds by the route the cache calls for (fused attention over plain keys and
// values, quantized products over packed ones, or the cache's own kernels).
#include "PellucorCommon/KVCache/CompressedCacheSeams.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"

#include <set>

namespace pellucor {

/// The smallest number of new positions for which a quantized cache is dequantized first.
inline constexpr int64_t dequantizedPrefillAttentionMinimumLength = 64;
/// Head sizes for which that dequantized route is taken.
const std::set<int64_t>& dequantizedPrefillAttentionHeadDims();

/// queries [B, H, L, D], keys and values [B, Hkv, L, D*]; returns [B, H, L, Dv]. `sinks` [H], when
/// given, takes part in every row's softmax on each route (attending to nothing).
tensor::Array attentionWithCacheUpdate(const tensor::Array& queries, const tensor::Array& keys,
                                       const tensor::Array& values, KVCache* cache, float scale,
                                       const MaskMode& mask, const std::optional<tensor::Array>& sinks = std::nullopt);

tensor::Array quantizedCacheAttention(const tensor::Array& queries, const QuantizedTriple& quantizedKeys,
                                      const QuantizedTriple& quantizedValues, float scale, const MaskMode& mask,
                                      int groupSize, int bits, tensor::QuantizationMode mode);

bool usesDequantizedPrefillAttention(const tensor::Array& queries, int64_t valueHeadDim);
/// False for caches attended on quantized or compressed data, true otherwise.
bool usesPlainAttentionCacheRoute(const KVCache* cache);

/// Attention split into an update step and an attend step, for layers that must know the
/// attended length in between. The cache must not be updated again before attend.
class AttentionKVState {
public:
    enum class Kind { regular, quantized, native };

    static AttentionKVState update(const tensor::Array& keys, const tensor::Array& values, KVCache* cache);

    Kind kind() const { return kind_; }
    int64_t sequenceLength() const;
    tensor::Array attend(const tensor::Array& queries, float scale, const MaskMode& mask) const;

private:
    Kind kind_ = Kind::regular;
    std::optional<KeyValues> regular_;
    std::optional<QuantizedKeyValues> quantized_;
    int groupSize_ = 0, bits_ = 0;
    tensor::QuantizationMode mode_ = tensor::QuantizationMode::affine;
    KVCache* cache_ = nullptr;
    SharedAttentionKVCache* native_ = nullptr;
    int64_t nativeLength_ = 0;
};

/// Additive masks of shape [queryLen, kvLen] for non-causal attention: every key visible, or only
/// the first windowSize keys.
tensor::Array createBidirectionalMask(int64_t queryLen, int64_t kvLen, tensor::Dtype dtype);
tensor::Array createBidirectionalSlidingWindowMask(int64_t queryLen, int64_t kvLen, int64_t windowSize,
                                                   tensor::Dtype dtype);

} // namespace pellucor
