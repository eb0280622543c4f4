#pragma once
// The per-layer cache that keeps keys and values in compressed tiles of a fixed number of
// positions. Each tile is rotated with the normalised Walsh-Hadamard transform, balanced by an
// alternating row and column rescaling (Sinkhorn style) that evens out the spread of rows and
// columns, and affine-quantized; keys per channel along the positions of a tile, values per
// position along the channels. Positions that do not yet fill a tile stay in a floating-point
// tail. Compressed tiles are grouped four to a slab and slabs merge eight at a time, so
// attention (quantized products straight on the packed tiles, one per slab) stays logarithmic in
// the sequence length. Saved in prompt-cache files as "VarianceNormalizedKVCache".
#include "PellucorCommon/KVCache/BaseKVCache.h"
#include "PellucorCommon/KVCache/CompressedCacheSeams.h"

#include <array>

namespace pellucor {

class KVCacheSimple;

/// True when the head sizes and tile size can be held (key and value sizes powers of two, the value
/// size a multiple of a quantization group).
bool supportsVarianceNormalizedKVCache(int64_t keyHeadDim, int64_t valueHeadDim, int tileSize);
/// "none" → absent; "float16", "bfloat16", "float32" → that type; anything else → absent.
std::optional<tensor::Dtype> varianceNormalizedDType(const std::string& name);

/// The encoded form of one tile (4-D arrays) or of several (5-D, tiles on axis 2): keyWeight,
/// keyScales, keyBiases, keyColumnScales, valueWeight, valueScales, valueBiases, valueColumnScales.
struct VarianceNormalizedKVTile {
    std::array<tensor::Array, 8> arrays;
};

class VarianceNormalizedKVCache : public BaseKVCache, public VarianceNormalizedCacheCapability {
public:
    VarianceNormalizedKVCache(int tileSize, int keyBits, int valueBits, int sinkhornIterations);
    /// A cache holding the valid prefix of a plain cache.
    static std::shared_ptr<VarianceNormalizedKVCache> fromSimple(const KVCacheSimple& simple, int tileSize, int keyBits,
                                                                 int valueBits, int sinkhornIterations);

    int tileSize() const { return tileSize_; }
    int keyBits() const { return keyBits_; }
    int valueBits() const { return valueBits_; }
    int sinkhornIterations() const { return sinkhornIterations_; }
    int64_t tileCount() const;
    int64_t slabCount() const { return int64_t(slabs_.size()); }
    int64_t pendingCount() const { return int64_t(pending_.size()); }
    std::vector<int64_t> slabSizes() const;
    int64_t tailLength() const { return tailKeys_ ? tailKeys_->shape(2) : 0; }
    std::optional<tensor::Dtype> keyDType() const { return keyDType_; }
    std::optional<tensor::Dtype> valueDType() const { return valueDType_; }
    std::string debugDescription() const;

    /// Full keys and values in the original coordinates (dequantized), or nothing when empty.
    std::optional<KeyValues> materializedState() const;

    // SharedAttentionKVCache / KVCacheAttentionProtocol
    void updateForAttention(const tensor::Array& keys, const tensor::Array& values) override;
    tensor::Array attend(const tensor::Array& queries, float scale, const MaskMode& mask,
                         const std::optional<tensor::Array>& sinks = std::nullopt) override;
    tensor::Array updateAndAttend(const tensor::Array& queries, const tensor::Array& keys, const tensor::Array& values,
                                  float scale, const MaskMode& mask,
                                  const std::optional<tensor::Array>& sinks = std::nullopt) override;

    // KVCache
    std::vector<tensor::Array> innerState() const override;
    KeyValues update(const tensor::Array& keys, const tensor::Array& values) override;
    std::vector<tensor::Array> state() const override;
    void setState(const std::vector<tensor::Array>& state) override;
    std::vector<std::string> metaState() const override;
    void setMetaState(const std::vector<std::string>& metaState) override;
    std::optional<KeyValues> currentKeyValues() const override { return materializedState(); }
    bool isTrimmable() const override { return true; }
    bool isTrimmable(int64_t after) const override;
    int64_t trim(int64_t n) override;
    KVCachePtr copy() const override;

    std::optional<std::string> serializedClassName() const override { return staticSerializedClassName(); }
    static std::optional<std::string> staticSerializedClassName() { return "VarianceNormalizedKVCache"; }
    static constexpr const char* staticTypeName = "VarianceNormalizedKVCache";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state, const std::vector<std::string>& metaState);

    /// The normalised Hadamard rotation of the last axis (its own inverse); arrays whose last axis
    /// is not a power of two are returned unchanged.
    static tensor::Array rotate(const tensor::Array& x);
    /// Balances each matrix of the stack (last two axes): (balanced, column scales, row scales).
    static std::array<tensor::Array, 3> varianceNormalize(const tensor::Array& x, int iterations);
    /// The imbalance of each matrix: max/min column deviation plus max/min row deviation.
    static tensor::Array varianceImbalance(const tensor::Array& a);
    /// Rotated keys [B, H, n·T, Dk] and values [B, H, n·T, Dv] compressed into a record of n tiles.
    VarianceNormalizedKVTile compressedBatch(const tensor::Array& rotatedKeys, const tensor::Array& rotatedValues) const;
    /// One tile back to rotated keys [B, H, T, Dk] and values [B, H, T, Dv].
    KeyValues reconstructedRotated(const VarianceNormalizedKVTile& tile) const;

private:
    struct Slab {
        VarianceNormalizedKVTile records;
        int64_t count = 0;
    };

    void append(const tensor::Array& keys, const tensor::Array& values);
    VarianceNormalizedKVTile compressedHeadBatch(const tensor::Array& keys, const tensor::Array& values) const;
    void addBatch(const VarianceNormalizedKVTile& batch, int64_t count);
    void addSlab(Slab slab);
    void installTiles(const std::vector<VarianceNormalizedKVTile>& tiles);
    std::vector<VarianceNormalizedKVTile> listTiles() const;
    tensor::Array quantizedRotatedAttention(const tensor::Array& queries, float scale, const MaskMode& mask,
                                            const std::optional<tensor::Array>& sinks) const;

    int tileSize_, keyBits_, valueBits_, sinkhornIterations_;
    std::vector<Slab> slabs_;
    std::vector<VarianceNormalizedKVTile> pending_;
    std::optional<tensor::Array> tailKeys_, tailValues_;
    std::optional<tensor::Dtype> keyDType_, valueDType_;
    std::optional<int64_t> restoredTileCount_, restoredTailLength_;
};

} // namespace pellucor
