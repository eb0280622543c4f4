#pragma once
// The routed experts of one prefill tile: the tile's expert slots reached through one argument
// buffer, phase 1 (gate, up, activation) and the down phase over micro-batches of pairs; the
// binding of a tile's experts to slots, and the check that a tile's reads never overwrite slots
// that a tile still running on the device reads.
#include "Compute/Kernels/Prefill/PrefillMoEGrouping.h"
#include "Compute/Kernels/Prefill/PrefillTypes.h"
#include "Compute/MetalContext.h"

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace skerrow {

/// Where an expert slot lives: a buffer and the byte offset of the expert's blob inside it.
struct SlotView {
  BufferPtr buffer;
  uint64_t offset = 0;
  friend bool operator==(const SlotView&, const SlotView&) = default;
};

class PrefillGroupedRoutedMoEError : public std::runtime_error {
public:
  enum class Kind { invalidStreamedTileBinding, allocationFailed };
  static PrefillGroupedRoutedMoEError invalidStreamedTileBinding(const std::string& s) {
    return {Kind::invalidStreamedTileBinding, "invalid streamed tile binding: " + s};
  }
  static PrefillGroupedRoutedMoEError allocationFailed(const std::string& s) {
    return {Kind::allocationFailed, "failed to allocate " + s};
  }
  Kind kind() const { return kind_; }

private:
  PrefillGroupedRoutedMoEError(Kind k, const std::string& text) : std::runtime_error(text), kind_(k) {}
  Kind kind_;
};

class PrefillStreamedTileLifetimeError : public std::runtime_error {
public:
  enum class Kind { duplicateSlots, slotReuseBeforeCompletion, completeWithoutInFlightTile };
  PrefillStreamedTileLifetimeError(Kind k, const std::string& text) : std::runtime_error(text), kind_(k) {}
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

struct PrefillStreamedTileBinding {
  std::vector<int64_t> expertIDs;
  std::vector<SlotView> views;

  /// Checks 1...16 distinct non-negative ids, one view each.
  PrefillStreamedTileBinding(std::vector<int64_t> expertIDs, std::vector<SlotView> views);
  std::optional<size_t> localSlot(uint32_t expert) const;
  /// The experts of tile `tileIndex`, in group order.
  static std::vector<int64_t> expertIDsForTile(int64_t tileIndex, const PrefillMoEGroupedRoutes& routes);
  /// Every pair of [pairStart, pairStart + pairCount) must have its expert bound here.
  void validateCoversPairs(const std::vector<PrefillTokenExpertPair>& pairs, int64_t pairStart, int64_t pairCount) const;
  friend bool operator==(const PrefillStreamedTileBinding&, const PrefillStreamedTileBinding&) = default;
};

/// A plan for reading a tile's experts into the expert cache: which slot each expert gets, which
/// of them must be read (indices into `experts`) and how many are already there.
struct TileFetchPlan {
  int64_t layer = 0;
  std::vector<int64_t> experts;
  std::vector<int64_t> assignedSlots;
  std::vector<int64_t> misses;
  int64_t hits = 0;
};

/// What the tile fetch needs of the loaded model's expert cache. The model's routed-expert I/O
/// implements it; calls block until the experts are in their slots.
class TileExpertSource {
public:
  virtual ~TileExpertSource() = default;
  /// A plan that keeps clear of `avoidingSlots`, or none when there is no such plan.
  virtual std::optional<TileFetchPlan> planRoutedExperts(int64_t layer, const std::vector<int64_t>& experts,
                                                         const std::set<int64_t>& avoidingSlots) = 0;
  /// Reads the plan's misses; one view per expert, in the plan's order.
  virtual std::vector<SlotView> fetchRoutedExperts(const TileFetchPlan& plan) = 0;
  /// Reads without a plan; one view per expert, in the given order.
  virtual std::vector<SlotView> fetchRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) = 0;
};

struct PrefillStreamedTileFetchResult {
  std::vector<int64_t> expertIDs;
  PrefillStreamedTileBinding binding;
  bool usedPlannedFetch = false;
  int64_t plannedHits = 0;
  std::vector<int64_t> plannedMissIndices;
  std::vector<int64_t> plannedAssignedSlots;
  std::vector<int64_t> plannedMissSlots;
};

/// Reads tile `tileIndex`'s experts into slots (following `plannedFetch` when given, else a plan
/// avoiding `avoidingSlots`, else without a plan) and binds them.
PrefillStreamedTileFetchResult fetchBindingForTile(TileExpertSource& model, int64_t layer, int64_t tileIndex,
                                                   const PrefillMoEGroupedRoutes& routes,
                                                   const std::optional<TileFetchPlan>& plannedFetch,
                                                   const std::set<int64_t>& avoidingSlots);

struct PrefillStreamedTileSlotLifetime {
  std::map<int64_t, std::set<int64_t>> inFlightSlots;
  void begin(int64_t tileIndex, const std::vector<int64_t>& plannedSlots);
  void complete(int64_t tileIndex);
};

struct PrefillStreamedTileArgumentBuffer {
  BufferPtr buffer;
};
struct PrefillGroupedRoutedMoEStreamedMetadataBuffers {
  BufferPtr sortedPairs;
};

class PrefillGroupedRoutedMoE {
public:
  static constexpr uint32_t kMaxTileExperts = 16;
  PrefillGroupedRoutedMoE(MetalContext& context, bool siluActivation, bool saturateFP16);

  PipelinePtr batchedPhase1PSO, batchedDownPSO;
  std::shared_ptr<ArgumentEncoder> streamedArgEncoder;

  PrefillGroupedRoutedMoEStreamedMetadataBuffers makeStreamedMetadataBuffers(const Device& device,
                                                                              const PrefillMoEGroupedRoutes& routes) const;
  PrefillStreamedTileArgumentBuffer makeStreamedArgumentBuffer(const Device& device,
                                                               const PrefillStreamedTileBinding& binding) const;
  /// Encodes the tile's pairs in pieces of at most `pairMicrobatchRows` pairs of one expert (cut
  /// from the start of each expert's run), a dispatch holding as many whole pieces as the scratch
  /// buffers have rows for (at least `pairMicrobatchRows`); returns how many dispatches were
  /// encoded.
  int64_t encodeStreamedBatched(CommandBuffer& commandBuffer, const BufferPtr& hidden, int64_t hiddenOffset,
                                const BufferPtr& sortedPairs, int64_t sortedPairsOffset, const BufferPtr& routePartials,
                                int64_t routePartialsOffset, const BufferPtr& gateUpActScratch,
                                int64_t gateUpActScratchOffset, const BufferPtr& downScratch, int64_t downScratchOffset,
                                const BufferPtr& argumentBuffer, const PrefillStreamedTileBinding& binding,
                                const PrefillGroupedRoutedMoEStreamedParams& params, int64_t pairMicrobatchRows) const;
};

/// Fills a parameter record for a tile.
PrefillGroupedRoutedMoEStreamedParams makeStreamedParams(const PrefillMoETile& tile, const PrefillStreamedTileBinding& binding,
                                                         uint32_t hiddenSize, uint32_t intermediateSize, uint32_t topK,
                                                         const MoEExpertOffsets& offsets);

} // namespace skerrow
