/*
 * Declares the plan types and the stateless planner that fills them. Scalar copies are the exact
 * pieces of data wanted; coalesced copies are the downloads that cover them, each carrying the
 * destinations it feeds.
 */
#pragma once
// Packing plans turned into bounded, coalesced byte-range copies with a canonical fingerprint.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SkerrowRepackCore/RepackPlan.h"
#include "SkerrowRepackCore/VisionPackPlan.h"

namespace skerrow {

// Copies size bytes from an offset in a shard to an offset in a destination file.
struct RangeCopy {
  std::string shardID;
  uint64_t sourceOffset = 0, size = 0;
  std::string destinationPath;
  uint64_t destinationOffset = 0;
};

// One contiguous download. Each destination keeps its absolute shard offset, so its place in the
// downloaded bytes is its sourceOffset minus the range's.
struct CoalescedRangeCopy {
  std::string id, shardID;
  uint64_t sourceOffset = 0, size = 0;
  std::vector<RangeCopy> destinations;
};

struct RemoteExpectedOutput {
  std::string relativePath;
  uint64_t size = 0;
  /// {"relativePath": text, "size": unsigned}; decoding requires both (json::DecodeError).
  std::string encode() const;
  static RemoteExpectedOutput decode(const std::string& json);
  bool operator==(const RemoteExpectedOutput&) const = default;
};

// remoteBytesToDownload includes the gaps between wanted pieces. For vision plans
// residentIndexSha256 holds the digest of the vision plan.
struct RangeCopyPlan {
  std::vector<RangeCopy> scalarCopies;
  std::vector<CoalescedRangeCopy> coalescedCopies;
  uint64_t remoteBytesToDownload = 0, remoteGapBytesDownloaded = 0;
  std::string canonicalFingerprint, residentIndexSha256;
  std::vector<RemoteExpectedOutput> expectedOutputs;
};

struct RangeCopyPlanner {
  static RangeCopyPlan installPlan(const RepackPlan& plan, int64_t rangeChunkBytes, const std::string& layoutMode,
                                   const std::optional<std::string>& layoutOrder);
  static RangeCopyPlan visionCompanionPlan(const VisionPackPlan& plan, const std::string& weightsPath, int64_t rangeChunkBytes);
  // Does not check destinations; call validateDestinations first, as both plan builders do.
  static std::vector<CoalescedRangeCopy> build(const std::vector<RangeCopy>& copies, int64_t rangeChunkBytes);
  static std::string relativeDestinationPath(const std::string& path, const std::string& partialDirectory);
  static void validateDestinations(const std::vector<RangeCopy>& copies, const std::string& partialDirectory);
  static std::vector<RemoteExpectedOutput> expectedOutputs(const RepackPlan& plan);
  static std::string visionPlanDigest(const VisionPackPlan& plan);
};

}  // namespace skerrow
