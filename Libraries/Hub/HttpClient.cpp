/*
 * Runs one blocking libcurl transfer per call, taking the body into memory or into a file that may
 * already hold the first part of it. Both public calls fill a Transfer on their own stack and hand
 * it to perform, which sets up a fresh handle and lets the header, body and progress callbacks
 * share that Transfer. A callback can't throw through libcurl, so it sets a flag and refuses the
 * data; perform then turns the flag into an exception. An HTTP error status is no exception here:
 * it comes back in the response for the caller to judge.
 */
#include "Hub/HttpClient.h"

#include "Hub/HubError.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace hub {

namespace {

// Global setup has to come before the first handle, and call_once keeps two threads that start
// transfers together from running it twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

struct Transfer {
  HttpResponse response;
  std::stop_token stop;
  size_t maxBody = 0;
  bool tooLarge = false;
  // File transfers.
  int fd = -1;
  // Bytes of the file kept from earlier attempts; onBody sets it to 0 when the server sends the
  // whole body instead of the rest.
  uint64_t offset = 0;
  bool toFile = false;
  // Set at the first piece of body, so it stays false for an empty one; getToFile relies on that.
  bool started = false;
  // True only once a 2xx body has begun; the body of an error answer never touches the file.
  bool writeToFile = false;
  bool badRange = false;
  std::filesystem::path file;
  bool writeFailed = false;
  int writeErrno = 0;  // errno of the failed write, before later calls overwrite it
  CURL* curl = nullptr;
  TransferProgress progress;
  // Bytes this transfer has put in the file, without those counted in offset.
  uint64_t written = 0;
  uint64_t maxFileBytes = UINT64_MAX;
  bool oversize = false;
};

// Called by libcurl once per header line. Returning anything but n would abort the transfer, so
// lines that are not understood are passed over.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // Only headers is emptied; allHeaders keeps what earlier answers sent, which is what anyHeader
    // searches.
    t->response.headers.clear();  // a new response (after a redirect or an interim answer)
    return n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers lands here.
  if (colon == std::string::npos) return n;
  std::string name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
  if (t->response.allHeaders.size() < 1000) {
    t->response.headers.emplace_back(name, value);
    t->response.allHeaders.emplace_back(name, value);
  }
  return n;
}

// The first byte of a ranged body: Content-Range must start where the file ends.
bool rangeStartsAt(const std::optional<std::string>& contentRange, uint64_t offset) {
  if (!contentRange) return false;
  const std::string& v = *contentRange;
  if (v.rfind("bytes ", 0) != 0) return false;
  // For "bytes 500-999/1000" the dash is at 9, so the three characters from 6 give "500", which
  // must equal the offset.
  size_t dash = v.find('-', 6);
  if (dash == std::string::npos) return false;
  std::string first = v.substr(6, dash - 6);
  // Nineteen digits always fit in 64 bits, so stoull below can't throw out of a libcurl callback.
  if (first.empty() || first.size() > 19) return false;
  for (char c : first)
    if (c < '0' || c > '9') return false;
  return std::stoull(first) == offset;
}

