#pragma once
// Per-token sizes of every intermediate of one prefill chunk, from the model shape and the
// chunk size. Equal layouts can share one set of scratch buffers.
#include <cstdint>

#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"

namespace skerrow {

struct PrefillChunkScratchLayout {
  int64_t chunkTokens = 1, hiddenSize = 0, maxQElementsPerToken = 0, maxKVElementsPerToken = 0,
          sharedIntermediate = 0, routedIntermediate = 0, topK = 0, routedPairMicrobatchRows = 1,
          qProjElementsPerToken = 0, attnGateElementsPerToken = 0, gdnQKVDim = 0, gdnValueDim = 0, gdnVHeads = 0,
          sharedScalarGateElements = 0;
  bool operator==(const PrefillChunkScratchLayout&) const = default;

  /// T = max(1, min(chunkTokens, chunkTokenLimit)); pair rows clamped to 1…128. An overflowing
  /// size stops the process.
  static PrefillChunkScratchLayout make(const ArchConfig& config, int64_t chunkTokens, int64_t routedPairMicrobatchRows,
                                        int64_t chunkTokenLimit);
};

} // namespace skerrow
