#pragma once
// Prompt helpers of the Gemma 4 models: which prompt tokens are media placeholders, the
// block-wise bidirectional attention that lets the tokens of one image see each other, trimming
// a mask to a shared layer's keys, writing media features over their placeholders, and
// compacting padded feature rows.
#include "PellucorCommon/KVCache/KVCache.h"

#include <optional>

namespace pellucor {

/// int32 of the ids' shape: 0 text, 1 image, 2 video, 3 audio (later rules win where ids agree).
tensor::Array gemma4TokenTypeIds(const tensor::Array& inputIds, std::optional<int64_t> imageTokenId,
                                 std::optional<int64_t> videoTokenId, std::optional<int64_t> audioTokenId);

/// An explicit array mask cut to its last `keyLength` columns when it has more; else unchanged.
MaskMode gemma4AdjustAttentionMask(const MaskMode& mask, int64_t keyLength);

/// For token types [B, L]: the index of the contiguous image-or-video run each such token
/// belongs to within its row, −1 for every other token.
tensor::Array gemma4BlockSequenceIdsForMask(const tensor::Array& tokenTypeIds);

/// The mask as an explicit boolean array [B, 1, L, K] in which the tokens of one media run also
/// see each other. The token types [B, L] cover the new positions: the mask's rows and its last L
/// key columns (a warm cache's keys come before them); unchanged when they cover something else.
MaskMode gemma4ApplyBlockwiseBidirectionalOverlay(const MaskMode& mask, const tensor::Array& tokenTypeIds,
                                                  int64_t sequenceLength, std::optional<int64_t> windowSize);

/// Gemma 4's sliding layers: the overlay above, after which a token still sees no key more than
/// `windowSize` − 1 positions before it, of its own media run or not (the later tokens of its run
/// stay in reach). Unchanged where the overlay leaves the mask alone.
MaskMode gemma4ApplyWindowedBlockwiseOverlay(const MaskMode& mask, const tensor::Array& tokenTypeIds,
                                             int64_t sequenceLength, int64_t windowSize);

/// `input` with the source's elements written, in order, where `mask` (broadcast to the input's
/// shape) is true. The counts must agree (std::invalid_argument otherwise); no true position
/// returns the input unchanged.
tensor::Array gemma4MaskedScatter(const tensor::Array& input, const tensor::Array& mask, const tensor::Array& source);

/// For features [N, P, D] and a mask [N, P]: the first count(mask[i]) rows of every i, stacked
/// into [total, D].
tensor::Array gemma4CompactPrefixRows(const tensor::Array& features, const tensor::Array& validMask);

} // namespace pellucor
