#include "SkerrowRepackCore/Remote/RemoteRetryPolicy.h"

#include <time.h>

#include <random>
#include <thread>

#include "SkerrowRepackCore/Remote/HttpUtil.h"

namespace skerrow {

bool RemoteRetryPolicy::isRetryable(const std::exception& error) {
  if (const auto* t = dynamic_cast<const TransportError*>(&error)) return t->retryable();
  const auto* r = dynamic_cast<const RepackError*>(&error);
  if (!r) return false;
  switch (r->errorCase()) {
    case RepackError::Case::remoteHTTPStatus:
    case RepackError::Case::remoteHTTPResponse: {
      int64_t s = r->httpStatus();
      return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
    }
    case RepackError::Case::remoteBodyTruncated: return true;
    default: return false;
  }
}

std::optional<std::chrono::system_clock::time_point> RemoteRetryPolicy::parseHTTPDate(const std::string& text) {
  static const char* formats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"};
  for (const char* f : formats) {
    struct tm tm = {};
    const char* end = ::strptime(text.c_str(), f, &tm);
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

uint64_t RemoteRetryPolicy::retryAfterDelay(const std::string& header, std::chrono::system_clock::time_point now) {
  std::string t = trimWhitespace(header);
  if (auto seconds = parseDecimalInteger(t)) {
    uint64_t ns;
    return __builtin_mul_overflow(*seconds, 1000000000ull, &ns) ? UINT64_MAX : ns;
  }
  auto date = parseHTTPDate(t);
  if (!date) throw RepackError::remoteProtocolInvalid("invalid Retry-After " + t);
  double seconds = std::chrono::duration<double>(*date - now).count();
  if (seconds <= 0) return 0;
  if (seconds >= 18446744073.0) return UINT64_MAX;
  return static_cast<uint64_t>(seconds * 1e9);
}

uint64_t RemoteRetryPolicy::delay(const std::exception& failure, uint64_t backoff, std::chrono::system_clock::time_point now) const {
  uint64_t capped = std::min(maxServerDelayNs, backoff);
  const auto* r = dynamic_cast<const RepackError*>(&failure);
  if (r && r->errorCase() == RepackError::Case::remoteHTTPResponse && r->retryAfter()) {
    uint64_t server = retryAfterDelay(*r->retryAfter(), now);
    if (server > maxServerDelayNs)
      throw RepackError::remoteRetryDelayExceeded(*r->retryAfter(), maxServerDelayNs / 1000000000ull);
    return std::max(server, capped);
  }
  return capped;
}

RemoteRetryPolicy::Clock RemoteRetryPolicy::defaultClock() { return [] { return std::chrono::system_clock::now(); }; }
RemoteRetryPolicy::Jitter RemoteRetryPolicy::defaultJitter() {
  return [] {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_int_distribution<uint64_t>(0, 249999999)(engine);
  };
}
std::function<void(uint64_t)>& RemoteRetryPolicy::sleepOverrideForTesting() {
  static std::function<void(uint64_t)> value;
  return value;
}
RemoteRetryPolicy::Sleep RemoteRetryPolicy::defaultSleep() {
  return [](uint64_t ns) {
    if (auto& o = sleepOverrideForTesting()) return o(ns);
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  };
}

}  // namespace skerrow
