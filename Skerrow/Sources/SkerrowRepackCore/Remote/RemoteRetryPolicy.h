#pragma once
// The one retry loop of every remote operation: exponential back-off with jitter, Retry-After
// honoured up to a cap, each retry recorded in the audit.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "SkerrowRepackCore/RepackAudit.h"
#include "SkerrowRepackCore/RepackError.h"

namespace skerrow {

/// A failure of the network layer itself (connection, time-out); `retryable` says whether
/// another attempt may help.
class TransportError : public std::runtime_error {
 public:
  TransportError(const std::string& text, bool retryable) : std::runtime_error(text), retryable_(retryable) {}
  bool retryable() const { return retryable_; }

 private:
  bool retryable_;
};

struct RemoteRetryPolicy {
  int64_t attempts = 4;
  uint64_t baseDelayNs = 1000000000ull;
  uint64_t maxDelayNs = 16000000000ull;
  uint64_t maxServerDelayNs = 3600000000000ull;

  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Jitter = std::function<uint64_t()>;
  using Sleep = std::function<void(uint64_t)>;

  template <typename T>
  T run(const std::string& label, RepackAudit* audit, const std::function<T()>& operation) const {
    return runWith<T>(label, audit, defaultClock(), defaultJitter(), defaultSleep(), operation);
  }

  template <typename T>
  T runWith(const std::string& label, RepackAudit* audit, const Clock& now, const Jitter& jitter, const Sleep& sleep,
            const std::function<T()>& operation) const {
    const int64_t limit = attempts < 1 ? 1 : attempts;
    uint64_t backoff = baseDelayNs;
    for (int64_t attempt = 1;; ++attempt) {
      try {
        return operation();
      } catch (const std::exception& e) {
        if (attempt == limit || !isRetryable(e)) throw;
        uint64_t jittered = backoff;
        if (backoff != 0) {
          uint64_t j = jitter();
          if (__builtin_add_overflow(backoff, j, &jittered)) jittered = UINT64_MAX;
        }
        uint64_t wait = delay(e, jittered, now());
        if (audit) audit->recordRemoteRetry(label, attempt, e.what());
        if (wait > 0) sleep(wait);
        uint64_t doubled;
        backoff = __builtin_mul_overflow(backoff, 2, &doubled) || doubled > maxDelayNs ? maxDelayNs : doubled;
      }
    }
  }

  static bool isRetryable(const std::exception& error);
  static uint64_t retryAfterDelay(const std::string& header, std::chrono::system_clock::time_point now);
  static std::optional<std::chrono::system_clock::time_point> parseHTTPDate(const std::string& text);
  uint64_t delay(const std::exception& failure, uint64_t backoff, std::chrono::system_clock::time_point now) const;

  static Clock defaultClock();
  static Jitter defaultJitter();
  static Sleep defaultSleep();
  /// Test seam: when set, every production retry wait goes through it instead of sleeping.
  static std::function<void(uint64_t)>& sleepOverrideForTesting();
};

}  // namespace skerrow
