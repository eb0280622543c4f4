#pragma once
// The text install: snapshot, plan, resumable ranged copy into the partial directory, hashing,
// layout, tokenizer files, manifest, receipt and one atomic promotion.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SkerrowRepackCore/RangeCopyPlanner.h"
#include "SkerrowRepackCore/Remote/HTTPRangeSourceByteProvider.h"
#include "SkerrowRepackCore/Remote/RemoteSnapshot.h"
#include "SkerrowRepackCore/RepackAudit.h"
#include "SkerrowRepackCore/RepackPlan.h"
#include "SkerrowRepackCore/SupportedModelSource.h"

namespace skerrow {

/// Thrown by a test's stage hook to stand for a killed process: the run skips its clean-up.
struct SimulatedCrash : std::runtime_error {
  SimulatedCrash() : std::runtime_error("simulated crash") {}
};

struct RemoteStreamingRepackOptions {
  std::string repoID, revision, outputDir;
  std::optional<std::string> token;
  bool requireKnownSource = true;
  std::optional<std::string> copyAuditPath;
  int64_t rangeChunkBytes = 67108864, writeTileBytes = 524288;
  uint64_t minFreeReserveBytes = 1073741824;
  bool overwrite = false, resume = false, dryRunSpaceCheck = false;
  std::shared_ptr<RemoteDownloadSession> downloadSession = std::make_shared<RemoteDownloadSession>();
  std::string baseURL = kDefaultHubEndpoint;
  int64_t rangeRetryAttempts = 4;
  uint64_t retryBaseDelayNs = 1000000000ull;
  /// Pins of the catalogue row: the commit the hub must serve (empty when unknown) and the
  /// index digest the known-source check requires (see RemoteSnapshot::fetch).
  std::string pinnedCommit;
  std::string knownIndexSHA256 = kAnyCatalogueDigest;
  std::optional<std::string> rowModelID;
  /// Receives one line about recovered working state (the command line prints it on stderr).
  std::function<void(const std::string&)> notice;
  /// Test seam: called at named points of the run.
  std::function<void(const std::string&)> stageHookForTesting;

  static RemoteStreamingRepackOptions fromSource(const SupportedModelSource& row, const std::string& outputDirectory,
                                                 std::optional<std::string> token, bool overwrite, bool resume, bool dryRun,
                                                 const std::string& hubEndpoint = kDefaultHubEndpoint);
  void validate() const;
};

struct RemoteStreamingRepackResult {
  std::string outputDir, resolvedCommit;
  RepackPlan plan;  // the plan that was executed, or sized in a dry run
  int64_t rangeRequestCount = 0;
  uint64_t remoteBytesToDownload = 0, remoteGapBytesDownloaded = 0, remoteRetryCount = 0, reusedBytes = 0,
           downloadedThisRunBytes = 0;
  bool dryRun = false;
};

class RemoteStreamingRepacker {
 public:
  RemoteStreamingRepacker(RemoteStreamingRepackOptions options, RepackAudit& audit);
  RemoteStreamingRepackResult run(const ProgressCallback& progress);
  static void discardPartial(const std::string& outputPath);
  /// The saved download of an output path, read under its install lock: none when there is no
  /// partial directory and no checkpoint; the checkpoint when both are there and it belongs to
  /// this repository and revision.
  static std::optional<RemoteInstallCheckpoint> savedCheckpoint(const std::string& outputPath, const std::string& repoID,
                                                                const std::string& revision);

 private:
  struct Run;
  RemoteStreamingRepackOptions options_;
  RepackAudit& audit_;
  std::chrono::steady_clock::time_point start_;
};

/// Reserves each promised output at full size (resident index written); shared by both installers.
void reserveTextOutputs(const RepackPlan& plan, const std::string& partialDirectory, RepackAudit& audit);
/// Hashes one output file in 512 KiB tiles and records it in the audit.
void hashOutputFile(const std::string& relativePath, const std::string& path, RepackAudit& audit,
                    const ProgressCallback& progress);
/// Promotes a finished partial directory to its final name: exchange over an existing directory,
/// rename otherwise; the previous install, now at the partial path, is removed. A failure of that
/// removal is thrown only when `removalMustSucceed` (the new directory is in place either way).
void promoteDirectory(const std::string& partial, const std::string& final, const std::string& parent,
                      bool removalMustSucceed = false);
/// Disk bytes an install still needs before its reserve: the outputs not yet covered by the
/// saved ranges, plus one range chunk for the temporary range file (overflow-checked).
uint64_t remainingInstallBytes(uint64_t outputBytes, const std::vector<RemoteCompletedRange>& savedRanges,
                               int64_t rangeChunkBytes);
/// Checks the transfer settings both remote installers take: range chunk and write tile sizes, retry attempts.
void validateRemoteTransferSettings(int64_t rangeChunkBytes, int64_t writeTileBytes, int64_t rangeRetryAttempts);
/// The download session of an install from a catalogue row (both installers use the same policy).
std::shared_ptr<RemoteDownloadSession> catalogueDownloadSession();
/// The hub settings of a remote install's options, resuming from a saved checkpoint's commit when given.
template <class Options>
HuggingFaceRemoteSource remoteMetadataSource(const Options& o, const std::optional<std::string>& savedCommit,
                                             const std::string& tempDirectory) {
  HuggingFaceRemoteSource meta;
  meta.repoID = o.repoID;
  meta.requestedRevision = o.revision;
  if (savedCommit) meta.resolvedCommit = *savedCommit;
  meta.token = o.token;
  meta.downloadSession = o.downloadSession;
  meta.baseURL = o.baseURL;
  meta.tempDirectory = tempDirectory;
  meta.retryPolicy = {o.rangeRetryAttempts, o.retryBaseDelayNs, 16000000000ull, 3600000000000ull};
  return meta;
}
/// Throws when a commit is pinned and the hub served another one (compared without case).
void requirePinnedCommit(const std::string& servedCommit, const std::string& pinnedCommit);

}  // namespace skerrow
