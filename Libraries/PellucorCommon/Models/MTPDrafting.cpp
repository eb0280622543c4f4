/*
 * Drafts tokens with a prediction head in two stages: a seed sampled straight from the target's
 * hidden states, then a block in which the head runs on its own output. Both stages project
 * through the target's output map and sample the last position only.
 */
#include "PellucorCommon/Models/MTPDrafting.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "Tensor/Ops.h"

namespace pellucor {

using tensor::Array;

Array normalizedMTPTokenBatch(const Array& tokens) {
  return tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens;
}

Array normalizedMTPColumn(const Array& tokens) {
  Array t = tokens.ndim() == 1 ? tensor::expandDims(tokens, 0) : tokens;
  if (t.shape(-1) == 1) return t;
  return tensor::slice(t, 1, t.shape(1) - 1, t.shape(1));
}

namespace {

Array lastPositionSample(const Array& h, const tensor::nn::Embedding& embed, const tensor::nn::Linear* lmHead,
                         const MTPSampler& sampler) {
  Array logits = lmHead ? (*lmHead)(h) : embed.asLinear(h);
  int64_t length = logits.shape(1);
  return sampler(tensor::squeeze(tensor::slice(logits, 1, length - 1, length), 1));
}

} // namespace

Array sampleMTPSeed(const Array& hidden, const tensor::nn::Embedding& targetEmbedTokens,
                    const tensor::nn::Linear* lmHead, const MTPSampler& sampler) {
  return normalizedMTPColumn(lastPositionSample(hidden, targetEmbedTokens, lmHead, sampler));
}

Array draftMTPTokenBlock(const tensor::nn::Embedding& targetEmbedTokens, const tensor::nn::Linear* lmHead,
                         const tensor::nn::Embedding& inputEmbedding, const Array& lastToken, const Array& lastHidden,
                         int64_t queryOffset, int64_t blockSize, const MTPSampler& sampler,
                         std::vector<KVCachePtr>& cache, const MTPForward& forward) {
  if (blockSize < 2) fatalError("MTP draft block size must be at least 2");
  if (cache.empty()) fatalError("MTP drafting needs the head's caches");
  // Unlike normalizedMTPColumn, a flat [b] is read here as b rows of one token, giving [b, 1], so
  // a batch keeps its rows.
  auto column = [](const Array& t) { return t.ndim() == 1 ? tensor::reshape(t, {t.shape(0), 1}) : t; };
  Array token = column(lastToken);
  Array hidden = lastHidden;
  std::vector<Array> drafts;
  drafts.reserve(size_t(blockSize - 1));
  // With blockSize 4 this runs three times, at positions queryOffset to queryOffset + 2.
  for (int64_t i = 0; i + 1 < blockSize; ++i) {
    Array e = inputEmbedding(token);
    Array h = forward(e, hidden, cache, queryOffset + i);
    token = column(lastPositionSample(h, targetEmbedTokens, lmHead, sampler));
    drafts.push_back(token);
    // The target's hidden state feeds only the first step; later steps build on the head's own
    // state and the token just sampled, so they cannot be reordered.
    hidden = h;
  }
  return tensor::concatenate(drafts, 1);
}

} // namespace pellucor
