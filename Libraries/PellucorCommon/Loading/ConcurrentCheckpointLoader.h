#pragma once
// Reads a list of safetensors files into one ModelCheckpoint with several readers at once. Work
// items are planned from the headers: each large file is cut into contiguous groups of tensors
// of about equal size (at least 256 MiB each), and the items run on the thread pool. Tensors are
// arrays over the files' mappings (no copy). The result does not depend on which item finishes
// first: clashes between files are decided by file order.
#include "PellucorCommon/Loading/ModelCheckpoint.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

/// One unit of parallel reading (exposed for tests of the plan).
struct CheckpointWorkItem {
  size_t file = 0;
  std::string url;
  std::optional<std::vector<std::string>> names; // absent: the header was unreadable up front
  std::vector<int64_t> byteCounts;               // the file bytes of each of `names`, as the header gives them
};

/// Smallest group of tensors one work item reads (256 MiB).
inline constexpr int64_t minimumCheckpointGroupSize = int64_t(256) << 20;

/// The plan for `urls`: items in file order. `readerCount` 0 means the machine's processor
/// count, raised to 4 and capped at 16. `minimumGroupSize` is lowered only by tests.
std::vector<CheckpointWorkItem> planCheckpointLoad(const std::vector<std::string>& urls,
                                                   const std::function<bool(const std::string&)>& isRead,
                                                   int readerCount = 0,
                                                   int64_t minimumGroupSize = minimumCheckpointGroupSize);

/// Reads every tensor that `isRead` accepts (called from several threads at once). Throws the
/// first error of any item after every item has finished. `readerCount` as above.
ModelCheckpoint loadModelCheckpoint(const std::vector<std::string>& urls,
                                    const std::function<bool(const std::string&)>& isRead, int readerCount = 0,
                                    int64_t minimumGroupSize = minimumCheckpointGroupSize);

/// Reads everything except the tensors under `excludedNamespaces` (exclude-prefix rules).
ModelCheckpoint loadModelCheckpoint(const std::vector<std::string>& urls,
                                    const std::vector<std::string>& excludedNamespaces);

} // namespace pellucor
