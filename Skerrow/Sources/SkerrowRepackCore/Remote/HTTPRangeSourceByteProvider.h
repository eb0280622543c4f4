#pragma once
// Executes a plan's coalesced range copies against the hub: one ranged GET per range into a
// scratch file, copied into the reserved outputs in tiles, flushed, digested and reported.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RangeCopyPlanner.h"
#include "SkerrowRepackCore/Remote/HuggingFaceRemoteSource.h"
#include "SkerrowRepackCore/Remote/RemoteInstallCheckpoint.h"

namespace skerrow {

struct DestinationDigest {
  /// SHA-256 over the range's identity, layout and the destination bytes now on disk.
  static std::string compute(const CoalescedRangeCopy& range, const std::string& partialDirectory, AlignedBuffer* scratch);
};

class SourceByteProvider {
 public:
  virtual ~SourceByteProvider() = default;
  virtual void copy(const std::vector<CoalescedRangeCopy>& copies, const std::set<std::string>& skipping,
                    const std::string& partialDirectory, const std::string& rangeTemporaryFile, RepackAudit& audit,
                    const std::function<void(uint64_t)>& progress,
                    const std::function<void(const RemoteCompletedRange&)>& onRangeCompleted) = 0;
};

class HTTPRangeSourceByteProvider : public SourceByteProvider {
 public:
  HTTPRangeSourceByteProvider(HuggingFaceRemoteSource remote, std::map<std::string, RemoteFileInfo> files,
                              int64_t writeTileBytes)
      : remote_(std::move(remote)), files_(std::move(files)), writeTileBytes_(writeTileBytes) {}
  void copy(const std::vector<CoalescedRangeCopy>& copies, const std::set<std::string>& skipping,
            const std::string& partialDirectory, const std::string& rangeTemporaryFile, RepackAudit& audit,
            const std::function<void(uint64_t)>& progress,
            const std::function<void(const RemoteCompletedRange&)>& onRangeCompleted) override;

 private:
  HuggingFaceRemoteSource remote_;
  std::map<std::string, RemoteFileInfo> files_;
  int64_t writeTileBytes_;
};

}  // namespace skerrow
