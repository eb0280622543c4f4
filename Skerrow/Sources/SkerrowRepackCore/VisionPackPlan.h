#pragma once
// The vision tensors of a Gemma 4 checkpoint, ordered for execution and placed at 16 KiB
// offsets of vision_weights.bin.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SkerrowRepackCore/IndexLoader.h"
#include "SkerrowRepackCore/Safetensors.h"

namespace skerrow {

struct VisionPackPlan {
  struct Entry {
    SourceTensor source;
    int64_t executionPosition = 0;
    uint64_t fileOffset = 0;
    std::optional<QuantSpec> quantSpec;
    int64_t groupSize = 64;
  };
  static constexpr uint64_t pinnedTensorCount = 358;
  static constexpr uint64_t pinnedPayloadBytes = 1140925536;
  std::vector<Entry> entries;
  uint64_t weightsFileSize = 0, sourcePayloadBytes = 0;

  static VisionPackPlan build(const IndexLoader::SourceMetadata& metadata, const std::vector<Safetensors::Header>& headers);
  static std::string executionKey(const std::string& name);
  /// Test seam: the tensor count and byte total a fixture must match instead of the pinned ones.
  static std::optional<std::pair<uint64_t, uint64_t>>& expectedTotalsOverrideForTesting();
};

}  // namespace skerrow
