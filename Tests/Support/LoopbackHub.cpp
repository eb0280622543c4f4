/*
 * Answers HTTP requests on two loopback sockets, one playing the hub and one the storage host,
 * from a file map held in memory. An accept thread per socket hands each connection to a worker
 * thread, which reads one request, records it, settles the answer and lets the connection close.
 * The repository, faults, paging and request log are shared under one mutex, so a test can change
 * them between requests. Workers give up that mutex before they send, so a slow or paused download
 * does not stall the others. Shutdown depends on its order: paused downloads first, then the
 * accept threads, then the workers.
 */
#include "LoopbackHub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace skerrow::testing {

static std::string hexOf(const unsigned char* d, unsigned n) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    // High half of the byte first: 0xaf becomes "af".
    s += h[d[i] >> 4];
    s += h[d[i] & 15];
  }
  return s;
}

std::string LoopbackHub::sha256Hex(const std::string& bytes) {
  unsigned char out[32];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  return hexOf(out, n);
}

// Git's blob id covers a header as well as the content: "hi" is hashed as "blob 2", a zero byte,
// then "hi". The zero byte is pushed on its own because appending it as a C string would add
// nothing.
std::string LoopbackHub::gitBlobSha1(const std::string& bytes) {
  std::string all = "blob " + std::to_string(bytes.size());
  all.push_back('\0');
  all += bytes;
  unsigned char out[20];
  unsigned n = 0;
  EVP_Digest(all.data(), all.size(), out, &n, EVP_sha1(), nullptr);
  return hexOf(out, n);
}

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give "", which the range code takes as no range asked for.
std::string LoopbackHub::Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a fixed port be bound again while connections of an earlier listener on it still linger
  // in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel has picked the port during bind, so it has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Both sockets are bound before either thread starts, because a worker of the hub listener needs
// the storage port for its redirects.
LoopbackHub::LoopbackHub() {
  hubFD_ = listenOnLoopback(hubPort_);
  storageFD_ = listenOnLoopback(storagePort_);
  threads_.emplace_back([this] { serve(hubFD_, hubPort_); });
  threads_.emplace_back([this] { serve(storageFD_, storagePort_); });
}

LoopbackHub::~LoopbackHub() {
  // Must come first: a worker paused in a held download would otherwise never end, and the join at
  // the bottom would wait for it forever.
  releaseHolds();
  // Set before the shutdowns, so that the accept call they wake finds the flag and its loop ends.
  stopping_ = true;
  ::shutdown(hubFD_, SHUT_RDWR);
  ::shutdown(storageFD_, SHUT_RDWR);
  // Joined before the descriptors are closed, so no accept runs on a closed number, and before the
  // workers are collected, so none can be added afterwards.
  for (auto& t : threads_) t.join();
  ::close(hubFD_);
  ::close(storageFD_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Taken out under the lock but joined without it: a worker needs this mutex to finish its
    // request, and joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void LoopbackHub::releaseHolds() {
  {
    // Changing the flag under the waiters' mutex keeps the wake-up from falling between a waiter's
    // check and its sleep.
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
  }
  holdsReleased_.notify_all();
}

std::string LoopbackHub::baseURL() const { return "http://127.0.0.1:" + std::to_string(hubPort_); }

void LoopbackHub::setRepository(const std::string& repoID, const std::string& commit, std::map<std::string, File> files) {
  std::lock_guard<std::mutex> g(mutex_);
  repoID_ = repoID;
  commit_ = commit;
  files_ = std::move(files);
  fileDigests_.clear();
  for (auto& [name, f] : files_) {
    // An in-memory file gets its size from its content, while one on disk keeps the size the
    // caller gave. Listings, headers and range checks all go by this field.
    if (f.diskPath.empty()) f.diskSize = f.bytes.size();
    // Large files are identified by SHA-256, the others by git blob id. A large file on disk is
    // not read for this: 64 times 'a' stands in as its digest.
    fileDigests_[name] = f.largeFile ? (f.diskPath.empty() ? sha256Hex(f.bytes) : std::string(64, 'a')) : gitBlobSha1(f.bytes);
  }
}

void LoopbackHub::setFault(const std::string& file, Fault fault) {
  std::lock_guard<std::mutex> g(mutex_);
  faults_[file] = fault;
}
void LoopbackHub::clearFaults() {
  std::lock_guard<std::mutex> g(mutex_);
  faults_.clear();
  redirects_.clear();
}
void LoopbackHub::setSameHostRedirects(const std::string& file, int hops) {
  std::lock_guard<std::mutex> g(mutex_);
  redirects_[file] = hops;
}
void LoopbackHub::setListingPageSize(int entries) {
  std::lock_guard<std::mutex> g(mutex_);
  pageSize_ = entries;
}
void LoopbackHub::setEndlessListing(bool endless) {
  std::lock_guard<std::mutex> g(mutex_);
  endlessListing_ = endless;
}
void LoopbackHub::setListingOverride(int status, std::string body) {
  std::lock_guard<std::mutex> g(mutex_);
  listingStatus_ = status;
  listingBody_ = std::move(body);
}
void LoopbackHub::setMetadataStatus(int status) {
  std::lock_guard<std::mutex> g(mutex_);
  metadataStatus_ = status;
}

static std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<LoopbackHub::Request> LoopbackHub::requests() const {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_;
}
void LoopbackHub::clearRequests() {
  std::lock_guard<std::mutex> g(mutex_);
  requests_.clear();
}

void LoopbackHub::serve(int fd, int port) {
  while (!stopping_) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> g(mutex_);
    // The worker owns the client descriptor and closes it whichever way handle() returns. Its
    // thread object stays in the list until the destructor joins it.
    workers_.emplace_back([this, client, port] {
      handle(client, port);
      ::close(client);
    });
  }
}

static bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up early into an error return; SIGPIPE would by default end the whole test process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void LoopbackHub::handle(int client, int port) {
  std::string head;
  char buf[4096];
  // The blank line can arrive split over two reads, so the search covers all that was received so
  // far. A client that closes early, or a head above 64 KiB, gets no answer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
    if (head.size() > 65536) return;
  }
  std::istringstream in(head.substr(0, head.find("\r\n\r\n")));
  Request req;
  req.port = port;
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream rl(line);
  std::string version;
  rl >> req.method >> req.path >> version;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    size_t v = c + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    req.headers.emplace_back(line.substr(0, c), line.substr(v));
  }
  std::string target = req.path.substr(0, req.path.find('?'));
  std::unique_lock<std::mutex> lock(mutex_);
  // Recorded before anything is sent, so a client that has its answer can count on finding its
  // request in the log.
  requests_.push_back(req);
  // Builds the full text while the lock is held, since the body may refer to shared state, then
  // unlocks and sends. It can run once per request, as a second unlock would throw; that is why
  // its callers return at once.
  auto respond = [&](int status, const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : headers) {
      text += k + ": " + v + "\r\n";
      if (strcasecmp(k.c_str(), "Content-Length") == 0) hasLength = true;
    }
    // A length given by the caller wins, which lets a HEAD answer announce a file's size without a
    // body.
    if (!hasLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    if (req.method != "HEAD") text += body;
    lock.unlock();
    sendAll(client, text.data(), text.size());
  };
  // The hub's JSON endpoints.
  const std::string api = "/api/models/" + repoID_;
  if (!(port == storagePort_) && target.rfind("/api/models/", 0) == 0) {
    if (target == api) return respond(metadataStatus_, {}, "{\"id\":" + jsonString(repoID_) + "}");
    if (target.rfind(api + "/revision/", 0) == 0) return respond(200, {}, "{\"sha\":" + jsonString(commit_) + "}");
    if (target.rfind(api + "/tree/", 0) == 0) {
      if (listingStatus_) return respond(listingStatus_, {}, listingBody_);
      size_t cursor = 0;
      size_t at = req.path.find("cursor=");
      if (at != std::string::npos) cursor = std::stoul(req.path.substr(at + 7));
      std::string body = "[";
      size_t index = 0, shown = 0;
      bool more = false;
      for (const auto& [name, f] : files_) {
        // The cursor is the number of entries to skip in the map's name order. With five files and
        // pages of two, the links carry cursor=2 and cursor=4, and the third page has no link.
        if (index++ < cursor) continue;
        // Checked only when another entry is waiting, so a last page that is exactly full does not
        // link onward.
        if (pageSize_ > 0 && shown == static_cast<size_t>(pageSize_)) {
          more = true;
          break;
        }
        if (shown++) body += ",";
        body += "{\"type\":\"file\",\"path\":" + jsonString(name) + ",\"size\":" + std::to_string(f.diskSize);
        // A large file carries its content digest under "lfs"; its outer "oid" is merely a hash of
        // its name.
        if (f.largeFile)
          body += ",\"oid\":\"" + gitBlobSha1(name) + "\",\"lfs\":{\"oid\":\"" + fileDigests_[name] +
                  "\",\"size\":" + std::to_string(f.diskSize) + "}";
        else
          body += ",\"oid\":\"" + fileDigests_[name] + "\"";
        body += "}";
      }
      body += "]";
      std::vector<std::pair<std::string, std::string>> h;
      if (more || endlessListing_)
        h.emplace_back("Link", "<" + baseURL() + target + "?recursive=true&cursor=" +
                                   std::to_string(cursor + std::max<size_t>(shown, 1)) + ">; rel=\"next\"");
      return respond(200, h, body);
    }
    return respond(404, {}, "");
  }
  if (!(port == storagePort_) && target.rfind("/" + repoID_ + "/raw/", 0) == 0) {
    // Skips "/", the repository id and "/raw/". For "o/m", "/o/m/raw/main/a/b.json" leaves
    // "main/a/b.json", and dropping the revision, which is not checked here, gives "a/b.json".
    std::string rest = target.substr(repoID_.size() + 6);
    std::string name = rest.substr(rest.find('/') + 1);
    auto it = files_.find(name);
    if (it == files_.end()) return respond(404, {}, "");
    return respond(200, {}, it->second.bytes);
  }
  // Which file: hub "/<owner>/<name>/resolve/<rev>/<file>" or storage "/blobs/<file>".
  std::string file, rev;
  bool storage = port == storagePort_;
  if (storage) {
    if (target.rfind("/blobs/", 0) != 0) return respond(404, {}, "");
    file = target.substr(7);
  } else {
    std::string prefix = "/" + repoID_ + "/resolve/";
    if (target.rfind(prefix, 0) != 0) return respond(404, {{"X-Error-Code", "RepoNotFound"}}, "");
    std::string rest = target.substr(prefix.size());
    size_t slash = rest.find('/');
    rev = rest.substr(0, slash);
    file = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (rev != commit_ && rev != "main") return respond(404, {{"X-Error-Code", "RevisionNotFound"}}, "");
  }
  auto it = files_.find(file);
  if (it == files_.end()) return respond(404, {{"X-Error-Code", "EntryNotFound"}}, "");
  // This reference is good only under the lock, since setRepository() may replace the map. What is
  // needed after unlocking is copied first.
  const File& f = it->second;
  const std::string digest = fileDigests_[file];
  const std::string etag = "\"" + digest + "\"";
  const std::string size = std::to_string(f.diskSize);
  std::vector<std::pair<std::string, std::string>> common{{"X-Repo-Commit", commit_}, {"Accept-Ranges", "bytes"}};
  // HEAD is answered ahead of redirects and faults, so it uses up none of their counts.
  if (req.method == "HEAD") {
    if (f.largeFile)
      return respond(302, {{"X-Repo-Commit", commit_}, {"Accept-Ranges", "bytes"}, {"X-Linked-Size", size},
                           {"X-Linked-ETag", etag}, {"Location", "http://127.0.0.1:" + std::to_string(storagePort_) + "/blobs/" + file + "?sig=1"},
                           {"Content-Length", "0"}},
                     "");
    return respond(200, {{"X-Repo-Commit", commit_}, {"Accept-Ranges", "bytes"}, {"ETag", etag}, {"Content-Length", size}}, "");
  }
  // GET: large files go through the storage listener first.
  if (!storage) {
    auto red = redirects_.find(file);
    if (red != redirects_.end() && red->second > 0) {
      // Sends the client back to the same path, one hop fewer each time: with two hops set, the
      // third GET goes through.
      red->second -= 1;
      return respond(302, {{"Location", req.path}}, "");
    }
    if (f.largeFile)
      return respond(302, {{"Location", "http://127.0.0.1:" + std::to_string(storagePort_) + "/blobs/" + file + "?sig=1"}}, "");
  }
  Fault fault;
  auto fit = faults_.find(file);
  if (fit != faults_.end() && fit->second.remaining > 0) {
    // Requests redirected above never get here, so a large file's fault is spent on the storage
    // listener. With remaining at 2, two requests fail and the third is served normally.
    fit->second.remaining -= 1;
    fault = fit->second;
  }
  if (fault.status) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!fault.retryAfter.empty()) h.emplace_back("Retry-After", fault.retryAfter);
    return respond(fault.status, h, "busy");
  }
  std::string range = req.header("Range");
  // On the storage listener a GET without a range goes on below and gets the whole file as a 206.
  if (range.empty() && !storage) {
    // A plain GET: the whole body with 200.
    uint64_t toSend = std::min<uint64_t>(f.diskSize, fault.cutAfter);
    std::string header = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(f.diskSize) +
                         "\r\nETag: " + etag + "\r\nX-Repo-Commit: " + commit_ + "\r\n\r\n";
    std::string bytes = f.bytes;
    lock.unlock();
    if (!sendAll(client, header.data(), header.size())) return;
    sendAll(client, bytes.data(), std::min<uint64_t>(toSend, bytes.size()));
    ::shutdown(client, SHUT_WR);
    return;
  }
  uint64_t first = 0, last = f.diskSize ? f.diskSize - 1 : 0;
  if (range.rfind("bytes=", 0) == 0) {
    size_t dash = range.find('-');
    first = std::stoull(range.substr(6, dash - 6));
    std::string end = range.substr(dash + 1);
    // "bytes=100-199" gives 100 bytes; "bytes=100-" of a 1000-byte file runs to byte 999 and gives
    // 900.
    last = end.empty() ? (f.diskSize ? f.diskSize - 1 : 0) : std::stoull(end);
  }
  // The range must lie wholly inside the file, which also keeps the reads from the in-memory
  // content within bounds. An empty file has no valid range and ends here too.
  if (last >= f.diskSize || first > last) return respond(416, {}, "");
  uint64_t length = last - first + 1;
  std::string contentRange = fault.contentRange.empty()
                                 ? "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + size
                                 : fault.contentRange;
  std::string header = "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
                       "\r\nContent-Range: " + contentRange + "\r\nETag: " + etag + "\r\nX-Repo-Commit: " + commit_ + "\r\n\r\n";
  uint64_t toSend = std::min(length, fault.cutAfter);
  std::string bytes = f.bytes;
  std::string disk = f.diskPath;
  lock.unlock();
  if (!sendAll(client, header.data(), header.size())) return;
  if (disk.empty()) {
    // With holdAfter at 10 and 30 bytes to send, 10 go out, the worker waits, then the other 20
    // follow. The default hold lies beyond any length, so everything goes at once.
    const uint64_t before = std::min(toSend, fault.holdAfter);
    if (!sendAll(client, bytes.data() + first, before)) return;
    if (before < toSend) {
      std::unique_lock<std::mutex> hold(mutex_);
      holdsReleased_.wait(hold, [&] { return released_; });
      // Unlocked again before sending, as the wait returns with the mutex held.
      hold.unlock();
      sendAll(client, bytes.data() + first + before, toSend - before);
    }
  } else {
    int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    // Files on disk go out in pieces of at most 1 MiB, so memory use does not grow with the range.
    // Holds do not apply to them.
    std::vector<char> chunk(1 << 20);
    uint64_t off = first, left = toSend;
    while (left > 0) {
      ssize_t n = ::pread(fd, chunk.data(), std::min<uint64_t>(chunk.size(), left), static_cast<off_t>(off));
      // A failed read, the end of the file or a client that left ends the transfer short of the
      // announced length.
      if (n <= 0 || !sendAll(client, chunk.data(), static_cast<size_t>(n))) break;
      off += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
  }
  ::shutdown(client, SHUT_WR);
}

}  // namespace skerrow::testing
