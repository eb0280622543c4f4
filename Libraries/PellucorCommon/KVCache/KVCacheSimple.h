#pragma once
// The growing cache of a full-attention layer: every position in order, in two buffers that grow
// in blocks of `step` positions so that decoding writes into spare room in place. Saved in
// prompt-cache files as "KVCache".
#include "PellucorCommon/KVCache/BaseKVCache.h"

namespace pellucor {

class QuantizedKVCache;

class KVCacheSimple : public BaseKVCache {
public:
    KVCacheSimple() = default;

    const std::optional<tensor::Array>& keys() const { return keys_; }
    const std::optional<tensor::Array>& values() const { return values_; }
    int64_t step() const { return step_; }
    void setStep(int64_t step) { step_ = step; }
    /// Buffer capacity along axis 2 (0 without buffers).
    int64_t capacity() const { return keys_ ? positions(*keys_) : 0; }

    std::vector<tensor::Array> innerState() const override;
    KeyValues update(const tensor::Array& keys, const tensor::Array& values) override;
    /// update(keys, values), then the attention of `queries` over every position held, as one
    /// operation that writes the rows and reads them back (no mask or the causal one).
    tensor::Array updateAndAttend(const tensor::Array& queries, const tensor::Array& keys,
                                  const tensor::Array& values, float scale, const MaskMode& mask);
    std::vector<tensor::Array> state() const override;
    void setState(const std::vector<tensor::Array>& state) override;
    std::optional<KeyValues> currentKeyValues() const override;
    bool isTrimmable() const override { return true; }
    using KVCache::isTrimmable;
    int64_t trim(int64_t n) override;
    KVCachePtr copy() const override;

    std::optional<std::string> serializedClassName() const override { return staticSerializedClassName(); }
    static std::optional<std::string> staticSerializedClassName() { return "KVCache"; }
    static constexpr const char* staticTypeName = "KVCacheSimple";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state,
                              const std::vector<std::string>& metaState);

    /// The same positions affine-quantized (group size resolved against the head sizes).
    std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize, int bits) const;

    std::string debugDescription() const;

protected:
    /// Grows the buffers to hold the new positions and moves the offset past them; returns the
    /// position the new rows go to.
    int64_t reserve(const tensor::Array& keys, const tensor::Array& values);

    std::optional<tensor::Array> keys_;
    std::optional<tensor::Array> values_;
    int64_t step_ = 256;
};

/// Writes `part` into positions [start, start + L) of a [B, H, S, D] buffer (in place when the
/// buffer has no other holder).
tensor::Array writePositions(const tensor::Array& buffer, const tensor::Array& part, int64_t start);
/// The first `count` positions (axis 2) of a buffer, as a view.
tensor::Array firstPositions(const tensor::Array& buffer, int64_t count);
/// The positions [start, stop) along axis 2, as a view.
tensor::Array positionRange(const tensor::Array& buffer, int64_t start, int64_t stop);
/// Zeros [B, H, count, lastDim] in `dtype`, with B and H from `like`.
tensor::Array zeroBlock(const tensor::Array& like, int64_t count, int64_t lastDim, tensor::Dtype dtype);
/// "[1, 8, 256, 64]" or "-".
std::string shapeDescription(const std::optional<tensor::Array>& a);
/// "0x" followed by 16 hexadecimal digits.
std::string addressDescription(const void* p);

} // namespace pellucor
