#pragma once
// Grouping a prefill chunk's token-expert pairs by expert, ordered by where the experts lie in
// the layer's expert file, cut into tiles of at most `tileExpertCount` experts; and the decision
// whether the next tile may be read while an earlier one still runs.
#include "Compute/Kernels/Prefill/PrefillTypes.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace skerrow {

struct PrefillMoEGroup {
  uint32_t expert = 0, pairStart = 0, pairCount = 0;
  friend bool operator==(const PrefillMoEGroup&, const PrefillMoEGroup&) = default;
};

struct PrefillMoETile {
  uint32_t groupStart = 0, groupCount = 0, pairStart = 0, pairCount = 0;
  friend bool operator==(const PrefillMoETile&, const PrefillMoETile&) = default;
};

struct PrefillMoEGroupedRoutes {
  std::vector<PrefillTokenExpertPair> sortedPairs;
  std::vector<uint32_t> perExpertOffsets;  // 0xFFFFFFFF for an expert no row chose
  std::vector<uint32_t> perExpertCounts;
  std::vector<PrefillMoEGroup> groups;
  std::vector<PrefillMoETile> tiles;
  int64_t queryCount = 0;

  uint32_t maxPairsPerExpert() const;
  uint32_t maxPairsPerTile() const;
  uint32_t maxLiveExpertsPerTile() const;
  friend bool operator==(const PrefillMoEGroupedRoutes&, const PrefillMoEGroupedRoutes&) = default;
};

class PrefillMoEGroupingError : public std::runtime_error {
public:
  enum class Kind {
    invalidQueryCount, invalidTopK, invalidNumExperts, invalidTileExpertCount, pairCountMismatch, tokenOutOfRange,
    rankOutOfRange, expertOutOfRange, duplicateTokenRank, expertSortKeyCountMismatch
  };
  PrefillMoEGroupingError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

/// The router's outputs of a chunk as token-major pairs (pair p: token p / topK, rank p % topK).
std::vector<PrefillTokenExpertPair> makeTokenExpertPairs(const std::vector<uint32_t>& indices,
                                                         const std::vector<uint16_t>& weightHalfBits, int64_t queryCount,
                                                         int64_t topK);

namespace PrefillMoEGrouping {
/// Validates the pairs (every (token, rank) exactly once, ids in range) and groups them.
PrefillMoEGroupedRoutes groupTokenExpertPairs(const std::vector<PrefillTokenExpertPair>& pairs, int64_t queryCount,
                                              int64_t topK, int64_t numExperts, int64_t tileExpertCount,
                                              const std::optional<std::vector<uint64_t>>& expertSortKeys = std::nullopt);
}

struct PrefillRoutedTileSchedulerInput {
  bool hasPendingTile = false;
  int64_t pendingTileCount = 0;
  std::vector<int64_t> pendingSlots;
  bool hasPlannedFetch = false;
  int64_t maxPendingTiles = 1;
  int64_t tileExpertCount = 8;
};

enum class PrefillRoutedTileDrainReason { pendingTileHasNoSlots, noAvoidingPlan, pendingLimitReached };

struct PrefillRoutedTileSchedulerDecision {
  enum class Kind { prefetchAvoiding, drainOldest, noPendingTile };
  Kind kind = Kind::noPendingTile;
  std::vector<int64_t> avoidedSlots;                                                // prefetchAvoiding
  PrefillRoutedTileDrainReason reason = PrefillRoutedTileDrainReason::noAvoidingPlan;  // drainOldest
  friend bool operator==(const PrefillRoutedTileSchedulerDecision&, const PrefillRoutedTileSchedulerDecision&) = default;
};

struct PrefillRoutedTileScheduler {
  static PrefillRoutedTileSchedulerDecision decide(const PrefillRoutedTileSchedulerInput& input);
};

} // namespace skerrow
