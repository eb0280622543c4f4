#pragma once
// A growing cache whose buffer can be cut down to the positions of the current chunk: positions
// cut from the front are counted in startPosition, so offset still counts every position while
// the buffer holds offset − startPosition of them. Saved as "ChunkedKVCache".
#include "PellucorCommon/KVCache/KVCacheSimple.h"

namespace pellucor {

class ChunkedKVCache : public KVCacheSimple {
public:
    explicit ChunkedKVCache(std::optional<int64_t> chunkSize = std::nullopt) : chunkSize_(chunkSize) {}

    std::optional<int64_t> chunkSize() const { return chunkSize_; }
    int64_t startPosition() const { return startPosition_; }
    int64_t heldPositions() const { return offset_ - startPosition_; }
    /// True once positions were cut from the front: the buffer then holds fewer positions than
    /// the offset counts, which the compressed cache forms (one count for both) cannot express.
    bool isFrontTrimmed() const { return startPosition_ > 0; }

    /// Cuts the buffer (spare room included) to its last chunkSize positions, never cutting more
    /// than the held positions beyond the chunk when the spare room exceeds the chunk.
    void maybeTrimFront();

    KeyValues update(const tensor::Array& keys, const tensor::Array& values) override;
    std::vector<tensor::Array> state() const override;
    void setState(const std::vector<tensor::Array>& state) override;
    std::optional<KeyValues> currentKeyValues() const override;
    int64_t trim(int64_t n) override;
    int64_t maxTrimCount() const override { return heldPositions(); }
    /// Over the held positions only: the keys update returns start at startPosition.
    MaskMode makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const override;
    KVCachePtr copy() const override;
    std::vector<std::string> metaState() const override;
    void setMetaState(const std::vector<std::string>& metaState) override;

    std::optional<std::string> serializedClassName() const override { return staticSerializedClassName(); }
    static std::optional<std::string> staticSerializedClassName() { return "ChunkedKVCache"; }
    static constexpr const char* staticTypeName = "ChunkedKVCache";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state, const std::vector<std::string>& metaState);

private:
    std::optional<int64_t> chunkSize_;
    int64_t startPosition_ = 0;
};

/// A chunked cache that has cut positions from its front; such a cache stays as it is under the
/// compression conversions.
inline bool isFrontTrimmedChunkedCache(const KVCache& cache) {
    auto* chunked = dynamic_cast<const ChunkedKVCache*>(&cache);
    return chunked && chunked->isFrontTrimmed();
}

} // namespace pellucor
