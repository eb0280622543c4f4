#pragma once
// A sliding-window layer's cache during one speculative round: new positions are staged beside
// the live window instead of being written into it, attention sees the window's retained
// positions followed by the staged ones, and commit(retaining) appends only the accepted prefix to
// the live window. Round-scoped: it is never saved, restored or copied.
#include "PellucorCommon/KVCache/KVCacheRound.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

namespace pellucor {

class RotatingStagedKVCache : public StagedRotatingKVCache {
public:
    explicit RotatingStagedKVCache(std::shared_ptr<RotatingKVCache> live);

    const std::shared_ptr<RotatingKVCache>& live() const { return live_; }
    std::optional<tensor::Array> stagedKeys() const override { return stagedKeys_; }
    std::optional<tensor::Array> stagedValues() const override { return stagedValues_; }
    /// Appends the first `retaining` staged positions (clamped to 0 … staged) to the live cache
    /// and drops the staging.
    void commit(int64_t retaining) override;

    int64_t offset() const override;
    std::optional<int64_t> maxSize() const override { return live_->maxCacheSize(); }
    std::vector<tensor::Array> innerState() const override;
    KeyValues update(const tensor::Array& keys, const tensor::Array& values) override;
    std::vector<tensor::Array> state() const override { return live_->state(); }
    void setState(const std::vector<tensor::Array>& state) override;
    std::vector<std::string> metaState() const override { return live_->metaState(); }
    void setMetaState(const std::vector<std::string>& metaState) override;
    std::optional<KeyValues> currentKeyValues() const override { return std::nullopt; }
    std::string typeName() const override { return "RotatingStagedKVCache"; }
    bool isTrimmable() const override { return false; }
    using KVCache::isTrimmable;
    bool isTrimmable(int64_t) const override { return false; }
    int64_t maxTrimCount() const override { return 0; }
    int64_t trim(int64_t) override { return 0; }
    MaskMode makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const override {
        return live_->makeMask(n, windowSize, returnArray);
    }
    KVCachePtr copy() const override;
    void prepare(const std::optional<std::vector<int64_t>>& lengths) override { live_->prepare(lengths); }
    void prepare(const std::optional<tensor::Array>& lengths) override { live_->prepare(lengths); }
    void finalize() override { live_->finalize(); }

private:
    KeyValues presentation() const;

    std::shared_ptr<RotatingKVCache> live_;
    std::optional<tensor::Array> stagedKeys_, stagedValues_;
};

} // namespace pellucor
