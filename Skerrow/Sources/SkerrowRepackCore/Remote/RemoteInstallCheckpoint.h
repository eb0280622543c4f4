#pragma once
// The resume checkpoint beside an install's output (<output>.resume.json).
#include <cstdint>
#include <string>
#include <vector>

namespace skerrow {

struct CoalescedRangeCopy;

struct RemoteCompletedRange {
  std::string id, destinationDigest;
  uint64_t sourceBytes = 0, destinationBytes = 0;
  bool operator==(const RemoteCompletedRange&) const = default;
};

struct RemoteInstallCheckpoint {
  static constexpr uint64_t maxBytes = 8388608;
  /// No checkpoint under the cap lists more completed ranges than this: each entry takes at least
  /// 148 bytes ({"destinationBytes":1,"destinationDigest":"<64 hex>","id":"range-00000000",
  /// "sourceBytes":1} and its comma).
  static constexpr uint64_t maxRecordableRanges = maxBytes / 148;
  int64_t schema = 1;
  std::string repoID, requestedRevision, resolvedCommit, sourceIndexSHA256, planFingerprint;
  uint64_t totalSourceBytes = 0;
  std::vector<RemoteCompletedRange> completedRanges;
  bool operator==(const RemoteInstallCheckpoint&) const = default;

  void validate(const std::string& path) const;
  std::string encode() const;
  void write(const std::string& path, const std::string& directory) const;
  static RemoteInstallCheckpoint load(const std::string& path);
  bool matches(const std::string& repoID, const std::string& requestedRevision, const std::string& sourceIndexSHA256,
               const std::string& planFingerprint) const;
  uint64_t completedDestinationBytes(uint64_t limit, const std::string& path) const;
  /// Saved ranges whose destination bytes still hash to their recorded digest, sorted by id.
  std::vector<RemoteCompletedRange> reusableRanges(const std::vector<CoalescedRangeCopy>& copies,
                                                   const std::string& partialDirectory) const;
};

}  // namespace skerrow
