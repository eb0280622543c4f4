// What a hub server answers, byte for byte: status lines, headers, redirects, "Link" pages, sizes,
// ranges and bodies. A server on 127.0.0.1 in this process replays the input's responses in turn
// (split at "\n#next\n"; "{origin}" stands for the server's own address, "{other}" for the same
// server under another origin). The first byte picks the flow: a snapshot into the hub cache, a
// model folder download, or one resumed file transfer. Nothing may crash, no file may appear
// outside the folders the client was given, and the access token is never sent to another origin.
#include "Hub/DownloadError.h"
#include "Hub/FileTransfer.h"
#include "Hub/HttpClient.h"
#include "Hub/HubClient.h"
#include "Hub/HubError.h"
#include "Hub/SnapshotDownloader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ReplayServer {
public:
  ReplayServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string other() const { return "http://localhost:" + std::to_string(port_); }

  void script(std::vector<std::string> responses) {
    std::lock_guard lock(mutex_);
    responses_ = std::move(responses);
    next_ = 0;
  }

private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      check(request);
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        if (next_ < responses_.size()) reply = responses_[next_++];
      }
      for (std::size_t at = 0; at < reply.size();) {
        ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  // The token goes to the hub's own origin only.
  static void check(const std::string& request) {
    std::string lower;
    for (char ch : request) lower += char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("\r\nhost: localhost") != std::string::npos && lower.find("\r\nauthorization:") != std::string::npos)
      std::abort();
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> responses_;
  std::size_t next_ = 0;
};

ReplayServer& server() {
  static ReplayServer* s = new ReplayServer();
  return *s;
}

std::string substitute(std::string text) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{origin}", server().origin()},
                            std::pair<std::string, std::string>{"{other}", server().other()}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

std::vector<std::string> split(std::string_view text) {
  static constexpr std::string_view separator = "\n#next\n";
  std::vector<std::string> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(substitute(std::string(text.substr(0, at))));
    if (parts.size() == 12 || at == std::string_view::npos) break;
    text.remove_prefix(at + separator.size());
  }
  return parts;
}

// Every entry below `root` (links included) stays inside `root`.
void checkInside(const fs::path& root) {
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec) continue;
    auto rel = resolved.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
}

const fs::path& scratch() {
  static const fs::path dir = fs::temp_directory_path() / ("fuzz-hub-" + std::to_string(::getpid()));
  return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  server().script(split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)));
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  const fs::path sandbox = scratch() / "sandbox";
  fs::create_directories(sandbox);
  hub::RetryPolicy retry{2, std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  try {
    switch (mode % 3) {
    case 0: {
      hub::HubClient::Options options;
      options.endpoint = server().origin();
      options.cacheDirectory = sandbox / "cache";
      options.token = "hf_secret";
      options.retry = retry;
      options.connectTimeoutSeconds = 2;
      options.maxListingBytes = 1 << 20;
      options.maxListedFiles = 64;
      hub::HubClient client(options);
      hub::SnapshotRequest request;
      request.repoID = "owner/model";
      request.maxConcurrentDownloads = 1 + (mode >> 6);
      (void)client.snapshot(request);
      break;
    }
    case 1: {
      hub::SnapshotSettings settings;
      settings.endpoint = server().origin();
      settings.http.bearerToken = "hf_secret";
      settings.http.connectTimeoutSeconds = 2;
      settings.retry = retry;
      settings.maxListingPageBytes = 1 << 20;
      settings.maxListedFiles = 64;
      std::optional<std::string> subfolder;
      if (mode & 0x80) subfolder = "sub";
      hub::SnapshotDownloader::download("owner/model", subfolder, sandbox / "model", {}, {}, settings);
      break;
    }
    default: {
      // A resumed transfer: some bytes are already there.
      const fs::path target = sandbox / "file.bin";
      std::ofstream(hub::FileTransfer::incompletePath(target), std::ios::binary) << std::string(mode >> 4, 'a');
      hub::HttpOptions http;
      http.bearerToken = "hf_secret";
      http.connectTimeoutSeconds = 2;
      hub::FileTransfer::run(hub::HttpClient(http), {server().origin() + "/f", target, (mode >> 2) % 8 * 4, std::nullopt, "f", "f"},
                             retry, {}, {});
      break;
    }
    }
  } catch (const hub::HubError&) {
  } catch (const hub::DownloadError&) {
  } catch (const std::exception&) {
    // transport, cancellation and filesystem errors all reach the caller as exceptions
  }
  checkInside(sandbox);
  for (auto& entry : fs::directory_iterator(scratch(), ec))
    if (entry.path() != sandbox) std::abort(); // nothing beside the folders given
  return 0;
}
