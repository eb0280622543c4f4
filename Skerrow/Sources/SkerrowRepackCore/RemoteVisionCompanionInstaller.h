#pragma once
// The vision companion of a Gemma 4 text pack: text-pack binding, the writer of its manifest and
// receipt with promotion under the companion's lock, the remote installer and the verifier.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SkerrowRepackCore/Remote/HTTPRangeSourceByteProvider.h"
#include "SkerrowRepackCore/Remote/RemoteSnapshot.h"
#include "SkerrowRepackCore/RemoteStreamingRepacker.h"
#include "SkerrowRepackCore/VisionPackPlan.h"

namespace skerrow {

struct VisionPackTextBinding {
  std::string sourceSnapshotHash, textManifestSHA;
  static VisionPackTextBinding load(const std::string& textModelDirectory);
  /// A companion may only be cut from the checkpoint the text pack was made from.
  void requireSameCheckpoint(const std::string& sourceIndexSha256) const;
};

struct VisionPackWriteResult {
  int64_t tensorCount = 0;
  uint64_t sourcePayloadBytes = 0, weightsFileSize = 0;
  std::string manifestSha256;
  uint64_t peakRSSBytes = 0;
  int64_t largestScratchBytes = 0;
};

struct VisionPackWriteOptions {
  std::string inputDirectory, textModelDirectory, outputDirectory, sourceRevision;
  bool overwrite = false;
};

struct VisionPackWriter {
  /// The Gemma 4 model whose pinned index digest this is; any other digest is refused.
  static std::string visionSourceModelID(const std::string& indexSHA256);
  static VisionPackWriteResult writeManifestAndReceipt(const VisionPackPlan& plan, const std::string& modelID,
                                                       const std::string& sourceRevision, const std::string& sourceIndexSha256,
                                                       const std::string& processorBytes, const std::string& weightsPath,
                                                       const std::string& partialDirectory, const std::string& finalDirectory,
                                                       const VisionPackTextBinding& binding, RepackAudit& audit);
  static VisionPackWriteResult write(const VisionPackWriteOptions& options, RepackAudit& audit);
};

struct RemoteVisionCompanionOptions {
  std::string repoID, revision, textModelDirectory, outputDirectory;
  std::optional<std::string> token;
  int64_t rangeChunkBytes = 67108864, writeTileBytes = 524288;
  uint64_t minFreeReserveBytes = 1073741824;
  bool overwrite = false, resume = false;
  std::shared_ptr<RemoteDownloadSession> downloadSession = std::make_shared<RemoteDownloadSession>();
  std::string baseURL = kDefaultHubEndpoint;
  int64_t rangeRetryAttempts = 4;
  uint64_t retryBaseDelayNs = 1000000000ull;
  std::string pinnedCommit, knownIndexSHA256 = kAnyCatalogueDigest;
  std::optional<std::string> rowModelID;
  std::function<void(const std::string&)> notice;
  std::function<void(const std::string&)> stageHookForTesting;

  static RemoteVisionCompanionOptions fromSource(const SupportedModelSource& row, const std::string& textModelDirectory,
                                                 const std::string& outputDirectory, std::optional<std::string> token,
                                                 bool overwrite, bool resume, const std::string& hub = kDefaultHubEndpoint);
  void validate() const;
};

struct RemoteVisionCompanionResult {
  std::string outputDir, resolvedCommit;
  int64_t tensorCount = 0;
  uint64_t sourcePayloadBytes = 0, weightsFileSize = 0;
  std::string manifestSha256;
  int64_t rangeRequestCount = 0;
  uint64_t remoteBytesToDownload = 0, reusedBytes = 0, downloadedThisRunBytes = 0;
};

class RemoteVisionCompanionInstaller {
 public:
  RemoteVisionCompanionInstaller(RemoteVisionCompanionOptions options, RepackAudit& audit)
      : options_(std::move(options)), audit_(audit) {}
  RemoteVisionCompanionResult run(const ProgressCallback& progress);

  /// Set before run() to stand in for the HTTP byte provider, the metadata download and the
  /// download of processor_config.json; everything else runs unchanged. The command line sets none.
  std::shared_ptr<SourceByteProvider> sourceProvider;
  std::optional<RemoteSnapshot> snapshotOverride;
  std::optional<std::string> processorOverride;

 private:
  RemoteVisionCompanionOptions options_;
  RepackAudit& audit_;
};

struct VisionPackVerification {
  std::string manifestSha256;
  uint64_t weightsBytes = 0;
  std::string sourceRevision, sourceIndexSha256, compatibleTextManifestSha256;
  bool operator==(const VisionPackVerification&) const = default;
};

struct VisionPackVerifier {
  static VisionPackVerification verify(const std::string& companionDirectory,
                                       const std::optional<std::string>& receiptDirectory,
                                       const std::string& textModelDirectory, bool hashWeights,
                                       const std::function<void(uint64_t, uint64_t)>& progress);
  /// Standardised, with the links of the parent directory resolved.
  static std::string canonicalDirectoryPath(const std::string& path);
};

}  // namespace skerrow
