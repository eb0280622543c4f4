#pragma once
// Whether a chunked prefill wrote key/value rows it has not committed. A runner left dirty (a
// chunk failed or was cancelled half-way) refuses every later decode or prefill until reset.
#include <cstdint>
#include <optional>
#include <string>

namespace skerrow {

struct PrefillChunkCommitState {
  bool isDirty = false;
  std::optional<int64_t> inFlightStartPosition;
  std::optional<int64_t> inFlightTokenCount;
  bool operator==(const PrefillChunkCommitState&) const = default;

  static PrefillChunkCommitState clean() { return {}; }
  static PrefillChunkCommitState inFlight(int64_t start, int64_t count) { return {true, start, count}; }
  /// Throws PrefillError::chunkedRunnerDirty naming `operation` when dirty.
  void requireClean(const std::string& operation) const;
};

} // namespace skerrow
