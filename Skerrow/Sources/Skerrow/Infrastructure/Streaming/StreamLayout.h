#pragma once
// The byte region of one expert stream file and the per-layer cache types of the streamer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Compute/Buffer.h"

namespace skerrow {

struct StreamLayout {
  std::string path;
  uint64_t streamOffset = 0, streamSize = 0;
  int64_t expertsPerLayer = 0;
  uint64_t expertStride = 0;
  std::optional<std::vector<uint64_t>> expertOffsets;

  /// Offset of an expert relative to streamOffset: the offset table for layer 0 when it lists
  /// the expert, else (layer × expertsPerLayer + expert) × expertStride.
  uint64_t expertOffset(int64_t layer, int64_t expert) const;
  bool operator==(const StreamLayout&) const = default;
};

enum class ExpertCachePolicy { lru, lfu };
const char* expertCachePolicyName(ExpertCachePolicy policy);
std::optional<ExpertCachePolicy> expertCachePolicyFromName(const std::string& name);

struct ExpertCachePlan {
  std::vector<int64_t> experts;
  std::vector<int64_t> assignedSlots;
  std::vector<int64_t> misses;  // positions in `experts`, ascending
  int64_t hits = 0;
  bool operator==(const ExpertCachePlan&) const = default;
};

/// One expert in a slot: (buffer, offset, size).
struct ExpertSlotView {
  BufferPtr buffer;
  uint64_t offset = 0, size = 0;
};

struct ExpertIOAdviceResult {
  int64_t requested = 0, failed = 0, calls = 0;
  uint64_t bytes = 0;
  int64_t skipped = 0;
  uint64_t maxCallNanos = 0;
  bool operator==(const ExpertIOAdviceResult&) const = default;

  static ExpertIOAdviceResult make(int64_t requested, int64_t failed, std::optional<int64_t> calls, uint64_t bytes,
                                   int64_t skipped, uint64_t maxCallNanos) {
    return {requested, failed, calls.value_or(requested), bytes, skipped, maxCallNanos};
  }
  /// For a caller whose policy decided not to advise.
  static ExpertIOAdviceResult skippedResult(int64_t requested, uint64_t bytes) { return {requested, 0, 0, bytes, requested, 0}; }
};

/// Slot-sized memory aligned to 2 MiB with a no-copy buffer over it. Both members change hands
/// when the staging buffer is adopted into a slot.
struct ExpertStagingBuffer {
  void* pointer = nullptr;
  BufferPtr buffer;
};

/// A read-ahead range: absolute file offset and length.
struct AdviceRange {
  uint64_t offset = 0, count = 0;
  bool operator==(const AdviceRange&) const = default;
};

}  // namespace skerrow
