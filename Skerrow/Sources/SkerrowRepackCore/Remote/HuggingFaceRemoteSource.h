#pragma once
// One hub repository at one revision: resolve URLs, hub headers, HEAD metadata, whole small
// files and single byte ranges, each inside the retry loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SkerrowRepackCore/Remote/RemoteDownloadSession.h"
#include "SkerrowRepackCore/Remote/RemoteRetryPolicy.h"
#include "SkerrowRepackCore/RepackAudit.h"

namespace skerrow {

struct RemoteFileInfo {
  std::string filename, resolvedCommit;
  uint64_t size = 0;
  std::optional<std::string> etag, xetHash;
  bool acceptsRanges = false;
  bool operator==(const RemoteFileInfo&) const = default;
};

struct TemporaryRangeFile {
  std::string path;
  uint64_t byteCount = 0;
};

/// The public hub; a setting (HF_ENDPOINT) so that mirrors and tests can point elsewhere.
constexpr const char* kDefaultHubEndpoint = "https://huggingface.co";

struct HuggingFaceRemoteSource {
  std::string repoID, requestedRevision;
  std::optional<std::string> resolvedCommit, token;
  std::shared_ptr<RemoteDownloadSession> downloadSession;
  std::string baseURL;
  std::string tempDirectory;
  RemoteRetryPolicy retryPolicy;

  HuggingFaceRemoteSource withResolvedCommit(const std::string& commit) const;
  static void validateRepoID(const std::string& repoID);
  static void validateFilename(const std::string& name);
  std::string resolveURL(const std::string& filename) const;
  /// Bearer authorization only for the hub's own origin (scheme, host, port) and a non-empty
  /// token; Accept-Encoding identity always.
  void applyRequestHeaders(HttpRequest& request) const;
  RemoteFileInfo resolveFileInfo(const std::string& filename, RepackAudit* audit) const;
  /// Downloads the whole file, checks it against the digest the hub published for it (SHA-256
  /// of a large-file entry, git blob SHA-1 otherwise) and moves it to the destination.
  void fetchSmallFile(const std::string& filename, const RemoteFileInfo& info, uint64_t maxBytes,
                      const std::string& destination, RepackAudit* audit) const;
  TemporaryRangeFile downloadRangeToTempFile(const std::string& filename, const RemoteFileInfo& info, uint64_t offset,
                                             int64_t length, const std::optional<std::string>& target,
                                             const std::function<void(uint64_t)>& progress, RepackAudit* audit) const;
  TemporaryRangeFile downloadRangeOnce(const std::string& filename, const RemoteFileInfo& info, uint64_t offset,
                                       int64_t length, const std::optional<std::string>& target,
                                       const std::function<void(uint64_t)>& progress) const;
  std::string newTemporaryRangePath() const;
};

/// Whether a reported commit is a full one: exactly 40 characters.
bool isFullCommitID(const std::string& text);
std::string randomUUIDString();

}  // namespace skerrow
