#pragma once
// The seam through which a hub repository reaches the disk. The application implements it over
// its hub client; the model runtime never talks to the network itself.
#include "PellucorCommon/Loading/ModelLoadProgressReporter.h"

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

class Downloader {
public:
  virtual ~Downloader() = default;
  /// Blocks until every file of repository `id` at `revision` (absent: "main") whose
  /// repository-relative path matches one of `matching` lies complete under the returned local
  /// directory, at the same relative path. Errors are the implementation's own and reach the
  /// caller of the load unchanged. Must be safe to call from several threads at once.
  virtual std::string download(const std::string& id, const std::optional<std::string>& revision,
                               const std::vector<std::string>& matching, bool useLatest,
                               const ProgressHandler& progressHandler) = 0;
};

} // namespace pellucor
