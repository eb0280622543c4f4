/*
 * Groups stateless functions: the two writers return text and touch no files, while the validator
 * reads a layout already on disk and reports problems by throwing.
 */
#pragma once
// manifest.json and packed_experts/layout.json of a text pack, and the layout self-check.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SkerrowRepackCore/RepackPlan.h"

namespace skerrow {

struct TarnelJSON {
  // What the manifest records for one output file, stored under its relative path.
  struct FileEntry {
    uint64_t size = 0;
    std::string sha256;
  };
  // slotBits must follow the order embedding, attention, router, shared expert, routed expert.
  static std::string manifestData(const RepackPlan& plan, const std::string& modelID, const std::string& sourceSnapshotHash,
                                  const std::vector<std::pair<std::string, FileEntry>>& files, int64_t expertsPerLayer,
                                  int64_t numLayers, uint64_t expertStride, const std::array<int64_t, 5>& slotBits);
  static std::string layoutData(const std::vector<LayerFilePlan>& layers, uint64_t expertStride);
  // Returns normally only when the layout agrees with the plan.
  static void validateLayout(const std::string& layoutPath, const RepackPlan& plan);
};

}  // namespace skerrow
