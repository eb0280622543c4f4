#pragma once
// Step-by-step attention for paths that cannot use the fused kernel: scores, masking, and the
// weighted sum of values. Grouped-query heads share their key-value head by broadcasting over an
// extra axis, never by repeating keys or values.
#include "PellucorCommon/KVCache/KVCache.h"

namespace pellucor {

/// The most negative finite value of a floating dtype, as a scalar of that dtype.
tensor::Array maskFillValue(tensor::Dtype dtype);

/// Softmax over the last axis in the scores' own dtype (exp(x − max) / sum).
tensor::Array softmaxLastAxis(const tensor::Array& scores);

/// (queries · scale) · keysᵀ: [B, Hq, L, S].
tensor::Array attentionScores(const tensor::Array& queries, const tensor::Array& keys, float scale);
/// Masked scores: Boolean masks keep where true and fill elsewhere; other masks are added.
tensor::Array applyAttentionMask(const tensor::Array& scores, const MaskMode& mask);
/// weights · values with the grouped heads folded back: [B, queryHeadCount, L, Dv].
tensor::Array attentionValues(const tensor::Array& weights, const tensor::Array& values, int64_t queryHeadCount);
/// The mask step of grouped quantized attention: scores [B, Hkv, G, L, S] (G > 1) or [B, H, L, S].
tensor::Array applyGroupedMaskArray(const tensor::Array& scores, const tensor::Array& mask, int64_t groups);
/// The causal pattern over the last two axes of `scores` (newest query row aligned with the last key).
tensor::Array causalScoreMask(const tensor::Array& scores);

} // namespace pellucor
