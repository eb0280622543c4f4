/*
 * Decides whether a failed remote call may be tried again and how long to wait first. The loop in
 * runWith asks isRetryable, then delay, which weighs the jittered back-off against the server's
 * Retry-After; retryAfterDelay reads that header as seconds or, through parseHTTPDate, as a date.
 * Waits are nanosecond counts that saturate at UINT64_MAX instead of wrapping. Clock, jitter and
 * sleep are handed out as functions, which runWith takes as arguments.
 */
#include "SkerrowRepackCore/Remote/RemoteRetryPolicy.h"

#include <time.h>

#include <random>
#include <string_view>
#include <thread>

#include "SkerrowRepackCore/Remote/HttpUtil.h"

namespace skerrow {

// A TransportError carries its own answer. Among RepackErrors, a truncated body and the listed
// HTTP statuses qualify, so 503 is retried and 404 is not. Exceptions of other types end the loop
// at once.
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

namespace {

// Seconds east of GMT of a time-zone name as a date formatter reads one: "GMT", "UTC" or "UT",
// each with an optional offset (+H, +HH, +HHmm, +HH:mm), or a North American abbreviation.
std::optional<long> zoneOffsetSeconds(std::string_view zone) {
  static const std::pair<const char*, long> named[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                                       {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  for (const auto& [name, hours] : named)
    if (zone == name) return hours * 3600;
  // "UTC" must be tried before "UT": the shorter name also matches the start of "UTC" and would
  // leave "C" as a malformed offset.
  for (std::string_view gmt : {"GMT", "UTC", "UT"}) {
    if (zone.substr(0, gmt.size()) != gmt) continue;
    std::string_view offset = zone.substr(gmt.size());
    if (offset.empty()) return 0;
    if (offset[0] != '+' && offset[0] != '-') return std::nullopt;
    const long sign = offset[0] == '-' ? -1 : 1;
    std::string digits;
    for (size_t i = 1; i < offset.size(); ++i) {
      // The colon is skipped only at index 3 of a six-character offset, so "+05:30" yields the
      // digits 0530, while "+5:30" is refused at the digit test.
      if (offset[i] == ':' && i == 3 && offset.size() == 6) continue;  // +HH:mm
      if (offset[i] < '0' || offset[i] > '9') return std::nullopt;
      digits.push_back(offset[i]);
    }
    long hours = 0, minutes = 0;
    if (digits.size() == 1 || digits.size() == 2) hours = std::stol(digits);
    else if (digits.size() == 4) hours = std::stol(digits.substr(0, 2)), minutes = std::stol(digits.substr(2));
    else return std::nullopt;
    if (hours > 23 || minutes > 59) return std::nullopt;
    // "GMT+05:30" gives 19800 and "GMT-0800" gives -28800. Callers subtract this from the local
    // time to reach GMT.
    return sign * (hours * 3600 + minutes * 60);
  }
  return std::nullopt;
}

// A date formatter reads a two-digit year in the century that starts 80 years before now: the
// year with those last digits that puts the date (its zone applied) at or after that moment.
time_t inDefaultCentury(struct tm date, int twoDigits, long zoneOffset) {
  const time_t now = ::time(nullptr);
  struct tm start = {};
  ::gmtime_r(&now, &start);
  start.tm_year -= 80;
  const time_t startTime = ::timegm(&start);
  const int first = start.tm_year + 1900;
  // Puts the two digits in the century of the window's first year, then moves them on if they fall
  // before it. With now in 2030 the window starts in 1950: 94 becomes 1994, and 30 becomes 1930,
  // then 2030.
  date.tm_year = first - first % 100 + twoDigits - 1900;
  if (date.tm_year + 1900 < first) date.tm_year += 100;
  time_t time = ::timegm(&date) - zoneOffset;
  // The first year is only partly inside the window. In the same example, 50 means 1950 for a date
  // at or after the start moment and 2050 for an earlier one.
  if (date.tm_year + 1900 == first && time < startTime) {
    date.tm_year += 100;
    time = ::timegm(&date) - zoneOffset;
  }
  return time;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> RemoteRetryPolicy::parseHTTPDate(const std::string& text) {
  // The preferred and the obsolete RFC 850 forms end in a zone; the asctime form is GMT.
  {
    struct tm tm = {};
    // The trailing space in the format consumes the blank before the zone, so end points at the
    // zone name itself.
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S ", &tm);
    if (end)
      if (auto offset = zoneOffsetSeconds(end)) return std::chrono::system_clock::from_time_t(::timegm(&tm) - *offset);
  }
  // The obsolete form's year: two digits in the formatter's century, any other count the year
  // itself ("06-Nov-94" and "06-Nov-1994" are both 1994).
  if (struct tm tm = {}; const char* year = ::strptime(text.c_str(), "%A, %d-%b-", &tm)) {
    size_t digits = 0;
    while (digits < 5 && year[digits] >= '0' && year[digits] <= '9') ++digits;
    // The scan stops at five digits, so a longer year is seen as too long and refused here.
    if (digits >= 1 && digits <= 4) {
      const int written = std::stoi(std::string(year, digits));
      // tm_year counts from 1900, so 1994 is stored as 94. For a two-digit year this value is
      // provisional; inDefaultCentury replaces it.
      tm.tm_year = written - 1900;
      if (const char* end = ::strptime(year + digits, " %H:%M:%S ", &tm))
        if (auto offset = zoneOffsetSeconds(end))
          return std::chrono::system_clock::from_time_t(digits == 2 ? inDefaultCentury(tm, written, *offset)
                                                                    : ::timegm(&tm) - *offset);
    }
  }
  struct tm tm = {};
  const char* end = ::strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
  // Requires the text to end after the year, so trailing characters make the date invalid.
  if (end && *end == '\0') return std::chrono::system_clock::from_time_t(::timegm(&tm));
  return std::nullopt;
}

uint64_t RemoteRetryPolicy::retryAfterDelay(const std::string& header, std::chrono::system_clock::time_point now) {
  std::string t = trimWhitespace(header);
  if (auto seconds = parseDecimalInteger(t)) {
    uint64_t ns;
    // "120" becomes 120000000000 ns. A product that overflows becomes UINT64_MAX, which delay
    // treats as over any smaller cap.
    return __builtin_mul_overflow(*seconds, 1000000000ull, &ns) ? UINT64_MAX : ns;
  }
  auto date = parseHTTPDate(t);
  if (!date) throw RepackError::remoteProtocolInvalid("invalid Retry-After " + t);
  double seconds = std::chrono::duration<double>(*date - now).count();
  // A date already past asks for no wait from the server; delay still applies the back-off.
  if (seconds <= 0) return 0;
  // This bound keeps the product below 2^64, where converting the double to uint64_t would be
  // undefined.
  if (seconds >= 18446744073.0) return UINT64_MAX;
  return static_cast<uint64_t>(seconds * 1e9);
}

uint64_t RemoteRetryPolicy::delay(const std::exception& failure, uint64_t backoff, std::chrono::system_clock::time_point now) const {
  uint64_t capped = std::min(maxServerDelayNs, backoff);
  const auto* r = dynamic_cast<const RepackError*>(&failure);
  if (r && r->errorCase() == RepackError::Case::remoteHTTPResponse && r->retryAfter()) {
    uint64_t server = retryAfterDelay(*r->retryAfter(), now);
    // Throwing here leaves runWith's loop, so this error replaces the original failure and no
    // retry is recorded. The cap is reported in whole seconds.
    if (server > maxServerDelayNs)
      throw RepackError::remoteRetryDelayExceeded(*r->retryAfter(), maxServerDelayNs / 1000000000ull);
    // The longer wait wins: a back-off of 2 s with "Retry-After: 30" waits 30 s, and with
    // "Retry-After: 0" waits 2 s.
    return std::max(server, capped);
  }
  return capped;
}

RemoteRetryPolicy::Clock RemoteRetryPolicy::defaultClock() { return [] { return std::chrono::system_clock::now(); }; }
RemoteRetryPolicy::Jitter RemoteRetryPolicy::defaultJitter() {
  return [] {
    // One engine per thread, so concurrent retries share no generator state. The draw adds less
    // than a quarter of a second.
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
    // The override is looked up at each wait, so it also affects a Sleep obtained before it was
    // set.
    if (auto& o = sleepOverrideForTesting()) return o(ns);
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  };
}

}  // namespace skerrow
