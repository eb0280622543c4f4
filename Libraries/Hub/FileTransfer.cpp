#include "Hub/FileTransfer.h"

#include "Hub/DownloadError.h"
#include "Hub/HubError.h"
#include "Hub/Sha256.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace hub {

namespace fs = std::filesystem;

namespace {

std::optional<int64_t> fileSize(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Sleeps for `delay` unless `stop` is requested first; false when stopped.
bool pause(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

bool retryableStatus(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// A body may run a little past the listed size (the check after the transfer then names both
// sizes); one that goes on for more than this is cut off rather than taken to its end.
constexpr int64_t kOversizeSlack = int64_t(1) << 20;

} // namespace

fs::path FileTransfer::incompletePath(const fs::path& target) {
  fs::path p = target;
  p += ".incomplete";
  return p;
}

void FileTransfer::verify(const fs::path& file, int64_t expectedSize, const std::optional<std::string>& expectedSHA256,
                          const std::string& name, std::stop_token stop) {
  if (expectedSize >= 1) {
    auto size = fileSize(file);
    if (!size) throw DownloadError::fileFailed(name, "couldn't read downloaded file size");
    if (*size != expectedSize)
      throw DownloadError::fileFailed(name, "size mismatch (got " + std::to_string(*size) + " bytes, expected " +
                                                std::to_string(expectedSize) + ")");
  }
  if (!expectedSHA256) return;
  auto expected = normalizedSHA256(expectedSHA256);
  if (!expected) throw DownloadError::fileFailed(name, "SHA-256 checksum mismatch");
  std::string actual;
  try {
    actual = sha256HexOfFile(file, stop);
  } catch (const HubError&) {
    throw DownloadError::fileFailed(name, "SHA-256 checksum mismatch");
  }
  if (!sameDigest(actual, *expected)) throw DownloadError::fileFailed(name, "SHA-256 checksum mismatch");
}

void FileTransfer::run(const HttpClient& http, const FileTransferRequest& request, const RetryPolicy& retry,
                       const TransferProgress& progress, std::stop_token stop) {
  const fs::path partial = incompletePath(request.target);
  auto delay = retry.firstDelay;
  for (int attempt = 1;; ++attempt) {
    if (stop.stop_requested()) throw CancellationError();
    int64_t offset = fileSize(partial).value_or(0);
    if (request.expectedSize > 0 && offset > request.expectedSize) {
      fs::remove(partial);  // longer than the file can be: start over
      offset = 0;
    }
    bool complete = request.expectedSize > 0 && offset == request.expectedSize;
    if (!complete) {
      HttpResponse response;
      std::optional<std::string> transportFailure;
      const uint64_t limit = request.expectedSize > 0 && request.expectedSize <= INT64_MAX - kOversizeSlack
                                 ? static_cast<uint64_t>(request.expectedSize + kOversizeSlack)
                                 : UINT64_MAX;
      try {
        response = http.getToFile(request.url, partial, static_cast<uint64_t>(offset), progress, stop, limit);
      } catch (const OversizeError& e) {
        // Another file, or a body that never ends: no retry takes it.
        std::error_code ec;
        fs::remove(partial, ec);
        throw DownloadError::fileFailed(request.verifyName, "size mismatch (got more than " + std::to_string(e.limit()) +
                                                                " bytes, expected " + std::to_string(request.expectedSize) + ")");
      } catch (const TransportError& e) {
        transportFailure = e.what();
      } catch (const DiskFullError&) {
        // No retry fills a full disk; what was written stays for a resume once there is room.
        throw;
      } catch (const HubError& e) {
        // A resumed answer with a wrong range, or a write failure: drop the partial file.
        std::error_code ec;
        fs::remove(partial, ec);
        if (attempt >= retry.maxAttempts) throw DownloadError::fileFailed(request.displayName, e.what());
        transportFailure = e.what();
      }
      if (!transportFailure && response.status == 416 && offset > 0) {
        // The server has fewer bytes than we kept: the partial file is stale.
        std::error_code ec;
        fs::remove(partial, ec);
        transportFailure = "HTTP 416";
      }
      if (!transportFailure && retryableStatus(response.status) && attempt < retry.maxAttempts)
        transportFailure = "HTTP " + std::to_string(response.status);
      if (transportFailure) {
        if (attempt >= retry.maxAttempts) throw DownloadError::fileFailed(request.displayName, *transportFailure);
        if (!pause(delay, stop)) throw CancellationError();
        delay = std::min(delay * 2, retry.maxDelay);
        continue;
      }
      if (response.status < 200 || response.status > 299) {
        if (fileSize(partial).value_or(1) == 0) fs::remove(partial);  // nothing of the file arrived
        throw DownloadError::fileFailed(request.displayName, "HTTP " + std::to_string(response.status));
      }
    }
    try {
      verify(partial, request.expectedSize, request.expectedSHA256, request.verifyName, stop);
    } catch (const DownloadError&) {
      std::error_code ec;
      fs::remove(partial, ec);
      throw;
    }
    std::error_code ec;
    fs::rename(partial, request.target, ec);
    if (ec) throw DownloadError::fileFailed(request.displayName, ec.message());
    if (progress) {
      auto size = fileSize(request.target).value_or(0);
      progress(size, size);
    }
    return;
  }
}

} // namespace hub
