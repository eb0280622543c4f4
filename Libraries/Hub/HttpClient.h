#pragma once
// A small HTTP client over libcurl for the hub: GET into memory under a size cap, and GET into a
// file from a byte offset (a Range request that resumes an unfinished download). Redirects are
// followed (at most `maxRedirects`, never from HTTPS down to plain HTTP); a bearer token is sent
// only to the first origin and never written anywhere. Cancellation through a stop token.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace hub {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = -1;          // of the final response
  HttpHeaders headers;       // of the final response
  HttpHeaders allHeaders;    // of every response on the way, redirects included
  std::string body;          // GET into memory; the start of an error body for file transfers
  std::string effectiveURL;  // after redirects
  bool restarted = false;    // a ranged file GET was answered with the whole body

  /// The last value of a header, name compared without letter case.
  std::optional<std::string> header(const std::string& name) const;
  /// The same over every hop, newest first.
  std::optional<std::string> anyHeader(const std::string& name) const;
};

struct HttpOptions {
  std::optional<std::string> bearerToken;  // never logged
  long connectTimeoutSeconds = 30;
  long stallSeconds = 60;  // a transfer slower than 1 byte/s for this long fails
  long maxRedirects = 10;
  std::string userAgent = "brindle-hub/1";
};

/// (bytes of the file so far, expected final size or -1)
using TransferProgress = std::function<void(int64_t, int64_t)>;

class HttpClient {
public:
  explicit HttpClient(HttpOptions options = {});

  /// GET `url` into memory. Throws TransportError on a transport failure, HubError when the body
  /// exceeds `maxBody`, CancellationError when `stop` is requested.
  HttpResponse get(const std::string& url, size_t maxBody, std::stop_token stop = {}) const;

  /// GET `url` into `file`, asking for bytes from `offset` on when it is above 0. The file is
  /// created when missing and written from `offset`; when the server ignores the range (200) the
  /// file is rewritten from byte 0 and `restarted` is set. A 206 whose Content-Range does not
  /// start at `offset` is refused. Non-2xx answers leave the file as it was. Throws as `get`.
  /// The file may not grow past `maxFileBytes`: a longer body ends the transfer with
  /// OversizeError (what was written stays).
  HttpResponse getToFile(const std::string& url, const std::filesystem::path& file, uint64_t offset,
                         const TransferProgress& progress = {}, std::stop_token stop = {},
                         uint64_t maxFileBytes = UINT64_MAX) const;

  const HttpOptions& options() const { return options_; }

private:
  HttpOptions options_;
};

} // namespace hub
