/*
 * Routes an attention step to the implementation that suits the layer's cache.
 * attentionWithCacheUpdate stores the new keys and values and attends in one call, trying the
 * cache's special abilities in a fixed order before falling back to a plain update and the fused
 * kernel. AttentionKVState splits the same work: update stores once, and attend can then be called
 * repeatedly on the result. Quantized rows share quantizedCacheAttention on both paths, except
 * when sinks are given, which only the one-call path accepts.
 */
#include "PellucorCommon/KVCache/AttentionUtils.h"

#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

#include <limits>
#include <typeinfo>

namespace pellucor {

using namespace tensor;

const std::set<int64_t>& dequantizedPrefillAttentionHeadDims() {
    static const std::set<int64_t> dims = {64, 72, 80, 96, 128};
    return dims;
}

static Array fused(const Array& q, const Array& k, const Array& v, float scale, const MaskMode& mask,
                   const std::optional<Array>& sinks = std::nullopt) {
    if (!sinks) return fast::scaledDotProductAttention(q, k, v, scale, mask);
    return fast::scaledDotProductAttention(q, k, v, scale, mask, asType(*sinks, q.dtype()));
}

// Appends one sink score per head as an extra last column, takes the softmax over all columns and
// drops the sink's again. The returned weights therefore sum to less than 1: two scores of 0 with
// a sink of 0 give 1/3 each, and the sink absorbs the rest.
Array softmaxWithSinks(const Array& scores, const std::optional<Array>& sinks, bool precise) {
    if (!sinks) return softmax(scores, -1, precise);
    Shape column = scores.shape();
    column.back() = 1;
    Shape headShape(column.size(), 1);
    // Head axis only, [1, H, 1, 1] for 4-D scores, so the sinks must hold exactly one value per
    // head.
    headShape[1] = scores.shape(1);
    Array sink = broadcastTo(reshape(asType(*sinks, scores.dtype()), headShape), column);
    return slice(softmax(concatenate({scores, sink}, -1), -1, precise), -1, 0, scores.shape(-1));
}

Array attentionWithCacheUpdate(const Array& queries, const Array& keys, const Array& values, KVCache* cache,
                               float scale, const MaskMode& mask, const std::optional<Array>& sinks) {
    if (!cache) return fused(queries, keys, values, scale, mask, sinks);
    // The order of these casts matters: a cache that offers several abilities is served by the
    // first one that matches.
    if (auto* turbo = dynamic_cast<TurboQuantCacheCapability*>(cache)) {
        // Inputs of two or more positions stay raw as long as the cache is uncompressed. The first
        // single-position step compresses what is held, and from then on longer inputs are encoded
        // as well.
        if (queries.shape(2) >= 2 && !turbo->isCompressed()) {
            auto [k, v] = cache->update(keys, values);
            return fused(queries, k, v, scale, mask, sinks);
        }
        // Rows already held are converted before the new ones are encoded, and the flag is set
        // before attending.
        if (!turbo->isCompressed()) turbo->compressRawCache();
        turbo->encodeNewToken(keys, values);
        turbo->setCompressed(true);
        return turbo->attend(queries, scale, mask, sinks);
    }
    if (auto* own = dynamic_cast<KVCacheAttentionProtocol*>(cache))
        return own->updateAndAttend(queries, keys, values, scale, mask, sinks);
    if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
        auto [qk, qv] = quantized->updateQuantized(keys, values);
        // quantizedCacheAttention takes no sinks, so this case goes straight to the general
        // quantized routine.
        if (sinks)
            return quantizedScaledDotProductAttention(queries, qk, qv, scale, mask, quantized->groupSize(),
                                                      quantized->bits(), quantized->mode(), sinks);
        return quantizedCacheAttention(queries, qk, qv, scale, mask, quantized->groupSize(), quantized->bits(),
                                       quantized->mode());
    }
    // A decode step or a short prompt (a chat's later turn) over a plain cache (not one built on
    // it, whose update may differ) writes and attends in one operation: the rotations, the writes
    // and the attention were a piece of work each for a few rows. Longer chunks keep the separate
    // writes, whose attention measured faster there.
    if (!sinks && queries.shape(2) < 32 && typeid(*cache) == typeid(KVCacheSimple) &&
        (mask.kind == MaskMode::Kind::none || mask.kind == MaskMode::Kind::causal))
        return static_cast<KVCacheSimple*>(cache)->updateAndAttend(queries, keys, values, scale, mask);
    // Also reached with sinks, an explicit mask array or a cache type derived from the plain one,
    // whatever the input length.
    auto [k, v] = cache->update(keys, values);
    return fused(queries, k, v, scale, mask, sinks);
}

// Dequantizing is chosen only for long enough inputs whose value head width equals the query's and
// is in the listed set. Other inputs are attended in quantized form.
bool usesDequantizedPrefillAttention(const Array& queries, int64_t valueHeadDim) {
    return queries.shape(2) >= dequantizedPrefillAttentionMinimumLength && valueHeadDim == queries.shape(-1) &&
           dequantizedPrefillAttentionHeadDims().count(valueHeadDim) > 0;
}

