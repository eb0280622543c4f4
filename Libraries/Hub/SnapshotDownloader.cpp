/*
 * Downloads the wanted files of a repository into a staging folder beside the destination, then
 * puts that folder in the destination's place. download drives it all: listFiles follows the paged
 * listing, remoteFiles and localPath choose the files and their local names, and each file is
 * either reused from staging or fetched by FileTransfer. Publishing comes last, so a failure or
 * cancellation before it leaves the destination as it was and the staged files ready for the next
 * attempt.
 */
#include "Hub/SnapshotDownloader.h"

#include "Hub/BoundedJson.h"
#include "Hub/DownloadError.h"
#include "Hub/HubError.h"
#include "Hub/LinkHeader.h"
#include "Hub/RepoID.h"
#include "Hub/Sha256.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>

namespace hub {

namespace fs = std::filesystem;

namespace {

std::string lastComponent(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Looser than isCanonicalRelativePath: there is no length limit, and of the control characters
// only NUL is refused, since a C path would end there.
bool hasUnsafePieces(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  while (true) {
    size_t end = rel.find('/', start);
    std::string_view piece = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// A listing entry is an object inside the page's array, with its "lfs" (and other) objects.
constexpr int kMaxListingDepth = 16;

std::string trimEndpoint(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

} // namespace

std::optional<std::string> SnapshotDownloader::treeListURL(const std::string& repoID, const std::string& endpoint) {
  if (repoID.empty() || !originOf(trimEndpoint(endpoint)) || repoID.find('\0') != std::string::npos)
    return std::nullopt;
  // The encoder leaves "/" alone, so the id "a/b" stays two path segments.
  return trimEndpoint(endpoint) + "/api/models/" + percentEncodePath(repoID) + "/tree/main?recursive=true";
}

std::optional<std::string> SnapshotDownloader::resolveFileURL(const std::string& repoID, const std::string& remotePath,
                                                              const std::string& endpoint) {
  if (repoID.empty() || !originOf(trimEndpoint(endpoint))) return std::nullopt;
  return trimEndpoint(endpoint) + "/" + percentEncodePath(repoID) + "/resolve/main/" + percentEncodePath(remotePath);
}

bool SnapshotDownloader::isWanted(std::string_view remotePath) {
  std::string last = lastComponent(remotePath);
  return last.ends_with(".safetensors") || last.ends_with(".json") || last.ends_with(".jinja");
}

std::optional<std::string> SnapshotDownloader::localPath(std::string_view path, const std::optional<std::string>& subfolder) {
  if (!isWanted(path)) return std::nullopt;
  std::string_view rel = path;
  if (subfolder && !subfolder->empty()) {
    std::string prefix = *subfolder;
    // The closing slash keeps the match to whole folder names: "vae" accepts "vae/config.json",
    // which becomes "config.json", but not "vae2/config.json".
    if (prefix.back() != '/') prefix += '/';
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    rel = path.substr(prefix.size());
  }
  if (hasUnsafePieces(rel)) return std::nullopt;
  // Judged after the subfolder is cut off. With subfolder "vae", "vae/model.safetensors" is kept,
  // while without one it is nested and dropped; nested .json and .jinja files stay.
  if (rel.ends_with(".safetensors") && (rel.find('/') != std::string_view::npos || rel == "mtp.safetensors"))
    return std::nullopt;
  return std::string(rel);
}

std::vector<RemoteFile> SnapshotDownloader::remoteFiles(std::string_view treeJSON, const std::optional<std::string>& subfolder) {
  nlohmann::json page;
  try {
    page = parseBoundedJson(treeJSON, kMaxListingDepth);
  } catch (const std::exception& e) {
    throw HubError(std::string("The file listing is not valid JSON: ") + e.what());
  }
  if (!page.is_array()) throw HubError("The file listing is not a JSON array.");
  std::vector<RemoteFile> files;
  for (const auto& entry : page) {
    // These checks come before the test for "file", so one malformed entry of any type fails the
    // whole page instead of being skipped.
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() || !entry.contains("type") ||
        !entry["type"].is_string())
      throw HubError("A file listing entry lacks its \"path\" or \"type\".");
    std::optional<int64_t> size;
    if (entry.contains("size") && !entry["size"].is_null()) {
      if (!entry["size"].is_number_integer()) throw HubError("A file listing entry has a size that is not an integer.");
      size = entry["size"].get<int64_t>();
    }
    std::optional<std::string> oid;
    if (entry.contains("lfs") && !entry["lfs"].is_null()) {
      const auto& lfs = entry["lfs"];
      if (!lfs.is_object()) throw HubError("A file listing entry has an \"lfs\" value that is not an object.");
      if (lfs.contains("oid") && !lfs["oid"].is_null()) {
        if (!lfs["oid"].is_string()) throw HubError("A file listing entry has an \"oid\" that is not a string.");
        oid = lfs["oid"].get<std::string>();
      }
    }
    if (entry["type"].get<std::string>() != "file") continue;
    std::string path = entry["path"].get<std::string>();
    auto local = localPath(path, subfolder);
    if (!local) continue;
    // A missing or negative size becomes 0. The totals in download then never shrink, and
    // canReuseStagedFile never accepts such a file.
    files.push_back(RemoteFile{path, *local, std::max<int64_t>(size.value_or(0), 0), normalizedSHA256(oid)});
  }
  return files;
}

std::vector<RemoteFile> SnapshotDownloader::listFiles(const std::string& repoID, const std::optional<std::string>& subfolder,
                                                      const Settings& settings, std::stop_token stop) {
  auto url = treeListURL(repoID, settings.endpoint);
  if (!url) throw DownloadError::listFailed("bad repository id");
  HttpClient http(settings.http);
  std::vector<RemoteFile> files;
  std::set<std::string> seen;
  std::optional<std::string> next = url;
  while (next) {
    if (!seen.insert(*next).second) break;  // a paging cycle ends the listing
    if (seen.size() > 10000) throw DownloadError::listFailed("too many listing pages");
    HttpResponse response = http.get(*next, settings.maxListingPageBytes, stop);
    if (response.status != 200) throw DownloadError::listFailed("HTTP " + std::to_string(response.status));
    // The file limit is tested after a page is added, so it counts wanted files over all pages so
    // far and not the raw entries.
    auto page = remoteFiles(response.body, subfolder);
    files.insert(files.end(), page.begin(), page.end());
    if (files.size() > settings.maxListedFiles) throw DownloadError::listFailed("too many files");
    auto link = response.header("Link");
    std::optional<std::string> target = link ? nextLink(*link) : std::nullopt;
    // Resolved against the page just fetched, as a relative target needs. No link, or one that
    // resolves to nothing, ends the loop with the files gathered so far.
    next = target ? resolveSameOrigin(*next, *target) : std::nullopt;
  }
  return files;
}

fs::path SnapshotDownloader::stagingDirectory(const fs::path& destination) {
  fs::path d = destination;
  // A path with a trailing slash has no filename: "models/x/" is first cut to "models/x", so that
  // staging becomes "models/x.partial" beside it and not a folder inside it.
  if (!d.has_filename()) d = d.parent_path();
  return d.parent_path() / (d.filename().string() + ".partial");
}

std::optional<fs::path> SnapshotDownloader::safeStagedFileURL(const fs::path& staging, std::string_view localPath) {
  if (hasUnsafePieces(localPath)) return std::nullopt;
  fs::path base = staging.lexically_normal();
  // Worked out on the text alone; the disk is not consulted and symbolic links are not followed.
  fs::path candidate = (base / std::string(localPath)).lexically_normal();
  std::string basePath = base.string();
  // Without the slash, a sibling such as "/m/x.partial2/f" would pass as lying inside
  // "/m/x.partial".
  if (basePath.empty() || basePath.back() != '/') basePath += '/';
  if (candidate.string().rfind(basePath, 0) != 0) return std::nullopt;
  return candidate;
}

bool SnapshotDownloader::canReuseStagedFile(const fs::path& file, int64_t size, const std::optional<std::string>& sha256,
                                            std::stop_token stop) {
  // Size 0 also stands for a size the listing did not give, so there is nothing to compare the
  // staged file with.
  if (size <= 0) return false;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
  // regular file.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<int64_t>(st.st_size) != size) return false;
  // Without a listed digest, the matching size alone decides.
  if (!sha256) return true;
  auto expected = normalizedSHA256(sha256);
  if (!expected) return false;
  try {
    // An unreadable file only means a new download, but CancellationError is not a HubError and so
    // passes through the catch to the caller.
    return sameDigest(sha256HexOfFile(file, stop), *expected);
  } catch (const HubError&) {
    return false;
  }
}

void SnapshotDownloader::publishStagedDirectory(const fs::path& staging, const fs::path& destination) {
  fs::create_directories(destination.parent_path());
  // symlink_status does not follow links, so a dangling link at the destination still counts as
  // existing and takes the exchange.
  if (fs::exists(fs::symlink_status(destination))) {
    // Swap the two in one step, then drop the old copy (now under the staging name).
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0)
      throw fs::filesystem_error("Couldn't replace the model folder", staging, destination,
                                 std::error_code(errno, std::generic_category()));
    // Reached only after the exchange worked, when the staging name holds the old copy. Removing
    // it any earlier would delete the new files.
    fs::remove_all(staging);
  } else {
    fs::rename(staging, destination);
  }
}

void SnapshotDownloader::download(const std::string& repoID, const std::optional<std::string>& subfolder,
                                  const fs::path& destination, const Progress& onProgress, std::stop_token stop,
                                  const Settings& settings) {
  std::vector<RemoteFile> files = listFiles(repoID, subfolder, settings, stop);
  if (files.empty()) throw DownloadError::noFiles();
  int64_t total = 0;
  for (const auto& f : files) {
    // On overflow the builtin stores a wrapped value, so the total is pinned to the largest number
    // instead.
    if (__builtin_add_overflow(total, f.size, &total)) total = INT64_MAX;
  }
  // Avoids dividing by zero in report when all listed sizes are 0.
  total = std::max<int64_t>(total, 1);
  const fs::path staging = stagingDirectory(destination);
  fs::create_directories(staging);
  HttpClient http(settings.http);
  // What an earlier attempt left counts from the start: staged files that can be reused whole,
  // and the unfinished part of a file. The fraction reported is of all bytes held at the moment,
  // so a resumed download goes on from where it stopped instead of climbing again from the files
  // before it.
  std::vector<std::optional<fs::path>> stagedPaths;
  std::vector<bool> reusable;
  std::vector<int64_t> heldBefore;
  // pending sums the bytes held for files the second loop has not reached. With sizes 100, 50 and
  // 50, where the second is reusable and the third has 20 bytes, pending starts at 70 and the
  // first report is 70/200. After the first file it is 170/200, and it stays there until the third
  // file grows.
  int64_t pending = 0;
  for (const auto& file : files) {
    auto staged = safeStagedFileURL(staging, file.localPath);
    // This may digest whole files, so a resumed download can spend a while here before its first
    // progress report; `stop` is passed on for that reason.
    const bool reuse = staged && canReuseStagedFile(*staged, file.size, file.sha256, stop);
    int64_t held = reuse ? file.size : 0;
    if (staged && !reuse) {
      std::error_code ec;
      // The error code form is used because an absent partial file is normal; held then stays 0.
      const auto partial = fs::file_size(FileTransfer::incompletePath(*staged), ec);
      // Capped at the listed size, so an overlong partial file cannot push the fraction past 1.
      if (!ec) held = std::min<int64_t>(static_cast<int64_t>(partial), file.size);
    }
    stagedPaths.push_back(staged);
    reusable.push_back(reuse);
    heldBefore.push_back(held);
    pending += held;
  }
  int64_t done = 0;
  std::set<fs::path> wanted;
  auto report = [&](int64_t value) {
    if (onProgress) onProgress(static_cast<double>(value) / static_cast<double>(total));
  };
  for (size_t index = 0; index < files.size(); ++index) {
    const auto& file = files[index];
    if (stop.stop_requested()) throw CancellationError();
    const auto& staged = stagedPaths[index];
    // The path was judged in the first loop but fails only on its turn, after the files before it
    // have been staged.
    if (!staged) throw DownloadError::fileFailed(file.remotePath, "unsafe file path");
    // Recorded before the reuse branch, since reused files must also survive the clean-up at the
    // end.
    wanted.insert(*staged);
    // This file's share leaves pending before it is counted as live or done; otherwise its bytes
    // would count twice.
    pending -= heldBefore[index];
    if (reusable[index]) {
      done += file.size;
      report(done + pending);
      continue;
    }
    auto url = resolveFileURL(repoID, file.remotePath, settings.endpoint);
    if (!url) throw DownloadError::fileFailed(file.remotePath, "bad file url");
    fs::create_directories(staged->parent_path());
    // Set one second back so that the first callback gets past the 200 ms limit below.
    auto lastReport = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    TransferProgress progress = [&](int64_t received, int64_t) {
      auto now = std::chrono::steady_clock::now();
      if (now - lastReport < std::chrono::milliseconds(200)) return;
      lastReport = now;
      report(done + std::min(received, file.size) + pending);
    };
    report(done + heldBefore[index] + pending);
    FileTransferRequest request{*url, *staged, file.size, file.sha256, lastComponent(file.remotePath), file.remotePath};
    FileTransfer::run(http, request, settings.retry, progress, stop);
    done += file.size;
    // Not subject to the time limit, so the end of each file is reported even if its last
    // callbacks were held back.
    report(done + pending);
  }
  // The destination holds exactly this snapshot: leftovers of an older attempt are dropped.
  std::vector<fs::path> stale;
  for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
    // Real folders are walked and left in place, even when empty. A link to a folder is treated
    // like a file, so it is dropped unless wanted.
    if (it->is_directory() && !it->is_symlink()) continue;
    // The paths in `wanted` are lexically normal, so the walked path must be put in the same form
    // to be found.
    if (!wanted.count(it->path().lexically_normal())) stale.push_back(it->path());
  }
  // Removed only after the walk has ended, so that the iterator does not run over a folder that is
  // changing.
  for (const auto& p : stale) fs::remove(p);
  publishStagedDirectory(staging, destination);
}

} // namespace hub
