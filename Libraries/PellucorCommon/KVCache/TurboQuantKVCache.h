#pragma once
// The key-value cache of one attention layer that keeps the prompt in full precision while it is
// prefilled and, from the first single-position decoding step on, holds every position in packed
// form: values always as codebook codes plus one norm per vector, keys in one of three modes
// chosen by the key bit width (0: raw keys; 8: 8-bit affine codes; otherwise codebook codes like
// the values, optionally with a per-coordinate calibration scale). Attention over the packed form
// never rebuilds full-precision keys and values: queries are rotated into the key codec's space
// and scored against the codes, values are accumulated in rotated space and un-rotated once.
// Saved in prompt-cache files as "TurboQuantKVCache".
#include "PellucorCommon/KVCache/BaseKVCache.h"
#include "PellucorCommon/KVCache/CompressedCacheSeams.h"
#include "PellucorCommon/KVCache/TurboQuantCodec.h"

#include <memory>

namespace pellucor {

class TurboQuantKVCache : public BaseKVCache, public TurboQuantCacheCapability {
public:
    /// keyBits / valueBits absent: `bits`.
    TurboQuantKVCache(int bits, std::optional<int> keyBits, std::optional<int> valueBits, uint64_t seed,
                      int keyGroupSize);

    int bits() const { return bits_; }
    int keyBits() const { return keyBits_; }
    int valueBits() const { return valueBits_; }
    uint64_t seed() const { return seed_; }
    bool affineKeyMode() const { return affineKeyMode_; }
    bool rawKeyMode() const { return rawKeyMode_; }
    int keyGroupSize() const { return keyGroupSize_; }
    std::optional<int64_t> headDim() const { return headDim_; }
    int64_t rawAllocSteps() const { return rawAllocSteps_; }
    int64_t compressedAllocSteps() const { return compressedAllocSteps_; }
    const std::optional<tensor::Array>& keyCalibScale() const { return keyCalibScale_; }
    const std::optional<tensor::Array>& rawKeys() const { return rawKeys_; }
    const std::optional<tensor::Array>& rawValues() const { return rawValues_; }
    const std::shared_ptr<const MSECodec>& keyCodec() const { return keyMSECodec_; }
    const std::shared_ptr<const MSECodec>& valueCodec() const { return valueMSECodec_; }
    /// Bytes of every buffer held, spare capacity included.
    int64_t memoryBytes() const;

    // TurboQuantCacheCapability
    bool isCompressed() const override { return isCompressed_; }
    void setCompressed(bool compressed) override { isCompressed_ = compressed; }
    void compressRawCache() override;
    void encodeNewToken(const tensor::Array& keys, const tensor::Array& values) override;
    void updateForAttention(const tensor::Array& keys, const tensor::Array& values) override;
    tensor::Array attend(const tensor::Array& queries, float scale, const MaskMode& mask,
                         const std::optional<tensor::Array>& sinks = std::nullopt) override;

    /// Compresses if needed, encodes the new positions and attends.
    tensor::Array compressedAttention(const tensor::Array& queries, const tensor::Array& keys,
                                      const tensor::Array& values, float scale, const MaskMode& mask,
                                      const std::optional<tensor::Array>& sinks = std::nullopt);

    // KVCache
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
    static std::optional<std::string> staticSerializedClassName() { return "TurboQuantKVCache"; }
    static constexpr const char* staticTypeName = "TurboQuantKVCache";
    std::string typeName() const override { return staticTypeName; }
    static KVCachePtr restore(const std::vector<tensor::Array>& state, const std::vector<std::string>& metaState);

    /// The process-wide codec of (dim, bits, seed), built once.
    static std::shared_ptr<const MSECodec> sharedCodec(int dim, int bits, uint64_t seed);
    /// The per-coordinate key scale in rotated space, or nothing when calibration is not worth it.
    static std::optional<tensor::Array> computeKeyCalibrationScale(const tensor::Array& keys, const MSECodec& codec);

    static constexpr int64_t step = 256;

private:
    static std::optional<int> validateRestoredState(const TurboQuantKVCache& cache,
                                                    const std::vector<tensor::Array>& state,
                                                    const std::vector<std::string>& metaState);
    void ensureCodecs(int64_t headDim);
    void resolveAffineKeyGroupSize(int64_t headDim);
    std::pair<tensor::Array, tensor::Array> encodeBatch(const tensor::Array& input, const MSECodec& codec) const;
    std::pair<tensor::Array, tensor::Array> encodeKeys(const tensor::Array& flatKeys) const;
    void compressRawCacheInternal(const tensor::Array& keys, const tensor::Array& values, int64_t headDim);
    tensor::Array attendCompressed(const tensor::Array& queries, float scale, const MaskMode& mask,
                                   const std::optional<tensor::Array>& sinks);

    int bits_, keyBits_, valueBits_;
    uint64_t seed_;
    bool affineKeyMode_, rawKeyMode_;
    int keyGroupSize_;
    std::optional<tensor::Array> affKeyW_, affKeyScales_, affKeyBiases_;
    std::shared_ptr<const MSECodec> keyMSECodec_, valueMSECodec_;
    std::optional<tensor::Array> rawKeys_, rawValues_;
    int64_t rawAllocSteps_ = 0;
    std::optional<tensor::Array> keyPackedMSE_, keyNorms_, valPackedMSE_, valNorms_;
    int64_t compressedAllocSteps_ = 0;
    std::optional<int64_t> headDim_;
    std::optional<tensor::Array> keyCalibScale_;
    bool isCompressed_ = false;
};

} // namespace pellucor
