#pragma once
// The files of one hub repository (or one subfolder of it) fetched into a local folder: the tree
// listing (paged by "Link"), the files a model needs (top-level ".safetensors", and ".json" and
// ".jinja" files at any depth), staged one after another in "<destination>.partial" with size and
// SHA-256 checks, then published over the destination in one step. An interrupted download keeps
// its staged files and its unfinished file, so the next call fetches only what is missing.
#include "Hub/FileTransfer.h"
#include "Hub/HttpClient.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

struct RemoteFile {
  std::string remotePath;  // inside the repository, "/"-separated
  std::string localPath;   // relative to the destination (subfolder prefix removed)
  int64_t size = 0;        // from the listing; 0 when it gives none
  std::optional<std::string> sha256;
  bool operator==(const RemoteFile&) const = default;
};

struct SnapshotSettings {
  std::string endpoint = "https://huggingface.co";  // scheme and host of the hub
  HttpOptions http;
  RetryPolicy retry;
  size_t maxListingPageBytes = 32u << 20;
  size_t maxListedFiles = 100000;
};

class SnapshotDownloader {
public:
  using Settings = SnapshotSettings;
  using Progress = std::function<void(double)>;

  /// Throws DownloadError, CancellationError, TransportError (listing), HubError (listing JSON)
  /// or std::filesystem::filesystem_error.
  static void download(const std::string& repoID, const std::optional<std::string>& subfolder,
                       const std::filesystem::path& destination, const Progress& onProgress,
                       std::stop_token stop = {}, const Settings& settings = Settings());

  static std::vector<RemoteFile> listFiles(const std::string& repoID, const std::optional<std::string>& subfolder,
                                           const Settings& settings = Settings(), std::stop_token stop = {});
  static std::optional<std::string> treeListURL(const std::string& repoID, const std::string& endpoint);
  static std::optional<std::string> resolveFileURL(const std::string& repoID, const std::string& remotePath,
                                                   const std::string& endpoint);
  /// Decodes one listing page; throws HubError when it is not an array of entries.
  static std::vector<RemoteFile> remoteFiles(std::string_view treeJSON, const std::optional<std::string>& subfolder);
  static bool isWanted(std::string_view remotePath);
  static std::optional<std::string> localPath(std::string_view remotePath, const std::optional<std::string>& subfolder);
  static std::optional<std::filesystem::path> safeStagedFileURL(const std::filesystem::path& staging,
                                                                std::string_view localPath);
  /// A stop during the digest throws CancellationError.
  static bool canReuseStagedFile(const std::filesystem::path& file, int64_t size,
                                 const std::optional<std::string>& sha256, std::stop_token stop = {});
  /// Moves the staging folder over the destination (an existing destination is replaced whole).
  static void publishStagedDirectory(const std::filesystem::path& staging, const std::filesystem::path& destination);
  /// "<destination>.partial" beside the destination.
  static std::filesystem::path stagingDirectory(const std::filesystem::path& destination);
};

} // namespace hub
