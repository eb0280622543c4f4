#pragma once
// One resumable file download: the body goes to "<target>.incomplete", a later attempt (or a
// retry after a cut connection) asks only for the missing bytes with a Range request, and the
// finished file is checked (size, SHA-256 when known) before it is renamed into place.
#include "Hub/HttpClient.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace hub {

struct RetryPolicy {
  int maxAttempts = 4;  // transfers per file, the first included
  std::chrono::milliseconds firstDelay{250};
  std::chrono::milliseconds maxDelay{8000};
};

struct FileTransferRequest {
  std::string url;
  std::filesystem::path target;   // the finished file
  int64_t expectedSize = 0;       // 0 or less: unknown
  std::optional<std::string> expectedSHA256;
  std::string displayName;        // names the file in status and transport failures
  std::string verifyName;         // names the file in size and digest failures
};

class FileTransfer {
public:
  /// Downloads `request.url` to `request.target`. `progress` gets (bytes of this file so far,
  /// expected or -1). Throws DownloadError::fileFailed for a status outside 2xx ("HTTP <n>"), for
  /// transport failures left after the retries, and for a size or digest mismatch (the partial
  /// file is then removed so that the next attempt starts clean); CancellationError when `stop`
  /// is requested (the partial file is kept for a later resume).
  static void run(const HttpClient& http, const FileTransferRequest& request, const RetryPolicy& retry,
                  const TransferProgress& progress, std::stop_token stop);

  /// The path of the unfinished download of `target`.
  static std::filesystem::path incompletePath(const std::filesystem::path& target);

  /// Size and digest check of a downloaded file; throws DownloadError::fileFailed(name, reason).
  /// A stop during the digest throws CancellationError and leaves the file.
  static void verify(const std::filesystem::path& file, int64_t expectedSize,
                     const std::optional<std::string>& expectedSHA256, const std::string& name,
                     std::stop_token stop = {});
};

} // namespace hub
