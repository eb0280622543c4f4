#pragma once
// Whether the decode step asks the kernel to read a layer's missed experts ahead before it
// waits for them: every layer ("default"), never ("off"), small requests with a pause after a
// slow call ("bounded"), or within a per-position byte budget ("adaptive"). Keeps the advice
// statistics. Used only by the task that runs the decode step.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Skerrow/Infrastructure/Streaming/StreamLayout.h"
#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"

namespace skerrow {

/// The mode named by a setting: absent → default; compared without regard to case (not
/// trimmed); "off", "none", "disabled" → off; "bounded"; "adaptive"; anything else → default.
RDAdvicePolicyMode parseRDAdvicePolicyModeLenient(const std::optional<std::string>& value);

struct RDAdviceAdaptivePolicyConfig {
  int64_t missCap = 0;
  uint64_t byteCap = 0;
  uint64_t slowCallNanos = 0;
  bool operator==(const RDAdviceAdaptivePolicyConfig&) const = default;
  static RDAdviceAdaptivePolicyConfig conservative() { return {12, 402653184, 1000000}; }
};

struct RDAdviceAdaptivePolicyState {
  RDAdviceAdaptivePolicyConfig config = RDAdviceAdaptivePolicyConfig::conservative();
  int64_t skipUntilPosition = -1;
  uint64_t recentSlowCallNanos = 0;
  bool operator==(const RDAdviceAdaptivePolicyState&) const = default;
};

class ReadAdvicePolicy {
public:
  explicit ReadAdvicePolicy(RDAdvicePolicyMode mode);

  RDAdvicePolicyMode mode() const { return mode_; }
  bool enabled() const { return enabled_; }

  /// The skip result when advice should be skipped, nothing when the layer should be advised.
  std::optional<ExpertIOAdviceResult> shouldSkip(int64_t position, int64_t requestedMisses, uint64_t estimatedBytes,
                                                 bool canOverlapUsefulGPUWork);
  void record(const ExpertIOAdviceResult& result, uint64_t wallNanos);
  void update(const ExpertIOAdviceResult& result, int64_t position);

  /// One layer's advice in the decode step's order: estimate, decide, advise (timed), record,
  /// update. Does nothing when the mode is off. Errors of the callbacks propagate.
  void adviseLayer(int64_t position, int64_t missCount, const std::function<uint64_t()>& estimateBytes,
                   const std::function<ExpertIOAdviceResult()>& advise);

  /// Ends pauses and the running byte count (reset and continuation); keeps mode and counters.
  void resetState();

  int64_t skipUntilPosition() const { return skipUntilPosition_; }
  const RDAdviceAdaptivePolicyState& adaptiveState() const { return adaptiveState_; }
  int64_t adaptivePosition() const { return adaptivePosition_; }
  uint64_t adaptivePositionBytes() const { return adaptivePositionBytes_; }

  uint64_t totalNanos() const { return totalNanos_; }
  uint64_t totalCalls() const { return totalCalls_; }
  uint64_t totalBytes() const { return totalBytes_; }
  uint64_t totalFailures() const { return totalFailures_; }
  uint64_t totalSkipped() const { return totalSkipped_; }

private:
  RDAdvicePolicyMode mode_;
  bool enabled_;
  int64_t skipUntilPosition_ = -1;
  RDAdviceAdaptivePolicyState adaptiveState_;
  int64_t adaptivePosition_ = -1;
  uint64_t adaptivePositionBytes_ = 0;
  uint64_t totalNanos_ = 0, totalCalls_ = 0, totalBytes_ = 0, totalFailures_ = 0, totalSkipped_ = 0;
};

} // namespace skerrow
