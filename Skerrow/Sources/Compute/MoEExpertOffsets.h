#pragma once
// Byte offsets of the nine sub-tensors inside one routed-expert blob; passed to the routed
// kernels as a 36-byte argument (fields at bytes 0, 4, ..., 32).
#include <cstdint>

namespace skerrow {

struct MoEExpertOffsets {
  uint32_t gateWOff = 0, gateSOff = 0, gateBOff = 0;
  uint32_t upWOff = 0, upSOff = 0, upBOff = 0;
  uint32_t downWOff = 0, downSOff = 0, downBOff = 0;
  friend bool operator==(const MoEExpertOffsets&, const MoEExpertOffsets&) = default;
};
static_assert(sizeof(MoEExpertOffsets) == 36, "the expert offsets argument is 36 bytes");

} // namespace skerrow
