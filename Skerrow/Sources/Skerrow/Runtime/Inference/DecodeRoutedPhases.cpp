/*
 * Encodes phase 1 of a layer's routed experts and settles the command buffers that carried such
 * work. Each encoder runs its checks before it encodes anything, so a refused call adds no work. A
 * caller of the subset encoder fills the slot buffer first, because only the vector is checked
 * here.
 */
#include "Skerrow/Runtime/Inference/DecodeRoutedPhases.h"

#include <cstring>

#include "Skerrow/Infrastructure/ContractViolation.h"

namespace skerrow {

void writeActiveSlots(const std::vector<uint32_t>& slots, const BufferPtr& buffer) {
  require(buffer && buffer->length() / sizeof(uint32_t) >= slots.size(), "active-slot buffer too small");
  // An empty vector may have a null data pointer, so the copy is skipped.
  if (!slots.empty()) std::memcpy(buffer->contents(), slots.data(), slots.size() * sizeof(uint32_t));
}

void finishPendingRoutedCommand(const PendingRoutedCommand& pending, bool waitIfNeeded, uint64_t& totalCb2Nanos) {
  // All waits come before the first check, so a throw leaves none of the three still running.
  if (waitIfNeeded) {
    if (pending.shared) pending.shared->waitUntilCompleted();
    if (pending.hit) pending.hit->waitUntilCompleted();
    if (pending.routed) pending.routed->waitUntilCompleted();
  }
  if (pending.shared) checkCommandBufferError(*pending.shared);
  if (pending.hit) checkCommandBufferError(*pending.hit);
  if (pending.routed) checkCommandBufferError(*pending.routed);
  totalCb2Nanos += pending.encodeNanos;
}

void encodeRoutedPhase1Full(CommandBuffer& commandBuffer, const RoutedPhase1Inputs& in, const BufferPtr& argBuf,
                            const std::vector<BufferPtr>& routedBufs) {
  require(in.moe != nullptr, "routed phase 1 without the expert kernels");
  require(in.topK == 8 && routedBufs.size() == 8, "routed phase 1 needs exactly eight experts");
  // Eight experts of F values must be countable in 32 bits: 8 × (2^29 − 1) = 4294967288 still
  // fits.
  require(in.f < (1u << 29), "routed intermediate size too large");
  in.moe->encodePhase1(commandBuffer, argBuf, routedBufs, in.offsets, in.routedX, in.moeActs, in.d, in.f);
}

void encodeRoutedPhase1Subset(CommandBuffer& commandBuffer, const RoutedPhase1Inputs& in, const BufferPtr& argBuf,
                              const std::vector<BufferPtr>& routedBufs, const BufferPtr& activeSlots,
                              const std::vector<uint32_t>& activeSlotIndices, int64_t activeCount) {
  // An empty list returns before the checks, so it is accepted even without kernels.
  if (activeCount == 0) return;
  require(in.moe != nullptr, "routed phase 1 without the expert kernels");
  require(in.topK == 8 && routedBufs.size() == 8, "routed phase 1 needs exactly eight experts");
  require(activeCount > 0 && static_cast<int64_t>(activeSlotIndices.size()) == activeCount,
          "active slot count does not match its list");
  // Widened before multiplying; 8 × 2^29 gives 2^32 here instead of wrapping to 0.
  uint64_t work = static_cast<uint64_t>(activeCount) * in.f;
  require(work < (uint64_t(1) << 32), "routed subset work does not fit 32 bits");
  for (uint32_t slot : activeSlotIndices) require(slot < 8, "active slot outside the eight experts");
  in.moe->encodePhase1Subset(commandBuffer, argBuf, routedBufs, in.offsets, in.routedX, in.moeActs, activeSlots,
                             activeSlotIndices, in.d, in.f);
}

} // namespace skerrow
