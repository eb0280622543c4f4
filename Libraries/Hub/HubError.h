#pragma once
// The hub client's errors. `what()` is the text shown to the user.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace hub {

/// A transport failure (connection refused, reset, timed out, too many redirects): the text is a
/// sentence naming the host and what to do, with the HTTP client's own description in brackets.
class TransportError : public std::runtime_error {
public:
  explicit TransportError(const std::string& message) : std::runtime_error(message) {}
};

/// The caller cancelled the operation.
class CancellationError : public std::runtime_error {
public:
  CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

/// A hub request or local cache operation that failed for a reason of its own (a status, a
/// malformed listing, a hostile name, a digest that does not match).
class HubError : public std::runtime_error {
public:
  explicit HubError(const std::string& message) : std::runtime_error(message) {}
  /// What a person reads when the hub answers a request about `repoID` with `status` instead of
  /// 200: what happened, in words, and what to do about it.
  static std::string statusSentence(const std::string& repoID, long status);
  /// A web page came where the hub's data was asked for (a network's sign-in page, a proxy).
  static bool isWebPage(const std::string& body);
  static std::string webPageSentence(const std::string& repoID);
};

/// A file transfer's body went past the most bytes the file may have.
class OversizeError : public HubError {
public:
  explicit OversizeError(uint64_t limit)
      : HubError("The file is longer than " + std::to_string(limit) + " bytes."), limit_(limit) {}
  uint64_t limit() const { return limit_; }

private:
  uint64_t limit_;
};

/// The disk of the destination is full, or would be: `needed` more bytes are wanted and only
/// `available` are free in `folder`. Found before the download (from the file list) or when a
/// write fails with ENOSPC or EDQUOT; never retried, as a retry could not succeed.
class DiskFullError : public HubError {
public:
  DiskFullError(int64_t needed, int64_t available, std::filesystem::path folder)
      : HubError(sentence("the download", needed, available, folder)), needed_(needed), available_(available),
        folder_(std::move(folder)) {}
  int64_t needed() const { return needed_; }
  int64_t available() const { return available_; }
  const std::filesystem::path& folder() const { return folder_; }
  /// "Not enough disk space for <subject>: it needs 270.5 MB more, and 12 MB is free in <folder>. …"
  static std::string sentence(const std::string& subject, int64_t needed, int64_t available,
                              const std::filesystem::path& folder);
  /// "0 bytes", "12 KB", "270.5 MB", "1.2 GB" (powers of 1000, as disks are sold).
  static std::string bytesText(int64_t bytes);

private:
  int64_t needed_, available_;
  std::filesystem::path folder_;
};

} // namespace hub
