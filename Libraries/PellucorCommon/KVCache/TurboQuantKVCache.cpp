/*
 * Keeps one layer's attention keys and values, first as raw rows and later as packed codes, and
 * computes attention straight from the packed form. update appends raw rows until a
 * single-position updateForAttention, or a compressedAttention call, runs compressRawCache; from
 * then on encodeNewToken packs what arrives. The key width selects an affine, raw or codebook form
 * for keys, while values are codebook-coded in all three. Buffers carry spare room, so offset_,
 * not their length, says how many positions are real. state and metaState describe a cache for
 * saving, and restore checks such a description before rebuilding it.
 */
#include "PellucorCommon/KVCache/TurboQuantKVCache.h"

#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/TurboQuantKernels.h"
#include "Tensor/Eval.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"

#include <limits>
#include <map>
#include <mutex>

namespace pellucor {

using namespace tensor;
namespace ops = TurboQuantKernelOps;

namespace {

// Rounds up to a whole number of steps: if step were 256, then 1 and 256 would give 256, and 257
// would give 512. The limit is tested first because n + s - 1 must not overflow.
int64_t ceilToStep(int64_t n) {
    const int64_t s = TurboQuantKVCache::step;
    if (n > std::numeric_limits<int64_t>::max() - s) PELLUCOR_KV_FATAL("TurboQuantKVCache capacity overflow");
    return (n + s - 1) / s * s;
}

/// Writes `part` at `start` along axis 2, letting the write take the buffer over in place.
void writeInto(std::optional<Array>& buffer, const Array& part, int64_t start) {
    // The optional is dereferenced unchecked, so the caller must have allocated the buffer. Moving
    // the array out leaves no second reference in the member that would stand in the way of
    // reusing the memory.
    Array b = std::move(*buffer);
    buffer.reset();
    buffer = writePositions(b, part, start);
}

/// A buffer of `capacity` positions holding the first `keep` positions of `old` (if any).
Array grown(const std::optional<Array>& old, Shape shape, Dtype dtype, int64_t keep) {
    // Positions from keep onward stay zero until the caller writes them. With no old buffer, or
    // with keep at 0, the result is plain zeros, which is how an empty cache gets its first
    // buffers.
    Array fresh = zeros(shape, dtype);
    if (old && keep >= 1) fresh = writePositions(fresh, firstPositions(*old, keep), 0);
    return fresh;
}

Shape withPositions(const Array& like, int64_t positions) {
    Shape s = like.shape();
    s[2] = positions;
    return s;
}

// An absent buffer stays absent, so a copied cache has the same set of buffers as its source.
std::optional<Array> firstOf(const std::optional<Array>& a, int64_t n) {
    if (!a) return std::nullopt;
    return contiguous(firstPositions(*a, n));
}

// Seeds may use the whole uint64_t range, beyond what a signed integer holds. One leading plus is
// accepted; an empty text, a lone plus, a minus or any other character gives nullopt.
std::optional<uint64_t> parseUnsigned(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t i = text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        const uint64_t digit = uint64_t(text[i] - '0');
        // Overflow is tested before multiplying. For 18446744073709551615 the last step has v =
        // 1844674407370955161 and digit 5, which just equals the bound; a last digit of 6 lowers
        // the bound by one and the text is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

bool isFloat(Dtype t) { return t == float32 || t == float16 || t == bfloat16; }

bool hasShape(const Array& a, const Shape& shape) { return a.shape() == shape; }

/// A [B, H, capacity, ...] buffer as [B·H, capacity, ...], spare capacity included.
Array wholeRows(const Array& buffer, int64_t rows) {
    // Merging the two leading axes puts head h of batch entry b at row b * H + h, the row order in
    // which the kernels receive cached heads.
    Shape s = buffer.shape();
    s.erase(s.begin(), s.begin() + 2);
    s.insert(s.begin(), rows);
    return reshape(buffer, s);
}

// The lowest finite float. A row whose positions are all masked keeps a defined softmax, where
// minus infinity would give NaN.
constexpr float lowestFloat = -3.4028235e38f;

/// Masks dense scores [B, nQ, L, S] (step 6 of the attention rules).
Array maskScores(const Array& scores, const MaskMode& mask, int64_t L, int64_t S) {
    auto applyArray = [&](const Array& m) {
        // A boolean mask keeps the scores where it is true; a mask of any other type is added to
        // them.
        if (m.dtype() == bool_) return where(m, scores, Array(lowestFloat, scores.dtype()));
        return add(scores, asType(m, scores.dtype()));
    };
    switch (mask.kind) {
    case MaskMode::Kind::none: return scores;
    case MaskMode::Kind::array: return applyArray(mask.arrays.at(0));
    case MaskMode::Kind::arrays: return mask.arrays.empty() ? scores : applyArray(mask.arrays.front());
    case MaskMode::Kind::causal: {
        // Query row i sees cached positions 0 to S - L + i. With L = 2 and S = 5, row 0 sees
        // positions 0 to 3 and row 1 sees 0 to 4, so the three positions cached earlier are
        // visible to both.
        Array visible = asType(tri(L, S, S - L, float32), bool_);
        return applyArray(reshape(visible, {1, 1, L, S}));
    }
    }
    return scores;
}

} // namespace

// The key width fixes the key mode for the life of the cache: 8 means affine, 0 means raw, and 1
// to 7 mean codebook codes. Values have no raw mode, so their width starts at 1. The bits argument
// fills in for a width that is not given and is saved by metaState.
TurboQuantKVCache::TurboQuantKVCache(int bits, std::optional<int> keyBits, std::optional<int> valueBits,
                                     uint64_t seed, int keyGroupSize)
    : bits_(bits), keyBits_(keyBits.value_or(bits)), valueBits_(valueBits.value_or(bits)), seed_(seed),
      affineKeyMode_(keyBits_ == 8), rawKeyMode_(keyBits_ == 0), keyGroupSize_(keyGroupSize) {
    if (valueBits_ < 1 || valueBits_ > 8 || keyBits_ < 0 || keyBits_ > 8)
        PELLUCOR_KV_FATAL("TurboQuantKVCache bit widths outside the supported range");
    if (seed_ == std::numeric_limits<uint64_t>::max())
        PELLUCOR_KV_FATAL("TurboQuantKVCache seed has no successor for the value codec");
}

// Returns one codec per head size, width and seed, shared by the caches of all layers in the
// process. Entries are never removed, so a codec lives on after the caches that used it.
std::shared_ptr<const MSECodec> TurboQuantKVCache::sharedCodec(int dim, int bits, uint64_t seed) {
    static std::mutex codecLock;
    static std::map<std::string, std::shared_ptr<const MSECodec>> codecs;
    const std::string key = std::to_string(dim) + "_" + std::to_string(bits) + "_" + std::to_string(seed);
    {
        std::lock_guard<std::mutex> guard(codecLock);
        auto it = codecs.find(key);
        if (it != codecs.end()) return it->second;
    }
    // The codec is built with the lock released, so a slow build does not hold up other lookups.
    // Two threads may then build the same codec; the later one replaces the map entry, and the
    // other keeps its own through the shared_ptr.
    auto codec = std::make_shared<const MSECodec>(dim, bits, seed);
    std::lock_guard<std::mutex> guard(codecLock);
    codecs[key] = codec;
    return codec;
}

// The value codec doubles as the sign that both codecs exist, so it is assigned last. The first
// head size seen decides both codecs; later calls return at once whatever size they pass. A seed
// of 42 gives the keys 42 and the values 43, which is why the constructor refuses the largest
// seed.
void TurboQuantKVCache::ensureCodecs(int64_t headDim) {
    if (valueMSECodec_) return;
    if (!rawKeyMode_ && !affineKeyMode_) keyMSECodec_ = sharedCodec(int(headDim), keyBits_, seed_);
    valueMSECodec_ = sharedCodec(int(headDim), valueBits_, seed_ + 1);
}

// The resolved size replaces the requested one, because the stored scales are laid out by it:
// quantize, quantizedMatmul and dequantize must all be given the same group size for one cache.
void TurboQuantKVCache::resolveAffineKeyGroupSize(int64_t headDim) {
    auto r = resolvedKVQuantizationGroupSize(keyGroupSize_, headDim, headDim);
    if (!r)
        PELLUCOR_KV_FATAL("TurboQuant affine key quantization requires head dimensions divisible by one of the "
                          "supported group sizes (32, 64, 128). Requested group size: " +
                          std::to_string(keyGroupSize_) + ". Key head dim: " + std::to_string(headDim) + ".");
    keyGroupSize_ = *r;
}

// Takes rows of shape [rows, dim] and returns packed codes and norms. A codec with Hadamard signs
// is applied through those signs; any other goes through its full rotation matrix.
std::pair<Array, Array> TurboQuantKVCache::encodeBatch(const Array& input, const MSECodec& codec) const {
    if (codec.useWHT() && codec.whtSigns())
        return ops::fusedEncodeWHT(input, *codec.whtSigns(), codec.boundaries(), codec.codebook(), codec.bits(),
                                   codec.dim());
    return ops::fusedEncode(input, codec.rotation(), codec.boundaries(), codec.codebook(), codec.bits(), codec.dim());
}

// Once a calibration scale exists, every later key has to be packed with it, since
// attendCompressed multiplies the rotated query by the same scale and currentKeyValues passes it
// to decode. Mixing scaled and unscaled rows in one buffer would give wrong scores.
std::pair<Array, Array> TurboQuantKVCache::encodeKeys(const Array& flatKeys) const {
    if (keyCalibScale_) {
        auto [rotated, norms] = keyMSECodec_->rotatedUnit(asType(flatKeys, float32));
        return ops::fusedQuantizePackScaled(rotated, norms, *keyCalibScale_, keyMSECodec_->boundaries(),
                                            keyMSECodec_->codebook(), keyMSECodec_->bits(), keyMSECodec_->dim());
    }
    return encodeBatch(flatKeys, *keyMSECodec_);
}

// Measures how unevenly the rotated unit keys spread over the head dimensions, as the standard
// deviation of each dimension divided by the mean deviation. Returns nullopt when there are too
// few keys to measure or the spread is nearly even; keys are then packed without a scale.
std::optional<Array> TurboQuantKVCache::computeKeyCalibrationScale(const Array& keys, const MSECodec& codec) {
    const int64_t D = keys.shape(-1);
    const int64_t vectors = D ? keys.size() / D : 0;
    // Vectors are counted over batch, heads and positions together: one batch entry with 8 heads
    // reaches 32 after 4 positions.
    if (vectors < 32) return std::nullopt;
    Array k = asType(keys, float32);
    // The floor of 1e-8 keeps a row of norm zero from dividing by zero.
    Array norms = sqrt(sum(square(k), -1, true));
    Array rotated = reshape(matmul(divide(k, maximum(norms, Array(1e-8f))), codec.rotationT()), {vectors, D});
    Array sigma = tensor::std(rotated, 0);
    Array m = mean(sigma);
    // Deviations of 0.02, 0.04 and 0.06 have a mean of 0.04 and give factors of 0.5, 1 and 1.5.
    // The clip keeps one extreme dimension from getting a factor outside 0.25 to 4.
    Array scale = clip(divide(sigma, maximum(m, Array(1e-8f))), Array(0.25f), Array(4.0f));
    scale.eval();
    const float deviation = max(abs(subtract(scale, Array(1.0f)))).item<float>();
    // Factors between 0.975 and 1.025 deviate by 0.025 at most and are dropped here, while the 1.5
    // above deviates by 0.5 and is kept.
    if (deviation < 0.1f) return std::nullopt;
    return scale;
}

KeyValues TurboQuantKVCache::update(const Array& keys, const Array& values) {
    // Once compressed there are no raw rows to append to (raw key mode keeps its keys only): the
    // positions are encoded, and a caller that attends itself gets every position decoded.
    if (isCompressed_) {
        encodeNewToken(keys, values);
        if (auto decoded = currentKeyValues()) return *decoded;
        return {keys, values};
    }
    const int64_t L = keys.shape(2);
    headDim_ = keys.shape(3);
    const int64_t p = offset_;
    // Growth adds a block big enough for the new rows alone, behind the rows already held. If step
    // were 256, a full buffer of 512 positions that receives one more would grow to 768.
    if (!rawKeys_ || positions(*rawKeys_) < p + L) {
        const int64_t block = ceilToStep(L);
        Array newK = zeroBlock(keys, block, keys.shape(3), keys.dtype());
        Array newV = zeroBlock(values, block, values.shape(3), values.dtype());
        if (rawKeys_ && rawValues_) {
            Array k = std::move(*rawKeys_), v = std::move(*rawValues_);
            rawKeys_.reset();
            rawValues_.reset();
            // Cuts off the unused tail before joining the new block. With a step of 256, 300 rows
            // held in a buffer of 512 and 300 more arriving, the result has 300 + 512 = 812
            // positions, enough for the 600 needed.
            if (p % step != 0) {
                k = firstPositions(k, p);
                v = firstPositions(v, p);
            }
            rawKeys_ = concatenate({k, newK}, 2);
            rawValues_ = concatenate({v, newV}, 2);
        } else {
            rawKeys_ = newK;
            rawValues_ = newV;
        }
        rawAllocSteps_ = positions(*rawKeys_);
    }
    // The rows go in at p, the offset before this call; the result covers the older positions as
    // well as the new ones.
    offset_ = p + L;
    writeInto(rawKeys_, keys, p);
    writeInto(rawValues_, values, p);
    return {firstPositions(*rawKeys_, offset_), firstPositions(*rawValues_, offset_)};
}

// Converts the raw rows once. With nothing held it returns without setting isCompressed_, so
// callers that go on to encode set the flag themselves.
void TurboQuantKVCache::compressRawCache() {
    if (isCompressed_ || !rawKeys_ || !rawValues_ || offset_ <= 0) return;
    {
        // These slices live in their own block so that they are gone before clearCache runs;
        // otherwise they would still hold the raw buffers.
        Array allKeys = firstPositions(*rawKeys_, offset_);
        Array allValues = firstPositions(*rawValues_, offset_);
        const int64_t D = allKeys.shape(3);
        ensureCodecs(D);
        compressRawCacheInternal(allKeys, allValues, D);
    }
    // In raw key mode the keys stay where they are, together with their allocated length, and only
    // the values are dropped.
    if (rawKeyMode_) {
        rawValues_.reset();
    } else {
        rawKeys_.reset();
        rawValues_.reset();
        rawAllocSteps_ = 0;
    }
    isCompressed_ = true;
    // The full-precision rows just dropped go back to the system, not into the allocator's
    // cache, where every layer's would otherwise stay until the end of the step.
    clearCache();
}

// Packs the raw rows into fresh buffers of C positions. The head size check throws before any
// packed buffer is set, so after that failure the raw rows are intact and the cache is still
// uncompressed.
void TurboQuantKVCache::compressRawCacheInternal(const Array& allKeys, const Array& allValues, int64_t D) {
    if (!valueMSECodec_) return;
    if (allValues.shape(3) != D)
        throw KVCacheError("TurboQuantKVCache needs equal key and value head sizes once compressed");
    const int64_t B = allKeys.shape(0), H = allKeys.shape(1), T = allKeys.shape(2);
    // Room for the decoding steps after the prompt: the first one then writes in place rather
    // than growing every buffer (a copy of the whole cache) when the prompt fills its last step.
    const int64_t C = ceilToStep(T + 1);
    const int64_t Wv = TurboQuantPacking::packedWidth(D, valueBits_);
    auto [vPacked, vNorms] = encodeBatch(reshape(allValues, {B * H * T, D}), *valueMSECodec_);
    valPackedMSE_ = zeros({B, H, C, Wv}, uint32);
    valNorms_ = zeros({B, H, C}, float32);
    std::vector<Array> written;
    if (affineKeyMode_) {
        // The group size must be settled before quantize, as it sets the width of the scales and
        // biases allocated below.
        resolveAffineKeyGroupSize(D);
        auto q = quantize(allKeys, keyGroupSize_, 8, QuantizationMode::affine);
        Array biases = q.biases ? *q.biases : zerosLike(q.scales);
        affKeyW_ = zeros(withPositions(q.weight, C), q.weight.dtype());
        affKeyScales_ = zeros(withPositions(q.scales, C), q.scales.dtype());
        affKeyBiases_ = zeros(withPositions(biases, C), biases.dtype());
        writeInto(affKeyW_, q.weight, 0);
        writeInto(affKeyScales_, q.scales, 0);
        writeInto(affKeyBiases_, biases, 0);
        written = {*affKeyW_, *affKeyScales_, *affKeyBiases_};
    } else if (!rawKeyMode_) {
        if (!keyMSECodec_) return;
        const int64_t Wk = TurboQuantPacking::packedWidth(D, keyBits_);
        // The scale has to be set before encodeKeys, which reads the member. It is computed from
        // the whole prompt here and not updated by later tokens.
        keyCalibScale_ = computeKeyCalibrationScale(allKeys, *keyMSECodec_);
        auto [kPacked, kNorms] = encodeKeys(reshape(allKeys, {B * H * T, D}));
        keyPackedMSE_ = zeros({B, H, C, Wk}, uint32);
        keyNorms_ = zeros({B, H, C}, float32);
        writeInto(keyPackedMSE_, reshape(kPacked, {B, H, T, Wk}), 0);
        writeInto(keyNorms_, reshape(kNorms, {B, H, T}), 0);
        written = {*keyPackedMSE_, *keyNorms_};
    }
    writeInto(valPackedMSE_, reshape(vPacked, {B, H, T, Wv}), 0);
    writeInto(valNorms_, reshape(vNorms, {B, H, T}), 0);
    compressedAllocSteps_ = C;
    // The arrays are collected after their writes, so these extra references cannot keep a write
    // from working in place.
    written.push_back(*valPackedMSE_);
    written.push_back(*valNorms_);
    // Evaluated before compressRawCache drops the raw rows: pending work would go on holding them
    // as inputs, and their memory would not be released.
    eval(written);
}

// Packs the new rows and writes them at p, whether or not anything was cached before. The buffers
// are grown first when they cannot hold p + L positions; growing keeps the first p positions and
// leaves the rest zero.
void TurboQuantKVCache::encodeNewToken(const Array& keys, const Array& values) {
    const int64_t D = keys.shape(3);
    headDim_ = D;
    const int64_t p = offset_;
    ensureCodecs(D);
    if (!valueMSECodec_) return;
    if (values.shape(3) != D)
        throw KVCacheError("TurboQuantKVCache needs equal key and value head sizes once compressed");
    const int64_t B = keys.shape(0), H = keys.shape(1), L = keys.shape(2);
    const int64_t Wv = TurboQuantPacking::packedWidth(D, valueBits_);
    auto [vPacked, vNorms] = encodeBatch(reshape(values, {B * H * L, D}), *valueMSECodec_);
    vPacked = reshape(vPacked, {B, H, L, Wv});
    vNorms = reshape(vNorms, {B, H, L});
    const int64_t q = p + L;
    const int64_t grownCapacity = ceilToStep(q);
    // In affine and codebook mode, values grow together with the keys, since one capacity,
    // compressedAllocSteps_, stands for both.
    auto growValues = [&] {
        valPackedMSE_ = grown(valPackedMSE_, {B, H, grownCapacity, Wv}, uint32, p);
        valNorms_ = grown(valNorms_, {B, H, grownCapacity}, float32, p);
    };
    if (affineKeyMode_) {
        resolveAffineKeyGroupSize(D);
        auto qk = quantize(keys, keyGroupSize_, 8, QuantizationMode::affine);
        Array biases = qk.biases ? *qk.biases : zerosLike(qk.scales);
        if (compressedAllocSteps_ < q || !affKeyW_) {
            affKeyW_ = grown(affKeyW_, withPositions(qk.weight, grownCapacity), qk.weight.dtype(), p);
            affKeyScales_ = grown(affKeyScales_, withPositions(qk.scales, grownCapacity), qk.scales.dtype(), p);
            affKeyBiases_ = grown(affKeyBiases_, withPositions(biases, grownCapacity), biases.dtype(), p);
            growValues();
            compressedAllocSteps_ = grownCapacity;
        }
        offset_ = q;
        writeInto(affKeyW_, qk.weight, p);
        writeInto(affKeyScales_, qk.scales, p);
        writeInto(affKeyBiases_, biases, p);
    } else if (rawKeyMode_) {
        // Raw keys keep their own capacity because they were allocated by update. If step were
        // 256, a prompt of 256 would leave 256 key positions but 512 value positions, so the next
        // token would grow the keys alone.
        if (rawAllocSteps_ < q || !rawKeys_) {
            rawKeys_ = grown(rawKeys_, {B, H, grownCapacity, D}, keys.dtype(), p);
            rawAllocSteps_ = grownCapacity;
        }
        if (compressedAllocSteps_ < q || !valPackedMSE_) {
            growValues();
            compressedAllocSteps_ = grownCapacity;
        }
        // The offset moves after the growth above, which copies p old positions, and the writes
        // below still go to p.
        offset_ = q;
        writeInto(rawKeys_, keys, p);
    } else {
        if (!keyMSECodec_) return;
        const int64_t Wk = TurboQuantPacking::packedWidth(D, keyBits_);
        auto [kPacked, kNorms] = encodeKeys(reshape(keys, {B * H * L, D}));
        if (compressedAllocSteps_ < q || !keyPackedMSE_) {
            keyPackedMSE_ = grown(keyPackedMSE_, {B, H, grownCapacity, Wk}, uint32, p);
            keyNorms_ = grown(keyNorms_, {B, H, grownCapacity}, float32, p);
            growValues();
            compressedAllocSteps_ = grownCapacity;
        }
        offset_ = q;
        writeInto(keyPackedMSE_, reshape(kPacked, {B, H, L, Wk}), p);
        writeInto(keyNorms_, reshape(kNorms, {B, H, L}), p);
    }
    // Shared by the three key modes; the branches above have made sure the value buffers hold at
    // least q positions.
    writeInto(valPackedMSE_, vPacked, p);
    writeInto(valNorms_, vNorms, p);
}

// Appends without attending; attend is then called to read the result. Chunks of several positions
// stay raw until the first single position compresses the cache, and from then on chunks of any
// length are packed.
void TurboQuantKVCache::updateForAttention(const Array& keys, const Array& values) {
    if (keys.shape(2) > 1 && !isCompressed_) {
        update(keys, values);
        return;
    }
    if (!isCompressed_) compressRawCache();
    encodeNewToken(keys, values);
    // Needed for a cache that was empty: compressRawCache returned early, and encodeNewToken has
    // just created the packed buffers.
    isCompressed_ = true;
}

// Unlike updateForAttention, this compresses whatever the number of new positions, then appends
// them and attends in one call.
Array TurboQuantKVCache::compressedAttention(const Array& queries, const Array& keys, const Array& values, float scale,
                                             const MaskMode& mask, const std::optional<Array>& sinks) {
    if (!isCompressed_) compressRawCache();
    encodeNewToken(keys, values);
    isCompressed_ = true;
    return attend(queries, scale, mask, sinks);
}

// Attends over the positions already stored, so the current step's keys and values must have been
// added first. Raw rows go through the library's attention; packed rows go through the kernels,
// whose float32 result is cast back to the query type.
Array TurboQuantKVCache::attend(const Array& queries, float scale, const MaskMode& mask,
                                const std::optional<Array>& sinks) {
    if (!isCompressed_) {
        if (!rawKeys_ || !rawValues_ || offset_ <= 0)
            throw KVCacheError("TurboQuantKVCache holds no keys and values to attend over");
        std::optional<Array> headSinks;
        if (sinks) headSinks = asType(*sinks, queries.dtype());
        return fast::scaledDotProductAttention(queries, firstPositions(*rawKeys_, offset_),
                                               firstPositions(*rawValues_, offset_), scale, mask, headSinks);
    }
    Array out = attendCompressed(queries, scale, mask, sinks);
    return out.dtype() == queries.dtype() ? out : asType(out, queries.dtype());
}

Array TurboQuantKVCache::attendCompressed(const Array& queries, float scale, const MaskMode& mask,
                                          const std::optional<Array>& sinks) {
    // A cache restored from a file has its codecs built at its first use.
    ensureCodecs(headDim_.value_or(queries.shape(3)));
    // Each key mode has its own set of buffers. They are checked here together with the value
    // buffers, so the code below can dereference them without further tests.
    const bool keysPresent = affineKeyMode_ ? (affKeyW_ && affKeyScales_ && affKeyBiases_)
                             : rawKeyMode_  ? rawKeys_.has_value()
                                            : (keyMSECodec_ && keyPackedMSE_ && keyNorms_);
    if (!valueMSECodec_ || !valPackedMSE_ || !valNorms_ || !keysPresent || offset_ <= 0)
        throw KVCacheError("TurboQuantKVCache is compressed but lacks the buffers of its key mode");
    const int64_t B = queries.shape(0), nQ = queries.shape(1), L = queries.shape(2), D = queries.shape(3);
    const int64_t nKV = valPackedMSE_->shape(1);
    const int64_t T = offset_;
    if (D != valueMSECodec_->dim() || nKV == 0 || nQ % nKV != 0)
        throw KVCacheError("TurboQuantKVCache queries do not match the cached heads");
    // Number of query heads that share one cached head: 32 query heads over 8 cached heads give N
    // = 4. The division is exact because other combinations were refused above.
    const int64_t N = nQ / nKV;
    const int64_t Wv = valPackedMSE_->shape(3);
    // The kernels read the first T positions of each head straight out of the whole buffers, so a
    // step copies nothing of the cache.
    Array vPacked = wholeRows(*valPackedMSE_, B * nKV);
    Array vNorms = wholeRows(*valNorms_, B * nKV);
    const MSECodec& vc = *valueMSECodec_;
    const bool arrayMask = mask.kind == MaskMode::Kind::array || mask.kind == MaskMode::Kind::arrays;
    // The flash kernels normalise over the cached positions only; with sinks the scores are
    // formed whole and normalised together with the sink logits.
    const bool flash = !sinks;

    // Second half of the dense path: turns scores of shape [B, nQ, L, T] into weights and sums the
    // packed values with them. The sum is formed in the codec's rotated space, so one
    // multiplication by the rotation brings back the finished sum instead of every cached value.
    auto valuesFromScores = [&](const Array& scores) {
        Array weights = reshape(softmaxWithSinks(scores, sinks), {B * nQ * L, T});
        auto kernel = ops::valueKernel(valueBits_, int(D));
        const int64_t rows = B * nQ * L;
        Array out = kernel({weights, vPacked, vNorms, vc.codebook(), ops::params({T, N, L})},
                           {{"Bits", valueBits_}, {"Dim", int(D)}, {"PackedWidth", int(Wv)}},
                           {32, int(rows), int((D + 31) / 32)}, {32, 1, 1}, {{rows, D}}, {float32})[0];
        return matmul(reshape(out, {B, nQ, L, D}), vc.rotation());
    };

    if (affineKeyMode_ || rawKeyMode_) {
        // A causal mask may be ignored for a single query, because the newest position sees the
        // whole cache. Array masks, sinks and longer queries take the dense path below.
        if (flash && L == 1 && !arrayMask) {
            // The scale is applied to the query up front, so the kernel does not need it as a
            // parameter.
            Array q = reshape(multiply(asType(queries, float32), Array(scale)), {B * nQ, D});
            const int64_t Q = B * nQ;
            const int blockSize = ops::defaultBlockSize(T);
            // Rounds up so that a partly filled last block is counted: T = 1000 with blocks of 64
            // gives 16.
            const int64_t nb = (T + blockSize - 1) / blockSize;
            std::vector<Array> inputs = {q};
            fast::CustomKernel kernel = affineKeyMode_
                                            ? ops::affineKeyPass1Kernel(valueBits_, int(D), keyGroupSize_,
                                                                        affKeyScales_->dtype(), affKeyBiases_->dtype())
                                            : ops::rawKeyPass1Kernel(valueBits_, int(D), rawKeys_->dtype());
            fast::TemplateArgs args = {{"ValueBits", valueBits_}, {"Dim", int(D)}, {"ValuePackedWidth", int(Wv)},
                                       {"BlockSize", blockSize}};
            // Inputs are in the order query, key buffers, value buffers, codebook, parameters.
            // Affine keys bring three buffers and raw keys one, and the template arguments must
            // match the mode in the same way.
            if (affineKeyMode_) {
                for (const auto* a : {&affKeyW_, &affKeyScales_, &affKeyBiases_})
                    inputs.push_back(wholeRows(**a, B * nKV));
                args.push_back({"KGroup", keyGroupSize_});
                args.push_back({"KScaleT", affKeyScales_->dtype()});
                args.push_back({"KBiasT", affKeyBiases_->dtype()});
            } else {
                inputs.push_back(wholeRows(*rawKeys_, B * nKV));
                args.push_back({"KT", rawKeys_->dtype()});
            }
            inputs.push_back(vPacked);
            inputs.push_back(vNorms);
            inputs.push_back(vc.codebook());
            inputs.push_back(ops::params({T, N, nb, 1, 0}));
            // The first pass leaves one partial vector of D values and two numbers per query and
            // block; the second pass merges the blocks into one output per query.
            auto parts = kernel(inputs, args, {32, int(Q), int(nb)}, {32, 1, 1}, {{Q * nb, D}, {Q, nb}, {Q, nb}},
                                {float32, float32, float32});
            Array out = ops::dispatchFlashPass2(parts[0], parts[1], parts[2], int(D), nb, Q, vc.rotation());
            return reshape(out, {B, nQ, 1, D});
        }
        Array scores;
        if (rawKeyMode_) {
            Array k = firstPositions(*rawKeys_, T);
            // Repeats each cached head N times in a row, so query head h meets cached head h / N:
            // with N = 4, query heads 0 to 3 use cached head 0.
            if (N >= 2) k = reshape(tile(expandDims(k, 2), {1, 1, N, 1, 1}), {B, nQ, T, D});
            scores = multiply(matmul(asType(queries, float32), transpose(asType(k, float32), {0, 1, 3, 2})),
                              Array(scale));
        } else {
            Array q = multiply(asType(queries, float32), Array(scale));
            Array w = firstPositions(*affKeyW_, T), s = firstPositions(*affKeyScales_, T),
                  b = firstPositions(*affKeyBiases_, T);
            // Here the sharing is done by broadcasting. Queries become [B, nKV, N, L, D] and the
            // key parts get an axis of length 1 in the place of N, so the quantized keys are not
            // duplicated.
            if (N >= 2) {
                q = reshape(q, {B, nKV, N, L, D});
                w = expandDims(w, -3);
                s = expandDims(s, -3);
                b = expandDims(b, -3);
            }
            scores = quantizedMatmul(q, w, s, b, true, keyGroupSize_, 8, QuantizationMode::affine);
            if (N >= 2) scores = reshape(scores, {B, nQ, L, T});
        }
        return valuesFromScores(maskScores(asType(scores, float32), mask, L, T));
    }

    const MSECodec& kc = *keyMSECodec_;
    // Codebook keys are stored rotated, so the query is moved into the same space; dot products
    // are unchanged by a rotation applied to both sides.
    Array qRot = multiply(matmul(asType(queries, float32), kc.rotationT()), Array(scale));
    // The calibration factors go onto the query once instead of onto every cached key: the sum of
    // q * s * k is the same either way.
    if (keyCalibScale_) qRot = multiply(qRot, *keyCalibScale_);
    qRot = reshape(qRot, {B * nQ * L, D});
    const int64_t Wk = keyPackedMSE_->shape(3);
    Array kPacked = wholeRows(*keyPackedMSE_, B * nKV);
    Array kNorms = wholeRows(*keyNorms_, B * nKV);
    Array kCodebook = kc.codebook();
    if (flash && !arrayMask && L == 1) {
        Array out = ops::turboFlashAttention(qRot, kPacked, kNorms, kCodebook, vPacked, vNorms, vc.codebook(), T, N,
                                             keyBits_, valueBits_, int(D), vc.rotation());
        return reshape(out, {B, nQ, 1, D});
    }
    // T - L is the number of positions cached before this chunk. With T = 5 and L = 2 it is 3, and
    // query i sees 3 + i + 1 positions.
    if (flash && mask.kind == MaskMode::Kind::causal) {
        Array out = ops::turboFlashAttentionCausal(qRot, kPacked, kNorms, kCodebook, vPacked, vNorms, vc.codebook(), T,
                                                   N, keyBits_, valueBits_, int(D), L, T - L, vc.rotation());
        return reshape(out, {B, nQ, L, D});
    }
    const int64_t rows = B * nQ * L;
    // Dense path for codebook keys: the full score matrix is formed, then masked and normalised
    // like that of the other key modes. It also serves queries longer than one position without a
    // mask.
    auto kernel = ops::scoreKernel(keyBits_, int(D));
    Array scores = kernel({qRot, kPacked, kNorms, kCodebook, ops::params({T, N, L})},
                          {{"Bits", keyBits_}, {"Dim", int(D)}, {"PackedWidth", int(Wk)}}, {32, int(rows), int(T)},
                          {32, 1, 1}, {{rows, T}}, {float32})[0];
    return valuesFromScores(maskScores(reshape(scores, {B, nQ, L, T}), mask, L, T));
}

// Returns the stored positions in full, decoding them when the cache is compressed, so the result
// is as large as the raw cache was. An empty cache or a missing buffer gives nullopt.
std::optional<KeyValues> TurboQuantKVCache::currentKeyValues() const {
    if (offset_ <= 0) return std::nullopt;
    if (!isCompressed_) {
        if (!rawKeys_ || !rawValues_) return std::nullopt;
        return KeyValues{firstPositions(*rawKeys_, offset_), firstPositions(*rawValues_, offset_)};
    }
    if (!valPackedMSE_ || !valNorms_) return std::nullopt;
    int64_t D;
    // The head size comes from the last keys seen if known, then from the raw keys, then from the
    // packed width: 16 words at 4 bits hold 16 * 32 / 4 = 128 entries.
    if (headDim_) D = *headDim_;
    else if (rawKeys_) D = rawKeys_->shape(3);
    else D = valPackedMSE_->shape(3) * 32 / valueBits_;
    // The codecs are built on first use even from this const method; the cast lets ensureCodecs
    // store them and changes no cached rows.
    auto self = const_cast<TurboQuantKVCache*>(this);
    self->ensureCodecs(D);
    if (!valueMSECodec_) return std::nullopt;
    MSECodecState vs{firstPositions(*valNorms_, offset_), firstPositions(*valPackedMSE_, offset_), offset_, int(D),
                     valueBits_};
    Array values = valueMSECodec_->decode(vs);
    Array keys;
    if (rawKeyMode_) {
        if (!rawKeys_) return std::nullopt;
        keys = firstPositions(*rawKeys_, offset_);
    } else if (affineKeyMode_) {
        if (!affKeyW_ || !affKeyScales_ || !affKeyBiases_) return std::nullopt;
        keys = dequantize(firstPositions(*affKeyW_, offset_), firstPositions(*affKeyScales_, offset_),
                          firstPositions(*affKeyBiases_, offset_), keyGroupSize_, 8, QuantizationMode::affine);
    } else {
        if (!keyMSECodec_ || !keyPackedMSE_ || !keyNorms_) return std::nullopt;
        MSECodecState ks{firstPositions(*keyNorms_, offset_), firstPositions(*keyPackedMSE_, offset_), offset_, int(D),
                         keyBits_};
        keys = keyMSECodec_->decode(ks, keyCalibScale_);
    }
    return KeyValues{keys, values};
}

// Lists whole buffers, spare capacity included, in contrast to state, which cuts them to offset_.
// While the cache is raw, the keys come first and the values second.
std::vector<Array> TurboQuantKVCache::innerState() const {
    std::vector<Array> out;
    for (const auto* a : {&rawKeys_, &rawValues_, &affKeyW_, &affKeyScales_, &affKeyBiases_, &keyPackedMSE_,
                          &keyNorms_, &valPackedMSE_, &valNorms_, &keyCalibScale_})
        if (*a) out.push_back(**a);
    return out;
}

// Spare capacity counts too, since innerState lists whole buffers; shared codecs are left out.
int64_t TurboQuantKVCache::memoryBytes() const {
    int64_t total = 0;
    for (const auto& a : innerState()) total += int64_t(a.nbytes());
    return total;
}

// The number of arrays tells setState which form was saved: 2 for raw rows, 3 for raw keys with
// packed values, 4 or 5 for codebook keys, 5 for affine keys. The order within each list must
// match setState and validateRestoredState.
std::vector<Array> TurboQuantKVCache::state() const {
    if (offset_ <= 0) return {};
    auto cut = [&](const std::optional<Array>& a) { return firstPositions(*a, offset_); };
    if (!isCompressed_) {
        if (!rawKeys_ || !rawValues_) return {};
        return {cut(rawKeys_), cut(rawValues_)};
    }
    if (!valPackedMSE_ || !valNorms_) return {};
    if (affineKeyMode_) {
        if (!affKeyW_ || !affKeyScales_ || !affKeyBiases_) return {};
        return {cut(affKeyW_), cut(affKeyScales_), cut(affKeyBiases_), cut(valPackedMSE_), cut(valNorms_)};
    }
    if (rawKeyMode_) {
        if (!rawKeys_) return {};
        return {cut(rawKeys_), cut(valPackedMSE_), cut(valNorms_)};
    }
    if (!keyPackedMSE_ || !keyNorms_) return {};
    std::vector<Array> out = {cut(keyPackedMSE_), cut(keyNorms_), cut(valPackedMSE_), cut(valNorms_)};
    // Appended uncut, since it has one factor per head dimension and not one per position.
    if (keyCalibScale_) out.push_back(*keyCalibScale_);
    return out;
}

// Takes arrays in the order state wrote them and sets the capacity to their exact length, so the
// next token grows the buffers. A count that fits no branch leaves the cache unchanged.
void TurboQuantKVCache::setState(const std::vector<Array>& s) {
    const size_t n = s.size();
    auto compressedFrom = [&](const Array& first) {
        offset_ = compressedAllocSteps_ = positions(first);
        isCompressed_ = true;
    };
    // Five arrays can mean affine or codebook keys, so the key mode chosen at construction tells
    // them apart.
    if (affineKeyMode_ && n == 5) {
        affKeyW_ = s[0], affKeyScales_ = s[1], affKeyBiases_ = s[2], valPackedMSE_ = s[3], valNorms_ = s[4];
        compressedFrom(s[0]);
    } else if (!affineKeyMode_ && !rawKeyMode_ && n == 5) {
        keyPackedMSE_ = s[0], keyNorms_ = s[1], valPackedMSE_ = s[2], valNorms_ = s[3], keyCalibScale_ = s[4];
        compressedFrom(s[0]);
    } else if (rawKeyMode_ && n == 3) {
        // Raw key mode sets both capacities, because encodeNewToken grows the keys and the values
        // separately.
        rawKeys_ = s[0];
        rawAllocSteps_ = positions(s[0]);
        valPackedMSE_ = s[1], valNorms_ = s[2];
        compressedAllocSteps_ = positions(s[1]);
        offset_ = positions(s[0]);
        isCompressed_ = true;
    } else if (n == 2) {
        rawKeys_ = s[0], rawValues_ = s[1];
        offset_ = rawAllocSteps_ = positions(s[0]);
        isCompressed_ = false;
    } else if (n == 4) {
        keyPackedMSE_ = s[0], keyNorms_ = s[1], valPackedMSE_ = s[2], valNorms_ = s[3];
        compressedFrom(s[0]);
    }
}

// restore reads these strings by position, so their order is part of the saved format. The affine
// group size is not among them; validateRestoredState works it out again.
std::vector<std::string> TurboQuantKVCache::metaState() const {
    return {std::to_string(offset_),    std::to_string(bits_), std::to_string(keyBits_),
            std::to_string(valueBits_), std::to_string(seed_), headDim_ ? std::to_string(*headDim_) : "None"};
}

// Takes over only the offset and the head size; the widths and the seed are constructor arguments
// that restore has already used. Too few entries, or an offset that does not parse, leave the
// cache as it is.
void TurboQuantKVCache::setMetaState(const std::vector<std::string>& meta) {
    if (meta.size() < 5) return;
    auto offset = parseDecimalInteger(meta[0]);
    if (!offset) return;
    offset_ = *offset;
    if (meta.size() >= 6 && meta[5] != "None") {
        auto d = parseDecimalInteger(meta[5]);
        headDim_ = d ? std::optional<int64_t>(*d) : std::nullopt;
    }
}

/// Checks that the arrays of a prompt-cache entry form a state of the cache's key mode whose
/// shapes agree with each other, with the stored offset and with the bit widths, so that no
/// kernel ever reads past a buffer of a damaged file. Returns the affine key group size implied by
/// the stored scales.
std::optional<int> TurboQuantKVCache::validateRestoredState(const TurboQuantKVCache& c, const std::vector<Array>& s,
                                                            const std::vector<std::string>& meta) {
    // The caller must have checked that meta has at least five entries, as meta[0] is read without
    // a test.
    const KVCacheError corrupt("Corrupt prompt cache: invalid TurboQuantKVCache state.");
    auto offset = parseDecimalInteger(meta[0]);
    if (!offset || *offset < 0) throw corrupt;
    std::optional<int64_t> headDim;
    if (meta.size() >= 6 && meta[5] != "None") {
        headDim = parseDecimalInteger(meta[5]);
        if (!headDim || *headDim < 1 || *headDim > 4096) throw corrupt;
    }
    const size_t n = s.size();
    // An entry without arrays is accepted only for an empty cache.
    if (n == 0) {
        if (*offset != 0) throw corrupt;
        return std::nullopt;
    }
    for (const auto& a : s)
        if (!a.valid()) throw corrupt;
    // Raw rows are accepted in every key mode, because a cache may be saved before its first
    // compression.
    if (n == 2) {
        if (s[0].ndim() != 4 || s[1].ndim() != 4 || !isFloat(s[0].dtype()) || !isFloat(s[1].dtype())) throw corrupt;
        if (s[0].shape(0) != s[1].shape(0) || s[0].shape(1) != s[1].shape(1) || s[0].shape(2) != s[1].shape(2) ||
            s[0].shape(3) != s[1].shape(3) || s[0].shape(2) != *offset)
            throw corrupt;
        return std::nullopt;
    }
    const bool codebook = !c.affineKeyMode_ && !c.rawKeyMode_;
    const bool recognised = (c.affineKeyMode_ && n == 5) || (codebook && (n == 4 || n == 5)) || (c.rawKeyMode_ && n == 3);
    if (!recognised) throw corrupt;
    // Index of the packed values, which come after the key arrays: three for affine, one for raw,
    // two for codebook. The norms follow directly.
    const size_t v = c.affineKeyMode_ ? 3 : c.rawKeyMode_ ? 1 : 2;
    const Array& vPacked = s[v];
    const Array& vNorms = s[v + 1];
    if (vPacked.ndim() != 4 || vPacked.dtype() != uint32) throw corrupt;
    const int64_t B = vPacked.shape(0), H = vPacked.shape(1), T = vPacked.shape(2);
    if (T != *offset || T < 1) throw corrupt;
    // Without a stored head size it is derived from the packed width, and the next test packs it
    // again: the width must come out the same.
    const int64_t D = headDim ? *headDim : vPacked.shape(3) * 32 / c.valueBits_;
    if (D < 1 || D > 4096 || vPacked.shape(3) != TurboQuantPacking::packedWidth(D, c.valueBits_)) throw corrupt;
    if (vNorms.dtype() != float32 || !hasShape(vNorms, {B, H, T})) throw corrupt;
    if (c.rawKeyMode_) {
        if (!isFloat(s[0].dtype()) || !hasShape(s[0], {B, H, T, D})) throw corrupt;
        return std::nullopt;
    }
    if (codebook) {
        if (s[0].dtype() != uint32 || !hasShape(s[0], {B, H, T, TurboQuantPacking::packedWidth(D, c.keyBits_)}))
            throw corrupt;
        if (s[1].dtype() != float32 || !hasShape(s[1], {B, H, T})) throw corrupt;
        if (n == 5 && (s[4].dtype() != float32 || !hasShape(s[4], {D}))) throw corrupt;
        return std::nullopt;
    }
    auto group = resolvedKVQuantizationGroupSize(c.keyGroupSize_, D, D);
    if (!group || D % 4 != 0) throw corrupt;
    // An 8-bit key entry takes a quarter of a uint32 word, so D = 128 needs 32 words; this is also
    // why D must be a multiple of 4.
    if (s[0].dtype() != uint32 || !hasShape(s[0], {B, H, T, D / 4})) throw corrupt;
    // One scale and one bias per group: D = 128 with groups of 64 gives 2 of each per position.
    for (size_t i : {size_t(1), size_t(2)})
        if (!isFloat(s[i].dtype()) || !hasShape(s[i], {B, H, T, D / *group})) throw corrupt;
    return group;
}

// Rebuilds a cache from the output of state and metaState, or throws KVCacheError. The widths are
// checked as 64-bit numbers before they are narrowed to int.
KVCachePtr TurboQuantKVCache::restore(const std::vector<Array>& state, const std::vector<std::string>& meta) {
    const KVCacheError invalid("Invalid TurboQuantKVCache metaState");
    if (meta.size() < 5) throw invalid;
    auto bits = parseDecimalInteger(meta[1]), keyBits = parseDecimalInteger(meta[2]),
         valueBits = parseDecimalInteger(meta[3]);
    auto seed = parseUnsigned(meta[4]);
    if (!bits || !keyBits || !valueBits || !seed) throw invalid;
    // Widths and seeds the constructor would stop on are refused here: every cache it builds,
    // and so every file one was saved to, restores.
    if (*keyBits < 0 || *keyBits > 8 || *valueBits < 1 || *valueBits > 8 || *bits < std::numeric_limits<int>::min() ||
        *bits > std::numeric_limits<int>::max() || *seed == std::numeric_limits<uint64_t>::max())
        throw invalid;
    auto cache = std::make_shared<TurboQuantKVCache>(int(*bits), int(*keyBits), int(*valueBits), *seed, 64);
    // Validation runs before the arrays are taken over, and the group size it returns is set
    // first, so that the affine scales are read with the grouping they were checked against.
    if (auto groupSize = validateRestoredState(*cache, state, meta)) cache->keyGroupSize_ = *groupSize;
    cache->setState(state);
    cache->setMetaState(meta);
    return cache;
}

// Drops up to n of the newest positions and returns how many went: 10 asked of a cache holding 4
// returns 4. A partial trim only moves offset_; the old rows stay in the buffers, unread, until
// new ones overwrite them.
int64_t TurboQuantKVCache::trim(int64_t n) {
    if (n <= 0 || offset_ <= 0) return 0;
    const int64_t t = std::min(n, offset_);
    const bool all = n >= offset_;
    offset_ -= t;
    // Emptying the cache also returns it to the raw state and drops the calibration scale, so the
    // next prompt is stored raw and measured afresh. The codecs stay, as they depend on the head
    // size, widths and seed and not on the rows.
    if (all) {
        for (auto* a : {&rawKeys_, &rawValues_, &keyPackedMSE_, &keyNorms_, &affKeyW_, &affKeyScales_, &affKeyBiases_,
                        &valPackedMSE_, &valNorms_, &keyCalibScale_})
            a->reset();
        rawAllocSteps_ = compressedAllocSteps_ = 0;
        isCompressed_ = false;
    }
    return t;
}

// Copies the live positions without the spare room. The codecs are immutable and can be shared,
// and the resolved group size goes through the constructor.
KVCachePtr TurboQuantKVCache::copy() const {
    auto c = std::make_shared<TurboQuantKVCache>(bits_, keyBits_, valueBits_, seed_, keyGroupSize_);
    c->offset_ = offset_;
    c->headDim_ = headDim_;
    c->isCompressed_ = isCompressed_;
    c->keyMSECodec_ = keyMSECodec_;
    c->valueMSECodec_ = valueMSECodec_;
    c->rawKeys_ = firstOf(rawKeys_, offset_);
    c->rawValues_ = firstOf(rawValues_, offset_);
    c->affKeyW_ = firstOf(affKeyW_, offset_);
    c->affKeyScales_ = firstOf(affKeyScales_, offset_);
    c->affKeyBiases_ = firstOf(affKeyBiases_, offset_);
    c->keyPackedMSE_ = firstOf(keyPackedMSE_, offset_);
    c->keyNorms_ = firstOf(keyNorms_, offset_);
    c->valPackedMSE_ = firstOf(valPackedMSE_, offset_);
    c->valNorms_ = firstOf(valNorms_, offset_);
    c->keyCalibScale_ = keyCalibScale_ ? std::optional<Array>(tensor::copy(*keyCalibScale_)) : std::nullopt;
    // Capacities are taken from the trimmed copies and not from the source: carrying over the
    // source's larger numbers would let a later write run past the end of the shorter buffers.
    c->rawAllocSteps_ = c->rawKeys_ ? positions(*c->rawKeys_) : 0;
    c->compressedAllocSteps_ = c->valPackedMSE_ ? positions(*c->valPackedMSE_) : 0;
    return c;
}

} // namespace pellucor
