/*
 * Derives scratch sizes from the model configuration, taking the larger of the two attention
 * shapes so that one size covers both. Sizes for optional features stay at zero when the model
 * lacks them. The products computed here are checked, so an overflow stops the process before a
 * wrapped size reaches an allocation.
 */
#include "Skerrow/Runtime/Prefill/PrefillChunkScratchLayout.h"

#include <algorithm>

#include "Skerrow/Infrastructure/ContractViolation.h"

namespace skerrow {

namespace {
int64_t mulOrStop(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) contractViolation("prefill scratch size overflows");
  return r;
}
} // namespace

PrefillChunkScratchLayout PrefillChunkScratchLayout::make(const ArchConfig& config, int64_t chunkTokens,
                                                          int64_t routedPairMicrobatchRows, int64_t chunkTokenLimit) {
  PrefillChunkScratchLayout l;
  // The outer max is applied last, so even a limit of 0 gives one token.
  l.chunkTokens = std::max<int64_t>(1, std::min(chunkTokens, chunkTokenLimit));
  l.hiddenSize = config.hiddenSize;
  l.maxQElementsPerToken = mulOrStop(config.numHeads, std::max(config.headDim, config.fullHeadDim));
  l.maxKVElementsPerToken =
      std::max(mulOrStop(config.numKVHeads, config.headDim), mulOrStop(config.numFullKVHeads, config.fullHeadDim));
  l.sharedIntermediate = config.intermediateSize;
  l.routedIntermediate = config.moeIntermediateSize;
  l.topK = config.topKExperts;
  l.routedPairMicrobatchRows = std::clamp<int64_t>(routedPairMicrobatchRows, 1, 128);
  // The mask holds a kind per layer, and a single linear layer is enough to need the gdn sizes.
  bool hasLinear = std::find(config.fullAttentionLayerMask.begin(), config.fullAttentionLayerMask.end(),
                             static_cast<uint8_t>(linearAttentionLayer)) != config.fullAttentionLayerMask.end();
  // An output gate doubles the projection: 8 heads of 64 need 512 elements, or 1024 with the gate.
  l.qProjElementsPerToken = config.attnOutputGate ? mulOrStop(l.maxQElementsPerToken, 2) : l.maxQElementsPerToken;
  l.attnGateElementsPerToken = config.attnOutputGate ? l.maxQElementsPerToken : 0;
  if (hasLinear) {
    const LinearAttentionConfig& la = config.linearAttention;
    l.gdnQKVDim = la.qkvDim();
    l.gdnValueDim = la.valueDim();
    l.gdnVHeads = la.numVHeads;
    l.qProjElementsPerToken = std::max(l.qProjElementsPerToken, l.gdnQKVDim);
  }
  // The result is dropped on purpose: the call only checks that the largest projection still fits
  // once doubled.
  mulOrStop(l.qProjElementsPerToken, 2);
  l.sharedScalarGateElements = config.sharedExpertGated ? 1 : 0;
  return l;
}

} // namespace skerrow
