/*
 * Declares an exception that can be both printed and inspected, along with the value types that
 * describe installer progress. Errors are made only through the static factories, because the
 * constructor is private; a handler then reads the case, the message and the few stored details.
 * Progress uses one struct for all stages, so the stage has to be read first to know which of the
 * other fields carry meaning.
 */
#pragma once
// The repacker's error type (one case per kind of failure, what() is the fixed message) and
// the install stages reported to an in-process progress callback.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace skerrow {

// Derives from std::exception, so the broad handlers in runRepackCommand catch it and print its
// message. It owns its strings, and a copy stays valid after the original is gone.
class RepackError : public std::exception {
 public:
  // Each enumerator has a factory of the same name below. A new kind of failure needs an entry
  // here, a declaration and a definition that formats its message.
  enum class Case {
    fileOpenFailed, fileStatFailed, ftruncateFailed, pwriteShort, preadShort, mmapFailed, renameFailed, fsyncFailed,
    installBusy, installPathUnsafe, installStateMissing, installStateCorrupt, installStateIncompatible,
    promotionUnsupported, safetensorsHeaderTooLarge, safetensorsHeaderInvalid, safetensorsUnknownDtype,
    safetensorsTensorOutOfRange, indexJsonInvalid, configJsonInvalid, missingTensor, unknownTensorPrefix,
    missingScalesCompanion, missingBiasesCompanion, shapeMismatch, dtypeMismatch, sourceFingerprintRejected,
    remoteProtocolInvalid, remoteHTTPStatus, remoteHTTPResponse, remoteBodyTruncated, remoteBodyExceeded,
    remoteRedirectRejected, remoteRetryDelayExceeded, remoteFileTooLarge, diskSpaceInsufficient, scratchExceeded,
    configurationInvalid
  };

  // The factories return the error and don't throw it, so callers write "throw
  // RepackError::missingTensor(name)". The err parameters expect an errno value saved right after
  // the failed call.
  static RepackError fileOpenFailed(std::string path, int err);
  static RepackError fileStatFailed(std::string path, int err);
  static RepackError ftruncateFailed(std::string path, int err);
  static RepackError pwriteShort(std::string path, int64_t expected, int64_t wrote, int err);
  static RepackError preadShort(std::string path, int64_t expected, int64_t got, int err);
  static RepackError mmapFailed(std::string path, int err);
  static RepackError renameFailed(std::string from, std::string to, int err);
  static RepackError fsyncFailed(std::string path, int err);
  static RepackError installBusy(std::string path);
  static RepackError installPathUnsafe(std::string path, std::string reason);
  static RepackError installStateMissing(std::string path);
  static RepackError installStateCorrupt(std::string path, std::string reason);
  static RepackError installStateIncompatible(std::string reason);
  static RepackError promotionUnsupported(std::string path, int err);
  static RepackError safetensorsHeaderTooLarge(std::string path, uint64_t size);
  static RepackError safetensorsHeaderInvalid(std::string path, std::string reason);
  static RepackError safetensorsUnknownDtype(std::string path, std::string dtype);
  static RepackError safetensorsTensorOutOfRange(std::string path, std::string name, uint64_t end, uint64_t fileSize);
  static RepackError indexJsonInvalid(std::string path, std::string reason);
  static RepackError configJsonInvalid(std::string path, std::string reason);
  static RepackError missingTensor(std::string name);
  static RepackError unknownTensorPrefix(std::string name);
  static RepackError missingScalesCompanion(std::string name);
  static RepackError missingBiasesCompanion(std::string name);
  static RepackError shapeMismatch(std::string name, std::string detail);
  static RepackError dtypeMismatch(std::string name, std::string detail);
  static RepackError sourceFingerprintRejected(std::string file, std::string sha256);
  static RepackError remoteProtocolInvalid(std::string detail);
  static RepackError remoteHTTPStatus(std::string url, int64_t status);
  static RepackError remoteHTTPResponse(std::string url, int64_t status, std::optional<std::string> retryAfter);
  static RepackError remoteBodyTruncated(std::string label, uint64_t expected, uint64_t actual);
  static RepackError remoteBodyExceeded(std::string label, uint64_t limit, uint64_t attempted);
  static RepackError remoteRedirectRejected(std::string url, std::string reason);
  // The value is the header text as received, while the cap is in seconds.
  static RepackError remoteRetryDelayExceeded(std::string value, uint64_t capSeconds);
  static RepackError remoteFileTooLarge(std::string name, uint64_t size, uint64_t cap);
  static RepackError diskSpaceInsufficient(std::string path, uint64_t required, uint64_t available);
  static RepackError scratchExceeded(int64_t requested, int64_t limit);
  static RepackError configurationInvalid(std::string detail);

  Case errorCase() const { return case_; }
  // The pointer belongs to this object and is valid only as long as the error lives; copy the text
  // to keep it longer.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& description() const { return text_; }
  /// HTTP status of remoteHTTPStatus / remoteHTTPResponse, else 0.
  int64_t httpStatus() const { return status_; }
  // Set only by remoteHTTPResponse, and only when the response had the header. It is the unparsed
  // text, so the caller has to interpret it.
  const std::optional<std::string>& retryAfter() const { return retryAfter_; }
  // Nonzero only for fileOpenFailed and fileStatFailed errors; the other system call failures show
  // their errno in the message alone.
  int errnoValue() const { return errno_; }

  /// True for a remoteHTTPStatus or remoteHTTPResponse error whose status is 404.
  static bool isRemoteNotFound(const std::exception& error);

 private:
  // Private, so that a case can't be paired with a message of another form. The remaining details
  // keep their empty defaults unless a factory fills them in.
  RepackError(Case c, std::string text) : case_(c), text_(std::move(text)) {}
  Case case_;
  std::string text_;
  int64_t status_ = 0;
  int errno_ = 0;
  std::optional<std::string> retryAfter_;
};

/// Stage reports of the two installers.
struct DiskSpaceRequirement {
  std::string path;
  uint64_t requiredBytes = 0, availableBytes = 0;
  // An exact fit counts as enough, and so does the default state with both values at 0.
  bool isSatisfied() const { return availableBytes >= requiredBytes; }
  // The comparison guards the unsigned subtraction: 100 required with 30 available gives 70, while
  // 100 with 130 gives 0 instead of wrapping to a huge number.
  uint64_t shortfallBytes() const { return requiredBytes >= availableBytes ? requiredBytes - availableBytes : 0; }
  bool operator==(const DiskSpaceRequirement&) const = default;
};

// A plain value that can be copied and compared, with fields of other stages left at their
// defaults.
struct ModelInstallProgress {
  enum class Stage { planning, checkingDisk, reservingOutput, copyingPayload, hashingOutput, downloadingMetadata, finalizing };
  Stage stage = Stage::downloadingMetadata;
  // The same three numbers are reused by several stages, so a consumer must switch on stage before
  // reading them.
  uint64_t a = 0, b = 0, c = 0;  // planning: download, output; reserving: bytes; copying: reused, run, total
  DiskSpaceRequirement disk;
  // Empty in reports that have no file to name.
  std::string path;  // hashingOutput
  // Compares all fields, including those the current stage doesn't use, so leftovers from an
  // earlier stage would make two reports differ.
  bool operator==(const ModelInstallProgress&) const = default;
};

using ProgressCallback = std::function<void(const ModelInstallProgress&)>;

}  // namespace skerrow
