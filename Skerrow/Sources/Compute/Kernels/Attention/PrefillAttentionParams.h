#pragma once
// The 52-byte parameter record of the prefill attention kernels.
#include <cstdint>

namespace skerrow {

struct PrefillAttentionParams {
  uint32_t startPosition = 0;
  uint32_t queryCount = 0;
  uint32_t headDim = 0;
  uint32_t numQHeads = 0;
  uint32_t numKVHeads = 0;
  uint32_t kvLength = 0;
  uint32_t window = 0;
  uint32_t kvTokenStride = 0;
  uint32_t qTokenStride = 0;
  uint32_t outTokenStride = 0;
  float scale = 1.0f;
  uint32_t bidirStart = 0;
  uint32_t bidirEnd = 0;
};
static_assert(sizeof(PrefillAttentionParams) == 52, "the prefill attention record is 52 bytes");

} // namespace skerrow
