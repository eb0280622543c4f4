#pragma once
// Caches of recurrent, state-space and convolution layers: a fixed number of optional state
// slots, with optional per-row left padding and lengths for batched prompts of unequal length.
#include "PellucorCommon/KVCache/BaseKVCache.h"

namespace pellucor {

class ArraysCache : public BaseKVCache {
public:
    explicit ArraysCache(int64_t size, const std::optional<std::vector<int64_t>>& leftPadding = std::nullopt);

    /// Slot access; an index outside the slots stops the process.
    const std::optional<tensor::Array>& operator[](int64_t index) const;
    void setSlot(int64_t index, std::optional<tensor::Array> value);
    int64_t slotCount() const { return int64_t(cache_.size()); }

    const std::optional<tensor::Array>& leftPadding() const { return leftPadding_; }
    const std::optional<tensor::Array>& lengths() const { return lengths_; }
    std::optional<std::vector<int64_t>> leftPaddingValues() const;
    std::optional<std::vector<int64_t>> lengthsValues() const;
    std::optional<tensor::Array> currentLengths() const { return lengths_; }
    std::vector<int64_t> presentSlotIndices() const;
    int64_t batchSize() const;

    std::vector<tensor::Array> innerState() const override;
    std::vector<tensor::Array> state() const override { return innerState(); }
    void setState(const std::vector<tensor::Array>& state) override;
    std::vector<std::string> metaState() const override;
    void setMetaState(const std::vector<std::string>&) override {}
    KVCachePtr copy() const override;
    void copyContents(ArraysCache& to) const;

    void filter(const tensor::Array& batchIndices);
    void extend(const ArraysCache& other);
    void prepare(const std::optional<std::vector<int64_t>>& lengths) override;
    void prepare(const std::optional<tensor::Array>& lengths) override;
    void finalize() override;
    void advance(int64_t n);

    using BaseKVCache::makeMask;
    /// Boolean [rows, n] padding mask, absent without padding or lengths.
    std::optional<tensor::Array> makeMask(int64_t n) const;

    /// Rebuilds slots (and padding, lengths) from a saved state and metaState; never fails.
    void restoreFromMetaState(const std::vector<tensor::Array>& state, const std::vector<std::string>& savedMetaState);

    std::optional<std::string> serializedClassName() const override { return staticSerializedClassName(); }
    static std::optional<std::string> staticSerializedClassName() { return "ArraysCache"; }
    static constexpr const char* staticTypeName = "ArraysCache";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state, const std::vector<std::string>& metaState);

protected:
    virtual std::shared_ptr<ArraysCache> makeEmpty() const;
    void resetSlots(int64_t size) { cache_.assign(size_t(size), std::nullopt); }

    std::vector<std::optional<tensor::Array>> cache_;
    std::optional<tensor::Array> leftPadding_;
    std::optional<tensor::Array> lengths_;
};

/// The two-slot cache of state-space layers (slot 0 the convolution state, slot 1 the recurrent
/// state), with one speculative checkpoint.
class MambaCache : public ArraysCache {
public:
    explicit MambaCache(const std::optional<std::vector<int64_t>>& leftPadding = std::nullopt);

    void saveSpeculativeCheckpoint(std::optional<tensor::Array> convState, std::optional<tensor::Array> recurrentState,
                                   int64_t advancedBy);
    bool hasSpeculativeCheckpoint() const { return checkpoint_.has_value(); }
    bool restoreSpeculativeCheckpoint();
    void discardSpeculativeCheckpoint() { checkpoint_.reset(); }

    std::optional<std::string> serializedClassName() const override { return staticSerializedClassName(); }
    static std::optional<std::string> staticSerializedClassName() { return "MambaCache"; }
    static constexpr const char* staticTypeName = "MambaCache";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state, const std::vector<std::string>& metaState);

protected:
    std::shared_ptr<ArraysCache> makeEmpty() const override;

private:
    struct Checkpoint {
        std::optional<tensor::Array> conv, recurrent;
        int64_t offset = 0;
        std::optional<tensor::Array> leftPadding, lengths;
    };
    std::optional<Checkpoint> checkpoint_;
};

/// A Mamba cache whose convolution input history reaches back far enough to roll the
/// convolution state back by up to rollbackCapacity positions. Arrays are [B, T, C].
class RewindableConvolutionCache : public MambaCache {
public:
    RewindableConvolutionCache(int64_t stateLength, int64_t rollbackCapacity);

    int64_t stateLength() const { return stateLength_; }
    int64_t rollbackCapacity() const { return rollbackCapacity_; }
    /// Records new inputs [B, n, C]: the history grows (bounded), slot 0 becomes currentState.
    void record(const tensor::Array& input, const tensor::Array& initialState, const tensor::Array& currentState);
    /// Positions the convolution state can be rolled back right now.
    int64_t rollbackReach() const;

    bool isTrimmable() const override { return true; }
    bool isTrimmable(int64_t after) const override { return after >= 0 && after <= rollbackCapacity_; }
    int64_t maxTrimCount() const override;
    int64_t trim(int64_t n) override;
    KVCachePtr copy() const override;
    std::vector<std::string> metaState() const override;

    std::optional<std::string> serializedClassName() const override { return staticSerializedClassName(); }
    static std::optional<std::string> staticSerializedClassName() { return "RewindableConvolutionCache"; }
    static constexpr const char* staticTypeName = "RewindableConvolutionCache";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state, const std::vector<std::string>& metaState);

private:
    int64_t stateLength_;
    int64_t rollbackCapacity_;
};

/// Whether a cache (or every cache inside a cache list) can roll its convolution state back.
bool canRewindConvolutionCache(const KVCache& cache, int64_t positions);

} // namespace pellucor
