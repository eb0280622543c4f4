#include "Hub/HubClient.h"

#include "Hub/BoundedJson.h"
#include "Hub/DownloadError.h"
#include "Hub/HubError.h"
#include "Hub/LinkHeader.h"
#include "Hub/RepoID.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace hub {

namespace fs = std::filesystem;

namespace {

bool isHexID(const std::string& s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string lowerCopy(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::optional<std::string> readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(256, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool isCompleteBlob(const fs::path& blob, int64_t size) {
  struct stat st {};
  return ::stat(blob.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) == size;
}

// The exclusive lock huggingface_hub takes on a blob while it fetches it; held from construction
// to destruction. Waits while another process (or thread) holds it, until `stop`.
class BlobLock {
public:
  BlobLock(const fs::path& file, std::stop_token stop) {
    fs::create_directories(file.parent_path());
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw HubError("Couldn't open the lock file " + file.filename().string() + ".");
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        ::close(fd_);
        throw HubError("Couldn't lock " + file.filename().string() + ".");
      }
      if (stop.stop_requested()) {
        ::close(fd_);
        throw CancellationError();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~BlobLock() { ::close(fd_); }
  BlobLock(const BlobLock&) = delete;
  BlobLock& operator=(const BlobLock&) = delete;

private:
  int fd_ = -1;
};

// The snapshot entry `link` made a relative link to `blob` (an entry already pointing there is
// kept). Another writer (a second download of the model, another Brindle, another program) may
// make the same entry between our removing it and making it: an entry that is there by then is
// looked at again, not taken for a failure.
void linkIntoSnapshot(const fs::path& link, const fs::path& blob) {
  fs::create_directories(link.parent_path());
  fs::path target = fs::relative(blob, link.parent_path());
  std::error_code ec;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target) return;
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
    if (ec != std::errc::file_exists) break;
  }
  if (ec) throw fs::filesystem_error("cannot create symlink", target, link, ec);
}


} // namespace

void writeCacheFileAtomically(const fs::path& path, const std::string& bytes) {
  // What the system refused stays a filesystem_error with its errno and path, so a caller can say
  // which folder wants space or permission.
  auto refused = [&](const fs::path& at, int error) {
    return fs::filesystem_error("Couldn't write " + path.filename().string(), at,
                                std::error_code(error, std::generic_category()));
  };
  fs::create_directories(path.parent_path());
  // The temporary file is this writer's own: created exclusively under a name no other writer
  // (another thread, another Brindle, another program) uses, and removed whatever goes wrong. Two
  // writers of one ref then each rename a whole file into place, and the cache never holds a
  // half-written ref or a leftover of ours.
  static std::atomic<uint64_t> sequence{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 64; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%llu.%016llx.tmp", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(sequence.fetch_add(1)),
                  static_cast<unsigned long long>(random()));
    tmp = path;
    tmp += suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) throw refused(path.parent_path(), errno);
  }
  if (fd < 0) throw refused(path.parent_path(), EEXIST);
  int error = 0;
  for (size_t done = 0; !error && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else error = n < 0 ? errno : EIO;
  }
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(tmp.c_str());
    throw refused(error == EISDIR || error == ENOTEMPTY || error == EEXIST ? path : path.parent_path(), error);
  }
}

std::string HubError::statusSentence(const std::string& repoID, long status) {
  const std::string code = "(HTTP " + std::to_string(status) + ")";
  if (status == 401 || status == 403)
    return "Hugging Face refused access to " + repoID + " " + code +
           ": the model is gated, private or withdrawn. Choose another model, or set HF_TOKEN to a token "
           "that has access.";
  if (status == 404) return repoID + " was not found on Hugging Face " + code + ". Check the model's name.";
  if (status == 429) return "Hugging Face is limiting requests " + code + ". Try again in a few minutes.";
  if (status >= 500) return "Hugging Face could not answer for " + repoID + " " + code + ". Try again later.";
  return "Hugging Face answered " + repoID + "'s request with HTTP " + std::to_string(status) + ".";
}

bool HubError::isWebPage(const std::string& body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || body[first] != '<') return false;
  std::string head = body.substr(first, 256);
  for (auto& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
  return head.find("<!doctype html") != std::string::npos || head.find("<html") != std::string::npos ||
         head.find("<head") != std::string::npos || head.find("<body") != std::string::npos;
}

