#pragma once
// Byte offsets of the nine sub-tensors inside one routed-expert blob; passed to the routed
// kernels as a 36-byte argument (fields at bytes 0, 4, ..., 32). An expert held in row blocks
// (the tensor library's RowBlocks: each matrix's scales and biases inside its blocks of four rows)
// has its three matrices at the code offsets and kInRowBlocks for every scale and bias offset.
#include <cstdint>

namespace skerrow {

struct MoEExpertOffsets {
  uint32_t gateWOff = 0, gateSOff = 0, gateBOff = 0;
  uint32_t upWOff = 0, upSOff = 0, upBOff = 0;
  uint32_t downWOff = 0, downSOff = 0, downBOff = 0;
  static constexpr uint32_t kInRowBlocks = UINT32_MAX;
  bool inRowBlocks() const { return gateSOff == kInRowBlocks; }
  static MoEExpertOffsets rowBlocks(uint32_t gate, uint32_t up, uint32_t down) {
    constexpr uint32_t in = kInRowBlocks;
    return {gate, in, in, up, in, in, down, in, in};
  }
  friend bool operator==(const MoEExpertOffsets&, const MoEExpertOffsets&) = default;
};
static_assert(sizeof(MoEExpertOffsets) == 36, "the expert offsets argument is 36 bytes");

} // namespace skerrow
