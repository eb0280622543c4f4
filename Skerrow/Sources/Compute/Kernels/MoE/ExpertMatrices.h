#pragma once
// The gate, up and down matrices of one routed expert, found in an argument-buffer entry at the
// layer's sub-tensor offsets (each range checked against the slot), and the row-block form an
// expert may take in its slot: each matrix's rows in the tensor library's blocks of four
// (RowBlocks: the four rows' scales and biases, then their codes a 64-byte unit of each row in
// turn), the layout the in-memory engine reads its weights in. A product over four rows then
// reads one stream instead of four rows' codes plus two streams of scales (1.5 times as fast
// through the decode kernels on Zen 3, bench-skerrow-expert-layout).
#include "Compute/CommandBuffer.h"
#include "Compute/Kernels/KernelSupport.h"
#include "Compute/MoEExpertOffsets.h"

#include <memory>

namespace skerrow::kern {

struct ExpertMatrices {
  tensor::qk::QMatrix gate, up, down;
  /// An expert held in row blocks, unpacked into the stored layout for products that do not read
  /// the blocks (a portable build or instruction set, or input kept in float); null otherwise.
  std::shared_ptr<uint8_t[]> stored;
};

/// An expert of hidden width `hidden` and intermediate width `inter` (4-bit codes, groups of 64,
/// bfloat16 scales and biases) in row blocks: its gate, up and down matrices one after another.
struct RowBlockExpert {
  uint32_t hidden = 0, inter = 0;
  /// Bytes of the gate (or up) matrix and of the down matrix in row blocks.
  uint64_t gateBytes() const;
  uint64_t downBytes() const;
  uint64_t bytes() const { return 2 * gateBytes() + downBytes(); }
  MoEExpertOffsets offsets() const;
  /// Whether this CPU's products of rounded input read the blocks themselves (otherwise they
  /// would be unpacked again for every product).
  bool readByKernels() const;
  /// Writes the expert stored at `stored` (the sub-tensors at `storedOffsets`) into `out`
  /// (bytes() of it).
  void pack(const uint8_t* stored, const MoEExpertOffsets& storedOffsets, uint8_t* out) const;
};

ExpertMatrices expertMatrices(const Dispatch& d, int argIndex, uint32_t entries, uint32_t entry,
                              const MoEExpertOffsets& o, uint32_t hidden, uint32_t inter);

} // namespace skerrow::kern
