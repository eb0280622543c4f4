#pragma once
// The gate, up and down matrices of one routed expert, found in an argument-buffer entry at the
// layer's sub-tensor offsets (each range checked against the slot).
#include "Compute/CommandBuffer.h"
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/MoEExpertOffsets.h"

namespace skerrow::kern {

struct ExpertMatrices {
  tensor::qk::QMatrix gate, up, down;
};

inline ExpertMatrices expertMatrices(const Dispatch& d, int argIndex, uint32_t entries, uint32_t entry,
                                     const MoEExpertOffsets& o, uint32_t hidden, uint32_t inter) {
  auto at = [&](uint32_t off, uint64_t bytes) { return argumentRange(d, argIndex, entries, entry, off, bytes); };
  uint64_t gu = packedBytes(inter, hidden, 4), guS = groupBytes(inter, hidden);
  uint64_t dn = packedBytes(hidden, inter, 4), dnS = groupBytes(hidden, inter);
  ExpertMatrices m;
  m.gate = affineMatrix(at(o.gateWOff, gu), at(o.gateSOff, guS), at(o.gateBOff, guS), inter, hidden, 4);
  m.up = affineMatrix(at(o.upWOff, gu), at(o.upSOff, guS), at(o.upBOff, guS), inter, hidden, 4);
  m.down = affineMatrix(at(o.downWOff, dn), at(o.downSOff, dnS), at(o.downBOff, dnS), hidden, inter, 4);
  return m;
}

} // namespace skerrow::kern