std::string HubError::webPageSentence(const std::string& repoID) {
  return "A web page came instead of Hugging Face's answer for " + repoID +
         ": a sign-in page of this network, or a proxy, may be in the way. Open a web page in a browser to check, "
         "then try again.";
}

std::string DiskFullError::bytesText(int64_t bytes) {
  if (bytes <= 0) return "0 bytes";
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

std::string DiskFullError::sentence(const std::string& subject, int64_t needed, int64_t available,
                                    const fs::path& folder) {
  std::string text = "Not enough disk space for " + subject + ": ";
  text += needed > 0 ? "it needs " + bytesText(needed) + " more, and " : "the disk is full: ";
  text += bytesText(available) + " is free in " + folder.string() +
          ". Free some space, then try again.";
  return text;
}

HubClient::HubClient(Options options) : options_(std::move(options)) {
  while (!options_.endpoint.empty() && options_.endpoint.back() == '/') options_.endpoint.pop_back();
}

HttpClient HubClient::http() const {
  HttpOptions o;
  o.bearerToken = options_.token;
  o.connectTimeoutSeconds = options_.connectTimeoutSeconds;
  o.stallSeconds = options_.stallSeconds;
  return HttpClient(o);
}

std::optional<fs::path> HubClient::repoDirectory(const std::string& repoID) const {
  if (!isSafeRepoID(repoID)) return std::nullopt;
  return options_.cacheDirectory / RepoID::parse(repoID)->cacheFolderName();
}

std::string HubClient::apiURL(const std::string& repoID, const std::string& tail) const {
  return options_.endpoint + "/api/models/" + percentEncodePath(repoID) + tail;
}

std::string HubClient::resolveRevision(const std::string& repoID, const std::string& revision, std::stop_token stop) const {
  if (!isSafeRepoID(repoID)) throw HubError("Invalid repository id.");
  if (!isSafeRevision(revision)) throw HubError("Invalid revision.");
  if (isCommitHash(revision)) return revision;
  HttpResponse r = http().get(apiURL(repoID, "/revision/" + percentEncodePath(revision)), options_.maxListingBytes, stop);
  if (r.status != 200) throw HubError(HubError::statusSentence(repoID, r.status));
  if (HubError::isWebPage(r.body)) throw HubError(HubError::webPageSentence(repoID));
  std::string sha;
  try {
    auto json = parseBoundedJson(r.body, 16);
    if (json.is_object() && json.contains("sha") && json["sha"].is_string()) sha = json["sha"].get<std::string>();
  } catch (const std::exception&) {
  }
  if (!isCommitHash(sha)) throw HubError("The hub gave no valid commit for " + repoID + " at " + revision + ".");
  return sha;
}

std::vector<RepoEntry> HubClient::listFiles(const std::string& repoID, const std::string& revision, std::stop_token stop) const {
  if (!isSafeRepoID(repoID)) throw HubError("Invalid repository id.");
  if (!isSafeRevision(revision)) throw HubError("Invalid revision.");
  HttpClient client = http();
  std::vector<RepoEntry> entries;
  std::set<std::string> seen;
  std::optional<std::string> next = apiURL(repoID, "/tree/" + percentEncodePath(revision) + "?recursive=true");
  size_t bytes = 0, listed = 0;
  while (next) {
    if (!seen.insert(*next).second) break;
    HttpResponse r = client.get(*next, options_.maxListingBytes, stop);
    if (r.status != 200) throw HubError(HubError::statusSentence(repoID, r.status));
    bytes += r.body.size();
    if (bytes > options_.maxListingBytes) throw HubError("The file listing of " + repoID + " is too large.");
    if (HubError::isWebPage(r.body)) throw HubError(HubError::webPageSentence(repoID));
    nlohmann::json page;
    try {
      page = parseBoundedJson(r.body, 16);
    } catch (const std::exception& e) {
      throw HubError("The file listing of " + repoID + " is not valid JSON.");
    }
    if (!page.is_array()) throw HubError("The file listing of " + repoID + " is not a JSON array.");
    // Every page counts, folders and all, and no page may be empty: a server whose pages link on
    // and on would otherwise be asked for a page of nothing millions of times.
    auto link = r.header("Link");
    auto target = link ? nextLink(*link) : std::nullopt;
    if (page.empty() && target) throw HubError("The file listing of " + repoID + " goes on with an empty page.");
    listed += page.size();
    if (listed > options_.maxListedFiles) throw HubError("The repository " + repoID + " lists too many files.");
    for (const auto& e : page) {
      if (!e.is_object() || !e.contains("type") || !e["type"].is_string() || e["type"] != "file") continue;
      if (!e.contains("path") || !e["path"].is_string()) continue;
      RepoEntry entry;
      entry.path = e["path"].get<std::string>();
      if (e.contains("size") && e["size"].is_number_integer()) entry.size = std::max<int64_t>(e["size"].get<int64_t>(), 0);
      if (e.contains("oid") && e["oid"].is_string()) entry.oid = lowerCopy(e["oid"].get<std::string>());
      if (e.contains("lfs") && e["lfs"].is_object() && e["lfs"].contains("oid") && e["lfs"]["oid"].is_string()) {
        std::string oid = e["lfs"]["oid"].get<std::string>();
        if (oid.rfind("sha256:", 0) == 0) oid = oid.substr(7);
        entry.sha256 = lowerCopy(oid);
        if (e["lfs"].contains("size") && e["lfs"]["size"].is_number_integer())
          entry.size = std::max<int64_t>(e["lfs"]["size"].get<int64_t>(), 0);
      }
      entries.push_back(std::move(entry));
    }
    next = target ? resolveSameOrigin(*next, *target) : std::nullopt;
  }
  return entries;
}

fs::path HubClient::snapshot(const SnapshotRequest& request, const Progress& progress, std::stop_token stop,
                             const PathFilter& accept) const {
  auto repoDir = repoDirectory(request.repoID);
  if (!repoDir) throw HubError("Invalid repository id: " + request.repoID);
  if (!isSafeRevision(request.revision)) throw HubError("Invalid revision: " + request.revision);
  if (options_.cacheDirectory.empty()) throw HubError("The hub cache folder is not set.");

  if (request.localFilesOnly || options_.offline) {
    std::optional<std::string> commit =
        isCommitHash(request.revision) ? std::optional<std::string>(request.revision) : readSmallFile(*repoDir / "refs" / request.revision);
    if (!commit || !isCommitHash(*commit) || !fs::is_directory(*repoDir / "snapshots" / *commit))
      throw HubError("The model " + request.repoID + " is not in the local hub cache.");
    return *repoDir / "snapshots" / *commit;
  }

  const std::string commit = resolveRevision(request.repoID, request.revision, stop);
  // The ref is written only when it names another commit (or none): the cache is shared, and a
  // ref that is right is left as its writer left it.
  if (commit != request.revision && readSmallFile(*repoDir / "refs" / request.revision) != commit)
    writeCacheFileAtomically(*repoDir / "refs" / request.revision, commit);
  std::vector<RepoEntry> listed = listFiles(request.repoID, commit, stop);

  // Only canonical names with a well-formed blob id are taken; anything else is never fetched.
  std::vector<RepoEntry> files;
  for (auto& e : listed) {
    if (!isCanonicalRelativePath(e.path)) continue;
    std::string blob = e.sha256 ? *e.sha256 : e.oid;
    if (!isHexID(blob)) continue;
    bool match = request.patterns.empty();
    for (const auto& p : request.patterns)
      if (matchesGlob(p, e.path)) match = true;
    if (match && accept && !accept(e.path)) match = false;
    if (match) files.push_back(std::move(e));
  }

  const fs::path snapshotDir = *repoDir / "snapshots" / commit;
  const fs::path blobs = *repoDir / "blobs";
  const fs::path locks = options_.cacheDirectory / ".locks" / repoDir->filename();
  fs::create_directories(snapshotDir);
  fs::create_directories(blobs);

  int64_t total = 0;
  for (const auto& f : files)
    if (__builtin_add_overflow(total, f.size, &total)) total = INT64_MAX;
  // The bytes of a file the cache holds already: all of a complete blob, or what an earlier
  // attempt left of it.
  // A snapshot entry that is already the whole file: a link (of any form) to a complete blob, or a
  // copy that huggingface_hub keeps on a disk without links. It stays as the other program left it.
  auto inSnapshot = [&](const RepoEntry& f) { return isCompleteBlob(snapshotDir / f.path, f.size); };
  auto held = [&](const RepoEntry& f) -> int64_t {
    const fs::path blob = blobs / (f.sha256 ? *f.sha256 : f.oid);
    if (isCompleteBlob(blob, f.size) || inSnapshot(f)) return f.size;
    std::error_code ec;
    const auto partial = fs::file_size(FileTransfer::incompletePath(blob), ec);
    return ec ? 0 : std::min<int64_t>(static_cast<int64_t>(partial), f.size);
  };
  // What the disk must still take. A download that cannot fit is refused before it starts.
  auto stillNeeded = [&] {
    int64_t needed = 0;
    for (const auto& f : files) needed += f.size - held(f);
    return needed;
  };
  auto freeBytes = [&] {
    struct statvfs disk {};
    if (::statvfs(blobs.c_str(), &disk) != 0) return INT64_MAX;
    return static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
  };
  if (const int64_t needed = stillNeeded(), available = freeBytes(); needed > available)
    throw DiskFullError(needed, available, options_.cacheDirectory);
  std::mutex progressMutex;
  // A resumed download starts where the last one stopped.
  std::vector<int64_t> perFile(files.size(), 0);
  int64_t completed = 0;
  for (size_t i = 0; i < files.size(); ++i) completed += perFile[i] = held(files[i]);
  if (progress && completed > 0) progress(completed, total);
  auto advance = [&](size_t index, int64_t bytes) {
    std::lock_guard lock(progressMutex);
    bytes = std::min(bytes, files[index].size);
    completed += bytes - perFile[index];
    perFile[index] = bytes;
    if (progress) progress(completed, total);
  };

  std::atomic<size_t> nextIndex{0};
  std::mutex errorMutex;
  std::exception_ptr firstError;
  std::stop_source abort;
  std::stop_callback forward(stop, [&] { abort.request_stop(); });
  HttpClient client = http();

  auto work = [&] {
    while (!abort.stop_requested()) {
      size_t i = nextIndex.fetch_add(1);
      if (i >= files.size()) return;
      const RepoEntry& f = files[i];
      try {
        const std::string blobID = f.sha256 ? *f.sha256 : f.oid;
        const fs::path blob = blobs / blobID;
        if (!isCompleteBlob(blob, f.size) && !inSnapshot(f)) {
          BlobLock lock(locks / (blobID + ".lock"), abort.get_token());
          // Another process may have fetched it while we waited for the lock.
          if (!isCompleteBlob(blob, f.size)) {
            std::string url = options_.endpoint + "/" + percentEncodePath(request.repoID) + "/resolve/" + commit + "/" +
                              percentEncodePath(f.path);
            std::string name = fs::path(f.path).filename().string();
            FileTransfer::run(client, FileTransferRequest{url, blob, f.size, f.sha256, name, f.path}, options_.retry,
                              [&](int64_t received, int64_t) { advance(i, received); }, abort.get_token());
          }
        }
        advance(i, f.size);
      } catch (...) {
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = std::current_exception();
        abort.request_stop();
        return;
      }
    }
  };
  int workers = std::clamp(request.maxConcurrentDownloads, 1, 16);
  workers = std::min<int>(workers, static_cast<int>(std::max<size_t>(files.size(), 1)));
  {
    std::vector<std::jthread> threads;
    for (int i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
  }
  if (firstError) {
    try {
      std::rethrow_exception(firstError);
    } catch (const DiskFullError&) {
      // The disk filled while the files came (another program wrote to it too): the figures as
      // they are now.
      throw DiskFullError(stillNeeded(), freeBytes(), options_.cacheDirectory);
    }
  }
  if (stop.stop_requested()) throw CancellationError();
  // The weights last: a snapshot whose linking stops part way (a crash, an entry that cannot be
  // replaced) then holds no weight file until every other file is in, and does not pass for a
  // complete model. The shard index, a JSON file, comes before its shards.
  for (bool weights : {false, true})
    for (const auto& f : files)
      if (f.path.ends_with(".safetensors") == weights && !inSnapshot(f))
        linkIntoSnapshot(snapshotDir / f.path, blobs / (f.sha256 ? *f.sha256 : f.oid));
  return snapshotDir;
}

} // namespace hub