// Returning less than n makes libcurl stop with an error; each refusal that needs its own message
// sets a flag first.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // A cancelled transfer takes nothing more: what arrives after the stop (a stalled server that
  // starts sending again before the next progress call) would outgrow what the cancel reported.
  if (t->stop.stop_requested()) return 0;
  if (!t->toFile) {
    if (t->response.body.size() + n > t->maxBody) {
      t->tooLarge = true;
      return 0;
    }
    t->response.body.append(data, n);
    return n;
  }
  // The choice between file and memory is made once, at the first piece, when the status of the
  // answer is known.
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      t->writeToFile = true;
      // A 206 continues the kept bytes; any other 2xx to a ranged request carries the file from
      // its first byte.
      if (t->offset > 0 && status == 206) {
        if (!rangeStartsAt(t->response.header("Content-Range"), t->offset)) {
          t->badRange = true;
          return 0;
        }
        // The file was opened at position 0, so without this seek the resumed bytes would
        // overwrite the start.
        if (::lseek(t->fd, static_cast<off_t>(t->offset), SEEK_SET) < 0) return 0;
      } else {
        // The whole body: start the file over.
        if (t->offset > 0) t->response.restarted = true;
        t->offset = 0;
        // Cutting the file to nothing first keeps the tail of a longer old file from surviving
        // behind a shorter new body.
        if (::ftruncate(t->fd, 0) != 0 || ::lseek(t->fd, 0, SEEK_SET) < 0) {
          t->writeFailed = true;
          t->writeErrno = errno;
          return 0;
        }
      }
    }
  }
  // The start of an error body is kept for the caller. The rest is still accepted, so that the
  // transfer ends normally and its status is returned.
  if (!t->writeToFile) {
    if (t->response.body.size() < 65536) t->response.body.append(data, std::min<size_t>(n, 65536));
    return n;
  }
  // Checked before writing, so a refused piece leaves no bytes behind: with 900 kept, 50 written
  // and a limit of 1000, a piece of 100 would reach 1050 and is refused whole. The second test
  // catches a sum that wraps around, which a limit of UINT64_MAX would let through.
  if (t->offset + t->written + n > t->maxFileBytes || t->offset + t->written + n < t->written) {
    t->oversize = true;  // a body longer than the file can be: stop taking it
    return 0;
  }
  size_t left = n;
  const char* p = data;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (left > 0) {
    ssize_t w = ::write(t->fd, p, left);
    if (w <= 0) {
      t->writeFailed = true;
      t->writeErrno = w < 0 ? errno : ENOSPC;  // a write of nothing: the disk took no more
      return 0;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  t->written += n;
  return n;
}

// A write to the download's file that failed: a full disk says how much room is left.
[[noreturn]] void throwWriteFailure(int code, const std::filesystem::path& file) {
  // The kind of exception matters to FileTransfer: it keeps the partial file after DiskFullError
  // and removes it after other HubErrors.
  if (code == ENOSPC || code == EDQUOT) {
    struct statvfs fs {};
    const auto folder = file.parent_path();
    const int64_t available =
        ::statvfs(folder.c_str(), &fs) == 0 ? static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) : 0;
    throw DiskFullError(0, available, folder);
  }
  throw HubError(std::string("Couldn't write the downloaded file: ") + std::strerror(code));
}

// A nonzero return aborts the transfer. libcurl also calls this while no data arrives, so a stop
// is noticed during a stall.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) return 1;
  if (t->progress && t->writeToFile) {
    // What is on disk, not what arrived: a body the disk refused is not counted.
    int64_t base = static_cast<int64_t>(t->offset);
    (void)dlnow;
    // libcurl counts only this transfer, so the kept bytes are added to both numbers: 1000 kept,
    // 200 written and 500 announced give 1200 of 1500. A length not announced is reported as -1.
    t->progress(base + static_cast<int64_t>(t->written), dltotal > 0 ? base + static_cast<int64_t>(dltotal) : -1);
  }
  return 0;
}

