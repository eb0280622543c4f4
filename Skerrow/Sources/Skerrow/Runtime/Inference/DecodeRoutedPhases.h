#pragma once
// The routed-expert pieces of one decode step: phase 1 for all eight chosen experts or for a
// subset of them (hits first while misses are read, then the misses), the slot lists the subset
// kernel reads, and the bookkeeping of a layer's committed routed command buffer.
#include <cstdint>
#include <optional>
#include <vector>

#include "Compute/CommandBuffer.h"
#include "Compute/Kernels/MoE/MoE.h"

namespace skerrow {

/// One committed routed command buffer of a layer and up to two earlier ones of the same
/// layer's routed work, with the nanoseconds spent encoding it.
struct PendingRoutedCommand {
  CommandBufferPtr routed;
  CommandBufferPtr shared;
  CommandBufferPtr hit;
  uint64_t encodeNanos = 0;
};

/// Copies `slots` to the start of `buffer` (4 bytes each); the buffer must hold them.
void writeActiveSlots(const std::vector<uint32_t>& slots, const BufferPtr& buffer);

/// When `waitIfNeeded`, waits for the shared, the hit and the routed command buffer; then throws
/// the first of their errors (MetalError) in that order; on success adds the encoding time to
/// `totalCb2Nanos` (wrapping).
void finishPendingRoutedCommand(const PendingRoutedCommand& pending, bool waitIfNeeded, uint64_t& totalCb2Nanos);

/// The inputs of the routed phase-1 kernels for one layer of one token.
struct RoutedPhase1Inputs {
  const MoE* moe = nullptr;
  MoEExpertOffsets offsets;
  BufferPtr routedX, moeActs;
  uint32_t d = 0, f = 0, topK = 0;
};

/// Phase 1 for all eight experts; stops the process unless top-k is 8 with 8 slot buffers.
void encodeRoutedPhase1Full(CommandBuffer& commandBuffer, const RoutedPhase1Inputs& in, const BufferPtr& argBuf,
                            const std::vector<BufferPtr>& routedBufs);
/// Phase 1 for the listed ranks only (`activeSlots` already holds the same list); nothing for an
/// empty list. Stops the process on a wrong count or when activeCount × F does not fit 32 bits.
void encodeRoutedPhase1Subset(CommandBuffer& commandBuffer, const RoutedPhase1Inputs& in, const BufferPtr& argBuf,
                              const std::vector<BufferPtr>& routedBufs, const BufferPtr& activeSlots,
                              const std::vector<uint32_t>& activeSlotIndices, int64_t activeCount);

} // namespace skerrow
