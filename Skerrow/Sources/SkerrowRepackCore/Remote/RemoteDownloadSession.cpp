/*
 * Runs HTTP exchanges over libcurl, following redirects by its own rules instead of curl's. Both
 * public operations loop over single exchanges and ask a policy object for the next request:
 * metadata requests stay on the starting origin and return a redirect they may not follow, while
 * range downloads may change host but then lose the authorization header. A range response has to
 * match the expected offset, length and total size before its body is written. Callbacks reach
 * their state through the exchange object, and failures noted in them are raised once curl has
 * returned.
 */
#include "SkerrowRepackCore/Remote/RemoteDownloadSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <vector>

#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/Remote/RemoteRetryPolicy.h"
#include "SkerrowRepackCore/RepackError.h"

namespace skerrow {

// The reference is to one process-wide flag, read both by the redirect check and by curl's
// protocol list, so that the two agree. It starts as false and has no lock.
bool& RemoteTransportSettings::allowPlainHTTPForTesting() {
  static bool value = false;
  return value;
}

static bool schemeAllowed(const std::string& scheme) {
  return scheme == "https" || (scheme == "http" && RemoteTransportSettings::allowPlainHTTPForTesting());
}

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
  // Removal ignores case, so setting "range" after "Range" leaves one header, not two.
  removeHeader(name);
  headers.emplace_back(name, value);
}
void HttpRequest::removeHeader(const std::string& name) {
  for (auto it = headers.begin(); it != headers.end();)
    it = strcasecmp(it->first.c_str(), name.c_str()) == 0 ? headers.erase(it) : it + 1;
}

