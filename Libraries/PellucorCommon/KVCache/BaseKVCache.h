#pragma once
// The root class of the cache classes: an offset, no state, not trimmable, and the default mask
// rule (none for one position, an explicit array when asked or when a window is shorter than the
// input, else causal).
#include "PellucorCommon/KVCache/KVCache.h"

namespace pellucor {

class BaseKVCache : public KVCache {
public:
    int64_t offset() const override { return offset_; }
    void setOffset(int64_t offset) { offset_ = offset; }

    std::optional<int64_t> maxSize() const override { return std::nullopt; }
    std::vector<tensor::Array> innerState() const override { return {}; }
    KeyValues update(const tensor::Array& keys, const tensor::Array& values) override;
    std::vector<tensor::Array> state() const override { return {}; }
    void setState(const std::vector<tensor::Array>& state) override;
    std::vector<std::string> metaState() const override { return {""}; }
    void setMetaState(const std::vector<std::string>& metaState) override;
    std::string typeName() const override { return "BaseKVCache"; }
    bool isTrimmable() const override { return false; }
    using KVCache::isTrimmable;
    int64_t trim(int64_t n) override {
        (void)n;
        return 0;
    }
    MaskMode makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const override;
    KVCachePtr copy() const override;

    /// The default class-level restore: fails naming the type.
    static KVCachePtr restoreUnsupported(const std::string& typeName);

protected:
    int64_t offset_ = 0;
};

} // namespace pellucor