Array quantizedCacheAttention(const Array& queries, const QuantizedTriple& keys, const QuantizedTriple& values,
                              float scale, const MaskMode& mask, int groupSize, int bits, QuantizationMode mode) {
    // 8-bit affine rows are attended where they lie, widened a block at a time: neither a decode
    // step nor a prompt's chunk copies or dequantizes the cache.
    if (bits == 8 && mode == QuantizationMode::affine && keys.biases && values.biases && groupSize % 8 == 0 &&
        keys.weight.ndim() == 4 && values.weight.ndim() == 4)
        return fast::quantizedAttention(queries, {keys.weight, keys.scales, *keys.biases},
                                        {values.weight, values.scales, *values.biases}, groupSize, scale, mask);
    // Each group has one scale, so the true head width is the number of scales times the group
    // size: 2 scales with groups of 64 give 128.
    const int64_t valueHeadDim = values.scales.shape(-1) * groupSize;
    if (usesDequantizedPrefillAttention(queries, valueHeadDim)) {
        // Expanded into the query's dtype for this call only; the cache keeps its quantized rows.
        Array k = dequantize(keys.weight, keys.scales, keys.biases, groupSize, bits, mode, std::nullopt, queries.dtype());
        Array v = dequantize(values.weight, values.scales, values.biases, groupSize, bits, mode, std::nullopt,
                             queries.dtype());
        return fused(queries, k, v, scale, mask);
    }
    return quantizedScaledDotProductAttention(queries, keys, values, scale, mask, groupSize, bits, mode);
}

// A null cache counts as plain, since both casts then give null.
bool usesPlainAttentionCacheRoute(const KVCache* cache) {
    if (dynamic_cast<const QuantizedKVCacheProtocol*>(cache)) return false;
    if (dynamic_cast<const TurboQuantCacheCapability*>(cache)) return false;
    return true;
}

AttentionKVState AttentionKVState::update(const Array& keys, const Array& values, KVCache* cache) {
    AttentionKVState s;
    if (!cache) {
        s.regular_ = KeyValues{keys, values};
        return s;
    }
    // Tested before the quantized protocol, so a cache with both abilities is attended natively.
    // The state keeps bare pointers to it and must not outlive it.
    if (auto* native = dynamic_cast<SharedAttentionKVCache*>(cache)) {
        native->updateForAttention(keys, values);
        s.kind_ = Kind::native;
        s.native_ = native;
        s.cache_ = cache;
        // Read after the update, so it counts the new positions. It serves as the sequence length
        // and lets attend notice later updates.
        s.nativeLength_ = cache->offset();
        return s;
    }
    if (auto* quantized = dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
        s.kind_ = Kind::quantized;
        s.quantized_ = quantized->updateQuantized(keys, values);
        s.groupSize_ = quantized->groupSize();
        s.bits_ = quantized->bits();
        s.mode_ = quantized->mode();
        return s;
    }
    // The kind is left at its initial value, which has to be regular for the other methods to read
    // these arrays.
    s.regular_ = cache->update(keys, values);
    return s;
}

int64_t AttentionKVState::sequenceLength() const {
    switch (kind_) {
    case Kind::regular:
        return regular_->first.shape(2);
    case Kind::quantized:
        return quantized_->first.weight.shape(2);
    case Kind::native:
        return nativeLength_;
    }
    return 0;
}

Array AttentionKVState::attend(const Array& queries, float scale, const MaskMode& mask) const {
    switch (kind_) {
    case Kind::regular:
        return fused(queries, regular_->first, regular_->second, scale, mask);
    case Kind::quantized:
        return quantizedCacheAttention(queries, quantized_->first, quantized_->second, scale, mask, groupSize_, bits_,
                                       mode_);
    case Kind::native:
        // The native route attends over the live cache, not over arrays held here. If the state
        // was taken at offset 12 and another token has moved it to 13, the result would cover a
        // position the state does not stand for, so the process stops.
        if (cache_->offset() != nativeLength_)
            PELLUCOR_KV_FATAL("AttentionKVState attended after its cache was updated again");
        return native_->attend(queries, scale, mask);
    }
    PELLUCOR_KV_FATAL("Unknown AttentionKVState kind");
}

Array createBidirectionalMask(int64_t queryLen, int64_t kvLen, Dtype dtype) {
    // An additive mask: zeros leave the scores unchanged, so every query sees every key.
    return zeros({queryLen, kvLen}, dtype);
}

Array createBidirectionalSlidingWindowMask(int64_t queryLen, int64_t kvLen, int64_t windowSize, Dtype dtype) {
    // A window at least as long as the keys hides nothing, which also covers having no keys.
    if (windowSize >= kvLen) return zeros({queryLen, kvLen}, dtype);
    Array positions = arange(0, int(kvLen));
    Array row = where(less(positions, Array(int32_t(windowSize), int32)), Array(0.0, dtype),
                      asType(Array(-std::numeric_limits<float>::infinity(), float32), dtype));
    return broadcastTo(expandDims(row, 0), {queryLen, kvLen});
}

} // namespace pellucor
