#pragma once
// Keys and values held affine-quantized (packed codes plus a scale and a bias per group), grown
// like the growing cache in blocks of `step` positions and attended directly on the packed data.
// Saved in prompt-cache files as "QuantizedKVCache".
#include "PellucorCommon/KVCache/BaseKVCache.h"
#include "Tensor/Quantized.h"

namespace pellucor {

class KVCacheSimple;

using QuantizedTriple = tensor::QuantizedWeight;
using QuantizedKeyValues = std::pair<QuantizedTriple, QuantizedTriple>;

/// Capability of caches that hand attention their keys and values quantized.
class QuantizedKVCacheProtocol {
public:
    virtual ~QuantizedKVCacheProtocol() = default;
    virtual int groupSize() const = 0;
    virtual int bits() const = 0;
    virtual tensor::QuantizationMode mode() const = 0;
    virtual QuantizedKeyValues updateQuantized(const tensor::Array& keys, const tensor::Array& values) = 0;
    virtual std::optional<QuantizedKeyValues> getQuantizedState() const = 0;
};

/// The supported group size (32, 64 or 128, dividing both head sizes) nearest to `requested`;
/// ties go to the smaller. Absent when none divides both.
std::optional<int> resolvedKVQuantizationGroupSize(int requested, int64_t keyHeadDim, int64_t valueHeadDim);

class QuantizedKVCache : public BaseKVCache, public QuantizedKVCacheProtocol {
public:
    /// Only the affine mode is supported: new positions are quantized affine, so any other mode
    /// would be read back wrongly (KVCacheError).
    QuantizedKVCache(int groupSize = 64, int bits = 8, tensor::QuantizationMode mode = tensor::QuantizationMode::affine);

    int groupSize() const override { return groupSize_; }
    int bits() const override { return bits_; }
    tensor::QuantizationMode mode() const override { return mode_; }
    int64_t step() const { return step_; }
    /// Capacity along the position axis (0 without storage).
    int64_t capacity() const { return keys_ ? keys_->weight.shape(-2) : 0; }

    QuantizedKeyValues updateQuantized(const tensor::Array& keys, const tensor::Array& values) override;
    std::optional<QuantizedKeyValues> getQuantizedState() const override;
    std::shared_ptr<KVCacheSimple> toUnquantized() const;

    std::vector<tensor::Array> innerState() const override;
    KeyValues update(const tensor::Array& keys, const tensor::Array& values) override;
    std::vector<tensor::Array> state() const override;
    void setState(const std::vector<tensor::Array>& state) override;
    std::vector<std::string> metaState() const override;
    void setMetaState(const std::vector<std::string>& metaState) override;
    std::optional<KeyValues> currentKeyValues() const override;
    bool isTrimmable() const override { return true; }
    using KVCache::isTrimmable;
    int64_t trim(int64_t n) override;
    KVCachePtr copy() const override;

    std::optional<std::string> serializedClassName() const override { return staticSerializedClassName(); }
    static std::optional<std::string> staticSerializedClassName() { return "QuantizedKVCache"; }
    static constexpr const char* staticTypeName = "QuantizedKVCache";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state,
                              const std::vector<std::string>& metaState);

private:
    std::optional<QuantizedTriple> keys_;
    std::optional<QuantizedTriple> values_;
    int64_t step_ = 256;
    int groupSize_;
    int bits_;
    tensor::QuantizationMode mode_;
};

/// Attention over quantized keys and values without dequantizing them: queries [B, H, L, D];
/// returns [B, H, L, Dv]. `sinks` [H], when given, adds one logit per query head to every
/// softmax that takes part in its normalisation and contributes no value.
tensor::Array quantizedScaledDotProductAttention(const tensor::Array& queries, const QuantizedTriple& keys,
                                                 const QuantizedTriple& values, float scale, const MaskMode& mask,
                                                 int groupSize, int bits, tensor::QuantizationMode mode,
                                                 const std::optional<tensor::Array>& sinks = std::nullopt);

} // namespace pellucor
