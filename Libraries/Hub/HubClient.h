#pragma once
// The hub client of the model runtime: snapshot downloads into the local hub cache
//   <cache>/models--<owner>--<name>/blobs/<id>             file contents, one per blob id
//   <cache>/models--<owner>--<name>/refs/<revision>        the commit a branch or tag resolved to
//   <cache>/models--<owner>--<name>/snapshots/<commit>/... relative symbolic links into blobs/
// Files are fetched with resume (".incomplete" blobs, Range requests), retries and checks of size
// and SHA-256; several files at once. This is the layout Python's huggingface_hub keeps, and a
// blob being fetched is locked as it locks it (flock on <cache>/.locks/models--<owner>--<name>/
// <id>.lock), so both may fill one cache, even at the same time. A snapshot's links are made once
// every file is in place, so a snapshot that holds weights is complete. An access token is a parameter and never leaves the client
// except as the bearer credential of requests to the hub's own origin.
#include "Hub/FileTransfer.h"
#include "Hub/HttpClient.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace hub {

struct RepoEntry {
  std::string path;
  int64_t size = 0;
  std::string oid;                     // git blob id
  std::optional<std::string> sha256;   // of large-file entries
};

struct SnapshotRequest {
  std::string repoID;
  std::string revision = "main";
  std::vector<std::string> patterns;  // globs over repository paths; empty: every file
  int maxConcurrentDownloads = 8;
  bool localFilesOnly = false;
};

/// Puts `bytes` at `path` (a ref of the cache) with one rename, so that a reader finds the old
/// file or the new one whole. Writers of one path at the same time each succeed (the last rename
/// wins) and leave nothing else behind. What the system refuses is thrown as a
/// std::filesystem::filesystem_error carrying its errno.
void writeCacheFileAtomically(const std::filesystem::path& path, const std::string& bytes);

class HubClient {
public:
  struct Options {
    std::string endpoint = "https://huggingface.co";
    std::filesystem::path cacheDirectory;
    std::optional<std::string> token;
    RetryPolicy retry;
    long connectTimeoutSeconds = 30;
    long stallSeconds = 60;  // a file transfer without data for this long fails
    bool offline = false;    // every snapshot is answered from the cache, as with `localFilesOnly`
    size_t maxListingBytes = 32u << 20;
    size_t maxListedFiles = 100000;
  };
  /// (completed bytes, total bytes); called from download threads, one call at a time.
  using Progress = std::function<void(int64_t, int64_t)>;

  explicit HubClient(Options options);

  const Options& options() const { return options_; }

  /// The commit that `revision` names on the hub (a 40-digit commit is taken as is).
  std::string resolveRevision(const std::string& repoID, const std::string& revision, std::stop_token stop = {}) const;
  /// Every file of the repository at `revision` (a commit or a branch).
  std::vector<RepoEntry> listFiles(const std::string& repoID, const std::string& revision, std::stop_token stop = {}) const;
  /// Whether a listed repository path is to be fetched.
  using PathFilter = std::function<bool(const std::string&)>;

  /// Downloads the matching files and answers the snapshot folder that holds them. With
  /// `localFilesOnly`, answers the cached snapshot without asking the hub (HubError if missing).
  /// When `accept` is given, only the matching paths it accepts are fetched.
  std::filesystem::path snapshot(const SnapshotRequest& request, const Progress& progress = {},
                                 std::stop_token stop = {}, const PathFilter& accept = {}) const;

  /// <cache>/models--owner--name, absent for an id that is not safe.
  std::optional<std::filesystem::path> repoDirectory(const std::string& repoID) const;

private:
  HttpClient http() const;
  std::string apiURL(const std::string& repoID, const std::string& tail) const;
  Options options_;
};

} // namespace hub
