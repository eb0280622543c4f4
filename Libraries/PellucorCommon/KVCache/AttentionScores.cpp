/*
 * Computes attention in separate steps: scaled scores, then the mask, then softmax, then the
 * weighted sum of values. The mask must come before the softmax, because hidden entries are
 * removed by making their scores very negative. Score and value steps derive the group count from
 * the head counts, so query heads must be a multiple of key-value heads.
 */
#include "PellucorCommon/KVCache/AttentionScores.h"

#include "Tensor/Ops.h"

#include <limits>

namespace pellucor {

using namespace tensor;

Array maskFillValue(Dtype dtype) {
    // Finite on purpose: a row hidden entirely by infinities would give NaN in softmaxLastAxis,
    // while equal finite fills give even weights.
    if (dtype == float16) return Array(-65504.0, float16);
    if (dtype == bfloat16) return Array(-3.3895313892515355e38, bfloat16);
    if (dtype == float64) return Array(-std::numeric_limits<double>::max(), float64);
    return Array(double(-std::numeric_limits<float>::max()), float32);
}

Array softmaxLastAxis(const Array& scores) {
    // The largest exponent becomes 0, so exp cannot overflow; in float16 a raw score of 12 already
    // would.
    Array shifted = exp(subtract(scores, max(scores, -1, true)));
    return divide(shifted, sum(shifted, -1, true));
}

Array attentionScores(const Array& queries, const Array& keys, float scale) {
    const int64_t hkv = keys.shape(1);
    const int64_t groups = queries.shape(1) / hkv;
    Array q = multiply(queries, Array(scale));
    if (groups < 2) return matmul(q, transpose(keys, {0, 1, 3, 2}));
    const int64_t b = q.shape(0), l = q.shape(2), d = q.shape(3), s = keys.shape(2);
    q = reshape(q, {b, hkv, groups, l, d});
    // Keys become [B, Hkv, 1, D, S], and the axis of 1 broadcasts over the groups. With 32 query
    // heads and 8 key heads, groups is 4.
    Array k = transpose(expandDims(keys, -3), {0, 1, 2, 4, 3});
    return reshape(matmul(q, k), {b, hkv * groups, l, s});
}

Array causalScoreMask(const Array& scores) {
    const int64_t ql = scores.shape(-2), kl = scores.shape(-1);
    // With 2 queries and 5 keys the rows are numbered 3 and 4, so the first sees keys 0 to 3 and
    // the second all five.
    Array rows = reshape(add(arange(0, int(ql)), Array(int32_t(kl - ql), int32)), {ql, 1});
    Array cols = reshape(arange(0, int(kl)), {1, kl});
    return greaterEqual(rows, cols);
}

static Array applyMaskArray(const Array& scores, const Array& m) {
    if (m.dtype() == bool_) return where(m, scores, maskFillValue(scores.dtype()));
    return add(scores, m);
}

Array applyAttentionMask(const Array& scores, const MaskMode& mask) {
    switch (mask.kind) {
    case MaskMode::Kind::none:
        return scores;
    case MaskMode::Kind::array:
    case MaskMode::Kind::arrays:
        if (mask.arrays.empty()) return scores;
        return applyMaskArray(scores, mask.arrays.front());
    case MaskMode::Kind::causal:
        return applyMaskArray(scores, causalScoreMask(scores));
    }
    return scores;
}

Array applyGroupedMaskArray(const Array& scores, const Array& mask, int64_t groups) {
    // Without the extra axis, the batch axis of a 4-D mask would line up with the key-value heads.
    Array m = groups > 1 && mask.ndim() == 4 ? expandDims(mask, -3) : mask;
    return applyMaskArray(scores, m);
}

Array attentionValues(const Array& weights, const Array& values, int64_t queryHeadCount) {
    const int64_t hkv = values.shape(1);
    const int64_t groups = queryHeadCount / hkv;
    if (groups < 2) return matmul(weights, values);
    const int64_t b = weights.shape(0), l = weights.shape(2), s = weights.shape(3), dv = values.shape(3);
    Array w = reshape(weights, {b, hkv, groups, l, s});
    return reshape(matmul(w, expandDims(values, -3)), {b, queryHeadCount, l, dv});
}

} // namespace pellucor
