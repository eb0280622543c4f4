#pragma once
// Resident 4-bit matrices held in the tensor library's row blocks in place of their stored arrays.
// The decode step's one-row products stream four rows from one stream out of row blocks, some 20 %
// faster a step on Zen 3 than the stored layout's stream of codes a row and two of scales. Where a
// matrix's codes, scales and biases lie one after another and its row blocks take exactly their
// bytes (widths a multiple of 256, rows of 4), the blocks are written over them once at load,
// through a staging copy of one matrix: no second copy is held, whatever the memory limit.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentBuffer.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentIndex.h"

namespace skerrow {

struct ResidentMatrix {
  std::string name;
  int64_t rows = 0, cols = 0;
};

/// The 4-bit matrices of an LFM2-MoE decode step's one-row products: the short convolutions' and
/// attention's projections and the dense layers'.
std::vector<ResidentMatrix> lfm2OneRowMatrices(const ArchConfig& config);

/// Whether `matrix` (its index entry) can be converted in place: 4-bit codes with bfloat16 scales
/// and biases of its shape, one after another, whose row blocks this CPU's kernels read and take
/// exactly those bytes.
bool convertsInPlace(const ResidentIndexEntry& entry, const ResidentMatrix& matrix);

/// Converts each of `matrices` that convertsInPlace into row blocks over its own bytes; returns
/// the converted ones' payload offsets and bytes. Before any reader holds the buffer.
std::map<uint64_t, uint64_t> convertToRowBlocks(ResidentBuffer& resident, const ResidentIndex& index,
                                                const std::vector<ResidentMatrix>& matrices);

} // namespace skerrow
