/*
 * Decides, layer by layer, whether the kernel is advised to read missed experts ahead, and lets
 * slow or large requests hold back later ones. adviseLayer drives the rest: it asks shouldSkip,
 * and then either records a skip or times the callback and passes its result to record and update.
 * The pause that update writes is what the next shouldSkip reads, so the two must see the same
 * position numbering.
 */
#include "Skerrow/Runtime/Inference/ReadAdvicePolicy.h"

#include <time.h>

#include <algorithm>
#include <cctype>

namespace skerrow {

namespace {
constexpr int64_t boundedMissCap = 12;
constexpr uint64_t boundedSlowCallNanos = 250000;

uint64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
} // namespace

// The cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes above 127 can be.
RDAdvicePolicyMode parseRDAdvicePolicyModeLenient(const std::optional<std::string>& value) {
  if (!value) return RDAdvicePolicyMode::defaultMode;
  std::string s = *value;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "off" || s == "none" || s == "disabled") return RDAdvicePolicyMode::off;
  if (s == "bounded") return RDAdvicePolicyMode::bounded;
  if (s == "adaptive") return RDAdvicePolicyMode::adaptive;
  return RDAdvicePolicyMode::defaultMode;
}

ReadAdvicePolicy::ReadAdvicePolicy(RDAdvicePolicyMode mode) : mode_(mode), enabled_(mode != RDAdvicePolicyMode::off) {}

// In adaptive mode this changes state: the estimate joins the position's total even when the
// answer is to skip. Call it once per layer, or the same bytes count twice.
std::optional<ExpertIOAdviceResult> ReadAdvicePolicy::shouldSkip(int64_t position, int64_t requestedMisses,
                                                                 uint64_t estimatedBytes, bool canOverlapUsefulGPUWork) {
  const ExpertIOAdviceResult skip{requestedMisses, 0, 0, estimatedBytes, requestedMisses, 0};
  switch (mode_) {
    case RDAdvicePolicyMode::defaultMode:
    case RDAdvicePolicyMode::off:
      return std::nullopt;
    case RDAdvicePolicyMode::bounded:
      // A slow call at position 5 sets the pause to 6, so the rest of 5 and all of 6 are skipped
      // and advice resumes at 7. The initial -1 lets position 0 through.
      if (requestedMisses <= boundedMissCap && skipUntilPosition_ < position) return std::nullopt;
      return skip;
    case RDAdvicePolicyMode::adaptive: {
      if (position != adaptivePosition_) {
        adaptivePosition_ = position;
        adaptivePositionBytes_ = 0;
      }
      // The running total saturates rather than wrapping back under the cap.
      uint64_t total;
      if (__builtin_add_overflow(adaptivePositionBytes_, estimatedBytes, &total)) total = UINT64_MAX;
      adaptivePositionBytes_ = total;
      const RDAdviceAdaptivePolicyConfig& c = adaptiveState_.config;
      // The total only grows within a position: with layers of 150000000 bytes, two pass and the
      // third reaches 450000000, over the default cap of 402653184, so the remaining layers are
      // skipped too.
      if (adaptiveState_.skipUntilPosition < position && canOverlapUsefulGPUWork && requestedMisses <= c.missCap &&
          total <= c.byteCap)
        return std::nullopt;
      return skip;
    }
  }
  return std::nullopt;
}

void ReadAdvicePolicy::record(const ExpertIOAdviceResult& result, uint64_t wallNanos) {
  totalNanos_ += wallNanos;
  totalCalls_ += static_cast<uint64_t>(result.calls);
  totalBytes_ += result.bytes;
  totalFailures_ += static_cast<uint64_t>(result.failed);
  totalSkipped_ += static_cast<uint64_t>(result.skipped);
}

void ReadAdvicePolicy::update(const ExpertIOAdviceResult& result, int64_t position) {
  switch (mode_) {
    case RDAdvicePolicyMode::defaultMode:
    case RDAdvicePolicyMode::off:
      return;
    case RDAdvicePolicyMode::bounded:
      if (result.maxCallNanos > boundedSlowCallNanos)
        skipUntilPosition_ = std::max(skipUntilPosition_, position + 1);
      return;
    case RDAdvicePolicyMode::adaptive:
      adaptiveState_.recentSlowCallNanos = std::max(adaptiveState_.recentSlowCallNanos, result.maxCallNanos);
      // Here the pause ends with the current position, one earlier than in bounded mode, and a
      // call exactly at the limit already counts as slow.
      if (result.maxCallNanos >= adaptiveState_.config.slowCallNanos)
        adaptiveState_.skipUntilPosition = std::max(adaptiveState_.skipUntilPosition, position);
      return;
  }
}

void ReadAdvicePolicy::adviseLayer(int64_t position, int64_t missCount, const std::function<uint64_t()>& estimateBytes,
                                   const std::function<ExpertIOAdviceResult()>& advise) {
  if (!enabled_ || mode_ == RDAdvicePolicyMode::off) return;
  uint64_t estimate = estimateBytes();
  if (auto skip = shouldSkip(position, missCount, estimate, true)) {
    // A skip made no call, so it adds no time and does not reach update.
    record(*skip, 0);
    return;
  }
  uint64_t start = monotonicNanos();
  ExpertIOAdviceResult result = advise();
  uint64_t elapsed = monotonicNanos() - start;
  record(result, elapsed);
  update(result, position);
}

void ReadAdvicePolicy::resetState() {
  skipUntilPosition_ = -1;
  adaptiveState_.skipUntilPosition = -1;
  adaptiveState_.recentSlowCallNanos = 0;
  adaptivePosition_ = -1;
  adaptivePositionBytes_ = 0;
}

} // namespace skerrow