namespace {

/// Whether a URL reference begins with a scheme ("https:"), that is, is absolute.
bool hasScheme(const std::string& reference) {
  const size_t colon = reference.find_first_of(":/?#");
  if (colon == std::string::npos || colon == 0 || reference[colon] != ':') return false;
  if (!std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(reference[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

/// A path with its "." and ".." segments removed (RFC 3986, 5.2.4).
std::string withoutDotSegments(const std::string& path) {
  std::vector<std::string> segments;
  // A leading "/" is skipped here and put back at the end, so it does not produce an empty first
  // segment. "/a/b/../c/." collects a and b, drops b, adds c and ends on ".", which gives "/a/c/".
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  bool trailingSlash = false;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    if (segment == ".") {
      trailingSlash = last;
    } else if (segment == "..") {
      // ".." above the root has nothing to remove and is ignored.
      if (!segments.empty()) segments.pop_back();
      trailingSlash = last;
    } else {
      segments.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out = !path.empty() && path[0] == '/' ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) out += (i ? "/" : "") + segments[i];
  // A final "." or ".." names a directory, so the slash is kept; the test on the last character
  // keeps "/.." at "/" rather than "//".
  if (trailingSlash && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

}  // namespace

std::string resolveRedirectLocation(const std::string& base, const std::string& location) {
  if (hasScheme(location)) return location;
  auto b = ParsedURL::parse(base);
  // With no usable base the text goes back unchanged, and both redirect policies then parse it and
  // refuse it if that fails.
  if (!b) return location;
  std::string reference = location.substr(0, location.find('#'));  // fragments are never sent
  // "//cdn.example/x" names a new host and takes only the scheme from the base.
  if (reference.rfind("//", 0) == 0) return std::string(b->scheme).append(1, ':').append(reference);
  // Rebuilt from scheme, host and port, so userinfo in the base URL is not carried into the
  // target.
  std::string result = b->scheme;
  result.append("://").append(b->host);
  if (b->port) result.append(1, ':').append(std::to_string(*b->port));
  const size_t question = reference.find('?');
  const std::string path = reference.substr(0, question);
  std::optional<std::string> query;
  if (question != std::string::npos) query = reference.substr(question + 1);
  // An empty path keeps the base path. The base query is kept only if the reference has none, so
  // "?x=1" replaces it.
  if (path.empty()) {
    result += b->path.empty() ? "/" : b->path;
    if (!query) query = b->query;
  } else if (path[0] == '/') {
    result += withoutDotSegments(path);
  } else {
    // Everything after the last "/" of the base path is dropped before joining: "b" against "/a/c"
    // gives "/a/b".
    const std::string directory = b->path.empty() ? "/" : b->path.substr(0, b->path.rfind('/') + 1);
    result += withoutDotSegments(directory + path);
  }
  if (query) result.append(1, '?').append(*query);
  return result;
}

static std::optional<std::string> originOf(const std::string& url) {
  auto u = ParsedURL::parse(url);
  if (!u) return std::nullopt;
  return u->origin();
}

// The headers and origin are taken from the first request, so later hops are compared with the
// start of the chain and not with the hop before.
RemoteRedirectPolicy::RemoteRedirectPolicy(const HttpRequest& r, int64_t max)
    : originalRange(r.header("Range")), originalAuthorization(r.header("Authorization")), sourceOrigin(originOf(r.url)),
      maximumRedirects(max) {}

HttpRequest RemoteRedirectPolicy::nextRequest(const std::string& redirectingURL, const std::string& location) {
  // Counted before the limit is tested: with a maximum of 3, the fourth redirect throws.
  redirectCount += 1;
  if (redirectCount > maximumRedirects)
    throw RepackError::remoteRedirectRejected(redactedURLString(redirectingURL),
                                              "more than " + std::to_string(maximumRedirects) + " redirects");
  std::string target = resolveRedirectLocation(redirectingURL, location);
  auto u = ParsedURL::parse(target);
  if (!u || !schemeAllowed(u->scheme))
    throw RepackError::remoteRedirectRejected(redactedURLString(target), "only HTTPS redirects are allowed");
  std::optional<std::string> newOrigin = u->origin();
  // This flag is never set back, so a chain that leaves the source origin and returns to it still
  // goes on without authorization.
  if (newOrigin != sourceOrigin) authorizationMayBeForwarded = false;
  // The request is built afresh, so only the headers added below travel on. The timeout is not
  // among the copied values; the caller sets it.
  HttpRequest next;
  next.method = "GET";
  // Userinfo and fragment are dropped, but the query stays because the target may depend on it.
  // Repeating Range below makes the final host serve the same part of the file.
  next.url = u->withoutQueryAndFragment(false) + (u->query ? "?" + *u->query : "");
  if (originalRange) next.setHeader("Range", *originalRange);
  next.setHeader("Accept-Encoding", "identity");
  if (originalAuthorization && authorizationMayBeForwarded && newOrigin == sourceOrigin)
    next.setHeader("Authorization", *originalAuthorization);
  return next;
}

RemoteMetadataRedirectPolicy::RemoteMetadataRedirectPolicy(const HttpRequest& r, int64_t max)
    : sourceOrigin(originOf(r.url)), originalMethod(r.method), originalAuthorization(r.header("Authorization")),
      maximumRedirects(max) {}

std::optional<HttpRequest> RemoteMetadataRedirectPolicy::redirectedRequest(const std::string& location,
                                                                           const std::string& currentURL) {
  // Refusals here return no request instead of throwing, which leaves the caller with the redirect
  // response and its headers.
  redirectCount += 1;
  if (redirectCount > maximumRedirects) return std::nullopt;
  std::string target = resolveRedirectLocation(currentURL, location);
  auto u = ParsedURL::parse(target);
  // If the first URL had no parsable origin, the comparison fails for any target, so no redirect
  // is followed.
  if (!u || !schemeAllowed(u->scheme) || u->origin() != sourceOrigin) return std::nullopt;
  HttpRequest next;
  next.method = originalMethod.value_or("GET");
  next.url = u->withoutQueryAndFragment(false) + (u->query ? "?" + *u->query : "");
  next.setHeader("Accept-Encoding", "identity");
  // Needs no forwarding flag, since a target on another origin has already been turned away.
  if (originalAuthorization) next.setHeader("Authorization", *originalAuthorization);
  return next;
}

// A time-out, a refused or failed connection, a name that does not resolve, or a connection
// lost while sending or receiving; an HTTP/2 stream or session the server resets is a lost
// connection too.
bool transportFailureIsRetryable(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OPERATION_TIMEDOUT: case CURLE_COULDNT_CONNECT: case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: case CURLE_RECV_ERROR: case CURLE_SEND_ERROR: case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: case CURLE_SSL_CONNECT_ERROR: case CURLE_HTTP2: case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

namespace {

void globalInit() {
  // curl's global set-up has to come before the first handle and is not thread-safe in every
  // build, so simultaneous first requests wait for a single call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

uint64_t monotonicNs() {
  struct timespec ts;
  // The monotonic clock ignores changes to the wall clock, which would otherwise stretch or cut
  // the timeouts measured with it.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

/// A failure to reach the server at all (no address for its name, no connection): with
/// `waitsForConnectivity` the request waits for the network instead of failing.
bool awaitsConnectivity(CURLcode c) {
  return c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_RESOLVE_PROXY || c == CURLE_COULDNT_CONNECT;
}

/// One request/response exchange on its own easy handle.
struct Exchange {
  // Describes the latest status line and its headers. perform takes status 0 to mean that no
  // response has begun.
  HttpResponse response;
  std::function<bool()> onHeaders;                   // false aborts
  std::function<bool(const char*, size_t)> onData;   // false aborts
  // Set at the blank line that ends a final response's headers; metadata uses it to tell a body it
  // cut short from a real failure.
  bool headersDone = false;

  static size_t headerCallback(char* buf, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    size_t len = size * n;
    std::string line(buf, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // One exchange can carry several header blocks, such as a 100 before the final response. Each
    // status line clears the earlier headers so that they do not mix.
    if (line.rfind("HTTP/", 0) == 0) {
      ex->response.headers.clear();
      ex->headersDone = false;
      size_t sp = line.find(' ');
      // Parsing starts after the first space and stops at the next non-digit, so "HTTP/2 200" and
      // "HTTP/1.1 200 OK" both give 200.
      ex->response.status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
      return len;
    }
    if (line.empty()) {
      if (ex->response.status >= 100 && ex->response.status < 200) return len;  // interim response
      ex->headersDone = true;
      // Returning fewer bytes than were offered makes curl stop with CURLE_WRITE_ERROR; a header
      // line always has at least one byte, so 0 is enough.
      if (ex->onHeaders && !ex->onHeaders()) return 0;
      return len;
    }
    size_t colon = line.find(':');
    // A line without a colon is skipped rather than failing the exchange.
    if (colon != std::string::npos)
      ex->response.headers.emplace_back(line.substr(0, colon), trimWhitespace(line.substr(colon + 1)));
    return len;
  }
  static size_t writeCallback(char* buf, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    size_t len = size * n;
    if (ex->onData && !ex->onData(buf, len)) return 0;
    return len;
  }

  /// The exchange, tried again while the server cannot be reached when the policy waits for
  /// connectivity: after 0.25 s, then twice as long each time up to 5 s, until the resource
  /// time-out, which bounds the waiting and the transfer together.
  CURLcode perform(const HttpRequest& request, const RemoteDownloadSessionPolicy& policy) {
    // The bounds keep the conversion to nanoseconds within range: 1e9 seconds become 1e18, which
    // fits in 64 bits, and a negative setting becomes 0.
    const double limitSeconds = std::max(0.0, std::min(policy.resourceTimeoutSeconds, 1e9));
    const uint64_t limit = static_cast<uint64_t>(limitSeconds * 1e9), start = monotonicNs();
    uint64_t pause = 250000000ull;
    while (true) {
      const uint64_t elapsed = monotonicNs() - start;
      // Each try gets only the time that is left. Once none is left it still gets 1 ms, because
      // curl reads a timeout of 0 as no limit.
      CURLcode code = performOnce(request, policy, limit > elapsed ? limit - elapsed : 1000000ull);
      // A status other than 0 shows that a server answered, so such a failure is returned instead
      // of waited out.
      if (!policy.waitsForConnectivity || !awaitsConnectivity(code) || response.status != 0) return code;
      const uint64_t waited = monotonicNs() - start;
      if (waited >= limit) return code;
      // The last pause is shortened to end at the limit. With a limit of 1 s and instant failures
      // the pauses are 0.25, 0.5 and 0.25 s.
      const uint64_t sleep = std::min(pause, limit - waited);
      struct timespec ts{static_cast<time_t>(sleep / 1000000000ull), static_cast<long>(sleep % 1000000000ull)};
      // A signal leaves the unslept time in ts, so the sleep continues from there instead of
      // starting over.
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      pause = std::min<uint64_t>(pause * 2, 5000000000ull);
      // Cleared so that nothing from the failed try is mistaken for part of the next response.
      response = HttpResponse{};
      headersDone = false;
    }
  }

  CURLcode performOnce(const HttpRequest& request, const RemoteDownloadSessionPolicy& policy, uint64_t timeoutNs) {
    globalInit();
    response.url = request.url;
    CURL* h = curl_easy_init();
    if (!h) throw TransportError("could not create an HTTP handle", false);
    // curl does not copy this list, so it must live until the transfer is over; it is freed only
    // after the perform call below.
    curl_slist* list = nullptr;
    for (const auto& [k, v] : request.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    // Redirects come back as ordinary responses, so the policy classes decide where to go and
    // which headers to send.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    // Keeps curl from using signals for its timeouts, which matters when several threads run
    // transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The body is delivered as it was sent. Decoding it would make byte counts disagree with
    // Content-Length and the requested range.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
    // Credentials from a netrc file are ignored, so authorization comes only from the request's
    // own headers.
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, RemoteTransportSettings::allowPlainHTTPForTesting() ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.timeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // A transfer below 1 byte per second for this long is ended as a time-out. The smaller of the
    // policy's and the request's values applies, but at least one second.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::min<double>(policy.requestTimeoutSeconds, request.timeoutSeconds))));
    // Covers the whole try, and is rounded down to milliseconds with a minimum of 1, as 0 would
    // switch the limit off.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<uint64_t>(timeoutNs / 1000000ull, 1)));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::headerCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::writeCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    CURLcode code = curl_easy_perform(h);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return code;
  }
};

[[noreturn]] void throwTransport(CURLcode code, const std::string& url) {
  // The message carries the redacted URL, since a query or userinfo may hold credentials; the flag
  // tells whether the failure counts as retryable.
  throw TransportError(std::string(curl_easy_strerror(code)) + " (" + redactedURLString(url) + ")", transportFailureIsRetryable(code));
}

}  // namespace

HttpResponse RemoteDownloadSession::metadata(const HttpRequest& request) const {
  RemoteMetadataRedirectPolicy redirects(request, policy_.maximumRedirects);
  HttpRequest current = request;
  while (true) {
    Exchange ex;
    size_t bodyBytes = 0;
    // Body bytes are counted and dropped. Past 1 MiB the callback stops the transfer, as only
    // status and headers are wanted.
    ex.onData = [&](const char*, size_t n) { return (bodyBytes += n) <= (1u << 20); };
    CURLcode code = ex.perform(current, policy_);
    // No header hook is set here, so a write error once the headers are complete comes from the
    // body limit above and counts as success.
    if (code != CURLE_OK && !(ex.headersDone && code == CURLE_WRITE_ERROR)) throwTransport(code, current.url);
    if (ex.response.status >= 300 && ex.response.status < 400) {
      if (auto loc = httpHeaderValue("Location", ex.response.headers)) {
        // If the policy gives no next request, control falls through and the redirect itself is
        // returned; resolveFileInfo accepts such a status and reads its headers.
        if (auto next = redirects.redirectedRequest(*loc, current.url)) {
          next->timeoutSeconds = current.timeoutSeconds;
          current = *next;
          continue;
        }
      }
    }
    return ex.response;
  }
}

/// `text` cut at the first separator that has text before it; empty pieces are dropped, so
/// "/a/b" gives "a" and "b", and "a//b" gives "a" and "/b".
static std::vector<std::string> splitOnceDroppingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != separator) continue;
    const bool piece = i > start;
    if (piece) pieces.push_back(text.substr(start, i - start));
    // Moves past the separator even when no piece was added, which is how leading separators
    // disappear; the loop ends only after a real piece.
    start = i + 1;
    if (piece) break;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

void acceptRangeResponse(const HttpResponse& r, const RemoteRangeExpectation& x) {
  // A 200 would carry the file from its first byte, so writing it as the requested part would put
  // the wrong bytes in place.
  if (r.status != 206)
    throw RepackError::remoteHTTPResponse(redactedURLString(r.url), r.status, httpHeaderValue("Retry-After", r.headers));
  std::string encoding = httpHeaderValue("Content-Encoding", r.headers).value_or("identity");
  for (char& c : encoding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (encoding != "identity") throw RepackError::remoteProtocolInvalid("compressed range response for " + x.filename);
  auto cl = httpHeaderValue("Content-Length", r.headers);
  auto length = cl ? parseDecimalInteger(*cl) : std::nullopt;
  // Content-Length is required, so a response of unstated length is refused before any byte is
  // written.
  if (!length || *length != x.length) throw RepackError::remoteProtocolInvalid("wrong Content-Length for " + x.filename);
  auto cr = httpHeaderValue("Content-Range", r.headers);
  if (!cr) throw RepackError::remoteProtocolInvalid("missing Content-Range for " + x.filename);
  if (cr->rfind("bytes ", 0) != 0) throw RepackError::remoteProtocolInvalid("malformed Content-Range " + *cr);
  std::string rest = cr->substr(6);
  auto wrong = [&] { return RepackError::remoteProtocolInvalid("wrong Content-Range " + *cr); };
  const auto rangeAndTotal = splitOnceDroppingEmpty(rest, '/');
  if (rangeAndTotal.size() != 2) throw wrong();
  const auto firstAndLast = splitOnceDroppingEmpty(rangeAndTotal[0], '-');
  if (firstAndLast.size() != 2) throw wrong();
  auto first = parseDecimalInteger(firstAndLast[0]);
  auto last = parseDecimalInteger(firstAndLast[1]);
  auto size = parseDecimalInteger(rangeAndTotal[1]);
  // For offset 100, length 50 and total 1000 only the numbers in "bytes 100-149/1000" match. A
  // total of "*" does not parse and is refused. The length must be at least 1 here;
  // downloadRangeOnce handles 0 without a request.
  if (!first || !last || !size || *first != x.offset || *last != x.offset + x.length - 1 || *size != x.totalSize) throw wrong();
  // When the HEAD request gave a Xet hash, the responding host has to name the same content in its
  // ETag. A weak tag normalises to no value and therefore fails.
  if (x.xetHash) {
    auto etag = normalizedETag(httpHeaderValue("ETag", r.headers));
    std::string expected = *x.xetHash;
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!etag || *etag != expected) throw RepackError::remoteProtocolInvalid("final ranged validator differs for " + x.filename);
  }
}

RemoteRangeTransferResult RemoteDownloadSession::downloadRange(const HttpRequest& request, const std::string& target,
                                                               const RemoteRangeExpectation& x,
                                                               const std::function<void(uint64_t)>& progress) const {
  Posix::createDirectory(parentPath(target));
  // O_EXCL means an existing file is neither overwritten nor, because this is outside the try
  // block, removed on failure; O_NOFOLLOW refuses a link at the target.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw RepackError::fileOpenFailed(target, errno);
  // Removes the partial file as well as closing it, so a later attempt can create the same path
  // exclusively.
  auto fail = [&](std::exception_ptr error) {
    ::close(fd);
    ::unlink(target.c_str());
    std::rethrow_exception(error);
  };
  try {
    RemoteRedirectPolicy redirects(request, policy_.maximumRedirects);
    HttpRequest current = request;
    // Serves as both byte count and write position. It is still 0 after a redirect, since redirect
    // bodies are not written.
    uint64_t received = 0;
    std::optional<uint64_t> lastProgress;
    while (true) {
      Exchange ex;
      std::exception_ptr rejection;
      bool accepted = false, redirect = false;
      ex.onHeaders = [&]() {
        const auto& r = ex.response;
        // Redirects are recognised before the range check, which would refuse any status but 206.
        // Without a Location the response goes to that check and is refused there.
        if (r.status >= 300 && r.status < 400 && httpHeaderValue("Location", r.headers)) {
          redirect = true;
          return true;
        }
        try {
          acceptRangeResponse(r, x);
          accepted = true;
          return true;
        } catch (...) {
          // An exception must not unwind through curl's C code, so it is stored and rethrown after
          // perform returns.
          rejection = std::current_exception();
          return false;
        }
      };
      ex.onData = [&](const char* data, size_t n) {
        if (redirect) return true;  // the body of a redirect is dropped
        if (!accepted || rejection) return false;
        // The total is tested before writing, so a body longer than promised never puts a byte
        // past the expected length.
        uint64_t total = received + n;
        if (total > x.length) {
          rejection = std::make_exception_ptr(RepackError::remoteBodyExceeded(x.filename, x.length, total));
          return false;
        }
        try {
          Posix::pwriteFully(fd, target, data, static_cast<int64_t>(n), static_cast<int64_t>(received));
        } catch (...) {
          rejection = std::current_exception();
          return false;
        }
        received = total;
        uint64_t now = monotonicNs();
        // Reports the first chunk, then at most one a second, and the final byte count regardless
        // of the interval.
        if (progress && (total == x.length || !lastProgress || now - *lastProgress >= 1000000000ull)) {
          progress(received);
          lastProgress = now;
        }
        return true;
      };
      // perform starts its own clock, so each hop of a redirect chain has the full resource
      // timeout.
      CURLcode code = ex.perform(current, policy_);
      // Comes before the code is looked at: a callback that stopped the transfer left only a
      // general write error there, while the stored exception holds the cause.
      if (rejection) std::rethrow_exception(rejection);
      // Also ahead of the code, because the Location is already known and the rest of that body
      // does not matter.
      if (redirect) {
        HttpRequest next = redirects.nextRequest(current.url, *httpHeaderValue("Location", ex.response.headers));
        next.timeoutSeconds = current.timeoutSeconds;
        current = next;
        continue;
      }
      if (code != CURLE_OK) {
        // A connection lost after the headers were accepted is reported as a truncated body with
        // its byte count; before that it is a plain transport failure.
        if (accepted && (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING))
          throw RepackError::remoteBodyTruncated(x.filename, x.length, received);
        throwTransport(code, current.url);
      }
      if (!ex.headersDone) throw RepackError::remoteProtocolInvalid("missing HTTP response for range " + x.filename);
      if (!accepted)
        throw RepackError::remoteProtocolInvalid("range " + x.filename + " completed without an accepted response");
      // The file is handed over only when the count matches exactly, even if curl itself reported
      // success.
      if (received != x.length) throw RepackError::remoteBodyTruncated(x.filename, x.length, received);
      break;
    }
    ::close(fd);
    return {target, received};
  } catch (...) {
    fail(std::current_exception());
  }
  // Not reached, because fail ends by rethrowing; the statement gives this path a return value.
  return {};
}

}  // namespace skerrow
