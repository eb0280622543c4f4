/*
 * Turns the router's flat index and weight arrays into token-expert pairs, checks them, sorts them
 * so that each expert's pairs lie side by side, and cuts the result first into per-expert groups
 * and then into tiles. Groups hold positions in sortedPairs, and tiles hold positions in both
 * groups and sortedPairs, so none of these vectors can be reordered alone. The scheduler decision
 * is separate: a pure function of its input that picks between prefetching around busy slots and
 * draining the oldest tile.
 */
#include "Compute/Kernels/Prefill/PrefillMoEGrouping.h"

#include "Compute/MetalError.h"
#include "Tensor/Dtype.h"

#include <algorithm>
#include <unordered_set>

namespace skerrow {

float PrefillTokenExpertPair::weight() const { return tensor::halfToFloat(weightBits()); }

uint32_t PrefillMoEGroupedRoutes::maxPairsPerExpert() const {
  uint32_t m = 0;
  for (const auto& g : groups) m = std::max(m, g.pairCount);
  return m;
}
uint32_t PrefillMoEGroupedRoutes::maxPairsPerTile() const {
  uint32_t m = 0;
  for (const auto& t : tiles) m = std::max(m, t.pairCount);
  return m;
}
uint32_t PrefillMoEGroupedRoutes::maxLiveExpertsPerTile() const {
  uint32_t m = 0;
  for (const auto& t : tiles) m = std::max(m, t.groupCount);
  return m;
}

std::vector<PrefillTokenExpertPair> makeTokenExpertPairs(const std::vector<uint32_t>& indices,
                                                         const std::vector<uint16_t>& weights, int64_t queryCount,
                                                         int64_t topK) {
  int64_t total = 0;
  // The order of the tests matters: total is only compared once the multiplication has filled it
  // in without overflow. Zero queries with empty vectors pass and give an empty result.
  computeRequire(queryCount >= 0 && topK >= 0 && !__builtin_mul_overflow(queryCount, topK, &total) &&
                     total == int64_t(indices.size()) && weights.size() == indices.size(),
                 "route pairs: counts do not match the router outputs");
  computeRequire(queryCount <= int64_t(UINT32_MAX) && topK <= int64_t(UINT32_MAX), "route pairs: counts exceed 32 bits");
  std::vector<PrefillTokenExpertPair> pairs;
  pairs.reserve(size_t(total));
  for (int64_t t = 0; t < queryCount; ++t)
    for (int64_t r = 0; r < topK; ++r) {
      // Token-major position: with topK 4, token 2 at rank 1 reads entry 9 of both arrays.
      size_t i = size_t(t * topK + r);
      pairs.push_back(PrefillTokenExpertPair::withWeightBits(uint32_t(t), indices[i], uint32_t(r), weights[i]));
    }
  return pairs;
}

namespace {
using Kind = PrefillMoEGroupingError::Kind;
PrefillMoEGroupingError err(Kind k, const std::string& text) { return {k, text}; }
} // namespace

PrefillMoEGroupedRoutes PrefillMoEGrouping::groupTokenExpertPairs(const std::vector<PrefillTokenExpertPair>& pairs,
                                                                   int64_t queryCount, int64_t topK, int64_t numExperts,
                                                                   int64_t tileExpertCount,
                                                                   const std::optional<std::vector<uint64_t>>& keys) {
  if (queryCount < 0)
    throw err(Kind::invalidQueryCount, "queryCount must be non-negative, got " + std::to_string(queryCount));
  if (topK < 1) throw err(Kind::invalidTopK, "topK must be positive, got " + std::to_string(topK));
  if (numExperts < 1) throw err(Kind::invalidNumExperts, "numExperts must be positive, got " + std::to_string(numExperts));
  // The upper bound equals the length of expertIDs in PrefillGroupedRoutedMoEStreamedParams.
  if (tileExpertCount < 1 || tileExpertCount > 16)
    throw err(Kind::invalidTileExpertCount, "tileExpertCount must be in 1...16, got " + std::to_string(tileExpertCount));
  // The sort below indexes the keys by expert id, so there has to be one for each id under
  // numExperts.
  if (keys && int64_t(keys->size()) != numExperts)
    throw err(Kind::expertSortKeyCountMismatch, "expected " + std::to_string(numExperts) + " expert sort keys, got " +
                                                    std::to_string(keys->size()));
  int64_t expected = 0;
  computeRequire(!__builtin_mul_overflow(queryCount, topK, &expected), "route grouping: pair count overflows");
  if (int64_t(pairs.size()) != expected)
    throw err(Kind::pairCountMismatch,
              "expected " + std::to_string(expected) + " route pairs, got " + std::to_string(pairs.size()));
  computeRequire(queryCount <= int64_t(UINT32_MAX) && topK <= int64_t(UINT32_MAX) && numExperts <= int64_t(UINT32_MAX),
                 "route grouping: counts exceed 32 bits");
  // Together with the exact pair count and the range checks, rejecting duplicates proves
  // completeness: 2 tokens with topK 2 leave four possible slots, and four distinct pairs must
  // fill them all.
  std::unordered_set<uint64_t> seen;
  seen.reserve(pairs.size());
  for (const auto& p : pairs) {
    if (p.token >= uint64_t(queryCount))
      throw err(Kind::tokenOutOfRange, "route token " + std::to_string(p.token) + " is out of range");
    if (p.rank >= uint64_t(topK)) throw err(Kind::rankOutOfRange, "route rank " + std::to_string(p.rank) + " is out of range");
    if (p.expert >= uint64_t(numExperts))
      throw err(Kind::expertOutOfRange, "route expert " + std::to_string(p.expert) + " is out of range");
    // Token in the upper 32 bits and rank in the lower 32 give each combination its own key.
    if (!seen.insert((uint64_t(p.token) << 32) | p.rank).second)
      throw err(Kind::duplicateTokenRank, "duplicate route pair for token " + std::to_string(p.token) + ", rank " +
                                              std::to_string(p.rank));
  }
  PrefillMoEGroupedRoutes routes;
  routes.queryCount = queryCount;
  routes.sortedPairs = pairs;
  std::stable_sort(routes.sortedPairs.begin(), routes.sortedPairs.end(),
                   [&](const PrefillTokenExpertPair& a, const PrefillTokenExpertPair& b) {
                     // Experts may share a sort key, so the id breaks the tie. Without that, pairs
                     // of two such experts could interleave, and the scan below would split one
                     // expert into several runs.
                     if (keys && (*keys)[a.expert] != (*keys)[b.expert]) return (*keys)[a.expert] < (*keys)[b.expert];
                     if (a.expert != b.expert) return a.expert < b.expert;
                     if (a.token != b.token) return a.token < b.token;
                     return a.rank < b.rank;
                   });
  // Offset 0 is a real position, so an expert without pairs needs a separate marker; its count
  // stays 0.
  routes.perExpertOffsets.assign(size_t(numExperts), 0xFFFFFFFFu);
  routes.perExpertCounts.assign(size_t(numExperts), 0);
  const auto& sp = routes.sortedPairs;
  // Each pass consumes one run of equal experts. Sorted experts 5, 5, 2 give the groups (5, start
  // 0, count 2) and (2, start 2, count 1).
  for (size_t s = 0; s < sp.size();) {
    size_t e = s;
    while (e < sp.size() && sp[e].expert == sp[s].expert) ++e;
    routes.perExpertOffsets[sp[s].expert] = uint32_t(s);
    routes.perExpertCounts[sp[s].expert] = uint32_t(e - s);
    routes.groups.push_back({sp[s].expert, uint32_t(s), uint32_t(e - s)});
    s = e;
  }
  // The last tile takes whatever remains: 10 groups at 8 per tile make tiles of 8 and 2.
  for (size_t g = 0; g < routes.groups.size(); g += size_t(tileExpertCount)) {
    size_t end = std::min(g + size_t(tileExpertCount), routes.groups.size());
    uint32_t start = routes.groups[g].pairStart;
    // Groups cover sortedPairs without gaps, so the end of the tile's last group is also the end
    // of the tile's pairs.
    uint32_t stop = routes.groups[end - 1].pairStart + routes.groups[end - 1].pairCount;
    routes.tiles.push_back({uint32_t(g), uint32_t(end - g), start, stop - start});
  }
  return routes;
}

PrefillRoutedTileSchedulerDecision PrefillRoutedTileScheduler::decide(const PrefillRoutedTileSchedulerInput& in) {
  using K = PrefillRoutedTileSchedulerDecision::Kind;
  PrefillRoutedTileSchedulerDecision d;
  if (!in.hasPendingTile) return d;
  // Strictly greater: with a limit of 1, one pending tile passes and two force a drain. This comes
  // first, so a planned fetch can't override the limit.
  if (in.maxPendingTiles < in.pendingTileCount) {
    d.kind = K::drainOldest;
    d.reason = PrefillRoutedTileDrainReason::pendingLimitReached;
    return d;
  }
  // Prefetching needs both a planned fetch and a known set of slots to keep away from; the caller
  // gets that set back in avoidedSlots.
  if (!in.pendingSlots.empty() && in.hasPlannedFetch) {
    d.kind = K::prefetchAvoiding;
    d.avoidedSlots = in.pendingSlots;
    return d;
  }
  d.kind = K::drainOldest;
  d.reason = in.pendingSlots.empty() ? PrefillRoutedTileDrainReason::pendingTileHasNoSlots
                                     : PrefillRoutedTileDrainReason::noAvoidingPlan;
  return d;
}

} // namespace skerrow
