/*
 * Holds the running totals that installers fill in while they work, as plain public fields with a
 * few helpers that keep related counters in step. Totals grow by addition, the "largest" and peak
 * values are high-water marks, and auditJSON takes a const snapshot at the end. There is no
 * locking, so calls from several threads need their own synchronisation.
 */
#pragma once
// The ledger of one install run: counters, hashed output files and retry records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace skerrow {

class RepackAudit {
 public:
  struct OutputFile {
    std::string relativePath;
    uint64_t size = 0;
    std::string sha256;
  };
  struct RemoteRetryRecord {
    std::string label;
    int64_t attempt = 0;
    std::string detail;
  };

  uint64_t sourceBytesRead = 0, outputBytesWritten = 0, intentionalCopyBytes = 0, byteCopyTiles = 0;
  int64_t largestScratchBytes = 0;
  bool wholeFileHeapBuffers = false, platformMemmoveObserved = false;
  int64_t mallocCountObserved = 0, bitWidthOverridesHonored = 0;
  std::string sourceSnapshotSha256;
  std::vector<std::string> tensorsDroppedMultimodal;
  double wallTimeSeconds = 0;
  uint64_t peakRssBytes = 0;
  std::vector<OutputFile> outputFiles;
  std::vector<uint64_t> rssSamples;
  std::string packedExpertLayoutMode = "identity";
  std::optional<std::string> packedExpertLayoutOrderPath, packedExpertLayoutOrderSha256, packedExpertLayoutStrategy;
  int64_t packedExpertReorderedLayerCount = 0, packedExpertLayoutAuditLogicalIDCount = 0;
  bool packedExpertLayoutOffsetValidationPassed = false;
  uint64_t remoteBytesDownloaded = 0, remoteGapBytesDownloaded = 0, remoteRangeRequests = 0, remoteRangeRetries = 0;
  bool remoteRangeStreamingSupported = false;
  int64_t largestRemoteTransferBytes = 0, largestRemotePayloadHeapBytes = 0;
  std::optional<std::string> remoteRepoID, remoteRequestedRevision, remoteResolvedCommit;
  std::vector<RemoteRetryRecord> remoteRetries;
  std::vector<std::string> stalePartialsRemoved;
  /// Which source files were checked against digests the hub published, and how.
  std::vector<std::pair<std::string, std::string>> sourceVerification;

  // The count must not be negative: the cast to unsigned would wrap, so -1 would lower the total
  // by one, or turn a zero total into the largest uint64_t.
  void addSourceBytes(int64_t n) { sourceBytesRead += static_cast<uint64_t>(n); }
  void addOutputBytes(int64_t n) { outputBytesWritten += static_cast<uint64_t>(n); }
  // Keeps the tile count and the byte sum in step; two calls with 4096 and 1024 leave 2 tiles and
  // 5120 bytes.
  void recordCopyTile(int64_t bytes) {
    byteCopyTiles += 1;
    intentionalCopyBytes += static_cast<uint64_t>(bytes);
  }
  // Bumps the counter together with the record, so remoteRangeRetries matches remoteRetries.size()
  // as long as both are changed only through here.
  void recordRemoteRetry(std::string label, int64_t attempt, std::string detail) {
    remoteRangeRetries += 1;
    remoteRetries.push_back({std::move(label), attempt, std::move(detail)});
  }
  // Keeps a maximum, not a sum: calls with 10, 50 and 30 leave 50.
  void raiseScratch(int64_t bytes) {
    if (bytes > largestScratchBytes) largestScratchBytes = bytes;
  }
  /// Samples the resident set size of the process (from /proc/self/statm).
  void sampleRSS();
  std::string auditJSON(const std::string& outputDirectory) const;
};

}  // namespace skerrow