// What a person reads when a transfer fails below HTTP: which host, what went wrong in words, what
// to do, and libcurl's own text in brackets for whoever asks for help.
std::string transportSentence(CURLcode rc, const std::string& url, const std::string& detail) {
  std::string host = url;
  if (const auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  // The path is cut off before the search for '@', so that an '@' in a path isn't taken for the
  // end of the credentials.
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);  // never show credentials
  const std::string cause = " (" + detail + ")";
  switch (rc) {
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return "Couldn't find " + host + cause + ". Check the network connection, then try again.";
  case CURLE_COULDNT_CONNECT:
    return "Couldn't connect to " + host + cause + ". Check the network connection, then try again.";
  case CURLE_OPERATION_TIMEDOUT:
    return "The connection to " + host + " timed out" + cause + ". Check the network connection, then try again.";
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CACERT_BADFILE:
    return "Couldn't make a secure connection to " + host + cause +
           ". Check the computer's date and time and the network's proxy, then try again.";
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR:
  case CURLE_PARTIAL_FILE:
  case CURLE_GOT_NOTHING:
    return "The connection to " + host + " broke off" + cause + ". Try again: a download goes on where it stopped.";
  default:
    return "The transfer from " + host + " failed" + cause + ". Try again.";
  }
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void perform(const HttpOptions& options, const std::string& url, Transfer& t, const std::string& range) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw TransportError("Couldn't start an HTTP transfer.");
  CURL* c = curl.get();
  t.curl = c;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never follow a redirect from HTTPS down to plain HTTP.
  bool secure = url.rfind("https://", 0) == 0;
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.maxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
  // Less than one byte a second for stallSeconds ends the transfer as timed out. No limit is set
  // on the total time, so a long download that keeps moving is left alone.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this onProgress would never run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  if (options.bearerToken && !options.bearerToken->empty()) {
    // Sent to the first origin only: libcurl drops it when a redirect leaves that host.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, options.bearerToken->c_str());
  }
  if (t.stop.stop_requested()) throw CancellationError();
  CURLcode rc = curl_easy_perform(c);
  long status = -1;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports 0 when no answer came; callers see -1.
  t.response.status = status > 0 ? status : -1;
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) t.response.effectiveURL = effective;
  if (rc == CURLE_OK) return;
  // Cancellation is tested first because onBody also refuses data after a stop, which libcurl
  // reports as a write error.
  if (rc == CURLE_ABORTED_BY_CALLBACK || t.stop.stop_requested()) throw CancellationError();
  if (t.tooLarge) throw HubError("The response is larger than " + std::to_string(t.maxBody) + " bytes.");
  if (t.oversize) throw OversizeError(t.maxFileBytes);
  if (t.badRange) throw HubError("The server answered a resumed download with the wrong byte range.");
  if (t.writeFailed) throwWriteFailure(t.writeErrno, t.file);
  throw TransportError(transportSentence(rc, url, errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc))));
}

} // namespace

// Searches from the back, so the last of several equal names wins; case is ignored.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (strcasecmp(it->first.c_str(), name.c_str()) == 0) return it->second;
  return std::nullopt;
}

std::optional<std::string> HttpResponse::anyHeader(const std::string& name) const {
  for (auto it = allHeaders.rbegin(); it != allHeaders.rend(); ++it)
    if (strcasecmp(it->first.c_str(), name.c_str()) == 0) return it->second;
  return std::nullopt;
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

HttpResponse HttpClient::get(const std::string& url, size_t maxBody, std::stop_token stop) const {
  Transfer t;
  t.stop = stop;
  t.maxBody = maxBody;
  perform(options_, url, t, "");
  return std::move(t.response);
}

HttpResponse HttpClient::getToFile(const std::string& url, const std::filesystem::path& file, uint64_t offset,
                                   const TransferProgress& progress, std::stop_token stop, uint64_t maxFileBytes) const {
  // Opened without O_TRUNC, because the bytes already there are what a resume builds on.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw HubError("Couldn't open " + file.filename().string() + ": " + std::strerror(errno));
  Transfer t;
  t.stop = stop;
  t.toFile = true;
  t.file = file;
  t.fd = fd;
  t.offset = offset;
  t.progress = progress;
  t.maxFileBytes = maxFileBytes;
  try {
    // An offset of 1000 asks for "1000-", everything from that byte on; at 0 no range is sent.
    perform(options_, url, t, offset > 0 ? std::to_string(offset) + "-" : "");
  } catch (...) {
    ::close(fd);
    throw;
  }
  // With no body onBody never ran, so the file is emptied here. A 206 is left out because it
  // speaks only of the missing part, and the kept bytes must stay.
  if (!t.started && t.response.status >= 200 && t.response.status <= 299 && t.response.status != 206) {
    // An empty whole body: the file is empty too.
    if (offset > 0) t.response.restarted = true;
    if (::ftruncate(fd, 0) != 0) {
      t.writeFailed = true;
      t.writeErrno = errno;
    }
  }
  // FileTransfer renames the file after this returns, so its bytes are forced to disk first, and
  // errors that show up only now still count as failed writes.
  if (!t.writeFailed && ::fsync(fd) != 0) {
    t.writeFailed = true;
    t.writeErrno = errno;
  }
  // Closed even after a failure; the first error is the one kept.
  if (::close(fd) != 0 && !t.writeFailed) {
    t.writeFailed = true;
    t.writeErrno = errno;
  }
  if (t.writeFailed && (t.writeToFile || t.writeErrno)) throwWriteFailure(t.writeErrno, file);
  return std::move(t.response);
}

} // namespace hub
