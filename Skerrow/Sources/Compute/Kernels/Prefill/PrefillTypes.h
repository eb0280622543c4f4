#pragma once
// Records the prefill kernels share with the host: the token-expert pair and the streamed
// grouped-MoE parameter record.
#include "Compute/MoEExpertOffsets.h"

#include <cstdint>
#include <cstring>

namespace skerrow {

/// One (token, routed expert) pair of a prefill chunk; 16 bytes, laid out as uploaded.
struct PrefillTokenExpertPair {
  uint32_t token = 0;
  uint32_t expert = 0;
  uint32_t rank = 0;
  uint32_t weightBitsAndReserved = 0;  // low 16 bits: the routing weight as a half; high 16 bits: 0

  static PrefillTokenExpertPair withWeightBits(uint32_t token, uint32_t expert, uint32_t rank, uint16_t halfBits) {
    return {token, expert, rank, uint32_t(halfBits)};
  }
  /// The routing weight's half-precision bit pattern.
  uint16_t weightBits() const { return uint16_t(weightBitsAndReserved & 0xFFFF); }
  /// The routing weight as a float.
  float weight() const;
  friend bool operator==(const PrefillTokenExpertPair&, const PrefillTokenExpertPair&) = default;
};
static_assert(sizeof(PrefillTokenExpertPair) == 16, "a route pair is 16 bytes");

/// The 128-byte parameter record of the streamed grouped-MoE kernels.
struct PrefillGroupedRoutedMoEStreamedParams {
  uint32_t pairStart = 0;
  uint32_t pairCount = 0;
  uint32_t hiddenSize = 0;
  uint32_t intermediateSize = 0;
  uint32_t topK = 0;
  uint32_t hiddenStride = 0;
  uint32_t expertCount = 0;
  uint32_t expertIDs[16] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                            0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                            0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  MoEExpertOffsets expertOffsets;
};
static_assert(sizeof(PrefillGroupedRoutedMoEStreamedParams) == 128, "the streamed MoE record is 128 bytes");

} // namespace skerrow
