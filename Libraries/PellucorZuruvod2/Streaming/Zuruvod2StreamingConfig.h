#pragma once
// The switch and settings of Zuruvod2's routed-expert streaming, and the rule that divides the
// slot budget among the decoder layers.

#include "PellucorZuruvod2/Zuruvod2Configuration.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

enum class Zuruvod2EvictionPolicy { sharedLRU, sharedSLRU, perPassLRU };

/// "sharedLRU", "sharedSLRU", "perPassLRU".
std::string zuruvod2EvictionPolicyRawValue(Zuruvod2EvictionPolicy policy);
/// The policy of that exact raw value; none for any other text.
std::optional<Zuruvod2EvictionPolicy> zuruvod2EvictionPolicyFromRawValue(const std::string& raw);

struct Zuruvod2StreamingConfig {
  static constexpr Zuruvod2EvictionPolicy defaultEvictionPolicy = Zuruvod2EvictionPolicy::sharedSLRU;
  static constexpr int64_t defaultPrefillChunkSize = 512;
  static constexpr int64_t defaultMaxConcurrentReads = 8;
  static constexpr bool defaultLoopWeightedSlots = true;
  static constexpr bool defaultBypassPageCache = false;

  /// Stores the directory with "." and ".." segments resolved; chunk size and read workers are
  /// raised to at least 1. Never fails.
  Zuruvod2StreamingConfig(const std::filesystem::path& modelDirectory, int64_t expertCacheSlots,
                          Zuruvod2EvictionPolicy evictionPolicy = defaultEvictionPolicy,
                          int64_t prefillChunkSize = defaultPrefillChunkSize,
                          int64_t maxConcurrentReads = defaultMaxConcurrentReads,
                          bool loopWeightedSlots = defaultLoopWeightedSlots,
                          bool bypassPageCache = defaultBypassPageCache);

  /// From the application's configuration record (same member names; its policy enumeration
  /// has the case `sharedSLRU`, the only one it offers).
  template <typename AppConfig> static Zuruvod2StreamingConfig fromApp(const AppConfig& app) {
    return Zuruvod2StreamingConfig(app.modelDirectory, app.expertCacheSlots,
                                   Zuruvod2EvictionPolicy::sharedSLRU, app.prefillChunkSize,
                                   app.maxConcurrentReads, app.loopWeightedSlots,
                                   app.bypassPageCache);
  }

  const std::filesystem::path& modelDirectory() const { return modelDirectory_; }
  int64_t expertCacheSlots() const { return expertCacheSlots_; }
  Zuruvod2EvictionPolicy evictionPolicy() const { return evictionPolicy_; }
  int64_t prefillChunkSize() const { return prefillChunkSize_; }
  int64_t maxConcurrentReads() const { return maxConcurrentReads_; }
  bool loopWeightedSlots() const { return loopWeightedSlots_; }
  bool bypassPageCache() const { return bypassPageCache_; }

  bool operator==(const Zuruvod2StreamingConfig&) const = default;

  /// One slot count per decoder layer: the budget (halved, rounded down, for layers outside a
  /// loop core when loop weighting is on), at most the expert count, at least the experts per
  /// token and at least 1.
  static std::vector<int64_t> slotsPerLayer(const Zuruvod2TextConfiguration& textConfig,
                                            int64_t budgetSlots, bool loopWeighted);

private:
  std::filesystem::path modelDirectory_;
  int64_t expertCacheSlots_;
  Zuruvod2EvictionPolicy evictionPolicy_;
  int64_t prefillChunkSize_;
  int64_t maxConcurrentReads_;
  bool loopWeightedSlots_;
  bool bypassPageCache_;
};

} // namespace pellucor
