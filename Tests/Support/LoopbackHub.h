#pragma once
// A hub imitation on 127.0.0.1 for the tests and benchmarks of the repacker and the hub client:
// file metadata by HEAD, the tree listing (paged by "Link"), the revision and model metadata
// endpoints, "raw" files, `resolve` downloads with byte ranges, large files redirected to a second
// listener (another origin standing for the storage host), and injectable faults.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skerrow::testing {

/// A listening socket on 127.0.0.1 at `port` (0: any free port, written back); -1 when the port
/// cannot be had.
int listenOnLoopback(int& port);

class LoopbackHub {
 public:
  struct File {
    std::string bytes;       // content, or empty with `diskPath` set
    std::string diskPath;    // served from disk when set (benchmark)
    uint64_t diskSize = 0;
    bool largeFile = false;  // served through a redirect to the storage listener
  };
  struct Fault {
    int remaining = 0;            // requests still to fail
    int status = 0;               // answer with this status instead
    std::string retryAfter;       // header of that answer
    uint64_t cutAfter = UINT64_MAX;  // send only this many body bytes, then close
    std::string contentRange;     // wrong Content-Range to send
    bool onStorage = true;        // applies to ranged GETs (storage or direct)
    uint64_t holdAfter = UINT64_MAX;  // a ranged GET pauses after this many body bytes until releaseHolds()
  };
  struct Request {
    int port = 0;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;
  };

  LoopbackHub();
  ~LoopbackHub();
  std::string baseURL() const;
  int storagePort() const { return storagePort_; }
  void setRepository(const std::string& repoID, const std::string& commit, std::map<std::string, File> files);
  void setFault(const std::string& file, Fault fault);
  void clearFaults();
  /// Lets the ranged GETs paused by `Fault::holdAfter` go on (and any later one pass its hold).
  void releaseHolds();
  /// Extra redirect hops on the hub itself before a ranged GET of `file` is served.
  void setSameHostRedirects(const std::string& file, int hops);
  /// Entries per tree-listing page (0: one page).
  void setListingPageSize(int entries);
  /// Every tree-listing page, the last and the empty ones after it too, links to another page.
  void setEndlessListing(bool endless);
  /// Answers tree listings with this status and body instead (status 0: back to normal).
  void setListingOverride(int status, std::string body);
  /// Answers the model metadata request ("/api/models/<repo>") with this status (default 200).
  void setMetadataStatus(int status);
  std::vector<Request> requests() const;
  void clearRequests();
  static std::string sha256Hex(const std::string& bytes);
  static std::string gitBlobSha1(const std::string& bytes);

 private:
  struct Listener;
  void serve(int fd, int port);
  void handle(int client, int port);
  int hubPort_ = 0, storagePort_ = 0;
  int hubFD_ = -1, storageFD_ = -1;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable holdsReleased_;
  bool released_ = false;
  std::string repoID_, commit_;
  std::map<std::string, File> files_;
  std::map<std::string, std::string> fileDigests_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> redirects_;
  std::vector<Request> requests_;
  int pageSize_ = 0;
  bool endlessListing_ = false;
  int listingStatus_ = 0;
  std::string listingBody_;
  int metadataStatus_ = 200;
  std::vector<std::thread> workers_;
};

}  // namespace skerrow::testing
