#pragma once
// Drafting with a multi-token-prediction head: shaping token arrays, the first drafted token
// from the target's hidden state, and the rest of a block from the head.
#include "PellucorCommon/KVCache/KVCache.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"

#include <functional>
#include <vector>

namespace pellucor {

/// Logits [batch, vocabulary] → one token id per row.
using MTPSampler = std::function<tensor::Array(const tensor::Array& logits)>;
/// (embedding, previous hidden state, caches, position) → the head's new hidden state.
using MTPForward = std::function<tensor::Array(const tensor::Array&, const tensor::Array&,
                                               std::vector<KVCachePtr>&, int64_t)>;

/// [n] → [1, n]; anything else unchanged.
tensor::Array normalizedMTPTokenBatch(const tensor::Array& tokens);
/// [n] → [1, n] first; then the last column as [b, 1] unless the last axis already has size 1.
tensor::Array normalizedMTPColumn(const tensor::Array& tokens);

/// The first drafted token [b, 1] from the target's hidden states, through `lmHead` when given,
/// else through the target's embedding used as a linear map.
tensor::Array sampleMTPSeed(const tensor::Array& hidden, const tensor::nn::Embedding& targetEmbedTokens,
                            const tensor::nn::Linear* lmHead, const MTPSampler& sampler);

/// blockSize − 1 drafted tokens [b, blockSize − 1]. blockSize must be at least 2 and `cache`
/// non-empty.
tensor::Array draftMTPTokenBlock(const tensor::nn::Embedding& targetEmbedTokens, const tensor::nn::Linear* lmHead,
                                 const tensor::nn::Embedding& inputEmbedding, const tensor::Array& lastToken,
                                 const tensor::Array& lastHidden, int64_t queryOffset, int64_t blockSize,
                                 const MTPSampler& sampler, std::vector<KVCachePtr>& cache, const MTPForward& forward);

} // namespace pellucor
