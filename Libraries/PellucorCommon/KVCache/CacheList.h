#pragma once
// A composite layer cache whose children are caches (possibly lists again), for layers that keep
// more than one cache. The list forwards the whole-cache operations to its children; its own
// offset stays 0. Saved as "CacheList", its children flattened into its own arrays and texts.
#include "PellucorCommon/KVCache/BaseKVCache.h"

namespace pellucor {

struct KVCacheLeaf;

class CacheList : public BaseKVCache {
public:
    explicit CacheList(std::vector<KVCachePtr> caches = {}) : caches_(std::move(caches)) {}

    /// Child access; an index outside the list stops the process.
    const KVCachePtr& operator[](int64_t index) const;
    void setChild(int64_t index, KVCachePtr cache);
    const std::vector<KVCachePtr>& children() const { return caches_; }

    KeyValues update(const tensor::Array& keys, const tensor::Array& values) override;
    std::vector<tensor::Array> innerState() const override;
    std::vector<tensor::Array> state() const override;
    void setState(const std::vector<tensor::Array>& state) override;
    std::vector<std::string> metaState() const override;
    void setMetaState(const std::vector<std::string>&) override {}
    KVCachePtr copy() const override;
    void prepare(const std::optional<std::vector<int64_t>>& lengths) override;
    void prepare(const std::optional<tensor::Array>& lengths) override;
    void finalize() override;
    bool isTrimmable() const override { return isTrimmable(int64_t(0)); }
    bool isTrimmable(int64_t after) const override;
    int64_t maxTrimCount() const override;
    int64_t trim(int64_t n) override;
    int64_t evictedTokenCount() const override;

    /// Replaces every non-list child (at any depth) by transform(child); lists stay in place.
    void mapChildren(const std::function<KVCachePtr(const KVCachePtr&)>& transform);
    /// Replaces every leaf below the list by transform(leaf), passing over auxiliary caches.
    void rewriteLeaves(const std::vector<int64_t>& path, const std::function<KVCachePtr(const KVCacheLeaf&)>& transform);

    std::optional<std::string> serializedClassName() const override { return staticSerializedClassName(); }
    static std::optional<std::string> staticSerializedClassName() { return "CacheList"; }
    static constexpr const char* staticTypeName = "CacheList";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state, const std::vector<std::string>& metaState) {
        return fromState(state, metaState);
    }
    static std::shared_ptr<CacheList> fromState(const std::vector<tensor::Array>& state,
                                                const std::vector<std::string>& metaState);

private:
    std::vector<KVCachePtr> caches_;
};

} // namespace pellucor
