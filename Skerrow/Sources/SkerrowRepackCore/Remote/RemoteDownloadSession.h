#pragma once
// The network configuration of one install and its two operations: a metadata request that
// follows only same-origin HTTPS redirects, and the ranged GET of one byte range into a new file.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SkerrowRepackCore/Remote/HttpUtil.h"

namespace skerrow {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  long timeoutSeconds = 60;
  void setHeader(const std::string& name, const std::string& value);
  void removeHeader(const std::string& name);
  std::optional<std::string> header(const std::string& name) const { return httpHeaderValue(name, headers); }
};

struct HttpResponse {
  long status = 0;
  std::string url;
  HttpHeaders headers;
};

struct RemoteRangeExpectation {
  std::string filename;
  uint64_t offset = 0, length = 0, totalSize = 0;
  std::optional<std::string> xetHash;
};

struct RemoteRangeTransferResult {
  std::string path;
  uint64_t byteCount = 0;
};

struct RemoteDownloadSessionPolicy {
  double requestTimeoutSeconds = 300, resourceTimeoutSeconds = 604800;
  bool waitsForConnectivity = true;
  int64_t maximumConnectionsPerHost = 1, maximumRedirects = 5;
  bool operator==(const RemoteDownloadSessionPolicy&) const = default;
};

/// Transport settings that only tests change.
struct RemoteTransportSettings {
  /// Accept plain-HTTP URLs (a loopback test hub); never set by the command line.
  static bool& allowPlainHTTPForTesting();
};

/// Redirect state of one ranged transfer: HTTPS only, bounded, Range kept, Authorization dropped
/// for good once a redirect leaves the first origin.
struct RemoteRedirectPolicy {
  std::optional<std::string> originalRange, originalAuthorization, sourceOrigin;
  int64_t maximumRedirects = 5, redirectCount = 0;
  bool authorizationMayBeForwarded = true;
  RemoteRedirectPolicy(const HttpRequest& request, int64_t maximumRedirects);
  HttpRequest nextRequest(const std::string& redirectingURL, const std::string& location);
};

/// Redirect state of one metadata request: only same-origin HTTPS redirects are followed.
struct RemoteMetadataRedirectPolicy {
  std::optional<std::string> sourceOrigin, originalMethod, originalAuthorization;
  int64_t maximumRedirects = 5, redirectCount = 0;
  RemoteMetadataRedirectPolicy(const HttpRequest& request, int64_t maximumRedirects);
  std::optional<HttpRequest> redirectedRequest(const std::string& location, const std::string& currentURL);
};

class RemoteDownloadSession {
 public:
  explicit RemoteDownloadSession(RemoteDownloadSessionPolicy policy = {}) : policy_(policy) {}
  const RemoteDownloadSessionPolicy& policy() const { return policy_; }
  /// One small request (HEAD); a refused redirect yields the 3xx response itself.
  HttpResponse metadata(const HttpRequest& request) const;
  /// One ranged GET written into a newly created file; on any failure no file remains.
  RemoteRangeTransferResult downloadRange(const HttpRequest& request, const std::string& targetPath,
                                          const RemoteRangeExpectation& expectation,
                                          const std::function<void(uint64_t)>& progress) const;

 private:
  RemoteDownloadSessionPolicy policy_;
};

/// Resolves a Location header against the URL it came from.
std::string resolveRedirectLocation(const std::string& base, const std::string& location);
/// Whether a transport failure (a libcurl result code) may pass on another attempt.
bool transportFailureIsRetryable(int curlCode);
/// Validation of a ranged response's status and headers.
void acceptRangeResponse(const HttpResponse& response, const RemoteRangeExpectation& expectation);

}  // namespace skerrow
