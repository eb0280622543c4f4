#pragma once
// The ring-buffer cache of sliding-window layers and of layers capped by configuration: at most
// maxCacheSize visible positions, the first `keep` pinned for good, the rest overwritten
// oldest-first; an optional rewind capacity gives the ring extra room so that the newest positions
// can still be removed. Saved in prompt-cache files as "RotatingKVCache".
#include "PellucorCommon/KVCache/BaseKVCache.h"

namespace pellucor {

class QuantizedKVCache;

enum class CapacityOrigin { modelNative, requested };
const char* capacityOriginName(CapacityOrigin origin);
std::optional<CapacityOrigin> capacityOriginFromString(const std::string& text);

class RotatingKVCache : public BaseKVCache {
public:
    RotatingKVCache(int64_t maxSize, int64_t keep = 0, int64_t step = 256, int64_t rewindCapacity = 0);

    int64_t keep() const { return keep_; }
    int64_t keepCount() const { return keep_; }
    int64_t preservedPrefixTokens() const { return keep_; }
    int64_t maxCacheSize() const { return maxCacheSize_; }
    int64_t step() const { return step_; }
    int64_t idx() const { return idx_; }
    int64_t rewindCapacity() const { return rewindCapacity_; }
    CapacityOrigin capacityOrigin() const { return capacityOrigin_; }
    void setCapacityOrigin(CapacityOrigin origin) { capacityOrigin_ = origin; }
    bool wrapped() const;
    /// Positions held (R).
    int64_t retainedLength() const;
    int64_t bufferLength() const { return keys_ ? positions(*keys_) : 0; }

    std::optional<int64_t> maxSize() const override { return maxCacheSize_; }
    int64_t evictedTokenCount() const override;
    std::vector<tensor::Array> innerState() const override;
    KeyValues update(const tensor::Array& keys, const tensor::Array& values) override;
    std::vector<tensor::Array> state() const override;
    void setState(const std::vector<tensor::Array>& state) override;
    std::vector<std::string> metaState() const override;
    void setMetaState(const std::vector<std::string>& metaState) override;
    std::optional<KeyValues> currentKeyValues() const override;
    /// Up to `tail` newest positions (after the pinned prefix), in temporal order.
    std::optional<KeyValues> logicalView(int64_t tail) const;
    /// The held positions in temporal order.
    std::optional<KeyValues> temporalState() const { return retainedView(INT64_MAX); }
    bool isTrimmable() const override { return isTrimmable(int64_t(0)); }
    bool isTrimmable(int64_t after) const override;
    int64_t maxTrimCount() const override;
    int64_t trim(int64_t n) override;
    MaskMode makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const override;
    KVCachePtr copy() const override;

    std::optional<std::string> serializedClassName() const override { return staticSerializedClassName(); }
    static std::optional<std::string> staticSerializedClassName() { return "RotatingKVCache"; }
    static constexpr const char* staticTypeName = "RotatingKVCache";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state,
                              const std::vector<std::string>& metaState);

    /// Always fails: the temporal ordering needs dedicated handling.
    std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize, int bits) const;
    std::string debugDescription() const;

private:
    int64_t ringCapacity() const { return maxCacheSize_ + rewindCapacity_; }
    tensor::Array trimmed(int64_t trimSize, const tensor::Array& v, const std::optional<tensor::Array>& append) const;
    tensor::Array temporalOrder(const tensor::Array& v) const;
    std::optional<KeyValues> retainedView(int64_t tail) const;
    KeyValues updateConcat(const tensor::Array& keys, const tensor::Array& values);
    KeyValues updateInPlace(const tensor::Array& keys, const tensor::Array& values);

    int64_t keep_;
    std::optional<tensor::Array> keys_;
    std::optional<tensor::Array> values_;
    int64_t maxCacheSize_;
    int64_t step_;
    int64_t idx_ = 0;
    int64_t rewindCapacity_;
    std::optional<bool> wrappedFlag_ = false;
    CapacityOrigin capacityOrigin_ = CapacityOrigin::modelNative;
};

} // namespace pellucor
